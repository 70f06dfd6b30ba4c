// The QML face of `pick` (singleton `L10n`): `L10n.pick(english, spanish)`.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "app_localizations.h"

namespace tessarn::app {

class L10n final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE QString pick(const QString& english, const QString& spanish) const {
        return tessarn::app::pick(english, spanish);
    }
};

}  // namespace tessarn::app
