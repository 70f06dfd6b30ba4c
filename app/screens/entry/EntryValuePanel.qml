// A labelled value of the detail screen: label, value and either its own trailing buttons or a
// copy button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

Rectangle {
    id: panel
    property string label: ""
    property string value: ""
    property bool accent: false
    property bool mono: false
    property bool multiline: false
    property bool copyable: false
    // Names what it copies, for screen readers too ("Copy Recovery code").
    property string copyTip: L10n.pick("Copy ", "Copiar ") + label
    default property alias trailing: trailingRow.data
    signal copyRequested()

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 20
    color: Theme.colors.surface
    border.color: Theme.colors.outline
    border.width: 1
    radius: 12

    Column {
        id: column
        x: 12
        y: 10
        width: parent.width - 24
        spacing: 4

        Text {
            text: panel.label
            color: Theme.colors.muted
            font.pixelSize: 10
            font.weight: Font.DemiBold
            font.letterSpacing: 0.8
            Accessible.ignored: true
        }
        RowLayout {
            width: parent.width
            spacing: 4
            Text {
                id: valueText
                Layout.fillWidth: true
                text: panel.value
                color: panel.accent ? Theme.colors.primary : Theme.colors.onSurface
                font.pixelSize: 13
                font.family: panel.mono ? Theme.monospaceFamily : Qt.application.font.family
                elide: panel.multiline ? Text.ElideNone : Text.ElideRight
                wrapMode: panel.multiline ? Text.Wrap : Text.NoWrap
                // A multi-line value (the notes) is shown whole, however long.
                maximumLineCount: panel.multiline ? 2147483647 : 1
                Accessible.role: Accessible.StaticText
                Accessible.name: panel.label + ": " + panel.value
            }
            Row {
                id: trailingRow
                spacing: 0
            }
            EntryIconButton {
                visible: panel.copyable
                glyph: Icons.ContentCopy
                glyphSize: 16
                tip: panel.copyTip
                onClicked: panel.copyRequested()
            }
        }
    }
}
