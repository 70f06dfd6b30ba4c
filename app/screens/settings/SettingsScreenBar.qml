// The top bar of the settings and duplicates screens: a back button and the title (size 16,
// weight 600) on a transparent background.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

ToolBar {
    id: bar
    property string title
    signal back()
    Material.background: "transparent"
    Material.elevation: 0

    RowLayout {
        anchors.fill: parent
        spacing: 0
        ToolButton {
            objectName: "backButton"
            text: String.fromCharCode(Icons.ArrowBack)
            font.family: Theme.iconFamily
            font.pixelSize: 20
            font.capitalization: Font.MixedCase
            Material.foreground: Theme.colors.onSurfaceVariant
            Accessible.name: L10n.pick("Back", "Atrás")
            Accessible.role: Accessible.Button
            onClicked: bar.back()
        }
        // A Text, not a Label: Qt 6.4's Label keeps the static-text role whatever it is given,
        // and screen readers should announce the title as the screen's heading.
        Text {
            objectName: "screenTitle"
            Layout.fillWidth: true
            text: bar.title
            color: Theme.colors.onSurface
            font.pixelSize: 16
            font.weight: Font.DemiBold
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }
}
