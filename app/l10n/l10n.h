// The QML face of `pick` (singleton `L10n`): `L10n.pick(english, spanish)`, and of the shared
// texts that screens show too.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "app_localizations.h"
#include "shared_texts.h"

namespace tessarn::app {

class L10n final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString untitled READ untitled CONSTANT)
public:
    using QObject::QObject;
    Q_INVOKABLE QString pick(const QString& english, const QString& spanish) const {
        return tessarn::app::pick(english, spanish);
    }
    QString untitled() const { return texts::untitled(); }
};

}  // namespace tessarn::app
