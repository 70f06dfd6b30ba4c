// A readable stack trace of the calling thread, for the start-up failure page.
#pragma once

#include <QString>

namespace tessarn::app {

QString captureStackTrace(int skipFrames = 1);

}  // namespace tessarn::app
