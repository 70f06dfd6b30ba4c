// "Import from .kdbx": the password and optional key file of another vault file, merged into the
// open vault. Wrong credentials keep it open with its own message; it cannot be dismissed by a
// click outside. `merged(summary)` or `failed(description)` tell the caller how it ended.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

AlertDialog {
    id: dialog
    objectName: "importKdbxDialog"
    property alias fileName: ctl.fileName
    property alias bytes: ctl.bytes
    signal merged(var summary)
    signal failed(string description)

    title: L10n.pick("Import from .kdbx", "Importar desde .kdbx")
    closePolicy: ctl.busy ? Popup.NoAutoClose : Popup.CloseOnEscape
    onOpened: password.forceActiveFocus()

    ImportKdbxController {
        id: ctl
        onMerged: (summary) => { dialog.close(); dialog.merged(summary) }
        onFailed: (description) => { dialog.close(); dialog.failed(description) }
    }

    ColumnLayout {
        Layout.preferredWidth: 360
        Layout.fillWidth: true
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: fileRow.implicitHeight + 24
            radius: 12
            color: "transparent"
            border.width: 1
            border.color: Theme.colors.outline
            Accessible.role: Accessible.StaticText
            Accessible.name: ctl.fileName
            Row {
                id: fileRow
                anchors.fill: parent
                anchors.margins: 12
                spacing: 8
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: String.fromCharCode(Icons.InsertDriveFile)
                    font.family: Theme.iconFamily
                    font.pixelSize: 16
                    font.capitalization: Font.MixedCase
                    color: Theme.colors.onSurfaceVariant
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 24
                    text: ctl.fileName
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.text.bodyMedium.color
                    font.pixelSize: Theme.text.bodyMedium.size
                }
            }
        }
        Item { implicitHeight: 12 }
        TessarnTextField {
            id: password
            objectName: "kdbxPassword"
            Layout.fillWidth: true
            placeholderText: L10n.pick("Password for this file", "Contraseña de este archivo")
            secret: !ctl.showPassword
            monospace: true
            enabled: !ctl.busy
            rightPadding: 44
            text: ctl.password
            onTextEdited: ctl.password = text
            onAccepted: ctl.submit()
            TessarnTextButton {
                objectName: "kdbxShowPassword"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                compact: true
                text: ""
                glyph: String.fromCharCode(ctl.showPassword ? Icons.VisibilityOff : Icons.Visibility)
                glyphSize: 18
                tint: Theme.colors.onSurfaceVariant
                Accessible.name: ctl.showPassword ? L10n.pick("Hide password", "Ocultar contraseña")
                                                  : L10n.pick("Show password", "Mostrar contraseña")
                ToolTip.visible: hovered
                ToolTip.text: Accessible.name
                onClicked: ctl.showPassword = !ctl.showPassword
            }
        }
        Item { implicitHeight: 8 }
        TessarnTextButton {
            objectName: "kdbxAddKeyFile"
            visible: !ctl.hasKeyFile
            enabled: !ctl.busy
            glyph: String.fromCharCode(Icons.VpnKey)
            text: L10n.pick("Add key file (optional)", "Añadir archivo de clave (opcional)")
            onClicked: ctl.pickKeyFile()
        }
        Rectangle {
            visible: ctl.hasKeyFile
            Layout.maximumWidth: parent.width
            implicitWidth: chipRow.implicitWidth + 16
            implicitHeight: 32
            radius: 8
            color: "transparent"
            border.width: 1
            border.color: Theme.colors.outline
            // The chosen key file, named for screen readers as the file box above is.
            Accessible.role: Accessible.StaticText
            Accessible.name: ctl.keyFileName
            Row {
                id: chipRow
                anchors.verticalCenter: parent.verticalCenter
                x: 8
                spacing: 6
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: String.fromCharCode(Icons.VpnKey)
                    font.family: Theme.iconFamily
                    font.pixelSize: 16
                    font.capitalization: Font.MixedCase
                    color: Theme.colors.onSurfaceVariant
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: ctl.keyFileName
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    width: Math.min(implicitWidth, 240)
                    color: Theme.colors.onSurface
                    font.pixelSize: 13
                }
                TessarnTextButton {
                    objectName: "kdbxRemoveKeyFile"
                    anchors.verticalCenter: parent.verticalCenter
                    compact: true
                    enabled: !ctl.busy
                    glyph: String.fromCharCode(Icons.Close)
                    tint: Theme.colors.onSurfaceVariant
                    Accessible.name: L10n.pick("Remove key file", "Quitar archivo de clave")
                    ToolTip.visible: hovered
                    ToolTip.text: Accessible.name
                    onClicked: ctl.removeKeyFile()
                }
            }
        }
        Text {
            visible: ctl.wrongPassword
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: L10n.pick("Wrong password or key file for this file — try again",
                            "Contraseña o archivo de clave incorrectos para este archivo — inténtalo de nuevo")
            wrapMode: Text.Wrap
            color: Theme.colors.error
            font.pixelSize: 12
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }

    actions: [
        TessarnTextButton {
            objectName: "kdbxCancel"
            text: L10n.pick("Cancel", "Cancelar")
            enabled: !ctl.busy
            onClicked: dialog.close()
        },
        TessarnFilledButton {
            objectName: "kdbxImport"
            text: L10n.pick("Import", "Importar")
            busy: ctl.busy
            busyText: L10n.pick("Importing…", "Importando…")
            enabled: !ctl.busy && ctl.hasCredentials
            topPadding: 10
            bottomPadding: 10
            onClicked: ctl.submit()
        }
    ]
}
