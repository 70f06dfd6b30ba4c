// An icon button of the entry screens: one Material Icons glyph, a tooltip that is also its
// accessible name, and a small progress ring in place of the glyph while busy.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessarn

ToolButton {
    id: control
    property int glyph: 0
    property real glyphSize: 18
    property color glyphColor: Theme.colors.onSurfaceVariant
    property bool busy: false
    property real busySize: 16
    property string tip: ""

    implicitWidth: Math.max(36, glyphSize + 16)
    implicitHeight: implicitWidth
    padding: 0
    focusPolicy: Qt.StrongFocus

    contentItem: Item {
        Text {
            anchors.centerIn: parent
            visible: !control.busy
            text: String.fromCharCode(control.glyph)
            font.family: Theme.iconFamily
            font.pixelSize: control.glyphSize
            font.capitalization: Font.MixedCase
            color: control.glyphColor
            opacity: control.enabled ? 1 : 0.4
            Accessible.ignored: true
        }
        BusyIndicator {
            anchors.centerIn: parent
            visible: control.busy
            running: control.busy
            width: control.busySize + 8
            height: width
            padding: 4
            Material.accent: Theme.colors.primary
            Accessible.ignored: true
        }
    }

    ToolTip.visible: hovered && tip !== ""
    ToolTip.text: tip
    ToolTip.delay: 600
    Accessible.name: tip
    Accessible.role: Accessible.Button
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
}
