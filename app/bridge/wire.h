// The bridge's wire encoding on the UI side: little-endian integers, texts and byte vectors with
// an i32 length, lists with an i32 count, optional values behind a presence byte.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <optional>

namespace tessarn::app {

class WireWriter {
public:
    void writeBool(bool value);
    void writeU8(quint8 value);
    void writeI32(qint32 value);
    void writeU32(quint32 value);
    void writeI64(qint64 value);
    void writeString(const QString& value);
    void writeBytes(QByteArrayView value);
    void writeStringList(const QStringList& value);
    void writeOptionalString(const std::optional<QString>& value);
    void writeOptionalBytes(const std::optional<QByteArray>& value);
    // Lengths and counts are i32 on the wire.
    void writeLength(qsizetype length);

    const QByteArray& bytes() const { return m_bytes; }
    QByteArray take() { return std::move(m_bytes); }

private:
    QByteArray m_bytes;
};

// Reads one value at a time; every read checks the remaining length and raises FormatError.
class WireReader {
public:
    explicit WireReader(QByteArrayView bytes) : m_bytes(bytes) {}

    bool readBool();
    quint8 readU8();
    qint32 readI32();
    quint32 readU32();
    qint64 readI64();
    QString readString();
    QByteArray readBytes();
    QStringList readStringList();
    std::optional<QString> readOptionalString();
    std::optional<QByteArray> readOptionalBytes();
    // A list count: not negative, and not more items than bytes remain (no item is empty).
    qsizetype readCount();

    qsizetype position() const { return m_position; }
    qsizetype remaining() const { return m_bytes.size() - m_position; }
    bool atEnd() const { return remaining() == 0; }
    // Raises FormatError when bytes are left over.
    void expectEnd() const;

private:
    QByteArrayView take(qsizetype count);

    QByteArrayView m_bytes;
    qsizetype m_position = 0;
};

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(QByteArrayView bytes);

}  // namespace tessarn::app
