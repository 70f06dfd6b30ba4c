// A modal dialog in the window overlay, closed by Esc and by every lock.
import QtQuick
import QtQuick.Controls
import Tessarn
import Tessarn.Core

Dialog {
    id: dialog
    // What the dialog warns of: screen readers hear it with the title as the dialog's
    // description (the dialog's own window in the tree, not only its buttons).
    property string description: ""
    modal: true
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.CloseOnEscape

    // The dialog's node in the tree is its popup item (the background's parent), not the Dialog.
    Binding {
        target: dialog.background ? dialog.background.parent : null
        property: "Accessible.description"
        value: dialog.description
        when: dialog.background !== null && dialog.background.parent !== null
    }

    // The keyboard goes back to where it was when the dialog opened, or to the screen (whose Esc
    // goes back): after a dialog closes, something always has focus.
    property Item focusBefore: null
    onAboutToShow: {
        const window = dialog.parent ? dialog.parent.Window.window : null
        focusBefore = window ? window.activeFocusItem : null
    }
    onClosed: {
        const back = focusBefore
        focusBefore = null
        if (back && back.visible && back.enabled)
            back.forceActiveFocus()
        else if (dialog.parent)
            dialog.parent.forceActiveFocus()
    }

    Connections {
        target: Navigation
        function onLocked() { dialog.close() }
    }
}
