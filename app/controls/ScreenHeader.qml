// The top bar of a pushed screen: a back button, the screen's title as its heading, and the
// screen's own actions (its children) after the title.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

Item {
    id: bar
    property string title
    // Screens give it the focus when they are shown.
    property alias backButton: backControl
    default property alias actions: row.data
    signal back()

    implicitHeight: 56

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 8
        spacing: 4
        EntryIconButton {
            id: backControl
            glyph: Icons.ArrowBack
            glyphSize: 20
            tip: L10n.pick("Back", "Atrás")
            onClicked: bar.back()
        }
        Text {
            Layout.fillWidth: true
            text: bar.title
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.colors.onSurface
            font.pixelSize: 16
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }
}
