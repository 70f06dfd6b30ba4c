// "Detected: " and the import format's label, on a pill of the primary colour at 10 %.
import QtQuick
import Tessarn

Rectangle {
    id: chip
    property string tag
    readonly property color primary: Theme.colors.primary

    implicitWidth: label.implicitWidth + 20
    implicitHeight: label.implicitHeight + 8
    radius: 999
    color: Qt.rgba(primary.r, primary.g, primary.b, 0.10)
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text

    Text {
        id: label
        anchors.centerIn: parent
        text: L10n.pick("Detected: ", "Detectado: ") + ImportDialogs.formatLabel(chip.tag)
        color: chip.primary
        font.pixelSize: 11
        font.weight: Font.DemiBold
    }
}
