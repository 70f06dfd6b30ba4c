// A page asks, through the browser's KeePassXC-Browser extension, to save a new passkey in the
// vault or to sign in with one. Save / Sign in, or Cancel; with several passkeys for the site the
// user picks the account. Esc and every lock cancel.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

AlertDialog {
    id: dialog
    objectName: "browserPasskeyDialog"
    required property BrowserPrompts prompts
    property bool answered: false
    property int account: 0

    title: prompts.passkeyTitle
    width: Math.min(480, parent ? parent.width - 48 : 480)
    closePolicy: Popup.CloseOnEscape
    visible: prompts.question === "passkey"
    onOpened: {
        answered = false
        account = 0
        confirmButton.forceActiveFocus()
    }
    onClosed: if (!answered) prompts.cancelPasskey()

    function confirm() {
        answered = true
        prompts.confirmPasskey(account)
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4
        Text {
            Layout.fillWidth: true
            text: prompts.passkeyMessage
            wrapMode: Text.Wrap
            color: Theme.colors.onSurfaceVariant
            font.pixelSize: 13
            lineHeight: 1.4
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        // The accounts to choose from, when a sign-in has more than one.
        Repeater {
            model: prompts.passkeyRegistering || prompts.passkeyAccounts.length < 2 ? [] : prompts.passkeyAccounts
            RadioButton {
                id: option
                required property string modelData
                required property int index
                objectName: "passkeyAccount" + index
                Layout.fillWidth: true
                text: modelData
                checked: dialog.account === index
                onClicked: dialog.account = index
                Keys.onReturnPressed: dialog.confirm()
                Keys.onEnterPressed: dialog.confirm()
                Accessible.name: modelData
                // The dialog's own colours: the style's label kept the light theme's text in dark.
                contentItem: Text {
                    text: option.text
                    font: option.font
                    color: Theme.colors.onSurface
                    leftPadding: option.indicator.width + option.spacing
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
            }
        }
    }

    actions: [
        TessarnTextButton {
            objectName: "passkeyCancel"
            text: L10n.pick("Cancel", "Cancelar")
            onClicked: dialog.close()
        },
        TessarnFilledButton {
            id: confirmButton
            objectName: "passkeyConfirm"
            text: prompts.passkeyRegistering ? L10n.pick("Save passkey", "Guardar passkey")
                                             : L10n.pick("Sign in", "Iniciar sesión")
            topPadding: 10
            bottomPadding: 10
            onClicked: dialog.confirm()
        }
    ]
}
