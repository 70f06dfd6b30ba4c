// Attaches an otpauth link to a login of the vault or creates an entry for it. `changed` is true
// once a code was stored (the sheet then closes itself). The link is the user's only copy: a
// click outside does not close the sheet, only a save, Esc or the dismiss button do; a lock that
// closes it leaves the link waiting for the next unlock.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

TessarnSheet {
    id: sheet
    objectName: "addOtpSheet"
    property string uri: ""
    property bool changed: false
    // A save or the user ended the sheet (anything else puts the link back).
    property bool settled: false

    closePolicy: Popup.NoAutoClose
    interactive: false
    onClosed: if (!settled) ctrl.keepPending()

    function dismiss() {
        settled = true
        close()
    }

    height: Math.min(content.implicitHeight + 40, parent ? parent.height : content.implicitHeight)
    background: EntrySheetFrame {}
    Material.accent: Theme.colors.primary

    AddOtpController {
        id: ctrl
        uri: sheet.uri
        onFinished: (ok) => {
            sheet.changed = ok
            sheet.settled = true
            sheet.close()
        }
    }
    Component.onCompleted: ctrl.start()
    onOpened: searchField.forceActiveFocus()

    Shortcut {
        sequences: [StandardKey.Cancel]
        // visible, not opened: Esc pressed while the sheet slides in closes it too.
        enabled: sheet.visible && !ctrl.busy
        onActivated: sheet.dismiss()
    }

    ColumnLayout {
        id: content
        Accessible.role: Accessible.Dialog
        Accessible.name: ctrl.sheetTitle
        x: 16
        y: 12
        width: sheet.width - 32
        spacing: 0

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 12
            implicitWidth: 40
            implicitHeight: 4
            radius: 2
            color: Theme.colors.outline
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                Layout.fillWidth: true
                text: ctrl.sheetTitle
                // The issuer comes last and says whose code this is: a second line before a cut.
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: Theme.colors.onSurface
                font.pixelSize: 15
                font.weight: Font.DemiBold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ToolButton {
                id: dismissButton
                readonly property string label: L10n.pick("Dismiss", "Descartar")
                implicitWidth: 36
                implicitHeight: 36
                padding: 0
                enabled: !ctrl.busy
                text: String.fromCharCode(Icons.Close)
                font.family: Theme.iconFamily
                font.pixelSize: 20
                font.capitalization: Font.MixedCase
                Material.foreground: Theme.colors.onSurfaceVariant
                ToolTip.visible: hovered
                ToolTip.text: label
                Accessible.role: Accessible.Button
                Accessible.name: label
                onClicked: sheet.dismiss()
                Keys.onReturnPressed: clicked()
            }
        }
        Text {
            visible: ctrl.account !== ""
            Layout.topMargin: 2
            text: ctrl.account
            color: Theme.colors.onSurfaceVariant
            font.pixelSize: 11
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 12
            implicitHeight: 44
            radius: 12
            color: Theme.colors.surface
            border.color: searchField.activeFocus ? Theme.colors.primary : Theme.colors.outline
            border.width: searchField.activeFocus ? 2 : 1
            opacity: ctrl.busy ? 0.6 : 1
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                spacing: 8
                Text {
                    text: String.fromCharCode(Icons.Search)
                    font.family: Theme.iconFamily
                    font.pixelSize: 20
                    font.capitalization: Font.MixedCase
                    color: Theme.colors.onSurfaceVariant
                    Accessible.ignored: true
                }
                TextField {
                    id: searchField
                    Layout.fillWidth: true
                    background: null
                    verticalAlignment: TextInput.AlignVCenter
                    enabled: !ctrl.busy
                    text: ctrl.searchText
                    placeholderText: L10n.pick("Attach to an existing login…",
                                               "Adjuntar a un inicio de sesión existente…")
                    placeholderTextColor: Theme.colors.muted
                    color: Theme.colors.onSurface
                    font.pixelSize: 13
                    Accessible.name: placeholderText
                    Accessible.description: placeholderText
                    onTextEdited: ctrl.searchText = text
                    Keys.onDownPressed: logins.forceActiveFocus()
                    // Enter goes on to the matching logins (Enter there attaches).
                    onAccepted: if (ctrl.entries.length > 0) {
                        logins.currentIndex = 0
                        logins.forceActiveFocus()
                    }
                }
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.topMargin: 8
            implicitHeight: 240
            BusyIndicator {
                anchors.centerIn: parent
                width: 30
                height: 30
                visible: ctrl.loading
                running: visible
                Material.accent: Theme.colors.primary
            }
            Text {
                anchors.centerIn: parent
                visible: !ctrl.loading && ctrl.entries.length === 0
                text: L10n.pick("No matching logins", "No hay inicios de sesión coincidentes")
                color: Theme.colors.muted
                font.pixelSize: 11
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            ListView {
                id: logins
                anchors.fill: parent
                visible: !ctrl.loading
                clip: true
                model: ctrl.entries
                keyNavigationEnabled: true
                Keys.onReturnPressed: if (currentIndex >= 0 && !ctrl.busy)
                                          ctrl.attachTo(ctrl.entries[currentIndex].id)
                Keys.onUpPressed: currentIndex > 0 ? decrementCurrentIndex()
                                                   : searchField.forceActiveFocus()
                ScrollBar.vertical: ScrollBar {}
                Accessible.role: Accessible.List
                Accessible.name: L10n.pick("Logins", "Inicios de sesión")
                delegate: ItemDelegate {
                    id: tile
                    required property var modelData
                    required property int index
                    width: ListView.view.width
                    height: 48
                    enabled: !ctrl.busy
                    highlighted: ListView.isCurrentItem && logins.activeFocus
                    Accessible.role: Accessible.ListItem
                    Accessible.name: modelData.title + (modelData.username !== ""
                                                        ? ", " + modelData.username : "")
                                     + (modelData.hasOtp ? ", " + L10n.pick("replaces code",
                                                                           "reemplaza el código")
                                                         : "")
                    onClicked: ctrl.attachTo(modelData.id)
                    Keys.onReturnPressed: clicked()
                    contentItem: RowLayout {
                        spacing: 12
                        Item {
                            implicitWidth: 20
                            implicitHeight: 20
                            BusyIndicator {
                                anchors.centerIn: parent
                                width: 24
                                height: 24
                                padding: 2
                                visible: ctrl.attachingId === tile.modelData.id
                                running: visible
                                Material.accent: Theme.colors.primary
                            }
                            Text {
                                anchors.centerIn: parent
                                visible: ctrl.attachingId !== tile.modelData.id
                                // A clock for logins that already have a code, a key otherwise.
                                text: String.fromCharCode(tile.modelData.hasOtp ? Icons.Timer : Icons.VpnKey)
                                font.family: Theme.iconFamily
                                font.pixelSize: 20
                                font.capitalization: Font.MixedCase
                                color: Theme.colors.muted
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Text {
                                Layout.fillWidth: true
                                text: tile.modelData.title
                                elide: Text.ElideRight
                                color: Theme.colors.onSurface
                                font.pixelSize: 13
                            }
                            Text {
                                Layout.fillWidth: true
                                visible: tile.modelData.username !== ""
                                text: tile.modelData.username
                                elide: Text.ElideRight
                                color: Theme.colors.muted
                                font.pixelSize: 11
                            }
                        }
                        Text {
                            visible: tile.modelData.hasOtp
                            text: L10n.pick("replaces code", "reemplaza el código")
                            color: Theme.colors.danger
                            font.pixelSize: 10
                            font.weight: Font.DemiBold
                            font.letterSpacing: 0.8
                        }
                    }
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.bottomMargin: 7
            implicitHeight: 1
            color: Theme.colors.outline
        }
        Button {
            id: createButton
            Layout.fillWidth: true
            enabled: !ctrl.busy
            flat: true
            font.capitalization: Font.MixedCase
            Accessible.name: ctrl.createLabel
            onClicked: ctrl.createNew()
            Keys.onReturnPressed: clicked()
            background: Rectangle {
                radius: 12
                color: "transparent"
                border.color: createButton.activeFocus ? Theme.colors.primary : Theme.colors.outline
                border.width: 1
            }
            contentItem: RowLayout {
                spacing: 8
                Item { Layout.fillWidth: true }
                BusyIndicator {
                    implicitWidth: 22
                    implicitHeight: 22
                    padding: 2
                    visible: ctrl.busy && ctrl.attachingId === ""
                    running: visible
                    Material.accent: Theme.colors.primary
                }
                Text {
                    visible: !(ctrl.busy && ctrl.attachingId === "")
                    text: String.fromCharCode(Icons.Add)
                    font.family: Theme.iconFamily
                    font.pixelSize: 18
                    font.capitalization: Font.MixedCase
                    color: Theme.colors.onSurface
                }
                Text {
                    text: ctrl.createLabel
                    color: Theme.colors.onSurface
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                }
                Item { Layout.fillWidth: true }
            }
        }
        Item { implicitHeight: 16 }
    }
}
