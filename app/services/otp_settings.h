// Code settings that the core would not honour as written.
#pragma once

#include <QString>
#include <optional>

namespace tessarn::app {

// For a one-time-code text (an otpauth:// link or a "key=…&size=…&step=…" text): the sentence
// that reports a setting the core cannot honour (digits outside 6 to 9, a period of 0 or not a
// number), which it would otherwise replace by its default without a word. None for a text
// without such a setting, a plain secret or an empty text.
std::optional<QString> unsupportedOtpSettings(const QString& text);

}  // namespace tessarn::app
