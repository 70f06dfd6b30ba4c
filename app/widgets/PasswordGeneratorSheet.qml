// Generates a password for the editor: length, four classes, Regenerate; every password made
// here goes to the editor at once (generated), Apply only closes the sheet.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

TessarnSheet {
    id: sheet
    objectName: "passwordGeneratorSheet"
    property string initial: ""
    signal generated(string password)

    height: Math.min(content.implicitHeight + 36, parent ? parent.height : content.implicitHeight)
    background: EntrySheetFrame {}
    Material.accent: Theme.colors.primary

    PasswordGeneratorController {
        id: ctrl
        initial: sheet.initial
        onGenerated: (password) => sheet.generated(password)
    }
    onOpened: regenerateButton.forceActiveFocus(Qt.TabFocusReason)

    ColumnLayout {
        id: content
        Accessible.role: Accessible.Dialog
        Accessible.name: L10n.pick("Generate password", "Generar contraseña")
        // Enter applies, from anywhere in the sheet.
        Keys.onReturnPressed: sheet.close()
        Keys.onEnterPressed: sheet.close()
        x: 20
        y: 12
        width: sheet.width - 40
        spacing: 0

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 16
            implicitWidth: 40
            implicitHeight: 4
            radius: 2
            color: Theme.colors.outline
        }
        Text {
            text: L10n.pick("Generate password", "Generar contraseña")
            color: Theme.colors.onSurface
            font.pixelSize: 15
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 12
            implicitHeight: Math.max(40, resultRow.implicitHeight + 20)
            radius: 8
            color: Theme.colors.surface
            border.color: Theme.colors.outline
            RowLayout {
                id: resultRow
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 4
                TextEdit {
                    objectName: "generatedPassword"
                    Layout.fillWidth: true
                    text: ctrl.current
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    color: Theme.colors.onSurface
                    selectionColor: Theme.colors.primary
                    font.family: Theme.monospaceFamily
                    font.pixelSize: 13
                    font.letterSpacing: 0.4
                    Accessible.role: Accessible.StaticText
                    Accessible.name: L10n.pick("Generated password", "Contraseña generada")
                    Accessible.description: text
                }
                EntryIconButton {
                    id: regenerateButton
                    glyph: Icons.Refresh
                    glyphSize: 18
                    glyphColor: Theme.colors.primary
                    tip: L10n.pick("Regenerate", "Regenerar")
                    onClicked: ctrl.regenerate()
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 16
            Text {
                text: L10n.pick("Length", "Longitud")
                color: Theme.colors.onSurface
                font.pixelSize: 13
                Accessible.ignored: true
            }
            Item { Layout.fillWidth: true }
            Text {
                text: ctrl.length
                color: Theme.colors.primary
                font.pixelSize: 13
                font.weight: Font.DemiBold
                Accessible.ignored: true
            }
        }
        Slider {
            id: lengthSlider
            Layout.fillWidth: true
            from: 8
            to: 64
            stepSize: 2
            snapMode: Slider.SnapAlways
            value: ctrl.length
            Material.accent: Theme.colors.primary
            // Qt Quick 6.4 reads a slider's range for screen readers from these names.
            readonly property real minimumValue: from
            readonly property real maximumValue: to
            Accessible.name: L10n.pick("Length", "Longitud")
            onMoved: ctrl.setLengthValue(value)
        }
        Repeater {
            model: [
                {"label": L10n.pick("Lowercase (a–z)", "Minúsculas (a–z)"), "key": "lower"},
                {"label": L10n.pick("Uppercase (A–Z)", "Mayúsculas (A–Z)"), "key": "upper"},
                {"label": L10n.pick("Digits (0–9)", "Dígitos (0–9)"), "key": "digits"},
                {"label": L10n.pick("Symbols (!@#$…)", "Símbolos (!@#$…)"), "key": "symbols"}
            ]
            delegate: RowLayout {
                required property var modelData
                Layout.fillWidth: true
                Layout.topMargin: index === 0 ? 4 : 0
                required property int index
                Text {
                    Layout.fillWidth: true
                    text: modelData.label
                    color: Theme.colors.onSurface
                    font.pixelSize: 13
                    Accessible.ignored: true
                }
                Switch {
                    id: classSwitch
                    checked: ctrl[modelData.key]
                    FlatWithoutGpu { target: classSwitch.indicator.handle }
                    Material.accent: Theme.colors.primary
                    Accessible.name: modelData.label
                    onToggled: {
                        ctrl[modelData.key] = checked
                        // The last class that is on stays on.
                        checked = Qt.binding(() => ctrl[modelData.key])
                    }
                }
            }
        }
        Button {
            id: applyButton
            Layout.fillWidth: true
            Layout.topMargin: 16
            Layout.bottomMargin: 24
            text: L10n.pick("Apply", "Aplicar")
            highlighted: true
            Material.accent: Theme.colors.primary
            font.capitalization: Font.MixedCase
            FlatWithoutGpu { target: applyButton.background }
            contentItem: Text {
                text: applyButton.text
                color: Theme.colors.onPrimary
                font.pixelSize: 14
                font.weight: Font.Medium
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            Accessible.name: text
            onClicked: sheet.close()
            Keys.onReturnPressed: clicked()
        }
    }
}
