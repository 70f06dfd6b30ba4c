// One choice of the copy sheet: a dense tile with an icon, the action and the value it copies.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

ItemDelegate {
    id: tile
    property int glyph: 0
    property string label: ""
    property string detail: ""

    Layout.fillWidth: true
    leftPadding: 16
    rightPadding: 16
    topPadding: 6
    bottomPadding: 6
    implicitHeight: Math.max(48, implicitContentHeight + topPadding + bottomPadding)
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.description: detail
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        color: tile.visualFocus || tile.activeFocus ? Qt.rgba(Theme.colors.primary.r,
                   Theme.colors.primary.g, Theme.colors.primary.b, 0.10)
               : (tile.down ? Qt.rgba(0, 0, 0, 0.06) : "transparent")
    }

    contentItem: RowLayout {
        spacing: 16
        Text {
            font.family: Theme.iconFamily
            font.pixelSize: 20
            font.capitalization: Font.MixedCase
            color: Theme.colors.primary
            text: String.fromCharCode(tile.glyph)
            Accessible.ignored: true
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Label {
                Layout.fillWidth: true
                text: tile.label
                color: Theme.colors.onSurface
                font.pixelSize: 13
            }
            Label {
                Layout.fillWidth: true
                visible: tile.detail !== ""
                text: tile.detail
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.text.bodySmall.color
                font.pixelSize: 11
            }
        }
    }
}
