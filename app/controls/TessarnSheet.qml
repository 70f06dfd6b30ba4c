// A bottom sheet: rounded top, closed by Esc and by every lock.
import QtQuick
import QtQuick.Controls
import Tessarn
import Tessarn.Core

Drawer {
    id: sheet
    edge: Qt.BottomEdge
    modal: true
    width: parent ? parent.width : 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    // The keyboard goes back where it was when the sheet closes: a closed popup leaves the
    // window without a focused control, and Enter or typing would do nothing.
    property Item focusBeforeOpening: null
    onAboutToShow: focusBeforeOpening = parent && parent.Window ? parent.Window.activeFocusItem : null
    onClosed: {
        const before = focusBeforeOpening
        focusBeforeOpening = null
        if (before && before.visible && before.enabled)
            before.forceActiveFocus()
    }

    Connections {
        target: Navigation
        function onLocked() { sheet.close() }
    }
}
