// An icon action of the list's top bar; its text is its tooltip and its accessible name. While
// busy it shows a small spinner and is disabled.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessarn

ToolButton {
    id: button
    property int glyph: 0
    property string label: ""
    property bool busy: false
    // The first button of the bar: tips end left of it, over the title, so that no tip lies over
    // a button the pointer moves on to (a press on a tip is lost).
    property Item firstOfBar: button

    enabled: !busy
    implicitWidth: 40
    implicitHeight: 40
    focusPolicy: Qt.StrongFocus
    font.family: Theme.iconFamily
    font.pixelSize: 20
    font.capitalization: Font.MixedCase
    text: busy ? "" : String.fromCharCode(glyph)
    Material.foreground: Theme.colors.onSurfaceVariant
    Accessible.role: Accessible.Button
    Accessible.name: label
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    // Shown after a pause and for a while only, never once pressed, and inside the bar left of
    // its buttons: below them, a tip would cover the sync banners' buttons ("Choose file",
    // "Retry") under the bar.
    ToolTip {
        objectName: "toolTip"
        parent: button
        text: button.label
        visible: (button.hovered || button.visualFocus) && !button.pressed && text !== ""
        delay: 600
        timeout: 3000
        x: button.firstOfBar.x - button.x - implicitWidth - 4
        y: (button.height - implicitHeight) / 2
    }

    BusyIndicator {
        anchors.centerIn: parent
        width: 16 + 8
        height: 16 + 8
        padding: 4
        visible: button.busy
        running: button.busy
    }
}
