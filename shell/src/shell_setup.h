// Process-wide settings shared by the executable and its test harness.
#pragma once

#include <QString>

class QApplication;
class QProcessEnvironment;

namespace tessarn::shell {

// Before the application object exists: core dumps off, name, version, graphics defaults.
void prepareProcess();

// No core dump of this process, whatever limit it inherited: a crash while unlocked would write
// the master password and the open vault's secrets to disk. Makes the process non-dumpable (which
// also keeps other processes of the user from reading its memory) and sets its core size limit,
// soft and hard, to zero. Gives false when either could not be set.
bool disableCoreDumps();

// Qt Quick's renderer. Mesa's software rasteriser (llvmpipe) costs about 65 MiB resident and
// most of a core for an animation; Qt Quick's own software renderer draws the same screens for
// far less. Software when there is no GPU: no render node in `driDir`, or Mesa told to
// rasterise in software. Default (Qt's OpenGL) otherwise, and whenever the user chose a
// backend themselves (QT_QUICK_BACKEND, QSG_RHI_BACKEND).
enum class QuickRenderer { Default, Software };
QuickRenderer chooseQuickRenderer(const QProcessEnvironment& environment, const QString& driDir);
// Applies the choice for this process; before the first QQuickWindow.
void chooseGraphicsBackend();
// Qt's own user settings (the file dialog's visited folders) kept in the data folder, created
// for the user alone; gives that folder (empty when there is no data location).
QString keepQtSettingsPrivate();
// Application name ("Tessarn": data under ~/.local/share/Tessarn), version, desktop file name.
void configureApplication(QApplication& application);
// SIGTERM and SIGINT end the event loop instead of the process, so that the application shuts
// down as when its window closes (the session logging out, a service manager stopping it).
void quitOnTerminationSignals(QApplication& application);

}  // namespace tessarn::shell
