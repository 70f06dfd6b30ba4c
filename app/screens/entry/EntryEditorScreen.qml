// Adds or edits one entry. Save pops the screen with `changed` set and emits saved().
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

Page {
    id: screen
    objectName: "entryEditorScreen"
    property string entryId: ""
    property bool changed: false
    signal saved()

    background: Item {}
    Accessible.role: Accessible.Pane
    Accessible.name: ctrl.screenTitle

    EntryEditorController {
        id: ctrl
        entryId: screen.entryId
        onSaved: {
            screen.changed = true
            screen.saved()
            if (screen.StackView.view) screen.StackView.view.pop()
        }
    }
    Component.onCompleted: ctrl.start()

    function leave() {
        if (screen.StackView.view) screen.StackView.view.pop()
    }
    // Typed changes are never thrown away without a word.
    function back() {
        if (ctrl.dirty && !ctrl.saving) leaveDialog.open()
        else leave()
    }
    function openGenerator() {
        const sheet = generatorComponent.createObject(screen, {"initial": ctrl.password})
        sheet.open()
    }
    // An error shows where the user looks: the form scrolls to its box (below the notes).
    function revealError() {
        if (ctrl.error === "" || !errorBox.visible)
            return
        const bottom = form.y + errorBox.y + errorBox.height + 16
        if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height,
                                                  bottom - flick.height))
    }
    Connections {
        target: ctrl
        function onStateChanged() { if (ctrl.error !== "") Qt.callLater(screen.revealError) }
    }
    Keys.onEscapePressed: back()
    // Enter saves from wherever it is not taken (buttons take it for themselves).
    Keys.onReturnPressed: ctrl.save()
    Keys.onEnterPressed: ctrl.save()
    StackView.onActivated: {
        if (!ctrl.isEdit) titleInput.focusField()
        else bar.backButton.forceActiveFocus()
    }

    AlertDialog {
        id: leaveDialog
        objectName: "unsavedChangesDialog"
        title: L10n.pick("Discard unsaved changes?", "¿Descartar los cambios sin guardar?")
        message: L10n.pick("This entry has changes that are not saved yet.",
                           "Esta entrada tiene cambios que aún no se guardaron.")
        onOpened: keepEditing.forceActiveFocus(Qt.TabFocusReason)
        ColumnLayout {
            Layout.preferredWidth: leaveDialog.availableWidth
            Layout.topMargin: 12
            spacing: 0
            TessarnTextButton {
                objectName: "leaveSave"
                Layout.alignment: Qt.AlignRight
                text: L10n.pick("Save", "Guardar")
                onClicked: { leaveDialog.close(); ctrl.save() }
            }
            TessarnTextButton {
                objectName: "leaveDiscard"
                Layout.alignment: Qt.AlignRight
                text: L10n.pick("Discard", "Descartar")
                tint: Theme.colors.danger
                onClicked: { leaveDialog.close(); ctrl.discardChanges(); screen.leave() }
            }
            TessarnTextButton {
                id: keepEditing
                Layout.alignment: Qt.AlignRight
                text: L10n.pick("Keep editing", "Seguir editando")
                onClicked: leaveDialog.close()
            }
        }
    }

    Component {
        id: generatorComponent
        PasswordGeneratorSheet {
            onGenerated: (password) => ctrl.password = password
            onClosed: {
                // Back to the control that opened the sheet.
                generatorButton.forceActiveFocus()
                destroy()
            }
        }
    }

    header: ScreenHeader {
        id: bar
        title: ctrl.screenTitle
        onBack: screen.back()
        EntryIconButton {
            objectName: "saveButton"
            enabled: ctrl.canSave
            busy: ctrl.saving
            busySize: 18
            glyph: Icons.Check
            glyphSize: 22
            glyphColor: Theme.colors.primary
            tip: L10n.pick("Save", "Guardar")
            onClicked: ctrl.save()
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: ctrl.loading
        running: visible
        Material.accent: Theme.colors.primary
    }

    Flickable {
        id: flick
        anchors.fill: parent
        visible: !ctrl.loading
        contentHeight: form.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: form
            x: 16
            y: 16
            width: flick.width - 32
            spacing: 8

            // The draft notice.
            Rectangle {
                visible: ctrl.draftRestored
                Layout.fillWidth: true
                Layout.bottomMargin: 4
                implicitHeight: draftRow.implicitHeight + 8
                radius: 8
                color: Theme.colors.surfaceContainerHighest
                RowLayout {
                    id: draftRow
                    x: 12
                    y: 4
                    width: parent.width - 24
                    spacing: 8
                    Text {
                        text: String.fromCharCode(Icons.History)
                        font.family: Theme.iconFamily
                        font.pixelSize: 16
                        font.capitalization: Font.MixedCase
                        color: Theme.colors.onSurfaceVariant
                        Accessible.ignored: true
                    }
                    Text {
                        Layout.fillWidth: true
                        text: L10n.pick("Restored your unsaved draft",
                                        "Se restauró tu borrador sin guardar")
                        color: Theme.colors.muted
                        font.pixelSize: 11
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Button {
                        flat: true
                        enabled: !ctrl.saving
                        text: L10n.pick("Discard", "Descartar")
                        font.capitalization: Font.MixedCase
                        Material.foreground: Theme.colors.primary
                        topInset: 0
                        bottomInset: 0
                        implicitHeight: 32
                        Accessible.name: text
                        onClicked: ctrl.discardDraft()
                    }
                }
            }

            EntryTextInput {
                id: titleInput
                label: L10n.pick("Title", "Título")
                value: ctrl.title
                onEdited: (text) => ctrl.title = text
                onAccepted: ctrl.save()
            }
            EntryTextInput {
                label: L10n.pick("Username", "Usuario")
                value: ctrl.username
                onEdited: (text) => ctrl.username = text
                onAccepted: ctrl.save()
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                EntryTextInput {
                    objectName: "passwordInput"
                    label: L10n.pick("Password", "Contraseña")
                    value: ctrl.password
                    mono: true
                    obscured: !ctrl.showPassword
                    onEdited: (text) => ctrl.password = text
                    onAccepted: ctrl.save()
                    EntryIconButton {
                        glyph: ctrl.showPassword ? Icons.VisibilityOff : Icons.Visibility
                        glyphSize: 18
                        tip: ctrl.showPassword ? L10n.pick("Hide password", "Ocultar contraseña")
                                               : L10n.pick("Show password", "Mostrar contraseña")
                        onClicked: ctrl.toggleShowPassword()
                    }
                }
                EntryIconButton {
                    id: generatorButton
                    objectName: "generatorButton"
                    Layout.alignment: Qt.AlignBottom
                    Layout.bottomMargin: 4
                    implicitWidth: 44
                    implicitHeight: 44
                    glyph: Icons.Autorenew
                    glyphSize: 18
                    tip: L10n.pick("Generator options", "Opciones del generador")
                    background: Rectangle {
                        radius: 8
                        color: Theme.colors.surface
                        border.color: parent.activeFocus ? Theme.colors.primary : Theme.colors.outline
                        border.width: 1
                    }
                    onClicked: screen.openGenerator()
                }
            }
            EntryTextInput {
                label: "URL"
                value: ctrl.url
                onEdited: (text) => ctrl.url = text
                onAccepted: ctrl.save()
            }

            // The one-time code: keep (blank), replace (text) or remove.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.bottomMargin: 4
                spacing: 4
                EntryTextInput {
                    objectName: "otpInput"
                    Layout.bottomMargin: 0
                    label: ctrl.otpLabel
                    value: ctrl.otp
                    mono: true
                    onEdited: (text) => ctrl.otp = text
                    onAccepted: ctrl.save()
                    EntryIconButton {
                        visible: ctrl.otp !== ""
                        glyph: Icons.Clear
                        glyphSize: 16
                        tip: L10n.pick("Clear", "Limpiar")
                        onClicked: ctrl.clearOtp()
                    }
                }
                RowLayout {
                    visible: ctrl.isEdit && ctrl.hasOtp
                    Layout.fillWidth: true
                    Text {
                        Layout.fillWidth: true
                        text: ctrl.otpStatusText
                        color: ctrl.removeOtp ? Theme.colors.danger : Theme.colors.muted
                        font.pixelSize: 11
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Button {
                        flat: true
                        text: ctrl.otpToggleText
                        font.capitalization: Font.MixedCase
                        font.pixelSize: 12
                        implicitHeight: 28
                        topInset: 0
                        bottomInset: 0
                        leftPadding: 8
                        rightPadding: 8
                        Material.foreground: ctrl.removeOtp ? Theme.colors.muted
                                                            : Theme.colors.danger
                        Accessible.name: text
                        onClicked: ctrl.toggleRemoveOtp()
                    }
                }
            }

            EntryTextInput {
                label: L10n.pick("Notes", "Notas")
                value: ctrl.notes
                multiline: true
                onEdited: (text) => ctrl.notes = text
            }

            // The error box.
            Rectangle {
                id: errorBox
                objectName: "editorError"
                visible: ctrl.error !== ""
                Layout.fillWidth: true
                Layout.topMargin: 4
                implicitHeight: errorText.implicitHeight + 24
                radius: 8
                color: Qt.rgba(Theme.colors.danger.r, Theme.colors.danger.g,
                               Theme.colors.danger.b, 0.08)
                border.color: Qt.rgba(Theme.colors.danger.r, Theme.colors.danger.g,
                                      Theme.colors.danger.b, 0.35)
                Text {
                    id: errorText
                    x: 12
                    y: 12
                    width: parent.width - 24
                    text: ctrl.error
                    color: Theme.colors.danger
                    font.pixelSize: 12
                    lineHeight: 1.4
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
            }
        }
    }
}
