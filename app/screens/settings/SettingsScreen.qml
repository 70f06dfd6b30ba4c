// Settings: the vault card (name, entries, sync, imports, export, duplicates), the security card
// (master password, biometric unlock, AutoFill) and the footer. The controller runs every action;
// this file lays out and shows the dialogs it asks for.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn
import Tessarn.Core

Page {
    id: screen
    objectName: "settingsScreen"
    background: Item {}
    Accessible.role: Accessible.Pane
    Accessible.name: L10n.pick("Settings", "Ajustes")

    // Set when something here changed the vault; the list reloads on every return anyway.
    property bool changed: false

    LoggingCategory {
        id: screensLog
        name: "tessarn.screens"
        defaultLogLevel: LoggingCategory.Info
    }

    function icon(code) { return String.fromCharCode(code) }

    SettingsController {
        id: controller
        onDuplicatesRequested: screen.StackView.view.push(duplicatesScreen)
        onChangePasswordDialogRequested: changeDialog.open()
        onChangePasswordDialogDone: changeDialog.finish()
        onMasterPasswordRequested: masterDialog.ask()
        onKdbxImportDialogRequested: (fileName, bytes) => screen.showKdbxDialog(fileName, bytes)
        onMergeSummaryRequested: summary => screen.showSummary(summary)
        onFlagsChanged: if (busy) screen.changed = true
    }
    Component.onCompleted: controller.refresh()
    Component { id: duplicatesScreen; DuplicatesScreen {} }
    // Back from the duplicates screen.
    StackView.onActivated: controller.duplicatesClosed()

    Keys.onEscapePressed: screen.StackView.view.pop()
    Keys.onPressed: (event) => event.accepted = keyScroll.handle(event)
    KeyboardScroll {
        id: keyScroll
        flickable: scroller.contentItem
    }

    // The .kdbx import and summary dialogs live with the import flows; a missing one ends the
    // flow as a cancel instead of leaving the screen busy.
    function showKdbxDialog(fileName, bytes) {
        const component = Qt.createComponent(Qt.resolvedUrl("ImportKdbxDialog.qml"))
        if (component.status !== Component.Ready) {
            console.warn(screensLog, "ImportKdbxDialog.qml:", component.errorString())
            controller.kdbxImportCancelled()
            return
        }
        const dialog = component.createObject(Overlay.overlay, {"fileName": fileName, "bytes": bytes})
        // It ends with merged(summary) or failed(description); closed alone is Cancel (or a lock).
        dialog.merged.connect(summary => controller.kdbxImportMerged(summary))
        dialog.failed.connect(error => controller.kdbxImportFailed(error))
        dialog.closed.connect(() => { Qt.callLater(controller.kdbxImportCancelled); dialog.destroy() })
        dialog.open()
    }
    function showSummary(summary) {
        const component = Qt.createComponent(Qt.resolvedUrl("MergeImportSummaryDialog.qml"))
        if (component.status !== Component.Ready) {
            console.warn(screensLog, "MergeImportSummaryDialog.qml:", component.errorString())
            controller.summaryClosed()
            return
        }
        const dialog = component.createObject(Overlay.overlay, {"summary": summary})
        dialog.closed.connect(() => { controller.summaryClosed(); dialog.destroy() })
        dialog.open()
    }

    header: ScreenHeader {
        flush: true
        title: L10n.pick("Settings", "Ajustes")
        onBack: screen.StackView.view.pop()
    }

    // ---- Pieces of the page ----

    component KeyValue: RowLayout {
        property string label
        property string value
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.bottomMargin: 4
        spacing: 8
        Label {
            text: parent.label
            color: Theme.text.bodySmall.color
            font.pixelSize: Theme.text.bodySmall.size
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            text: parent.value
            color: Theme.text.bodyMedium.color
            font.pixelSize: Theme.text.bodyMedium.size
            elide: Text.ElideRight
            Accessible.name: parent.label + ": " + parent.value
        }
    }

    component Ring: BusyIndicator {
        implicitWidth: 14
        implicitHeight: 14
        padding: 0
        running: visible
        Material.accent: Theme.colors.primary
    }

    // An outlined button, content aligned left: a 16-pixel icon (or a ring) and the label.
    component ActionButton: Button {
        id: action
        property int iconCode
        property bool spinning: false
        Layout.fillWidth: true
        Layout.topMargin: 8
        flat: true
        leftPadding: 16
        rightPadding: 16
        topPadding: 12
        bottomPadding: 12
        Accessible.name: text
        Accessible.role: Accessible.Button
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        background: Rectangle {
            implicitHeight: 44
            radius: 12
            color: action.down ? Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b, 0.12)
                 : action.hovered || action.visualFocus ? Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b, 0.06)
                 : "transparent"
            border.width: action.visualFocus ? 2 : 1
            border.color: action.visualFocus ? Theme.colors.primary : Theme.colors.outline
        }
        contentItem: RowLayout {
            spacing: 8
            opacity: action.enabled ? 1 : 0.45
            Item {
                implicitWidth: 16
                implicitHeight: 16
                Ring { anchors.centerIn: parent; visible: action.spinning }
                Text {
                    anchors.centerIn: parent
                    visible: !action.spinning
                    text: String.fromCharCode(action.iconCode)
                    font.family: Theme.iconFamily
                    font.pixelSize: 16
                    font.capitalization: Font.MixedCase
                    color: Theme.colors.onSurface
                }
            }
            Label {
                Layout.fillWidth: true
                text: action.text
                color: Theme.colors.onSurface
                font.pixelSize: 13
                font.weight: Font.Medium
                font.capitalization: Font.MixedCase
                elide: Text.ElideRight
            }
        }
    }

    // The pill switch: 38 × 22, knob right when on.
    component PillSwitch: Rectangle {
        id: pill
        property bool value
        implicitWidth: 38
        implicitHeight: 22
        radius: 11
        color: value ? Theme.colors.primary : Theme.colors.surfaceContainerHighest
        border.width: 1
        border.color: value ? "transparent" : Theme.colors.outline
        Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] } }
        Rectangle {
            x: knob.x
            y: knob.y + 1
            width: 16
            height: 16
            radius: 8
            color: "#22000000"
        }
        Rectangle {
            id: knob
            width: 16
            height: 16
            radius: 8
            y: 3
            x: pill.value ? pill.width - 3 - width : 3
            color: pill.value ? Theme.colors.onPrimary : Theme.colors.surface
            Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] } }
        }
    }

    component ToggleRow: AbstractButton {
        id: row
        property string title
        property string description
        property bool value
        property bool busy
        property bool interactive
        signal toggled(bool wanted)
        Layout.fillWidth: true
        opacity: interactive ? 1 : 0.5
        focusPolicy: Qt.StrongFocus
        topPadding: 6
        bottomPadding: 6
        leftPadding: 4
        rightPadding: 4
        checkable: false
        Accessible.role: Accessible.CheckBox
        Accessible.name: title
        Accessible.description: description
        Accessible.checkable: true
        Accessible.checked: value
        onClicked: if (interactive) toggled(!value)
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        background: Rectangle {
            radius: 8
            color: row.down ? Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b, 0.10)
                 : row.hovered ? Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b, 0.05)
                 : "transparent"
            border.width: row.visualFocus ? 2 : 0
            border.color: Theme.colors.primary
        }
        contentItem: RowLayout {
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: row.title
                    color: Theme.colors.onSurface
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: row.description
                    color: Theme.colors.onSurfaceVariant
                    font.pixelSize: 11
                    lineHeight: 1.35
                    wrapMode: Text.Wrap
                }
            }
            Item {
                implicitWidth: 38
                implicitHeight: 22
                Ring { anchors.centerIn: parent; implicitWidth: 16; implicitHeight: 16; visible: row.busy }
                PillSwitch { anchors.fill: parent; visible: !row.busy; value: row.value }
            }
        }
    }

    component InfoLine: RowLayout {
        property int iconCode
        property string text
        Layout.fillWidth: true
        Layout.topMargin: 8
        spacing: 8
        Text {
            Layout.alignment: Qt.AlignTop
            text: String.fromCharCode(parent.iconCode)
            font.family: Theme.iconFamily
            font.pixelSize: 14
            font.capitalization: Font.MixedCase
            color: Theme.colors.onSurfaceVariant
        }
        Label {
            Layout.fillWidth: true
            text: parent.text
            color: Theme.text.bodySmall.color
            font.pixelSize: Theme.text.bodySmall.size
            wrapMode: Text.Wrap
        }
    }

    // ---- The page ----

    ScrollView {
        id: scroller
        anchors.fill: parent
        implicitWidth: 0
        implicitHeight: 0
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: scroller.availableWidth
            spacing: 0

            Item { implicitHeight: 12 }

            SettingsCard {
                objectName: "vaultCard"
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                SettingsSectionTitle { text: L10n.pick("Vault", "Bóveda") }
                KeyValue { label: L10n.pick("Name", "Nombre"); value: controller.vaultName }
                KeyValue { label: L10n.pick("Entries", "Entradas"); value: controller.entryCount.toString() }
                KeyValue { label: L10n.pick("Sync", "Sincronización"); value: controller.accountLabel }
                KeyValue {
                    visible: controller.hasRemote
                    label: L10n.pick("Last synced", "Última sincronización")
                    value: controller.lastSyncedText
                }
                Item { implicitHeight: 4 }
                ActionButton {
                    objectName: "importEntriesButton"
                    iconCode: Icons.FileUpload
                    spinning: controller.importingEntries
                    enabled: !controller.busy
                    text: controller.importingEntries ? L10n.pick("Importing…", "Importando…")
                          : L10n.pick("Import entries (Bitwarden / CSV / XML)", "Importar entradas (Bitwarden / CSV / XML)")
                    onClicked: controller.mergeImport()
                }
                ActionButton {
                    objectName: "importKdbxButton"
                    iconCode: Icons.VpnKey
                    spinning: controller.importingKdbx
                    enabled: !controller.busy
                    text: controller.importingKdbx ? L10n.pick("Importing…", "Importando…")
                          : L10n.pick("Import from .kdbx", "Importar desde .kdbx")
                    onClicked: controller.importKdbx()
                }
                ActionButton {
                    objectName: "exportButton"
                    iconCode: Icons.FileDownload
                    enabled: !controller.busy
                    text: controller.exporting ? L10n.pick("Exporting…", "Exportando…")
                          : L10n.pick("Export a copy (.kdbx)", "Exportar una copia (.kdbx)")
                    onClicked: controller.exportCopy()
                }
                ActionButton {
                    objectName: "duplicatesButton"
                    iconCode: Icons.MergeType
                    enabled: !controller.busy
                    text: L10n.pick("Merge duplicate accounts", "Combinar cuentas duplicadas")
                    onClicked: controller.findDuplicates()
                }
            }

            Item { implicitHeight: 12 }

            SettingsCard {
                objectName: "securityCard"
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                SettingsSectionTitle { text: L10n.pick("Security", "Seguridad") }
                ActionButton {
                    objectName: "changePasswordButton"
                    Layout.topMargin: 0
                    iconCode: Icons.VpnKey
                    spinning: controller.changingPassword
                    enabled: !controller.busy
                    text: controller.changingPassword
                          ? L10n.pick("Re-encrypting & syncing…", "Volviendo a cifrar y sincronizando…")
                          : L10n.pick("Change master password", "Cambiar contraseña maestra")
                    onClicked: controller.changeMasterPassword()
                }
                Item { implicitHeight: 8 }
                ToggleRow {
                    objectName: "biometricSwitch"
                    title: L10n.pick("Unlock with ", "Desbloquear con ") + controller.biometricLabel
                    description: controller.biometricAvailable
                                 ? L10n.pick("Stores the master password in the OS keystore, unlocked by biometric.",
                                            "Guarda la contraseña maestra en el almacén de claves del sistema, desbloqueada con biometría.")
                                 : controller.biometricLabel + L10n.pick(" is not available on this device.",
                                                                        " no está disponible en este dispositivo.")
                    value: controller.biometricEnabled
                    busy: controller.togglingBiometric
                    interactive: controller.biometricAvailable && !controller.busy
                    onToggled: wanted => controller.toggleBiometric(wanted)
                }
                ToggleRow {
                    objectName: "autofillSwitch"
                    visible: controller.autofillSupported
                    title: L10n.pick("System AutoFill", "Autocompletado del sistema")
                    description: L10n.pick("Fill Tessarn logins in other apps and browsers. Unlocks with biometric; ",
                                          "Completa los inicios de sesión de Tessarn en otras apps y navegadores. Se desbloquea con biometría; ")
                                 + controller.autofillInstructions + "."
                    value: controller.autofillEnabled
                    busy: controller.togglingAutofill
                    interactive: !controller.busy
                    onToggled: wanted => controller.toggleAutofill(wanted)
                }
                InfoLine {
                    iconCode: Icons.ContentPaste
                    text: L10n.pick("Copied passwords and one-time codes clear from the clipboard after 30s.",
                                   "Las contraseñas y los códigos de un solo uso copiados se borran del portapapeles a los 30 s.")
                }
                InfoLine {
                    iconCode: Icons.Lock
                    text: L10n.pick("Auto-locks after 15 minutes of inactivity, and immediately when the app goes to the background.",
                                   "Se bloquea automáticamente tras 15 minutos de inactividad, e inmediatamente cuando la app pasa a segundo plano.")
                }
            }

            Item { implicitHeight: 12 }

            // Browser integration: the KeePassXC-Browser extension in Chromium, Chrome and Firefox.
            BrowserSettingsController { id: browserSettings }

            SettingsCard {
                objectName: "browserCard"
                visible: browserSettings.available
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                SettingsSectionTitle { text: L10n.pick("Browser integration", "Integración con navegadores") }
                ToggleRow {
                    objectName: "browserSwitch"
                    title: L10n.pick("Fill and save logins in your browsers", "Completar y guardar inicios de sesión en tus navegadores")
                    description: L10n.pick("Through the KeePassXC-Browser extension in Chromium, Chrome and Firefox. Each browser asks once to be allowed, and once for every site.",
                                          "Con la extensión KeePassXC-Browser en Chromium, Chrome y Firefox. Cada navegador pide permiso una vez, y una vez por cada sitio.")
                    value: browserSettings.enabled
                    busy: browserSettings.busy
                    interactive: !browserSettings.busy
                    onToggled: wanted => browserSettings.toggle(wanted)
                }
                Text {
                    visible: browserSettings.error !== ""
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    text: browserSettings.error
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                    font.pixelSize: 12
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                Label {
                    Layout.fillWidth: true
                    Layout.topMargin: 10
                    text: L10n.pick("Allowed browsers", "Navegadores permitidos")
                    color: Theme.colors.onSurface
                    font.pixelSize: 13
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Label {
                    visible: browserSettings.browsers.length === 0
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    text: L10n.pick("No browser is allowed yet.", "Aún no se ha permitido ningún navegador.")
                    color: Theme.text.bodySmall.color
                    font.pixelSize: Theme.text.bodySmall.size
                    wrapMode: Text.Wrap
                }
                Repeater {
                    model: browserSettings.browsers
                    delegate: RowLayout {
                        required property string modelData
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        spacing: 8
                        Text {
                            text: String.fromCharCode(Icons.Link)
                            font.family: Theme.iconFamily
                            font.pixelSize: 16
                            font.capitalization: Font.MixedCase
                            color: Theme.colors.onSurfaceVariant
                        }
                        Label {
                            Layout.fillWidth: true
                            text: modelData
                            color: Theme.colors.onSurface
                            font.pixelSize: 13
                            elide: Text.ElideRight
                        }
                        TessarnTextButton {
                            objectName: "removeBrowser"
                            compact: true
                            enabled: !browserSettings.busy
                            glyph: String.fromCharCode(Icons.Close)
                            tint: Theme.colors.onSurfaceVariant
                            Accessible.name: L10n.pick("Remove %1", "Quitar %1").arg(modelData)
                            ToolTip.visible: hovered
                            ToolTip.text: Accessible.name
                            onClicked: browserSettings.remove(modelData)
                        }
                    }
                }
            }

            Item { implicitHeight: 24 }

            Row {
                objectName: "footer"
                Layout.alignment: Qt.AlignHCenter
                spacing: 0
                Label {
                    text: controller.footerText
                    color: Theme.text.bodySmall.color
                    font.pixelSize: Theme.text.bodySmall.size
                }
                Label {
                    text: " · "
                    color: Theme.text.bodySmall.color
                    font.pixelSize: Theme.text.bodySmall.size
                }
                AbstractButton {
                    id: privacy
                    objectName: "privacyLink"
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Link
                    Accessible.name: label.text
                    onClicked: controller.openPrivacyPolicy()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    contentItem: Label {
                        id: label
                        text: L10n.pick("Privacy policy", "Política de privacidad")
                        color: Theme.colors.primary
                        font.pixelSize: Theme.text.bodySmall.size
                        font.underline: privacy.hovered || privacy.visualFocus
                    }
                }
            }

            Item { implicitHeight: 32 }
        }
    }

    // ---- Dialogs ----

    // Filled with the surface colour, outlined (radius 12), accent outline of 2 while focused.
    component PasswordInput: TextField {
        id: input
        Layout.fillWidth: true
        echoMode: TextInput.Password
        passwordCharacter: "•"
        padding: 12
        font.pixelSize: 14
        color: Theme.colors.onSurface
        placeholderTextColor: Theme.colors.onSurfaceVariant
        Accessible.name: placeholderText
        Accessible.description: placeholderText
        // A lock empties the field (and its undo history) before the dialog is taken down.
        Connections {
            target: Navigation
            function onLocked() { input.text = "" }
        }
        background: Rectangle {
            implicitHeight: 44
            radius: 12
            color: Theme.colors.surface
            border.width: input.activeFocus ? 2 : 1
            border.color: input.activeFocus ? Theme.colors.primary : Theme.colors.outline
            opacity: input.enabled ? 1 : 0.6
        }
    }

    SettingsDialog {
        id: changeDialog
        objectName: "changePasswordDialog"
        title: L10n.pick("Change master password", "Cambiar contraseña maestra")
        closePolicy: controller.changeSaving ? Popup.NoAutoClose : Popup.CloseOnEscape
        property bool finished: false
        function finish() { finished = true; close() }
        onAboutToShow: {
            finished = false
            currentField.text = ""
            newField.text = ""
            confirmField.text = ""
        }
        onOpened: currentField.forceActiveFocus()
        onClosed: {
            if (!finished) controller.cancelPasswordChange()
            currentField.text = ""
            newField.text = ""
            confirmField.text = ""
        }
        function submit() { controller.submitPasswordChange(currentField.text, newField.text, confirmField.text) }

        contentItem: ColumnLayout {
            spacing: 10
            PasswordInput {
                id: currentField
                objectName: "currentPasswordField"
                placeholderText: L10n.pick("Current password", "Contraseña actual")
                enabled: !controller.changeSaving
                onAccepted: newField.forceActiveFocus()
            }
            PasswordInput {
                id: newField
                objectName: "newPasswordField"
                placeholderText: L10n.pick("New password", "Nueva contraseña")
                enabled: !controller.changeSaving
                onAccepted: confirmField.forceActiveFocus()
            }
            PasswordInput {
                id: confirmField
                objectName: "confirmPasswordField"
                placeholderText: L10n.pick("Confirm new password", "Confirma la nueva contraseña")
                enabled: !controller.changeSaving
                onAccepted: changeDialog.submit()
            }
            // The key file of the master key: kept, replaced (an existing file or a new one)
            // or removed.
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: L10n.pick("Key file", "Archivo de clave")
                color: Theme.colors.onSurfaceVariant
                font.pixelSize: 12
                Accessible.ignored: true
            }
            Label {
                objectName: "keyFileState"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: Theme.colors.onSurface
                text: controller.keyFileChange === SettingsController.UseNewKeyFile
                      ? L10n.pick("New key file: ", "Nuevo archivo de clave: ") + controller.newKeyFileName
                      : controller.keyFileChange === SettingsController.RemoveKeyFile
                        ? L10n.pick("The key file will be removed: the password alone will open the vault.",
                                    "Se quitará el archivo de clave: solo la contraseña abrirá la bóveda.")
                        : controller.currentHasKeyFile
                          ? L10n.pick("The current key file stays.", "El archivo de clave actual se mantiene.")
                          : L10n.pick("No key file.", "Sin archivo de clave.")
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Flow {
                Layout.fillWidth: true
                spacing: 4
                TessarnTextButton {
                    objectName: "changeChooseKeyFile"
                    compact: true
                    enabled: !controller.changeSaving
                    glyph: String.fromCharCode(Icons.VpnKey)
                    text: L10n.pick("Choose key file…", "Elegir archivo de clave…")
                    onClicked: controller.chooseNewKeyFile()
                }
                TessarnTextButton {
                    objectName: "changeGenerateKeyFile"
                    compact: true
                    enabled: !controller.changeSaving
                    glyph: String.fromCharCode(Icons.Add)
                    text: L10n.pick("Generate new key file…", "Generar nuevo archivo de clave…")
                    onClicked: controller.generateNewKeyFile()
                }
                TessarnTextButton {
                    objectName: "changeRemoveKeyFile"
                    visible: controller.currentHasKeyFile
                             && controller.keyFileChange !== SettingsController.RemoveKeyFile
                    compact: true
                    enabled: !controller.changeSaving
                    glyph: String.fromCharCode(Icons.Close)
                    text: L10n.pick("Remove key file", "Quitar archivo de clave")
                    onClicked: controller.removeKeyFile()
                }
                TessarnTextButton {
                    objectName: "changeKeepKeyFile"
                    visible: controller.keyFileChange !== SettingsController.KeepKeyFile
                    compact: true
                    enabled: !controller.changeSaving
                    text: controller.currentHasKeyFile ? L10n.pick("Keep current key file", "Mantener el archivo de clave actual")
                                                       : L10n.pick("No key file", "Sin archivo de clave")
                    onClicked: controller.keepKeyFile()
                }
            }
            Label {
                objectName: "changeKeyFileWarning"
                visible: controller.keyFileChange === SettingsController.UseNewKeyFile
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: L10n.pick("Without this key file the vault cannot be opened, not even with the master password. Keep a copy of it somewhere safe, apart from the vault. Leave the new password empty to keep the current one.",
                                "Sin este archivo de clave la bóveda no se puede abrir, ni siquiera con la contraseña maestra. Guarda una copia en un lugar seguro, aparte de la bóveda. Deja vacía la nueva contraseña para mantener la actual.")
                color: Theme.tessarnColors.warning
                font.pixelSize: 12
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                objectName: "changeError"
                visible: controller.changeError !== ""
                Layout.fillWidth: true
                Layout.topMargin: 2
                Layout.bottomMargin: 2
                text: controller.changeError
                color: Theme.colors.error
                font.pixelSize: 13
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }
        footer: DialogButtonBox {
            background: Item {}
            // Clear of the outline like the content above, not 8 pixels from it.
            rightPadding: 16
            bottomPadding: 12
            Button {
                objectName: "changeCancelButton"
                text: L10n.pick("Cancel", "Cancelar")
                flat: true
                enabled: !controller.changeSaving
                font.capitalization: Font.MixedCase
                Accessible.name: text
                onClicked: changeDialog.close()
            }
            Button {
                id: changeSubmitButton
                objectName: "changeSubmitButton"
                FlatWithoutGpu { target: changeSubmitButton.background }
                text: controller.changeSaving ? "" : L10n.pick("Change", "Cambiar")
                highlighted: true
                enabled: !controller.changeSaving
                font.capitalization: Font.MixedCase
                Accessible.name: L10n.pick("Change", "Cambiar")
                onClicked: changeDialog.submit()
                Ring { anchors.centerIn: parent; visible: controller.changeSaving }
            }
        }
    }

    SettingsDialog {
        id: masterDialog
        objectName: "masterPasswordDialog"
        title: L10n.pick("Confirm master password", "Confirma la contraseña maestra")
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        property bool answered: false
        function ask() { answered = false; masterField.text = ""; open() }
        function enable() {
            answered = true
            controller.answerMasterPassword(masterField.text)
            masterField.text = ""
            close()
        }
        onOpened: masterField.forceActiveFocus()
        onClosed: {
            if (!answered) controller.cancelMasterPassword()
            masterField.text = ""
        }
        contentItem: ColumnLayout {
            spacing: 12
            Label {
                Layout.fillWidth: true
                text: L10n.pick("Re-enter your master password so Tessarn can store it behind ",
                               "Vuelve a ingresar tu contraseña maestra para que Tessarn pueda guardarla protegida con ")
                      + controller.biometricLabel + "."
                font.pixelSize: 13
                color: Theme.colors.onSurfaceVariant
                wrapMode: Text.Wrap
            }
            PasswordInput {
                id: masterField
                objectName: "masterPasswordField"
                placeholderText: L10n.pick("Master password", "Contraseña maestra")
                onAccepted: masterDialog.enable()
            }
        }
        footer: DialogButtonBox {
            background: Item {}
            // Clear of the outline like the content above, not 8 pixels from it.
            rightPadding: 16
            bottomPadding: 12
            Button {
                text: L10n.pick("Cancel", "Cancelar")
                flat: true
                font.capitalization: Font.MixedCase
                Accessible.name: text
                onClicked: masterDialog.close()
            }
            Button {
                objectName: "masterEnableButton"
                text: L10n.pick("Enable", "Activar")
                flat: true
                font.capitalization: Font.MixedCase
                Accessible.name: text
                onClicked: masterDialog.enable()
            }
        }
    }
}
