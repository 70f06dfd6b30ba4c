// The root of the application: themed Material controls, the background gradient behind every
// route, the navigator, the auto-lock of an unlocked vault and the toast overlay.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessarn
import Tessarn.Core

Item {
    id: root
    objectName: "tessarnApp"

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.primary: Theme.colors.primary
    Material.background: Theme.colors.surface
    Material.foreground: Theme.colors.onSurface

    // The root's log lines go where the C++ root's do.
    LoggingCategory {
        id: appLog
        name: "tessarn.app"
        defaultLogLevel: LoggingCategory.Info
    }

    BackgroundGradient {
        anchors.fill: parent
    }

    // Counts down while a vault is unlocked and locks it when idle or hidden; the list reports
    // presses in its body and shows the time left.
    AutoLock {
        id: autoLock
        objectName: "autoLock"
    }

    // Ctrl+L locks from any screen of an unlocked vault (an open editor keeps its draft), as the
    // list's Lock button does.
    Shortcut {
        sequence: "Ctrl+L"
        context: Qt.ApplicationShortcut
        onActivated: autoLock.lock()
    }

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        // The start-up instance is the one unlock screen that may start biometric unlock itself.
        initialItem: UnlockScreen {
            autoBiometric: true
        }
    }

    // Unlocking replaces the unlock screen with the list; every lock drops the whole stack (the
    // sheets and dialogs close themselves) and shows a fresh unlock screen that waits for the user.
    Connections {
        target: Navigation
        function onUnlocked(openedOffline) {
            // A list that cannot be built must not leave the unlock screen over an open vault.
            const list = Qt.createComponent(Qt.resolvedUrl("ListScreen.qml"))
            autoLock.start()
            browserPrompts.vaultUnlocked()
            if (list.status === Component.Ready) {
                navigator.replace(null, list, {"openedOffline": openedOffline, "autoLock": autoLock})
            } else {
                console.warn(appLog, "cannot show the entry list:", list.errorString())
                navigator.clear()
            }
        }
        function onLocked() {
            browserPrompts.vaultLocked()
            navigator.replace(null, Qt.resolvedUrl("UnlockScreen.qml"), {"autoBiometric": false})
            collectAfterLock.restart()
        }
    }

    // Once the vault's screens are gone (after the stack's transition), a collection releases
    // the texts the script engine still refers to; the process wipes memory as it is freed.
    Timer {
        id: collectAfterLock
        interval: 1500
        onTriggered: gc()
    }

    // What browsers ask of the user (browser integration): associating a browser, the logins of a
    // site, a passkey; a browser may lock the vault or need the window to unlock it.
    BrowserPrompts {
        id: browserPrompts
        function bringForward() {
            const window = root.Window.window
            if (!window) return
            if (window.visibility === Window.Minimized) window.showNormal()
            window.raise()
            window.requestActivate()
        }
        onLockRequested: autoLock.lock()
        onUnlockRequested: bringForward()
        // The page waits on the user's answer, which the browser's window would hide.
        onAttentionRequested: bringForward()
        onAutoTypeRefused: (message) => PillToast.showFailure(message)
    }
    BrowserAssociateDialog { prompts: browserPrompts }
    BrowserAccessDialog { prompts: browserPrompts }
    BrowserPasskeyDialog { prompts: browserPrompts }
    BrowserAutoTypeDialog { prompts: browserPrompts }

    // In the window's overlay once there is one, above every sheet and dialog (a toast raised
    // while a sheet is open must be seen); a child of the root until then: the root is built
    // before it is put in a window, when the overlay is still null.
    PillToastView {
        parent: root.Overlay.overlay ? root.Overlay.overlay : root
        anchors.fill: parent
        z: 1000
    }
}
