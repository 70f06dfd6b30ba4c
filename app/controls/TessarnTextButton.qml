// A flat text button in the accent colour (13 px, weight 500), optionally with an icon-font glyph.
// Enter and Return press it like Space does.
import QtQuick
import QtQuick.Controls
import Tessarn

Button {
    id: control
    property string glyph: ""
    property int glyphSize: 16
    property color tint: Theme.colors.primary
    property bool compact: false

    flat: true
    leftPadding: compact ? 8 : 12
    rightPadding: compact ? 8 : 12
    topPadding: compact ? 4 : 8
    bottomPadding: compact ? 4 : 8
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    contentItem: Row {
        spacing: 6
        opacity: control.enabled ? 1 : 0.45
        Text {
            visible: control.glyph !== ""
            anchors.verticalCenter: parent.verticalCenter
            text: control.glyph
            font.family: Theme.iconFamily
            font.pixelSize: control.glyphSize
            font.capitalization: Font.MixedCase
            color: control.tint
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            font.pixelSize: 13
            font.weight: Font.Medium
            color: control.tint
        }
    }
    background: Rectangle {
        implicitHeight: control.compact ? 28 : 36
        radius: 8
        color: control.down ? Qt.rgba(control.tint.r, control.tint.g, control.tint.b, 0.16)
             : control.hovered ? Qt.rgba(control.tint.r, control.tint.g, control.tint.b, 0.08)
             : "transparent"
        border.width: control.visualFocus ? 2 : 0
        border.color: control.tint
    }
}
