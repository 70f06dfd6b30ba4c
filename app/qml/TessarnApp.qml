// The root of the application: themed Material controls, the background gradient behind every
// route, the navigator and the toast overlay.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessarn

Item {
    id: root
    objectName: "tessarnApp"

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.primary: Theme.colors.primary
    Material.background: Theme.colors.surface
    Material.foreground: Theme.colors.onSurface

    BackgroundGradient {
        anchors.fill: parent
    }

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        // Until the unlock screen exists the start page is the empty themed page.
        initialItem: HomePage {}
    }

    // Unlocking replaces the unlock screen with the list; every lock drops the whole stack (the
    // sheets and dialogs close themselves) and shows a fresh unlock screen that waits for the user.
    Connections {
        target: Navigation
        function onUnlocked() {
            navigator.replace(null, Qt.resolvedUrl("ListScreen.qml"))
        }
        function onLocked() {
            navigator.replace(null, Qt.resolvedUrl("UnlockScreen.qml"), {"autoBiometric": false})
        }
    }

    PillToastView {
        parent: Overlay.overlay
        anchors.fill: parent
        z: 1000
    }
}
