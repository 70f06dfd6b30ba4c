// The filled, outlined text field of the theme: surface fill, radius 12, 12 px padding, a muted
// hint, accent border of width 2 when focused. `secret` obscures it with "•"; the hint also names
// the field for screen readers (Qt does not expose the name of a password field, hence the
// description).
import QtQuick
import QtQuick.Controls
import Tessarn
import Tessarn.Core

TextField {
    id: control
    property bool secret: false
    property bool monospace: false

    echoMode: secret ? TextInput.Password : TextInput.Normal
    passwordCharacter: "•"
    padding: 12
    topPadding: 12
    bottomPadding: 12
    leftPadding: 12
    verticalAlignment: TextInput.AlignVCenter
    font.pixelSize: 14
    font.family: monospace ? Theme.monospaceFamily : Qt.application.font.family
    color: Theme.colors.onSurface
    placeholderTextColor: Theme.colors.onSurfaceVariant
    selectionColor: Theme.colors.primary
    selectedTextColor: Theme.colors.onPrimary
    selectByMouse: true
    Accessible.role: Accessible.EditableText
    Accessible.name: placeholderText
    Accessible.description: placeholderText

    // A lock empties the field (and its undo history) before its screen is taken down.
    Connections {
        target: Navigation
        function onLocked() { control.text = "" }
    }

    background: Rectangle {
        implicitHeight: 46
        radius: 12
        color: Theme.colors.surface
        border.width: control.activeFocus ? 2 : 1
        border.color: control.activeFocus ? Theme.colors.primary : Theme.colors.outline
    }
}
