// The application's services for a test, built as the application runtime builds them: handed to
// controllers (setServices) and to QML engines (provideTo).
#pragma once

#include <QQmlEngine>
#include <memory>

#include "services/sync/app_services.h"

namespace tessarn::app {

class TestServices {
public:
    explicit TestServices(VaultPersistence::Parts parts = VaultPersistence::defaultParts())
        : m_services(std::make_unique<AppServices>(std::move(parts))) {}

    AppServices* get() const { return m_services.get(); }
    VaultPersistence& engine() const { return m_services->engine(); }
    VaultSession& session() const { return m_services->session(); }
    void provideTo(QQmlEngine& engine) const { m_services->provideTo(&engine); }
    // Builds the services again from `parts` (the former ones are dropped).
    void rebuild(VaultPersistence::Parts parts) {
        m_services = std::make_unique<AppServices>(std::move(parts));
    }
    template <class Controller>
    Controller& give(Controller& controller) const {
        controller.setServices(m_services.get());
        return controller;
    }

private:
    std::unique_ptr<AppServices> m_services;
};

}  // namespace tessarn::app
