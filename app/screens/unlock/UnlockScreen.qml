// The unlock screen: opens the saved vault (master password or biometrics), a newly picked .kdbx
// file, creates a vault or imports one. Its logic is UnlockController; this file lays it out.
// A successful unlock reports to Navigation, and the root replaces this screen with the list.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

Page {
    id: screen
    objectName: "unlockScreen"
    // Only the start-up instance may start a biometric unlock by itself.
    property bool autoBiometric: false
    readonly property alias controller: ctl

    background: Item {}
    Accessible.role: Accessible.Pane
    Accessible.name: ctl.title

    UnlockController {
        id: ctl
        autoBiometric: screen.autoBiometric
        shown: screen.StackView.status === StackView.Active
    }
    Component.onCompleted: ctl.start()

    Connections {
        target: ctl
        function onBiometricOfferRequested() { offerDialog.open() }
        function onImportSummaryReady(summary) {
            summaryDialog.summary = summary
            summaryDialog.open()
        }
        function onQuestionChanged() {
            if (ctl.pendingChoice && !pendingDialog.visible) pendingDialog.open()
        }
        function onForgetConfirmRequested() { forgetDialog.open() }
        // Cancelled: the form is ready for another try.
        function onUnlockCancelled() {
            if (passwordField.visible) passwordField.forceActiveFocus()
            else if (biometricButton.visible) biometricButton.forceActiveFocus()
        }
    }

    // Esc stops an unlock that takes long, as the Cancel button does.
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: ctl.cancel.shown && !ctl.cancel.requested
        onActivated: ctl.cancel.cancel()
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(360, flick.width - 48)
            x: (flick.width - width) / 2
            y: Math.max(24, (flick.contentHeight - implicitHeight) / 2)
            spacing: 0

            // --- badge, title, subtitle ---
            Item { implicitHeight: 16; visible: !ctl.loading }
            GradientPanel {
                objectName: "unlockBadge"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 56
                implicitHeight: 56
                radius: 17
                Accessible.ignored: true
                Text {
                    anchors.centerIn: parent
                    text: String.fromCharCode(Icons.LockOutline)
                    font.family: Theme.iconFamily
                    font.pixelSize: 26
                    font.capitalization: Font.MixedCase
                    color: "white"
                }
            }
            Item { implicitHeight: ctl.loading ? 24 : 16 }
            BusyIndicator {
                visible: ctl.loading
                running: ctl.loading
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 20
                implicitHeight: 20
                padding: 0
            }
            Label {
                objectName: "unlockTitle"
                visible: !ctl.loading
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: ctl.title
                color: Theme.text.titleLarge.color
                font.pixelSize: Theme.text.titleLarge.size
                font.weight: Theme.text.titleLarge.weight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { implicitHeight: 4; visible: !ctl.loading }
            Label {
                objectName: "unlockSubtitle"
                visible: !ctl.loading
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: ctl.subtitle
                color: Theme.text.bodySmall.color
                font.pixelSize: Theme.text.bodySmall.size
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item {
                implicitHeight: 6
                visible: sourceRow.visible
            }
            Row {
                id: sourceRow
                visible: !ctl.loading && ctl.mode === UnlockController.Unlock && ctl.hasVault
                         && ctl.sourceLabel !== ""
                Layout.alignment: Qt.AlignHCenter
                spacing: 4
                Accessible.role: Accessible.StaticText
                Accessible.name: ctl.sourceLabel
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: ctl.sourceIcon
                    font.family: Theme.iconFamily
                    font.pixelSize: 13
                    font.capitalization: Font.MixedCase
                    color: Theme.colors.onSurfaceVariant
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: ctl.sourceLabel
                    font.pixelSize: 11
                    color: Theme.colors.onSurfaceVariant
                }
            }
            Item { implicitHeight: 24; visible: !ctl.loading }

            // --- unlock mode ---
            ColumnLayout {
                visible: !ctl.loading && ctl.mode === UnlockController.Unlock
                Layout.fillWidth: true
                spacing: 0

                Rectangle {
                    objectName: "reconnectBanner"
                    visible: ctl.needsReconnect && ctl.hasVault
                    Layout.fillWidth: true
                    Layout.bottomMargin: 12
                    implicitHeight: bannerRow.implicitHeight + 12
                    radius: 8
                    color: Theme.colors.surfaceContainerHighest
                    RowLayout {
                        id: bannerRow
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 12
                        spacing: 8
                        Text {
                            text: String.fromCharCode(Icons.CloudOff)
                            font.family: Theme.iconFamily
                            font.pixelSize: 16
                            font.capitalization: Font.MixedCase
                            color: Theme.colors.onSurfaceVariant
                        }
                        Label {
                            Layout.fillWidth: true
                            text: L10n.pick("OneDrive session expired", "La sesión de OneDrive expiró")
                            color: Theme.colors.onSurface
                            font.pixelSize: 12
                            elide: Text.ElideRight
                        }
                        TessarnTextButton {
                            compact: true
                            enabled: !ctl.busy
                            text: L10n.pick("Reconnect", "Reconectar")
                            onClicked: ctl.reconnectOneDrive()
                        }
                    }
                }

                // Biometric button.
                Button {
                    id: biometricButton
                    objectName: "biometricButton"
                    visible: ctl.showBiometricButton
                    Layout.fillWidth: true
                    enabled: !ctl.busy
                    text: L10n.pick("Login with ", "Iniciar sesión con ") + ctl.biometricLabel
                    topPadding: 14
                    bottomPadding: 14
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    onClicked: ctl.unlockWithBiometric()
                    background: GradientPanel {
                        implicitHeight: 48
                        radius: height / 2
                        glowAlpha: 0.35
                        glowOffset: 6
                        opacity: biometricButton.enabled || ctl.busy ? 1 : 0.5
                    }
                    contentItem: Item {
                        implicitWidth: biometricRow.implicitWidth
                        implicitHeight: biometricRow.implicitHeight
                        Row {
                            id: biometricRow
                            anchors.centerIn: parent
                            spacing: 8
                            Item {
                                width: 20
                                height: 20
                                anchors.verticalCenter: parent.verticalCenter
                                Text {
                                    anchors.centerIn: parent
                                    visible: !ctl.busy
                                    text: ctl.biometricIcon
                                    font.family: Theme.iconFamily
                                    font.pixelSize: 20
                                    font.capitalization: Font.MixedCase
                                    color: "white"
                                }
                                BusyIndicator {
                                    anchors.centerIn: parent
                                    visible: ctl.busy
                                    running: ctl.busy
                                    width: 16
                                    height: 16
                                    padding: 0
                                    Material.accent: "white"
                                }
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: biometricButton.text
                                color: "white"
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                            }
                        }
                    }
                }
                Item { implicitHeight: 8; visible: ctl.showBiometricButton }
                TessarnTextButton {
                    objectName: "usePasswordInstead"
                    visible: ctl.showBiometricButton
                    enabled: !ctl.busy
                    Layout.alignment: Qt.AlignHCenter
                    text: L10n.pick("Use master password instead", "Usar la contraseña maestra")
                    onClicked: ctl.usePasswordInstead()
                }

                // No vault selected: open a file.
                TessarnOutlinedButton {
                    objectName: "openKdbxFile"
                    visible: !ctl.hasVault
                    Layout.fillWidth: true
                    enabled: !ctl.busy && !ctl.storeInUse
                    busy: ctl.busy
                    glyph: String.fromCharCode(Icons.FolderOpen)
                    text: L10n.pick("Open .kdbx file", "Abrir archivo .kdbx")
                    onClicked: ctl.pickFile()
                    onVisibleChanged: if (visible) forceActiveFocus()
                }
                Item { implicitHeight: 8; visible: !ctl.hasVault }
                Label {
                    visible: !ctl.hasVault
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    // No cloud drive is offered here: what can be picked is a file on this
                    // computer, a synced folder's included.
                    text: L10n.pick("Pick a file on this computer or in a synced folder such as Nextcloud, Syncthing or Dropbox.",
                                  "Elige un archivo de este equipo o de una carpeta sincronizada como Nextcloud, Syncthing o Dropbox.")
                    color: Theme.text.bodySmall.color
                    font.pixelSize: Theme.text.bodySmall.size
                }
                Item { implicitHeight: 12; visible: !ctl.hasVault }

                // A vault is selected: the password form.
                TessarnTextField {
                    id: passwordField
                    objectName: "masterPassword"
                    visible: ctl.hasVault && !ctl.showBiometricButton
                    Layout.fillWidth: true
                    secret: true
                    placeholderText: L10n.pick("Master password", "Contraseña maestra")
                    text: ctl.password
                    onTextEdited: ctl.password = text
                    // Like the button: nothing while it is disabled.
                    onAccepted: if (ctl.canUnlock) ctl.unlock()
                    enabled: !ctl.busy && !ctl.storeInUse
                    onVisibleChanged: if (visible) forceActiveFocus()
                }
                Item { implicitHeight: 8; visible: passwordField.visible }
                KeyFileRow {
                    objectName: "unlockKeyFile"
                    visible: passwordField.visible
                    Layout.fillWidth: true
                    fileName: ctl.keyFileName
                    busy: ctl.busy
                    onChoose: ctl.chooseKeyFile()
                    onClear: ctl.clearKeyFile()
                }
                Item { implicitHeight: 16; visible: passwordField.visible }
                TessarnFilledButton {
                    objectName: "unlockButton"
                    visible: passwordField.visible
                    Layout.fillWidth: true
                    text: L10n.pick("Unlock", "Desbloquear")
                    busy: ctl.busy
                    enabled: ctl.canUnlock
                    onClicked: ctl.unlock()
                }
                // An unlock that takes more than a moment (a slow key derivation, a slow
                // linked file) can be stopped.
                TessarnTextButton {
                    id: cancelUnlock
                    objectName: "cancelUnlock"
                    visible: ctl.cancel.shown
                    enabled: !ctl.cancel.requested
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 8
                    text: ctl.cancel.requested ? L10n.pick("Cancelling…", "Cancelando…")
                                               : L10n.pick("Cancel", "Cancelar")
                    Accessible.name: L10n.pick("Cancel unlocking", "Cancelar el desbloqueo")
                    Accessible.description: L10n.pick("Stops opening the vault; it stays locked.",
                                                      "Deja de abrir la bóveda; sigue bloqueada.")
                    onClicked: ctl.cancel.cancel()
                    // The field and the buttons are disabled meanwhile: Cancel takes the focus.
                    onVisibleChanged: if (visible) forceActiveFocus()
                }
                Item { implicitHeight: 8; visible: passwordField.visible && ctl.showBackToBiometric }
                TessarnTextButton {
                    objectName: "backToBiometric"
                    visible: passwordField.visible && ctl.showBackToBiometric
                    enabled: !ctl.busy
                    Layout.alignment: Qt.AlignHCenter
                    glyph: ctl.biometricIcon
                    text: L10n.pick("Back to ", "Volver a ") + ctl.biometricLabel
                    onClicked: ctl.backToBiometric()
                }

                Item { implicitHeight: 8 }
                Row {
                    visible: ctl.hasVault
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 2
                    TessarnTextButton {
                        objectName: "useDifferentVault"
                        compact: true
                        enabled: !ctl.busy && !ctl.storeInUse
                        text: L10n.pick("Use a different vault", "Usar otra bóveda")
                        onClicked: ctl.useDifferentVault()
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "·"
                        color: Theme.colors.onSurfaceVariant
                        font.pixelSize: 13
                    }
                    TessarnTextButton {
                        objectName: "forgetVault"
                        compact: true
                        enabled: !ctl.busy && !ctl.storeInUse
                        text: L10n.pick("Forget this vault", "Olvidar esta bóveda")
                        onClicked: ctl.askForget()
                    }
                }
                Flow {
                    visible: !ctl.hasVault
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: column.width
                    spacing: 4
                    TessarnTextButton {
                        objectName: "createNewVault"
                        enabled: !ctl.busy && !ctl.storeInUse
                        glyph: String.fromCharCode(Icons.Add)
                        text: L10n.pick("Create new vault", "Crear nueva bóveda")
                        onClicked: ctl.switchMode(UnlockController.Create)
                    }
                    TessarnTextButton {
                        objectName: "importMode"
                        enabled: !ctl.busy && !ctl.storeInUse
                        glyph: String.fromCharCode(Icons.UploadFile)
                        text: L10n.pick("Import", "Importar")
                        onClicked: ctl.switchMode(UnlockController.Import)
                    }
                }
            }

            // --- create and import modes ---
            ColumnLayout {
                visible: !ctl.loading && ctl.mode !== UnlockController.Unlock
                Layout.fillWidth: true
                spacing: 12

                TessarnOutlinedButton {
                    objectName: "chooseExportFile"
                    visible: ctl.mode === UnlockController.Import
                    Layout.fillWidth: true
                    enabled: !ctl.busy && !ctl.storeInUse
                    glyph: String.fromCharCode(Icons.UploadFile)
                    text: ctl.importFileName !== ""
                          ? ctl.importFileName
                          : L10n.pick("Choose export file (.json / .csv / .xml)",
                                    "Elegir archivo de exportación (.json / .csv / .xml)")
                    onClicked: ctl.pickImportFile()
                }
                TessarnTextField {
                    objectName: "vaultName"
                    Layout.fillWidth: true
                    placeholderText: L10n.pick("Vault name", "Nombre de la bóveda")
                    text: ctl.vaultNameText
                    onTextEdited: ctl.vaultNameText = text
                    enabled: !ctl.busy
                }
                TessarnTextField {
                    objectName: "newPassword"
                    Layout.fillWidth: true
                    secret: true
                    placeholderText: L10n.pick("Master password", "Contraseña maestra")
                    text: ctl.password
                    onTextEdited: ctl.password = text
                    enabled: !ctl.busy
                }
                TessarnTextField {
                    objectName: "confirmPassword"
                    Layout.fillWidth: true
                    Layout.bottomMargin: 4
                    secret: true
                    placeholderText: L10n.pick("Confirm password", "Confirmar contraseña")
                    text: ctl.confirm
                    onTextEdited: ctl.confirm = text
                    enabled: !ctl.busy
                    onAccepted: ctl.mode === UnlockController.Import ? ctl.importVault() : ctl.createVault()
                }
                KeyFileRow {
                    objectName: "createKeyFile"
                    namePrefix: "createKeyFile"
                    visible: ctl.mode === UnlockController.Create
                    Layout.fillWidth: true
                    fileName: ctl.keyFileName
                    busy: ctl.busy
                    onChoose: ctl.chooseKeyFile()
                    onClear: ctl.clearKeyFile()
                }
                TessarnTextButton {
                    objectName: "generateKeyFile"
                    visible: ctl.mode === UnlockController.Create && !ctl.hasKeyFile
                    Layout.alignment: Qt.AlignLeft
                    Layout.topMargin: -8
                    enabled: !ctl.busy
                    glyph: String.fromCharCode(Icons.Add)
                    text: L10n.pick("Generate a new key file…", "Generar un nuevo archivo de clave…")
                    onClicked: ctl.generateKeyFile()
                }
                Label {
                    objectName: "keyFileWarning"
                    visible: ctl.mode === UnlockController.Create && ctl.hasKeyFile
                    Layout.fillWidth: true
                    Layout.topMargin: -4
                    wrapMode: Text.Wrap
                    text: L10n.pick("Without this key file the vault cannot be opened, not even with the master password. Keep a copy of it somewhere safe, apart from the vault.",
                                    "Sin este archivo de clave la bóveda no se puede abrir, ni siquiera con la contraseña maestra. Guarda una copia en un lugar seguro, aparte de la bóveda.")
                    color: Theme.tessarnColors.warning
                    font.pixelSize: 12
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                TessarnFilledButton {
                    objectName: "createOrImport"
                    Layout.fillWidth: true
                    text: ctl.mode === UnlockController.Import
                          ? L10n.pick("Import & create vault", "Importar y crear bóveda")
                          : L10n.pick("Create vault", "Crear bóveda")
                    busy: ctl.busy
                    enabled: !ctl.busy && !ctl.storeInUse
                    onClicked: ctl.mode === UnlockController.Import ? ctl.importVault() : ctl.createVault()
                }
                TessarnTextButton {
                    objectName: "backToUnlock"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: -4
                    enabled: !ctl.busy
                    text: L10n.pick("Back to unlock", "Volver a desbloquear")
                    onClicked: ctl.backToUnlock()
                }
            }

            // A calm outcome, not a failure: an unlock the user cancelled.
            Label {
                objectName: "unlockNotice"
                visible: !ctl.loading && ctl.notice !== ""
                Layout.fillWidth: true
                Layout.topMargin: 12
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: ctl.notice
                color: Theme.colors.onSurfaceVariant
                font.pixelSize: 12
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            ErrorBox {
                objectName: "unlockError"
                visible: !ctl.loading && ctl.error !== ""
                Layout.fillWidth: true
                Layout.topMargin: 12
                message: ctl.error
            }
        }
    }

    AlertDialog {
        id: offerDialog
        objectName: "biometricOfferDialog"
        title: L10n.pick("Enable biometric unlock?", "¿Activar el desbloqueo biométrico?")
        message: L10n.pick("Use your fingerprint or face to unlock Tessarn next time, without typing the master password. You can enable it later in Settings.",
                         "Usa tu huella o tu cara para desbloquear Tessarn la próxima vez, sin escribir la contraseña maestra. Puedes activarlo más tarde en Ajustes.")
        property int answer: UnlockController.OfferDismissed
        onAboutToShow: answer = UnlockController.OfferDismissed
        onOpened: enableButton.forceActiveFocus(Qt.TabFocusReason)
        onClosed: ctl.answerBiometricOffer(answer)
        actions: [
            TessarnTextButton {
                text: L10n.pick("Not now", "Ahora no")
                onClicked: { offerDialog.answer = UnlockController.OfferNotNow; offerDialog.close() }
            },
            TessarnTextButton {
                id: enableButton
                text: L10n.pick("Enable", "Activar")
                onClicked: { offerDialog.answer = UnlockController.OfferEnable; offerDialog.close() }
            }
        ]
    }

    // Forgetting a vault that exists only here, or with changes its file lacks, deletes them:
    // the dialog says so and offers the export first. The choices stack so that long Spanish
    // labels stay inside the dialog at the narrowest window.
    AlertDialog {
        id: forgetDialog
        objectName: "forgetDialog"
        readonly property bool risky: ctl.forgetRisk !== UnlockController.NoRisk
        title: L10n.pick("Forget this vault?", "¿Olvidar esta bóveda?")
        message: ctl.forgetMessage
        onOpened: cancelForget.forceActiveFocus(Qt.TabFocusReason)
        ColumnLayout {
            Layout.preferredWidth: forgetDialog.availableWidth
            Layout.topMargin: 12
            spacing: 0
            TessarnTextButton {
                objectName: "exportThenForget"
                visible: forgetDialog.risky
                Layout.alignment: Qt.AlignRight
                text: L10n.pick("Export a copy first", "Exportar primero una copia")
                onClicked: { forgetDialog.close(); ctl.exportThenForget() }
            }
            TessarnTextButton {
                objectName: "confirmForget"
                Layout.alignment: Qt.AlignRight
                text: forgetDialog.risky ? L10n.pick("Delete for good", "Borrar para siempre")
                                         : L10n.pick("Forget", "Olvidar")
                tint: Theme.tessarnColors.danger
                onClicked: { forgetDialog.close(); ctl.forgetVault() }
            }
            TessarnTextButton {
                id: cancelForget
                Layout.alignment: Qt.AlignRight
                text: L10n.pick("Cancel", "Cancelar")
                onClicked: forgetDialog.close()
            }
        }
    }

    // Another vault is about to replace one that exists only here or whose offline changes its
    // file lacks: keep it, export it first, or replace it knowingly.
    AlertDialog {
        id: pendingDialog
        objectName: "pendingChangesDialog"
        readonly property bool onlyCopy: ctl.replaceRisk === UnlockController.OnlyCopy
        title: ctl.replaceTitle
        message: ctl.replaceMessage
        property bool decided: false
        onAboutToShow: decided = false
        onOpened: keepButton.forceActiveFocus(Qt.TabFocusReason)
        onClosed: if (!decided) ctl.cancelPendingChoice()
        ColumnLayout {
            Layout.preferredWidth: pendingDialog.availableWidth
            Layout.topMargin: 12
            spacing: 0
            TessarnTextButton {
                objectName: "exportThenContinue"
                Layout.alignment: Qt.AlignRight
                text: L10n.pick("Export a copy first", "Exportar primero una copia")
                onClicked: { pendingDialog.decided = true; pendingDialog.close(); ctl.exportThenContinue() }
            }
            TessarnTextButton {
                objectName: "discardSavedVault"
                Layout.alignment: Qt.AlignRight
                text: pendingDialog.onlyCopy ? L10n.pick("Replace it", "Reemplazarla")
                                             : L10n.pick("Discard changes", "Descartar cambios")
                tint: Theme.tessarnColors.danger
                onClicked: { pendingDialog.decided = true; pendingDialog.close(); ctl.discardPendingAndContinue() }
            }
            TessarnTextButton {
                id: keepButton
                Layout.alignment: Qt.AlignRight
                text: pendingDialog.onlyCopy ? L10n.pick("Keep saved vault", "Conservar la bóveda guardada")
                                             : L10n.pick("Unlock saved vault first", "Desbloquear primero la bóveda guardada")
                onClicked: { pendingDialog.decided = true; pendingDialog.close(); ctl.keepSavedVault() }
            }
        }
    }

    ImportSummaryDialog {
        id: summaryDialog
        onClosed: ctl.importSummaryClosed()
    }
}
