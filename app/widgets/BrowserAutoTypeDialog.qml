// A browser asks Tessarn to type a login into the window that had the focus (Auto-Type): the
// user confirms the login, or picks it when the site has several. Type, or Cancel; Esc and every
// lock cancel. Nothing is typed without this answer.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

AlertDialog {
    id: dialog
    objectName: "browserAutoTypeDialog"
    required property BrowserPrompts prompts
    property bool answered: false
    property int login: 0

    title: prompts.autoTypeTitle
    width: Math.min(480, parent ? parent.width - 48 : 480)
    closePolicy: Popup.CloseOnEscape
    visible: prompts.question === "autotype"
    onOpened: {
        answered = false
        login = 0
        const first = choices.count > 0 ? choices.itemAt(0) : null
        if (first) {
            first.forceActiveFocus(Qt.TabFocusReason)
        } else {
            typeButton.forceActiveFocus(Qt.TabFocusReason)
        }
    }
    onClosed: if (!answered) prompts.cancelAutoType()

    function confirm() {
        answered = true
        prompts.confirmAutoType(login)
    }

    // A positioner, not a layout: it places the logins again whenever the question changes.
    Column {
        Layout.fillWidth: true
        spacing: 4
        Text {
            width: parent.width
            text: prompts.autoTypeMessage
            wrapMode: Text.Wrap
            color: Theme.colors.onSurfaceVariant
            font.pixelSize: 13
            lineHeight: 1.4
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        // The logins to choose from, when the site has more than one.
        Repeater {
            id: choices
            model: prompts.autoTypeLogins.length > 1 ? prompts.autoTypeLogins : []
            RadioButton {
                id: option
                required property string modelData
                required property int index
                objectName: "autoTypeLogin" + index
                width: parent ? parent.width : implicitWidth
                text: modelData
                checked: dialog.login === index
                onClicked: dialog.login = index
                onActiveFocusChanged: if (activeFocus) dialog.login = index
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
            objectName: "autoTypeCancel"
            text: L10n.pick("Cancel", "Cancelar")
            onClicked: dialog.close()
        },
        TessarnFilledButton {
            id: typeButton
            objectName: "autoTypeConfirm"
            text: L10n.pick("Type login", "Escribir")
            topPadding: 10
            bottomPadding: 10
            onClicked: dialog.confirm()
        }
    ]
}
