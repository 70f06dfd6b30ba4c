// One count of an import summary: the label at the start, the number at the end.
import QtQuick
import QtQuick.Layouts
import Tessarn

RowLayout {
    id: row
    property string label
    property int value

    Layout.fillWidth: true
    spacing: 12
    Accessible.role: Accessible.StaticText
    Accessible.name: label + ": " + value

    Text {
        Layout.fillWidth: true
        Layout.topMargin: 2
        Layout.bottomMargin: 2
        text: row.label
        color: Theme.text.bodyMedium.color
        font.pixelSize: Theme.text.bodyMedium.size
    }
    Text {
        text: String(row.value)
        color: Theme.text.labelLarge.color
        font.pixelSize: Theme.text.labelLarge.size
        font.weight: Theme.text.labelLarge.weight
    }
}
