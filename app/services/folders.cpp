#include "services/folders.h"

#include <QStandardPaths>

namespace tessarn::app {

QString StandardFolderProvider::applicationSupportDir() {
    // Named explicitly so that the organisation name of the Qt application cannot move the folder.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return data.isEmpty() ? QString() : data + QStringLiteral("/Tessarn");
}

QString StandardFolderProvider::documentsDir() {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

}  // namespace tessarn::app
