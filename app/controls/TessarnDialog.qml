// A modal dialog in the window overlay, closed by Esc and by every lock.
import QtQuick
import QtQuick.Controls
import Tessarn

Dialog {
    id: dialog
    modal: true
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.CloseOnEscape

    Connections {
        target: Navigation
        function onLocked() { dialog.close() }
    }
}
