#include "services/folders.h"

#include <QMutex>
#include <QStandardPaths>

namespace tessarn::app {

namespace {
QMutex g_lock;
std::shared_ptr<FolderProvider> g_provider;
}  // namespace

std::shared_ptr<FolderProvider> FolderProvider::current() {
    QMutexLocker lock(&g_lock);
    if (!g_provider) g_provider = std::make_shared<StandardFolderProvider>();
    return g_provider;
}

void FolderProvider::setCurrent(std::shared_ptr<FolderProvider> provider) {
    QMutexLocker lock(&g_lock);
    g_provider = std::move(provider);
}

QString StandardFolderProvider::applicationSupportDir() {
    // Named explicitly so that the organisation name of the Qt application cannot move the folder.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return data.isEmpty() ? QString() : data + QStringLiteral("/Tessarn");
}

QString StandardFolderProvider::documentsDir() {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

}  // namespace tessarn::app
