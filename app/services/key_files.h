// Key files: the path of the key file last used with each vault, kept in the application's
// settings (never the key file's content, never in the vault), and reading a key file.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <optional>

namespace tessarn::app {

class KeyFileMemory {
public:
    // `settingsFile`: an INI file to keep the paths in; empty: the application's settings.
    explicit KeyFileMemory(QString settingsFile = {});

    // The key file last used with the vault (`savedVault` or a vault file's path), if any.
    std::optional<QString> remembered(const QString& vault) const;
    // Remembers the key file used with the vault; none: the vault opened without one.
    void remember(const QString& vault, const std::optional<QString>& keyFile) const;
    // Where the next settings go (tests).
    void setSettingsFile(QString file) { m_file = std::move(file); }

    // The vault this device keeps (the local copy and its linked file).
    static inline const QString savedVault = QStringLiteral("saved");

private:
    QString m_file;
};

// A key file's content, read off the UI thread. Fails with a ServiceError of kind FileSystem
// (missing, unreadable, not a regular file) or Argument (empty, larger than any key file).
QFuture<QByteArray> readKeyFile(const QString& path);

// What the unlock and settings screens say when a key file cannot be read: a sentence that
// names the file.
QString keyFileUnreadable(const QString& path, bool missing);

// A new KeePass 2.x XML key file (version 2.0): 32 random bytes in hex with their hash, as
// KeePassXC writes it.
QByteArray generateKeyFile();

}  // namespace tessarn::app
