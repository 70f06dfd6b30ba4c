/*
 * Stores each vault's last key file path in a QSettings store that is opened afresh for every
 * lookup or change, and reads, describes and generates key files. KeyFileMemory holds only the
 * settings file name, so setSettingsFile affects the next call. Reading runs as file work and
 * checks size and emptiness around the regular-file read.
 */
#include "services/key_files.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <QUrl>
#include <memory>

#include "l10n/app_localizations.h"
#include "services/async.h"
#include "services/file_io.h"
#include "services/service_error.h"

namespace tessarn::app {

namespace {

// Larger than any key file a KeePass client makes or accepts in practice; a mistaken pick of a
// film is refused instead of read.
constexpr qint64 kMaxKeyFileSize = 64 * 1024 * 1024;

std::unique_ptr<QSettings> openSettings(const QString& file) {
    if (file.isEmpty()) return std::make_unique<QSettings>();
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

// A vault file's path as one settings key (a path's slashes would make groups).
QString settingsKey(const QString& vault) {
    // Percent-encoding turns slashes into %2F, so "/home/a/v.kdbx" is stored as the single key
    // "KeyFiles/%2Fhome%2Fa%2Fv.kdbx".
    return QStringLiteral("KeyFiles/") + QString::fromLatin1(QUrl::toPercentEncoding(vault));
}

}  // namespace

KeyFileMemory::KeyFileMemory(QString settingsFile) : m_file(std::move(settingsFile)) {}

std::optional<QString> KeyFileMemory::remembered(const QString& vault) const {
    const auto settings = openSettings(m_file);
    const QString path = settings->value(settingsKey(vault)).toString();
    // A stored empty string counts as nothing remembered.
    if (path.isEmpty()) return std::nullopt;
    return path;
}

void KeyFileMemory::remember(const QString& vault, const std::optional<QString>& keyFile) const {
    const auto settings = openSettings(m_file);
    if (keyFile && !keyFile->isEmpty()) {
        // A relative path is made absolute against the current directory before it is stored.
        settings->setValue(settingsKey(vault), QFileInfo(*keyFile).absoluteFilePath());
    } else {
        settings->remove(settingsKey(vault));
    }
    // Written out at once, since the settings object is destroyed when this call returns.
    settings->sync();
}

QFuture<QByteArray> readKeyFile(const QString& path) {
    return runFileWork([path] {
        const QFileInfo info(path);
        // The size is checked only for something that is a file; anything else is left for
        // readRegularFile to refuse. A file of exactly 64 MiB is still read.
        if (info.isFile() && info.size() > kMaxKeyFileSize) {
            throw ServiceError::argument(QStringLiteral("key file too large"));
        }
        QByteArray bytes = fileio::readRegularFile(path);
        if (bytes.isEmpty()) throw ServiceError::argument(QStringLiteral("key file is empty"));
        return bytes;
    });
}

QString keyFileUnreadable(const QString& path, bool missing) {
    // Only the file name appears in the sentence, not its folder.
    const QString name = QFileInfo(path).fileName();
    if (missing) {
        return pick("The key file “", "Falta el archivo de clave “") + name +
               pick("” is missing. Choose it again, or the file that replaced it.",
                    "”. Vuelve a elegirlo, o el archivo que lo sustituyó.");
    }
    return pick("The key file “", "No se puede leer el archivo de clave “") + name +
           pick("” cannot be read. Choose it again, or another copy of it.",
                "”. Vuelve a elegirlo, u otra copia de él.");
}

QByteArray generateKeyFile() {
    QByteArray key(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(key.data()),
                                         reinterpret_cast<quint32*>(key.data() + key.size()));
    // The Hash attribute holds the first 4 bytes of the key's SHA-256, written as 8 upper-case hex
    // digits.
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256);
    const QByteArray hex = key.toHex().toUpper();
    QByteArray out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<KeyFile>\n    <Meta>\n        <Version>2.0</Version>\n    </Meta>\n    <Key>\n";
    out += "        <Data Hash=\"" + hash.left(4).toHex().toUpper() + "\">\n";
    // The key's 64 hex digits are laid out as two lines of four 8-digit groups: group g of line l
    // starts at digit (l*4+g)*8.
    for (int line = 0; line < 2; ++line) {
        out += "            ";
        for (int group = 0; group < 4; ++group) {
            if (group > 0) out += ' ';
            out += hex.mid((line * 4 + group) * 8, 8);
        }
        out += '\n';
    }
    out += "        </Data>\n    </Key>\n</KeyFile>\n";
    // The raw key bytes are zeroed before the buffer goes away.
    key.fill('\0');
    return out;
}

}  // namespace tessarn::app
