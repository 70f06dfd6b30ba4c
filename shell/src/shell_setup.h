// Process-wide settings shared by the executable and its test harness.
#pragma once

#include <QString>

class QApplication;

namespace tessarn::shell {

// Before the application object exists: logging ident and graphics defaults.
void prepareProcess();
// Qt's own user settings (the file dialog's visited folders) kept in the data folder, created
// for the user alone; gives that folder (empty when there is no data location).
QString keepQtSettingsPrivate();
// Application name ("Tessarn": data under ~/.local/share/Tessarn), version, desktop file name.
void configureApplication(QApplication& application);
// SIGTERM and SIGINT end the event loop instead of the process, so that the application shuts
// down as when its window closes (the session logging out, a service manager stopping it).
void quitOnTerminationSignals(QApplication& application);

}  // namespace tessarn::shell
