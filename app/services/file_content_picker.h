// Picking a file whose content a screen needs (an export to import, a key file): the platform's
// file picker, then the whole file read off the UI thread. The application's services hold the
// picker, so that tests pick without a dialog.
#pragma once
#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tessarn::app {

struct PickedContent {
    QString name;  // the last segment of the path
    QByteArray bytes;
    QString path;  // where it was read (empty when unknown)

    // Where it was read, else its name.
    QString pathOrName() const { return path.isEmpty() ? name : path; }
};

class FileContentPicker {
public:
    // Name filters as the file dialog takes them ("Exports (*.json *.csv *.xml)"); empty for any
    // file. None when cancelled; fails with the picker's or the file system's error.
    using Picker = std::function<QFuture<std::optional<PickedContent>>(const QString& title,
                                                                       const QStringList& filters)>;

    // The shell's file chooser.
    static Picker platform();
};

}  // namespace tessarn::app
