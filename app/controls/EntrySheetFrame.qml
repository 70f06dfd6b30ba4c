// The look of the entry sheets: surface colour, top corners of radius 20, square bottom.
import QtQuick
import Tessarn

Item {
    clip: true
    Rectangle {
        width: parent.width
        height: parent.height + 20
        radius: 20
        color: Theme.dark ? Theme.colors.surface : Qt.rgba(1, 1, 1, 1)
        border.color: Theme.colors.outline
        border.width: 1
    }
}
