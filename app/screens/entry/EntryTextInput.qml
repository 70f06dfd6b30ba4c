// A labelled text field of the entry editor: the label above, an outlined field (radius 12,
// accent border while focused), an optional trailing button inside. Placed by hand rather than
// by a ColumnLayout: Qt 6.4's layout could draw the field of a wrapping label lower than the
// space it was given (the user name of a new entry overlapped the password's label).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn
import Tessarn.Core

Item {
    id: input
    property string label: ""
    property string value: ""
    property bool mono: false
    property bool obscured: false
    property bool multiline: false
    default property alias trailing: trailingRow.data
    signal edited(string text)
    signal accepted()

    Layout.fillWidth: true
    Layout.bottomMargin: 4
    implicitWidth: labelText.implicitWidth
    implicitHeight: labelText.height + 4 + box.height

    Text {
        id: labelText
        width: input.width
        text: input.label
        color: input.editing ? Theme.colors.primary : Theme.colors.muted
        font.pixelSize: 13
        wrapMode: Text.Wrap
        Accessible.ignored: true
    }

    // A multi-line field shows 3 to 8 lines and scrolls beyond; the caret stays in sight.
    readonly property real lineHeight: Math.ceil(field.font.pixelSize * 1.45)

    Rectangle {
        id: box
        y: labelText.height + 4
        width: input.width
        height: implicitHeight
        implicitHeight: input.multiline
                        ? Math.min(8 * input.lineHeight + 24,
                                   Math.max(3 * input.lineHeight + 24, field.implicitHeight))
                        : Math.max(44, line.implicitHeight)
        radius: 12
        color: Theme.colors.surface
        border.color: input.editing ? Theme.colors.primary : Theme.colors.border
        border.width: input.editing ? 2 : 1

        RowLayout {
            anchors.fill: parent
            anchors.rightMargin: 4
            spacing: 0
            ScrollView {
                id: scroller
                visible: input.multiline
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.topMargin: 2
                Layout.bottomMargin: 2
                clip: true
                contentWidth: availableWidth
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                TextArea {
                    id: field
                    padding: 12
                    topPadding: 10
                    bottomPadding: 10
                    background: null
                    Material.accent: Theme.colors.primary
                    text: input.value
                    wrapMode: TextEdit.Wrap
                    color: Theme.colors.onSurface
                    selectionColor: Theme.colors.primary
                    font.pixelSize: 13
                    font.family: input.mono ? Theme.monospaceFamily : Qt.application.font.family
                    Accessible.name: input.label
                    Accessible.description: input.label
                    onTextChanged: if (text !== input.value) input.edited(text)
                    // Tab moves on, as in every other field.
                    Keys.onTabPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                    Keys.onBacktabPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                }
            }
            TextField {
                id: line
                Layout.fillWidth: true
                visible: !input.multiline
                Layout.fillHeight: true
                padding: 12
                topPadding: 0
                bottomPadding: 0
                verticalAlignment: TextInput.AlignVCenter
                background: null
                Material.accent: Theme.colors.primary
                text: input.value
                echoMode: input.obscured ? TextInput.Password : TextInput.Normal
                passwordCharacter: "•"
                // Qt 6.4 exposes a password field to screen readers by its placeholder only; the
                // visible label is above the field, so the placeholder itself is not drawn.
                placeholderText: input.label
                placeholderTextColor: "transparent"
                color: Theme.colors.onSurface
                selectionColor: Theme.colors.primary
                font.pixelSize: 13
                font.family: input.mono ? Theme.monospaceFamily : Qt.application.font.family
                inputMethodHints: input.obscured ? (Qt.ImhSensitiveData | Qt.ImhNoPredictiveText)
                                                 : Qt.ImhNone
                Accessible.name: input.label
                Accessible.description: input.label
                onTextEdited: input.edited(text)
                onAccepted: input.accepted()
            }
            Row {
                id: trailingRow
                Layout.alignment: Qt.AlignVCenter
            }
        }
    }

    // A lock empties both fields before the screen is taken down; setting the text also drops
    // the undo history, which would keep what was typed.
    Connections {
        target: Navigation
        function onLocked() {
            field.text = ""
            line.text = ""
        }
    }

    function focusField() {
        if (multiline) field.forceActiveFocus()
        else line.forceActiveFocus()
    }
    readonly property bool editing: field.activeFocus || line.activeFocus
}
