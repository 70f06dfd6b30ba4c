// "Allow this browser to use Tessarn?": a browser's KeePassXC-Browser extension asks to be
// associated with the open vault. Allow with a name for it (shown in Settings › Browser
// integration), or Deny; Esc and every lock deny.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

AlertDialog {
    id: dialog
    objectName: "browserAssociateDialog"
    required property BrowserPrompts prompts
    property bool answered: false

    title: L10n.pick("Allow this browser to use Tessarn?", "¿Permitir que este navegador use Tessarn?")
    closePolicy: Popup.CloseOnEscape
    visible: prompts.question === "associate"
    onOpened: {
        answered = false
        name.text = prompts.suggestedName
        name.selectAll()
        name.forceActiveFocus()
    }
    onClosed: if (!answered) prompts.deny()

    function allow() {
        // Set first: the answer closes the dialog, and a close left unanswered denies.
        answered = true
        prompts.allow(name.text)
        if (prompts.nameError !== "") answered = false
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 0
        Text {
            Layout.fillWidth: true
            text: L10n.pick("The KeePassXC-Browser extension asks to fill and save logins from this vault. Allow it only if you just connected it yourself.",
                           "La extensión KeePassXC-Browser pide completar y guardar inicios de sesión de esta bóveda. Permítelo solo si acabas de conectarla tú.")
            wrapMode: Text.Wrap
            color: Theme.colors.onSurfaceVariant
            font.pixelSize: 13
            lineHeight: 1.4
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            Layout.fillWidth: true
            Layout.topMargin: 16
            Layout.bottomMargin: 6
            text: L10n.pick("Name of this browser", "Nombre de este navegador")
            color: Theme.colors.onSurfaceVariant
            font.pixelSize: 12
            Accessible.ignored: true
        }
        TessarnTextField {
            id: name
            objectName: "browserName"
            Layout.fillWidth: true
            placeholderText: L10n.pick("Name of this browser", "Nombre de este navegador")
            onAccepted: dialog.allow()
        }
        Text {
            visible: prompts.nameError !== ""
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: prompts.nameError
            wrapMode: Text.Wrap
            color: Theme.colors.error
            font.pixelSize: 12
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }

    actions: [
        TessarnTextButton {
            objectName: "browserDeny"
            text: L10n.pick("Deny", "Denegar")
            onClicked: dialog.close()
        },
        TessarnFilledButton {
            objectName: "browserAllow"
            text: L10n.pick("Allow", "Permitir")
            topPadding: 10
            bottomPadding: 10
            onClicked: dialog.allow()
        }
    ]
}
