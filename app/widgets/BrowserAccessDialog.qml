// A browser asks for the logins of a site the user has not allowed it yet: Allow (this time, on
// this connection), Allow always for this site, or Deny. Esc and every lock deny.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

AlertDialog {
    id: dialog
    objectName: "browserAccessDialog"
    required property BrowserPrompts prompts
    property bool answered: false

    title: L10n.pick("Fill logins on %1?", "¿Completar inicios de sesión en %1?").arg(prompts.host)
    // Three answers on one line, in Spanish too, where the window leaves room.
    width: Math.min(480, parent ? parent.width - 48 : 480)
    closePolicy: Popup.CloseOnEscape
    visible: prompts.question === "access"
    onOpened: {
        answered = false
        allowButton.forceActiveFocus(Qt.TabFocusReason)
    }
    onClosed: if (!answered) prompts.answerAccess(BrowserPrompts.Deny)

    function answer(value) {
        answered = true
        prompts.answerAccess(value)
    }

    // The message as its own text: the screen reader reads which logins are asked for.
    Text {
        Layout.fillWidth: true
        text: prompts.accessMessage
        wrapMode: Text.Wrap
        color: Theme.colors.onSurfaceVariant
        font.pixelSize: 13
        lineHeight: 1.4
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    actions: [
        TessarnTextButton {
            objectName: "accessDeny"
            text: L10n.pick("Deny", "Denegar")
            onClicked: dialog.close()
        },
        TessarnTextButton {
            objectName: "accessAlways"
            text: L10n.pick("Allow always for this site", "Permitir siempre en este sitio")
            onClicked: dialog.answer(BrowserPrompts.AllowAlways)
        },
        TessarnFilledButton {
            id: allowButton
            objectName: "accessAllow"
            text: L10n.pick("Allow", "Permitir")
            topPadding: 10
            bottomPadding: 10
            onClicked: dialog.answer(BrowserPrompts.AllowOnce)
        }
    ]
}
