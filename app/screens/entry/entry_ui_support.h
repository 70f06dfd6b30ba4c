// Small pieces shared by the entry screens and the sheets that change entries.
#pragma once

#include <QString>
#include <exception>

namespace tessarn::app {

// The sentence the editor and the detail screen show for an error (describeError's line).
QString ownErrorText(const std::exception_ptr& error);

}  // namespace tessarn::app
