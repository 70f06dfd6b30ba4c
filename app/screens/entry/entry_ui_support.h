// Small pieces shared by the entry screens and the sheets that change entries.
#pragma once

#include <QString>
#include <exception>

namespace tessarn::app {

// Whether screens show their Spanish texts.
bool spanishUi();
// The English or Spanish form of a screen text.
inline QString pickText(const QString& english, const QString& spanish) {
    return spanishUi() ? spanish : english;
}

// The error's own text form ("CoreException(vault is locked)"), as the editor and the detail
// screen show it. The core appends a blank line and a backtrace to its messages; only the first
// line of the message is kept, so no trace reaches the screen.
QString ownErrorText(const std::exception_ptr& error);

}  // namespace tessarn::app
