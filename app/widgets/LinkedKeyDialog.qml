// The linked vault file no longer opens with this vault's master key: another device added or
// changed its key file (or its password). The user gives its key file and, when the password
// changed too, that password; the master key then becomes the file's and the merge runs. Until
// then every change stays in the local copy, pending.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

SettingsDialog {
    id: dialog
    objectName: "linkedKeyDialog"
    property var list
    title: L10n.pick("The linked file needs its key", "El archivo vinculado necesita su clave")
    closePolicy: list && list.takingLinkedKey ? Popup.NoAutoClose : Popup.CloseOnEscape
    onAboutToShow: passwordField.text = ""
    onOpened: chooseRow.focusChoice()
    onClosed: passwordField.text = ""
    function submit() { list.useLinkedKey(passwordField.text) }

    Connections {
        target: dialog.list
        function onLinkedKeyTaken() { dialog.close() }
    }

    contentItem: ColumnLayout {
        spacing: 10
        Label {
            Layout.fillWidth: true
            text: L10n.pick("Another device added or changed the key file of the linked vault file. Choose that key file to keep syncing. If it also changed the master password, type the new one; otherwise leave the field empty. Your changes stay on this device until then.",
                            "Otro dispositivo añadió o cambió el archivo de clave del archivo de bóveda vinculado. Elige ese archivo de clave para seguir sincronizando. Si también cambió la contraseña maestra, escribe la nueva; si no, deja el campo vacío. Tus cambios se quedan en este dispositivo hasta entonces.")
            wrapMode: Text.Wrap
            color: Theme.colors.onSurfaceVariant
            font.pixelSize: 13
            lineHeight: 1.3
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        KeyFileRow {
            id: chooseRow
            objectName: "linkedKeyFile"
            namePrefix: "linkedKeyFile"
            Layout.fillWidth: true
            fileName: dialog.list ? dialog.list.linkedKeyFileName : ""
            busy: dialog.list ? dialog.list.takingLinkedKey : false
            onChoose: dialog.list.chooseLinkedKeyFile()
            onClear: dialog.list.clearLinkedKeyFile()
        }
        TessarnTextField {
            id: passwordField
            objectName: "linkedKeyPassword"
            Layout.fillWidth: true
            secret: true
            placeholderText: L10n.pick("New master password (if it changed)",
                                       "Nueva contraseña maestra (si cambió)")
            enabled: !(dialog.list && dialog.list.takingLinkedKey)
            onAccepted: dialog.submit()
        }
        Label {
            objectName: "linkedKeyError"
            visible: dialog.list && dialog.list.linkedKeyError !== ""
            Layout.fillWidth: true
            text: dialog.list ? dialog.list.linkedKeyError : ""
            color: Theme.colors.error
            font.pixelSize: 13
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }
    footer: DialogButtonBox {
        background: Item {}
        rightPadding: 16
        bottomPadding: 12
        Button {
            text: L10n.pick("Later", "Más tarde")
            flat: true
            enabled: !(dialog.list && dialog.list.takingLinkedKey)
            font.capitalization: Font.MixedCase
            Accessible.name: text
            onClicked: dialog.close()
        }
        Button {
            id: useButton
            objectName: "linkedKeySubmit"
            FlatWithoutGpu { target: useButton.background }
            text: L10n.pick("Open and sync", "Abrir y sincronizar")
            highlighted: true
            enabled: !(dialog.list && dialog.list.takingLinkedKey)
            font.capitalization: Font.MixedCase
            Accessible.name: text
            onClicked: dialog.submit()
        }
    }
}
