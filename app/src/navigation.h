// Where the screens meet the root navigator. Screens never hold the StackView: they report that
// the vault was unlocked or locked, and the root replaces the stack. Every sheet and dialog closes
// itself on `locked` (TessarnSheet.qml, TessarnDialog.qml), so nothing stays above a fresh unlock
// screen.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

class QQmlEngine;
class QJSEngine;

namespace tessarn::app {

class Navigation final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    static Navigation* instance();
    static Navigation* create(QQmlEngine*, QJSEngine*);

    // The unlock screen opened or created a vault: the root replaces it with the entry list.
    Q_INVOKABLE void notifyUnlocked() { emit unlocked(); }
    // The session was locked: the root closes every popup and shows a fresh unlock screen.
    Q_INVOKABLE void notifyLocked() { emit locked(); }

signals:
    void unlocked();
    void locked();

private:
    using QObject::QObject;
};

}  // namespace tessarn::app
