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

    enabled: !busy
    implicitWidth: 40
    implicitHeight: 40
    focusPolicy: Qt.StrongFocus
    font.family: Theme.iconFamily
    font.pixelSize: 20
    font.capitalization: Font.MixedCase
    text: busy ? "" : String.fromCharCode(glyph)
    Material.foreground: Theme.colors.onSurfaceVariant
    // Shown after a pause and for a while only, and never once pressed: a tip that stays would
    // cover the sync banner's button below the bar.
    ToolTip.visible: (hovered || visualFocus) && !pressed
    ToolTip.delay: 600
    ToolTip.timeout: 3000
    ToolTip.text: label
    Accessible.role: Accessible.Button
    Accessible.name: label
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    BusyIndicator {
        anchors.centerIn: parent
        width: 16 + 8
        height: 16 + 8
        padding: 4
        visible: button.busy
        running: button.busy
    }
}
