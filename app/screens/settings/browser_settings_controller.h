// The "Browser integration" section of the settings screen: the switch (off until the user turns
// it on) and the browsers associated with the open vault, each with a way to remove it.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "services/browser/browser_integration.h"
namespace tessarn::app {

class BrowserSettingsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool available READ available CONSTANT)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(QStringList browsers READ browsers NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
public:
    explicit BrowserSettingsController(QObject* parent = nullptr);
    // The integration to use instead of the application's (tests).
    void setIntegration(browser::BrowserIntegration* integration);

    bool available() const { return m_integration; }
    bool enabled() const;
    QStringList browsers() const { return m_browsers; }
    bool busy() const { return m_busy; }
    QString error() const { return m_error; }

    Q_INVOKABLE void toggle(bool on);
    Q_INVOKABLE void remove(const QString& name);
    Q_INVOKABLE void refresh();

signals:
    void changed();

private:
    QPointer<browser::BrowserIntegration> m_integration;
    QStringList m_browsers;
    bool m_busy = false;
    QString m_error;
};

}  // namespace tessarn::app
