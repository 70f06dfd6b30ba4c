/*
 * Encodes and decodes the bridge's bytes. WireWriter appends to one growing buffer. WireReader
 * walks a view, and every read advances its position through take, which first checks how many
 * bytes remain. Composite values are built from the primitives in a fixed order, so a reader must
 * call its reads in the order the writer called its writes. Malformed input ends in FormatError
 * rather than a partial value.
 */
#include "wire.h"

#include <limits>

#include "errors.h"

namespace tessarn::app {

namespace {
template <typename T>
void appendLittleEndian(QByteArray& out, T value) {
    using U = std::make_unsigned_t<T>;
    // Going through the unsigned type keeps the shifts defined for negative values: writeI32(-2)
    // writes FE FF FF FF, and writeI32(0x01020304) writes 04 03 02 01.
    auto bits = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        out.append(static_cast<char>(static_cast<quint8>(bits & 0xFFu)));
        bits = static_cast<U>(bits >> 8);
    }
}

template <typename T>
T readLittleEndian(QByteArrayView bytes) {
    using U = std::make_unsigned_t<T>;
    U bits = 0;
    // Starts at the last, most significant byte and shifts each earlier byte in, so 04 03 02 01
    // reads back as 0x01020304.
    for (size_t i = sizeof(T); i-- > 0;) {
        bits = static_cast<U>(bits << 8) | static_cast<U>(static_cast<quint8>(bytes[qsizetype(i)]));
    }
    return static_cast<T>(bits);
}
}  // namespace

void WireWriter::writeBool(bool value) { writeU8(value ? 1 : 0); }

void WireWriter::writeU8(quint8 value) { m_bytes.append(static_cast<char>(value)); }

void WireWriter::writeI32(qint32 value) { appendLittleEndian(m_bytes, value); }

void WireWriter::writeU32(quint32 value) { appendLittleEndian(m_bytes, value); }

void WireWriter::writeI64(qint64 value) { appendLittleEndian(m_bytes, value); }

void WireWriter::writeLength(qsizetype length) {
    // qsizetype is 64-bit on 64-bit platforms, so a larger length would wrap when cast to i32.
    if (length < 0 || length > std::numeric_limits<qint32>::max()) {
        throw FormatError(QStringLiteral("length %1 does not fit the wire encoding").arg(length));
    }
    writeI32(static_cast<qint32>(length));
}

void WireWriter::writeString(const QString& value) { writeBytes(value.toUtf8()); }

void WireWriter::writeBytes(QByteArrayView value) {
    writeLength(value.size());
    m_bytes.append(value.data(), value.size());
}

void WireWriter::writeStringList(const QStringList& value) {
    writeLength(value.size());
    for (const QString& item : value) writeString(item);
}

void WireWriter::writeOptionalString(const std::optional<QString>& value) {
    writeBool(value.has_value());
    if (value) writeString(*value);
}

void WireWriter::writeOptionalBytes(const std::optional<QByteArray>& value) {
    writeBool(value.has_value());
    if (value) writeBytes(*value);
}

// The slice points into the bytes the reader was constructed on, so they must outlive it;
// readBytes copies out with toByteArray. A negative count is refused as well.
QByteArrayView WireReader::take(qsizetype count) {
    if (count < 0 || count > remaining()) {
        throw FormatError(QStringLiteral("unexpected end of data: %1 bytes needed at offset %2, "
                                         "%3 left")
                              .arg(count)
                              .arg(m_position)
                              .arg(remaining()));
    }
    QByteArrayView slice = m_bytes.sliced(m_position, count);
    m_position += count;
    return slice;
}

bool WireReader::readBool() { return readU8() != 0; }

quint8 WireReader::readU8() { return static_cast<quint8>(take(1)[0]); }

qint32 WireReader::readI32() { return readLittleEndian<qint32>(take(4)); }

quint32 WireReader::readU32() { return readLittleEndian<quint32>(take(4)); }

qint64 WireReader::readI64() { return readLittleEndian<qint64>(take(8)); }

QByteArray WireReader::readBytes() {
    const qint32 length = readI32();
    // readI32 accepts negative values, so they are refused here with their own message before take
    // sees them.
    if (length < 0) throw FormatError(QStringLiteral("negative length %1").arg(length));
    return take(length).toByteArray();
}

QString WireReader::readString() {
    const qint32 length = readI32();
    if (length < 0) throw FormatError(QStringLiteral("negative length %1").arg(length));
    const QByteArrayView bytes = take(length);
    // Checked first because QString::fromUtf8 would replace bad sequences instead of failing.
    if (!isValidUtf8(bytes)) throw FormatError(QStringLiteral("invalid UTF-8 in a text"));
    return QString::fromUtf8(bytes);
}

qsizetype WireReader::readCount() {
    const qint32 count = readI32();
    if (count < 0) throw FormatError(QStringLiteral("negative count %1").arg(count));
    // No item encodes to zero bytes, so a count above the bytes left cannot be right. Refusing it
    // keeps reserve from allocating for a forged count, such as 1,000,000 with 8 bytes left.
    if (count > remaining()) {
        throw FormatError(
            QStringLiteral("count %1 exceeds the %2 bytes left").arg(count).arg(remaining()));
    }
    return count;
}

QStringList WireReader::readStringList() {
    const qsizetype count = readCount();
    QStringList list;
    list.reserve(count);
    for (qsizetype i = 0; i < count; ++i) list << readString();
    return list;
}

std::optional<QString> WireReader::readOptionalString() {
    if (!readBool()) return std::nullopt;
    return readString();
}

std::optional<QByteArray> WireReader::readOptionalBytes() {
    if (!readBool()) return std::nullopt;
    return readBytes();
}

void WireReader::expectEnd() const {
    if (!atEnd()) {
        throw FormatError(QStringLiteral("%1 unexpected bytes after the value at offset %2")
                              .arg(remaining())
                              .arg(m_position));
    }
}

bool isValidUtf8(QByteArrayView bytes) {
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const auto b0 = static_cast<quint8>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        int extra;
        quint32 min;
        quint32 cp;
        // The lead byte's high bits give the number of continuation bytes and the smallest code
        // point that length may carry. A continuation byte (10xxxxxx) or F8–FF as a lead falls to
        // the else and fails.
        if ((b0 & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = b0 & 0x1Fu;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = b0 & 0x0Fu;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = b0 & 0x07u;
        } else {
            return false;
        }
        // The sequence's last byte sits at i + extra, which must be below n.
        if (i + extra >= n) return false;  // sequence cut short
        for (int k = 1; k <= extra; ++k) {
            const auto b = static_cast<quint8>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        // Rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Also rejects
        // surrogates: ED A0 80 decodes to 0xD800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace tessarn::app
