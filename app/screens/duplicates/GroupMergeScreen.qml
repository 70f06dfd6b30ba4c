// One duplicate group: its copies, what they share, a choice for every field on which they
// differ (and for the one-time code), and the merge. Pops itself once the merge is saved.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

Page {
    id: screen
    objectName: "groupMergeScreen"
    background: Item {}
    Accessible.role: Accessible.Pane
    Accessible.name: screen.controller.title

    required property GroupMergeController controller
    property bool merged: false


    Connections {
        target: screen.controller
        function onMerged() {
            screen.merged = true
            screen.StackView.view.pop()
        }
    }
    Keys.onEscapePressed: screen.StackView.view.pop()
    Keys.onPressed: (event) => event.accepted = keyScroll.handle(event)
    KeyboardScroll {
        id: keyScroll
        flickable: scroller.contentItem
    }

    header: ScreenHeader {
        flush: true
        title: screen.controller.title
        onBack: screen.StackView.view.pop()
    }

    component AgeChip: Rectangle {
        property string text
        implicitWidth: ageLabel.implicitWidth + 16
        implicitHeight: ageLabel.implicitHeight + 6
        radius: height / 2
        color: Theme.colors.surfaceContainerHighest
        Label {
            id: ageLabel
            anchors.centerIn: parent
            text: parent.text
            font.pixelSize: 11  // 10.5 rounded: pixel sizes are whole
            font.weight: Font.DemiBold
            color: Theme.colors.onSurfaceVariant
        }
    }

    // One radio choice: the value in bold, the copy it comes from, its age.
    component Choice: RadioButton {
        id: choice
        property string title
        property string subtitle
        property bool warning
        property string age
        Layout.fillWidth: true
        padding: 0
        text: title
        enabled: !screen.controller.merging
        Accessible.name: title + ", " + subtitle + ", " + age
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: RowLayout {
            spacing: 8
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: choice.indicator.width + 4
                spacing: 0
                Label {
                    Layout.fillWidth: true
                    text: choice.title
                    color: Theme.colors.onSurface
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Label {
                    Layout.fillWidth: true
                    text: choice.subtitle
                    color: choice.warning ? Theme.tessarnColors.warning : Theme.colors.onSurfaceVariant
                    font.pixelSize: 11
                    font.weight: choice.warning ? Font.DemiBold : Font.Normal
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            AgeChip { text: choice.age }
        }
    }

    ScrollView {
        id: scroller
        anchors.fill: parent
        implicitWidth: 0
        implicitHeight: 0
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            x: 12
            width: scroller.availableWidth - 24
            spacing: 0

            Item { implicitHeight: 12 }

            SettingsSectionTitle { text: L10n.pick("The copies", "Las copias") }
            SettingsCard {
                objectName: "copiesCard"
                horizontalPadding: 12
                verticalPadding: 10
                Repeater {
                    model: screen.controller.copies
                    delegate: RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        Layout.topMargin: 2
                        Layout.bottomMargin: 2
                        spacing: 8
                        Label {
                            Layout.fillWidth: true
                            text: modelData.name
                            color: Theme.colors.onSurface
                            font.pixelSize: 14  // 13.5 rounded
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        AgeChip { text: modelData.age }
                    }
                }
            }

            Item { implicitHeight: 12; visible: screen.controller.common.length > 0 }
            SettingsSectionTitle {
                visible: screen.controller.common.length > 0
                text: L10n.pick("In common", "En común")
            }
            SettingsCard {
                objectName: "commonCard"
                visible: screen.controller.common.length > 0
                horizontalPadding: 12
                verticalPadding: 10
                Repeater {
                    model: screen.controller.common
                    delegate: RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        Layout.topMargin: 2
                        Layout.bottomMargin: 2
                        spacing: 8
                        Label {
                            Layout.preferredWidth: 84
                            Layout.alignment: Qt.AlignTop
                            text: modelData.label
                            color: Theme.colors.onSurfaceVariant
                            font.pixelSize: Theme.text.bodySmall.size
                        }
                        Label {
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignRight
                            text: modelData.value
                            color: Theme.colors.onSurface
                            font.pixelSize: 13
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            Accessible.name: modelData.label + ": " + modelData.value
                        }
                    }
                }
            }

            Item { implicitHeight: 12; visible: screen.controller.conflicts.length > 0 }
            SettingsSectionTitle {
                visible: screen.controller.conflicts.length > 0
                text: L10n.pick("Choose what to keep", "Elige qué conservar")
            }
            SettingsCard {
                objectName: "choicesCard"
                visible: screen.controller.conflicts.length > 0 || screen.controller.otpChoices.length > 0
                horizontalPadding: 12
                verticalPadding: 4
                Repeater {
                    model: screen.controller.conflicts
                    delegate: ColumnLayout {
                        id: conflict
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 0
                        ButtonGroup { id: group }
                        RowLayout {
                            Layout.fillWidth: true
                            Layout.topMargin: 10
                            Layout.bottomMargin: 2
                            SettingsSectionTitle { Layout.fillWidth: true; bottomPadding: 0; text: conflict.modelData.label }
                            Button {
                                objectName: "revealButton"
                                visible: conflict.modelData.isPassword
                                flat: true
                                padding: 4
                                implicitHeight: 28
                                font.capitalization: Font.MixedCase
                                font.pixelSize: 12
                                text: (screen.controller.reveal ? String.fromCharCode(Icons.VisibilityOff) : String.fromCharCode(Icons.Visibility))
                                readonly property string label: screen.controller.reveal ? L10n.pick("Hide", "Ocultar") : L10n.pick("Show", "Mostrar")
                                Accessible.name: label
                                contentItem: RowLayout {
                                    spacing: 4
                                    Text {
                                        text: parent.parent.text
                                        font.family: Theme.iconFamily
                                        font.pixelSize: 16
                                        font.capitalization: Font.MixedCase
                                        color: Theme.colors.primary
                                    }
                                    Label {
                                        text: parent.parent.label
                                        color: Theme.colors.primary
                                        font.pixelSize: 12
                                        font.weight: Font.Medium
                                    }
                                }
                                onClicked: screen.controller.toggleReveal()
                            }
                        }
                        Repeater {
                            model: conflict.modelData.variants
                            delegate: Choice {
                                required property var modelData
                                ButtonGroup.group: group
                                checked: modelData.selected
                                title: modelData.title
                                subtitle: modelData.subtitle
                                warning: modelData.warning
                                age: modelData.age
                                onClicked: screen.controller.choose(conflict.modelData.field, modelData.copyId)
                            }
                        }
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    visible: screen.controller.otpChoices.length > 0
                    spacing: 0
                    ButtonGroup { id: otpGroup }
                    SettingsSectionTitle {
                        Layout.topMargin: 8
                        bottomPadding: 2
                        text: L10n.pick("2FA code", "Código 2FA")
                    }
                    Repeater {
                        model: screen.controller.otpChoices
                        delegate: Choice {
                            required property var modelData
                            ButtonGroup.group: otpGroup
                            checked: modelData.selected
                            title: modelData.title
                            subtitle: modelData.subtitle
                            age: modelData.age
                            onClicked: screen.controller.chooseOtp(modelData.copyId)
                        }
                    }
                }
                Item { implicitHeight: 6 }
            }

            Item { implicitHeight: 16 }
            Button {
                id: mergeButton
                objectName: "mergeButton"
                FlatWithoutGpu { target: mergeButton.background }
                Layout.fillWidth: true
                highlighted: true
                enabled: screen.controller.ready && !screen.controller.merging
                text: screen.controller.mergeButtonText
                font.capitalization: Font.MixedCase
                font.pixelSize: 13
                font.weight: Font.DemiBold
                Accessible.name: text
                onClicked: screen.controller.merge()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
            }
            Item { implicitHeight: 6 }
            Label {
                Layout.fillWidth: true
                text: L10n.pick("The other copies fold into the merged entry's history — recoverable, nothing is deleted outright. All URLs keep matching.",
                               "Las demás copias pasan al historial de la entrada fusionada: recuperables, nada se elimina definitivamente. Todas las URLs siguen coincidiendo.")
                color: Theme.colors.onSurfaceVariant
                font.pixelSize: Theme.text.bodySmall.size
                wrapMode: Text.Wrap
            }
            Item { implicitHeight: 12 }
        }
    }
}
