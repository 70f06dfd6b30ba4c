/*
 * Gives the entry screens describeError's sentence for a failed action.
 */
#include "entry_ui_support.h"

#include "services/service_error.h"

namespace tessarn::app {

QString ownErrorText(const std::exception_ptr& error) { return describeError(error); }

}  // namespace tessarn::app
