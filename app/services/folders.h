#pragma once
#include <QString>
#include <memory>

namespace tessarn::app {

// Where the application keeps its files: the per-application data folder ("Application Support",
// ~/.local/share/Tessarn) and the user's Documents folder, where earlier versions kept the vault.
class FolderProvider {
public:
    virtual ~FolderProvider() = default;
    // Absolute paths; an empty path means the platform has no such folder.
    virtual QString applicationSupportDir() = 0;
    virtual QString documentsDir() = 0;
};

// The desktop's standard folders (XDG base directories).
class StandardFolderProvider final : public FolderProvider {
public:
    QString applicationSupportDir() override;
    QString documentsDir() override;
};

// Fixed folders, for tests and tools.
class FixedFolderProvider final : public FolderProvider {
public:
    FixedFolderProvider(QString applicationSupport, QString documents)
        : m_support(std::move(applicationSupport)), m_documents(std::move(documents)) {}
    QString applicationSupportDir() override { return m_support; }
    QString documentsDir() override { return m_documents; }

private:
    QString m_support;
    QString m_documents;
};

}  // namespace tessarn::app
