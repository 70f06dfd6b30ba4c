// The top bar of a pushed screen: a back button, the screen's title as its heading, and the
// screen's own actions (its children) after the title. The entry screens' bar is 56 px high with
// a compact back button; the settings side's (`flush`) is a 48-px row whose back button is a full
// 48-px target against the window's edge.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

Item {
    id: bar
    property string title
    property bool flush: false
    // Screens give it the focus when they are shown.
    property alias backButton: backControl
    default property alias actions: row.data
    signal back()

    implicitHeight: flush ? 48 : 56

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: bar.flush ? 0 : 4
        anchors.rightMargin: bar.flush ? 0 : 8
        spacing: bar.flush ? 0 : 4
        EntryIconButton {
            id: backControl
            objectName: "backButton"
            implicitWidth: bar.flush ? 48 : 36
            glyph: Icons.ArrowBack
            glyphSize: 20
            tip: L10n.pick("Back", "Atrás")
            onClicked: bar.back()
        }
        // A Text, not a Label: Qt 6.4's Label keeps the static-text role whatever it is given,
        // and screen readers should announce the title as the screen's heading.
        Text {
            objectName: "screenTitle"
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
