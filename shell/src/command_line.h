// What the tessarn command accepts: otpauth links to add as one-time codes, one vault file to
// open, and the standard options (QCommandLineParser).
#pragma once

#include <QString>
#include <QStringList>

namespace tessarn::shell {

struct CommandLine {
    enum class Action { Run, Help, Version, Refuse };
    Action action = Action::Run;
    QStringList links;  // otpauth links, in the order given
    QString vaultFile;  // absolute path of the vault file to open, or empty
    QString message;    // one line for Refuse
    // What a later start hands to the running one (org.freedesktop.Application.Open): the
    // links, then the vault file as a file:// URI.
    QStringList uris() const;
};

// `arguments` as QCoreApplication::arguments() gives them (the program first, Qt's own options
// taken out); relative paths are taken from `workingDirectory`.
CommandLine parseCommandLine(const QStringList& arguments, const QString& workingDirectory);

// Whether `text` is an otpauth link we hand to the add-code sheet.
bool isOtpauthLink(const QString& text);

// The absolute path of the KeePass 2 vault that `argument` (a path or a file:// URI) names, or
// empty with `why` set: it must be a readable regular file that starts with the KDBX signature.
QString vaultFilePath(const QString& argument, const QString& workingDirectory,
                      QString* why = nullptr);

QString usageText();

}  // namespace tessarn::shell
