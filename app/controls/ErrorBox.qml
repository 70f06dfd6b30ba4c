// An inline error: the danger colour at 8 % behind, a 1 px border at 35 %, the message in 12 px.
import QtQuick
import QtQuick.Controls
import Tessarn

Rectangle {
    id: box
    property string message
    readonly property color danger: Theme.tessarnColors.danger

    implicitHeight: label.implicitHeight + 24
    radius: 8
    color: Qt.rgba(danger.r, danger.g, danger.b, 0.08)
    border.width: 1
    border.color: Qt.rgba(danger.r, danger.g, danger.b, 0.35)
    Accessible.role: Accessible.AlertMessage
    Accessible.name: message

    Text {
        id: label
        anchors.fill: parent
        anchors.margins: 12
        text: box.message
        wrapMode: Text.Wrap
        color: box.danger
        font.pixelSize: 12
        lineHeight: 1.4
    }
}
