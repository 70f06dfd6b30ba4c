// One entry, read-only: every value can be copied; edit, delete and passkey removal.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

Page {
    id: screen
    objectName: "detailScreen"
    property string entryId: ""
    readonly property bool changed: ctrl.changed
    property bool editorSaved: false

    background: Item {}
    Accessible.role: Accessible.Pane
    Accessible.name: ctrl.title

    DetailController {
        id: ctrl
        entryId: screen.entryId
        onCloseRequested: screen.back()
    }
    Component.onCompleted: ctrl.load()

    function back() {
        if (screen.StackView.view) screen.StackView.view.pop()
    }
    function openEdit() {
        screen.editorSaved = false
        const editor = screen.StackView.view.push(editorScreen, {"entryId": screen.entryId})
        if (editor) editor.saved.connect(function() { screen.editorSaved = true })
    }
    Component { id: editorScreen; EntryEditorScreen {} }
    StackView.onActivated: {
        if (editorSaved) {
            editorSaved = false
            ctrl.editorClosed(true)
        }
        bar.backButton.forceActiveFocus()
    }
    Keys.onEscapePressed: back()

    header: ScreenHeader {
        id: bar
        title: ctrl.title
        onBack: screen.back()
        EntryIconButton {
            objectName: "editButton"
            visible: ctrl.loaded
            enabled: !ctrl.deleting
            glyph: Icons.Edit
            glyphSize: 20
            tip: L10n.pick("Edit entry", "Editar entrada")
            onClicked: screen.openEdit()
        }
        EntryIconButton {
            objectName: "deleteButton"
            visible: ctrl.loaded
            enabled: !ctrl.deleting
            busy: ctrl.deleting
            glyph: Icons.Delete
            glyphSize: 20
            tip: L10n.pick("Delete entry", "Eliminar entrada")
            onClicked: deleteDialog.open()
        }
    }

    // Not loaded: the load error, or a progress ring.
    Text {
        anchors.centerIn: parent
        width: parent.width - 48
        visible: !ctrl.loaded && ctrl.error !== ""
        text: ctrl.error
        color: Theme.colors.danger
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: 13
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    BusyIndicator {
        anchors.centerIn: parent
        visible: !ctrl.loaded && ctrl.error === ""
        running: visible
        Material.accent: Theme.colors.primary
    }

    Flickable {
        id: flick
        anchors.fill: parent
        visible: ctrl.loaded
        contentHeight: body.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            x: 16
            y: 16
            width: flick.width - 32
            spacing: 8

            EntryValuePanel {
                label: L10n.pick("Username", "Usuario")
                value: ctrl.usernameText
                copyable: ctrl.username !== ""
                copyTip: L10n.pick("Copy username", "Copiar usuario")
                onCopyRequested: ctrl.copyUsername()
            }
            EntryValuePanel {
                objectName: "passwordPanel"
                label: L10n.pick("Password", "Contraseña")
                value: ctrl.passwordText
                mono: true
                EntryIconButton {
                    objectName: "revealButton"
                    glyph: ctrl.reveal ? Icons.VisibilityOff : Icons.Visibility
                    glyphSize: 16
                    tip: ctrl.reveal ? L10n.pick("Hide", "Ocultar") : L10n.pick("Reveal", "Mostrar")
                    onClicked: ctrl.toggleReveal()
                }
                EntryIconButton {
                    glyph: Icons.ContentCopy
                    glyphSize: 16
                    tip: L10n.pick("Copy password", "Copiar contraseña")
                    onClicked: ctrl.copyPassword()
                }
            }
            EntryValuePanel {
                visible: ctrl.url !== ""
                label: "URL"
                value: ctrl.url
                accent: true
                copyable: true
                copyTip: L10n.pick("Copy URL", "Copiar URL")
                onCopyRequested: ctrl.copyUrl()
            }

            // The one-time code with its countdown ring.
            Rectangle {
                objectName: "otpPanel"
                visible: ctrl.otpShown
                Layout.fillWidth: true
                implicitHeight: otpColumn.implicitHeight + 24
                color: Theme.colors.surface
                border.color: Theme.colors.outline
                radius: 12
                Column {
                    id: otpColumn
                    x: 12
                    y: 12
                    width: parent.width - 24
                    spacing: 8
                    Text {
                        text: L10n.pick("One-time code", "Código de un solo uso").toUpperCase()
                        color: Theme.colors.muted
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        font.letterSpacing: 0.8
                        Accessible.ignored: true
                    }
                    RowLayout {
                        width: parent.width
                        spacing: 12
                        EntryCountdownRing {
                            progress: ctrl.otpProgress
                            arcColor: ctrl.otpUrgent ? Theme.colors.danger : Theme.colors.primary
                            centerText: ctrl.otpSecondsRemaining
                        }
                        Text {
                            objectName: "otpCode"
                            Layout.fillWidth: true
                            text: ctrl.otpText
                            color: Theme.colors.onSurface
                            font.family: Theme.monospaceFamily
                            font.pixelSize: 20
                            font.weight: Font.DemiBold
                            font.letterSpacing: 2
                            elide: Text.ElideRight
                            Accessible.role: Accessible.StaticText
                            Accessible.name: L10n.pick("One-time code", "Código de un solo uso")
                                             + ": " + ctrl.otpText
                        }
                        EntryIconButton {
                            glyph: Icons.ContentCopy
                            glyphSize: 16
                            tip: L10n.pick("Copy code", "Copiar código")
                            onClicked: ctrl.copyCode()
                        }
                    }
                }
            }

            EntryValuePanel {
                visible: ctrl.notes !== ""
                label: L10n.pick("Notes", "Notas")
                value: ctrl.notes
                multiline: true
            }

            // The passkey: an "Active" badge and its removal.
            Rectangle {
                visible: ctrl.hasPasskey
                Layout.fillWidth: true
                implicitHeight: passkeyColumn.implicitHeight + 20
                color: Theme.colors.surface
                border.color: Theme.colors.outline
                radius: 12
                Column {
                    id: passkeyColumn
                    x: 12
                    y: 10
                    width: parent.width - 24
                    spacing: 8
                    Text {
                        text: "PASSKEY"
                        color: Theme.colors.muted
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        font.letterSpacing: 0.8
                        Accessible.ignored: true
                    }
                    RowLayout {
                        width: parent.width
                        Rectangle {
                            implicitWidth: badge.implicitWidth + 16
                            implicitHeight: badge.implicitHeight + 8
                            radius: 6
                            color: Qt.rgba(Theme.colors.success.r, Theme.colors.success.g,
                                           Theme.colors.success.b, 0.10)
                            border.color: Qt.rgba(Theme.colors.success.r, Theme.colors.success.g,
                                                  Theme.colors.success.b, 0.35)
                            Row {
                                id: badge
                                anchors.centerIn: parent
                                spacing: 4
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: String.fromCharCode(Icons.VerifiedUser)
                                    font.family: Theme.iconFamily
                                    font.pixelSize: 12
                                    font.capitalization: Font.MixedCase
                                    color: Theme.colors.success
                                    Accessible.ignored: true
                                }
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: L10n.pick("Active", "Activa")
                                    color: Theme.colors.success
                                    font.pixelSize: 11
                                    font.weight: Font.Medium
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: "Passkey: " + text
                                }
                            }
                        }
                        Item { Layout.fillWidth: true }
                        EntryIconButton {
                            objectName: "removePasskeyButton"
                            enabled: !ctrl.removingPasskey
                            busy: ctrl.removingPasskey
                            busySize: 14
                            glyph: Icons.Delete
                            glyphSize: 16
                            glyphColor: Theme.colors.danger
                            tip: L10n.pick("Remove passkey", "Quitar passkey")
                            onClicked: passkeyDialog.open()
                        }
                    }
                }
            }

            Repeater {
                model: ctrl.customFields
                delegate: EntryValuePanel {
                    required property var modelData
                    required property int index
                    label: modelData.key
                    value: modelData.text
                    mono: modelData.isProtected
                    copyable: modelData.value !== ""
                    onCopyRequested: ctrl.copyField(index)
                }
            }

            // Tags as chips.
            Rectangle {
                visible: ctrl.tags.length > 0
                Layout.fillWidth: true
                Layout.bottomMargin: 2
                implicitHeight: tagColumn.implicitHeight + 20
                radius: 12
                color: Qt.rgba(Theme.colors.surfaceContainerHighest.r,
                               Theme.colors.surfaceContainerHighest.g,
                               Theme.colors.surfaceContainerHighest.b,
                               Theme.colors.surfaceContainerHighest.a * 0.5)
                border.color: Theme.colors.border
                Column {
                    id: tagColumn
                    x: 12
                    y: 10
                    width: parent.width - 24
                    spacing: 8
                    Text {
                        text: L10n.pick("Tags", "Etiquetas").toUpperCase()
                        color: Theme.colors.muted
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        font.letterSpacing: 0.8
                        Accessible.ignored: true
                    }
                    Flow {
                        width: parent.width
                        spacing: 6
                        Repeater {
                            model: ctrl.tags
                            delegate: Rectangle {
                                required property string modelData
                                implicitWidth: tagText.implicitWidth + 20
                                implicitHeight: tagText.implicitHeight + 8
                                radius: height / 2
                                color: Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g,
                                               Theme.colors.primary.b, 0.12)
                                border.color: Qt.rgba(Theme.colors.primary.r,
                                                      Theme.colors.primary.g,
                                                      Theme.colors.primary.b, 0.30)
                                Text {
                                    id: tagText
                                    anchors.centerIn: parent
                                    text: modelData
                                    color: Theme.colors.primary
                                    font.pixelSize: 11
                                    font.weight: Font.Medium
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                }
                            }
                        }
                    }
                }
            }

            Text {
                Layout.fillWidth: true
                leftPadding: 4
                topPadding: 4
                bottomPadding: 8
                text: ctrl.timeLine
                wrapMode: Text.Wrap
                color: Theme.colors.muted
                font.pixelSize: 11
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    EntryConfirmDialog {
        id: passkeyDialog
        objectName: "removePasskeyDialog"
        title: L10n.pick("Remove passkey?", "¿Quitar la passkey?")
        message: L10n.pick("The other fields (password, OTP…) stay intact.",
                           "Los demás campos (contraseña, OTP…) se conservan.")
        confirmText: L10n.pick("Remove", "Quitar")
        onConfirmed: ctrl.removePasskey()
    }
    EntryConfirmDialog {
        id: deleteDialog
        objectName: "deleteDialog"
        title: L10n.pick("Delete entry?", "¿Eliminar la entrada?")
        message: L10n.pick("This cannot be undone.", "Esta acción no se puede deshacer.")
        confirmText: L10n.pick("Delete", "Eliminar")
        onConfirmed: ctrl.deleteEntry()
    }
}
