// One cell of a row's field indicators: a 14 × 14 slot, empty or with an 11-pixel icon.
import QtQuick
import Tessarn

Item {
    property bool shown: false
    property int glyph: 0
    property color color

    width: 14
    height: 14
    Text {
        anchors.centerIn: parent
        visible: parent.shown
        font.family: Theme.iconFamily
        font.pixelSize: 11
        font.capitalization: Font.MixedCase
        color: parent.color
        text: String.fromCharCode(parent.glyph)
    }
}
