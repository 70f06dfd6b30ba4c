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

// The sentence the editor and the detail screen show for an error (describeError's line).
QString ownErrorText(const std::exception_ptr& error);

}  // namespace tessarn::app
