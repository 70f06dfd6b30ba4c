// The outlined button: text colour, 1 px border, radius 12, 16 × 12 padding, 13 px weight 500,
// an optional icon-font glyph and a spinner while `busy`. Enter and Return press it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessarn

Button {
    id: control
    property string glyph: ""
    property bool busy: false

    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    bottomPadding: 12
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            opacity: control.enabled ? 1 : 0.5
            Item {
                visible: control.glyph !== "" || control.busy
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    anchors.centerIn: parent
                    visible: !control.busy
                    text: control.glyph
                    font.family: Theme.iconFamily
                    font.pixelSize: 18
                    font.capitalization: Font.MixedCase
                    color: Theme.colors.onSurface
                }
                BusyIndicator {
                    anchors.fill: parent
                    padding: 0
                    visible: control.busy
                    running: control.busy
                }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, control.availableWidth - (control.glyph !== "" ? 26 : 0))
                text: control.text
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 13
                font.weight: Font.Medium
                color: Theme.colors.onSurface
            }
        }
    }
    background: Rectangle {
        implicitHeight: 44
        radius: 12
        color: control.down ? Theme.colors.surfaceContainerHighest : "transparent"
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? Theme.colors.primary : Theme.colors.outline
    }
}
