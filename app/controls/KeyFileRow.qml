// The "Key file" row under a master password field: "Choose key file…" while none is chosen,
// else the chosen file's name (pressing it chooses another) and a button that clears it. Every
// part is reachable with Tab and named for screen readers.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

ColumnLayout {
    id: row
    property string fileName: ""
    property bool busy: false
    // Names the row's controls apart when a screen shows two rows.
    property string namePrefix: "keyFile"
    signal choose()
    signal clear()
    // Gives the keyboard focus to the row's first button.
    function focusChoice() { (row.fileName === "" ? chooseButton : chosen).forceActiveFocus() }

    spacing: 0

    Label {
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Layout.bottomMargin: 2
        text: L10n.pick("Key file", "Archivo de clave")
        color: Theme.colors.onSurfaceVariant
        font.pixelSize: 12
        Accessible.ignored: true
    }
    TessarnTextButton {
        id: chooseButton
        objectName: row.namePrefix + "Choose"
        visible: row.fileName === ""
        Layout.alignment: Qt.AlignLeft
        enabled: !row.busy
        glyph: String.fromCharCode(Icons.VpnKey)
        text: L10n.pick("Choose key file…", "Elegir archivo de clave…")
        onClicked: row.choose()
    }
    RowLayout {
        visible: row.fileName !== ""
        Layout.fillWidth: true
        spacing: 4
        TessarnTextButton {
            id: chosen
            objectName: row.namePrefix + "Chosen"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            enabled: !row.busy
            glyph: String.fromCharCode(Icons.VpnKey)
            text: row.fileName
            tint: Theme.colors.onSurface
            Accessible.name: L10n.pick("Key file: ", "Archivo de clave: ") + row.fileName
            Accessible.description: L10n.pick("Choose another key file", "Elegir otro archivo de clave")
            ToolTip.visible: hovered
            ToolTip.delay: 800
            ToolTip.text: Accessible.description
            onClicked: row.choose()
            contentItem: Row {
                spacing: 6
                opacity: chosen.enabled ? 1 : 0.45
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: chosen.glyph
                    font.family: Theme.iconFamily
                    font.pixelSize: 16
                    font.capitalization: Font.MixedCase
                    color: Theme.colors.onSurfaceVariant
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, chosen.availableWidth - 22)
                    text: row.fileName
                    elide: Text.ElideMiddle
                    font.pixelSize: 13
                    color: Theme.colors.onSurface
                }
            }
            background: Rectangle {
                implicitHeight: 36
                radius: 8
                color: chosen.hovered ? Theme.colors.surfaceContainerHighest : "transparent"
                border.width: chosen.visualFocus ? 2 : 1
                border.color: chosen.visualFocus ? Theme.colors.primary : Theme.colors.outline
            }
        }
        TessarnTextButton {
            objectName: row.namePrefix + "Clear"
            enabled: !row.busy
            compact: true
            glyph: String.fromCharCode(Icons.Close)
            glyphSize: 18
            tint: Theme.colors.onSurfaceVariant
            Accessible.name: L10n.pick("Clear key file", "Quitar archivo de clave")
            ToolTip.visible: hovered
            ToolTip.delay: 800
            ToolTip.text: Accessible.name
            onClicked: row.clear()
        }
    }
}
