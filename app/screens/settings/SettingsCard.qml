// A card of the settings and duplicates screens: surface colour, radius 12, a 1-pixel outline,
// its children in a column with padding 16 × 14 (or as given).
import QtQuick
import QtQuick.Layouts
import Tessarn

Rectangle {
    default property alias content: column.data
    property int horizontalPadding: 16
    property int verticalPadding: 14
    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 2 * verticalPadding
    color: Theme.colors.surface
    radius: 12
    border.width: 1
    border.color: Theme.colors.outline

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: parent.horizontalPadding
        anchors.rightMargin: parent.horizontalPadding
        anchors.topMargin: parent.verticalPadding
        spacing: 0
    }
}
