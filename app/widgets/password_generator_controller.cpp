/*
 * Holds the generator options and the password shown. setInitial shows the editor's text without
 * generating anything. Any change to the length or a character class generates a new password at
 * once, using the system random source.
 */
#include "password_generator_controller.h"

#include <cmath>

namespace tessarn::app {

PasswordGeneratorController::PasswordGeneratorController(QObject* parent)
    : QObject(parent), m_random(systemRandomSource()) {}

void PasswordGeneratorController::setInitial(const QString& text) {
    if (text == m_initial) return;
    m_initial = text;
    emit initialChanged();
    // Opening the sheet generates nothing: it shows the editor's password.
    m_current = text;
    emit currentChanged();
}

void PasswordGeneratorController::regenerate() {
    m_current = generatePassword(m_options, m_random);
    emit currentChanged();
    // Emitted only here, never when setInitial shows existing text.
    emit generated(m_current);
}

void PasswordGeneratorController::setLengthValue(double value) {
    // The slider value is rounded: 15.5 gives 16, and a value that rounds to the current length
    // changes nothing.
    const int length = static_cast<int>(std::lround(value));
    if (length == m_options.length) return;
    m_options = m_options.copyWith({.length = length});
    emit optionsChanged();
    regenerate();
}

// `flag` selects one of the four class switches, so a single setter serves all of them.
void PasswordGeneratorController::setClass(bool GenerateOptions::*flag, bool on) {
    if (m_options.*flag == on) return;
    if (!on) {
        // Counts the classes on; when only the one being switched off remains, the request is
        // refused.
        const int enabled = int(m_options.lower) + int(m_options.upper) + int(m_options.digits) +
                            int(m_options.symbols);
        if (enabled == 1) {
            // Tell the switch again that it stays on.
            emit optionsChanged();
            return;
        }
    }
    m_options.*flag = on;
    emit optionsChanged();
    regenerate();
}

}  // namespace tessarn::app
