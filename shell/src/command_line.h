// What the tessarn command accepts: otpauth links to add as one-time codes, and a few options.
#pragma once

#include <QString>
#include <QStringList>

namespace tessarn::shell {

struct CommandLine {
    enum class Action { Run, Help, Version, Refuse };
    Action action = Action::Run;
    QStringList links;  // otpauth links, in the order given
    QString message;    // one line for Refuse
};

// `arguments` without the program name, after Qt took its own options.
CommandLine parseCommandLine(const QStringList& arguments);

// Whether `text` is an otpauth link we hand to the add-code sheet.
bool isOtpauthLink(const QString& text);

QString usageText();

}  // namespace tessarn::shell
