// The application's services for a test, built as the application runtime builds them: handed to
// controllers (setServices) and to QML engines (provideTo).
#pragma once

#include <QQmlEngine>
#include <QTemporaryDir>
#include <memory>

#include "ui_core/app_services.h"
#include "ui_core/navigation.h"
#include "ui_core/pill_toast.h"

namespace tessarn::app {

// Folders a test moves while the services run (none at first: the store cannot be opened).
class TestFolders final : public FolderProvider {
public:
    void moveTo(QString support, QString documents) {
        m_support = std::move(support);
        m_documents = std::move(documents);
    }
    QString applicationSupportDir() override { return m_support; }
    QString documentsDir() override { return m_documents; }

private:
    QString m_support;
    QString m_documents;
};

// The local-authentication facility a test puts in place (none at first: nothing available).
class TestLocalAuthentication final : public LocalAuthentication {
public:
    void use(std::shared_ptr<LocalAuthentication> facility) { m_facility = std::move(facility); }
    QFuture<bool> isDeviceSupported() override { return facility().isDeviceSupported(); }
    QFuture<bool> canCheckBiometrics() override { return facility().canCheckBiometrics(); }
    QFuture<QList<BiometricType>> getAvailableBiometrics() override {
        return facility().getAvailableBiometrics();
    }
    QFuture<bool> authenticate(const QString& reason) override {
        return facility().authenticate(reason);
    }

private:
    LocalAuthentication& facility() { return m_facility ? *m_facility : m_none; }
    std::shared_ptr<LocalAuthentication> m_facility;
    NoLocalAuthentication m_none;
};

class TestServices {
public:
    // Parts without folders get the test's (see useFolders).
    // The keychain: an in-memory one unless given.
    explicit TestServices(VaultPersistence::Parts parts = VaultPersistence::defaultParts(),
                          std::shared_ptr<SecureStorage> keychain = nullptr)
        : m_keychain(keychain ? std::move(keychain) : std::make_shared<MemorySecureStorage>()) {
        rebuild(std::move(parts));
    }

    AppServices* get() const { return m_services.get(); }
    VaultPersistence& engine() const { return m_services->engine(); }
    VaultSession& session() const { return m_services->session(); }
    // The keychain the services use; kept across rebuild.
    const std::shared_ptr<SecureStorage>& keychain() const { return m_keychain; }
    // The keychain as the in-memory one it is unless one was given (else none).
    MemorySecureStorage* memoryKeychain() const {
        return dynamic_cast<MemorySecureStorage*>(m_keychain.get());
    }
    const RemoteRegistry& registry() const { return m_services->registry(); }
    EntryDraftCache& drafts() const { return m_services->drafts(); }
    void provideTo(QQmlEngine& engine) const { m_services->provideTo(&engine); }
    // The services' navigation and pill toast (what the QML given them shows too).
    Navigation& navigation() const { return m_services->navigation(); }
    PillToast& toasts() const { return m_services->toasts(); }
    // Builds the services again from `parts` (the former ones are dropped).
    void rebuild(VaultPersistence::Parts parts) {
        m_parts = parts;
        if (!parts.folders) parts.folders = m_folders;
        m_services =
            std::make_unique<AppServices>(m_keychain, std::move(parts), Dialogs{}, m_localAuth);
        // Remembered key files go to this test's settings, never the user's.
        m_services->keyFiles().setSettingsFile(m_settings.filePath(QStringLiteral("settings.ini")));
        // The watch of the linked file waits in real time: a test's own clock does not move it.
        // Only a test that asks for it (watchLinkedFile) gets one that looks.
        LiveSync::Options still;
        still.settle = still.pollLocal = still.pollRemote = std::chrono::hours(24);
        m_services->liveSync().setOptions(still);
    }
    // The watch of the linked file looks after `settle` of stillness (and every `settle` anyway).
    LiveSync& watchLinkedFile(std::chrono::milliseconds settle) const {
        LiveSync::Options quick;
        quick.settle = quick.pollLocal = quick.pollRemote = settle;
        m_services->liveSync().setOptions(quick);
        return m_services->liveSync();
    }
    // Builds the services again around `keychain`, from the parts of the last build.
    void useKeychain(std::shared_ptr<SecureStorage> keychain) {
        m_keychain = std::move(keychain);
        rebuild(m_parts);
    }
    // The local store in `support`, earlier versions' files in `documents`, from now on.
    void useFolders(QString support, QString documents) {
        m_folders->moveTo(std::move(support), std::move(documents));
    }
    // Biometric unlock prompts with `facility` from now on.
    void useLocalAuthentication(std::shared_ptr<LocalAuthentication> facility) {
        m_localAuth->use(std::move(facility));
    }
    template <class Controller>
    Controller& give(Controller& controller) const {
        controller.setServices(m_services.get());
        return controller;
    }

private:
    std::shared_ptr<SecureStorage> m_keychain;
    VaultPersistence::Parts m_parts;
    std::shared_ptr<TestFolders> m_folders = std::make_shared<TestFolders>();
    std::shared_ptr<TestLocalAuthentication> m_localAuth =
        std::make_shared<TestLocalAuthentication>();
    QTemporaryDir m_settings;
    std::unique_ptr<AppServices> m_services;
};

}  // namespace tessarn::app
