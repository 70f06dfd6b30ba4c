// A bottom sheet: rounded top, closed by Esc and by every lock.
import QtQuick
import QtQuick.Controls
import Tessarn

Drawer {
    id: sheet
    edge: Qt.BottomEdge
    modal: true
    width: parent ? parent.width : 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    Connections {
        target: Navigation
        function onLocked() { sheet.close() }
    }
}
