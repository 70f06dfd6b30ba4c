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
    message: (prompts.titles.length === 1
              ? L10n.pick("%1 asks for 1 login: %2.", "%1 pide 1 inicio de sesión: %2.")
              : L10n.pick("%1 asks for %3 logins: %2.", "%1 pide %3 inicios de sesión: %2."))
             .arg(prompts.browserName).arg(prompts.titles.join(", ")).arg(prompts.titles.length)
    closePolicy: Popup.CloseOnEscape
    visible: prompts.question === "access"
    onOpened: {
        answered = false
        allowButton.forceActiveFocus()
    }
    onClosed: if (!answered) prompts.answerAccess(BrowserPrompts.Deny)

    function answer(value) {
        answered = true
        prompts.answerAccess(value)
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
