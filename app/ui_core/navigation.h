// Where the screens meet the root navigator. Screens never hold the StackView: they report that
// the vault was unlocked or locked, and the root replaces the stack. One per AppServices, which
// QML reaches as the singleton of the engine's services. Every sheet and dialog closes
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
    // The last unlock fell back to the local copy because the linked file could not be read
    // (the list shows its opened-offline notice).
    Q_PROPERTY(bool openedOffline READ openedOffline NOTIFY unlocked)
public:
    // Which screen is above the list: none (`List`) or one it pushed. Each pushed screen has a
    // `changed` property (it changed the vault); the list hands the route and that flag to its
    // controller once it is on top again.
    enum Route { List, Detail, Editor, Settings };
    Q_ENUM(Route)

    // The navigation of the engine's services.
    static Navigation* create(QQmlEngine* engine, QJSEngine*);

    // The unlock screen opened or created a vault: the root replaces it with the entry list.
    // `openedOffline`: the local copy was opened because the linked file could not be read.
    Q_INVOKABLE void notifyUnlocked(bool openedOffline = false) {
        m_openedOffline = openedOffline;
        emit unlocked(openedOffline);
    }
    bool openedOffline() const { return m_openedOffline; }
    // The session is about to be locked (the vault is still open): open editors keep what they
    // hold as drafts, which the lock then seals.
    void notifyLocking() { emit locking(); }
    // The session was locked: the root closes every popup and shows a fresh unlock screen.
    Q_INVOKABLE void notifyLocked() { emit locked(); }

signals:
    void unlocked(bool openedOffline);
    void locking();
    void locked();

private:
    // Private and without a default constructor: QML takes the services' one through create()
    // instead of making its own, so the screens' signals reach the root.
    friend class AppServices;
    explicit Navigation(QObject* parent) : QObject(parent) {}
    bool m_openedOffline = false;
};

}  // namespace tessarn::app
