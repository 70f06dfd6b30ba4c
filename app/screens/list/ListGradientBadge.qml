// A rounded square on the badge's diagonal gradient (#9D8CFF top left to #6DD6C1 bottom right)
// with a soft violet shadow below and a white icon: the list's logo and its add button.
import QtQuick
import QtQuick.Shapes
import Tessarn

Item {
    id: badge
    property real radius: 10
    property int glyph: Icons.LockOutline
    property int glyphSize: 16
    property real shadowOffset: 4

    implicitWidth: 30
    implicitHeight: 30

    // Shadow: #9D8CFF at 35 %, spread in three fading rings below the badge.
    Repeater {
        model: 3
        Rectangle {
            required property int index
            x: -index * 2
            y: badge.shadowOffset - index * 2 + 2
            width: badge.width + index * 4
            height: badge.height + index * 4
            radius: badge.radius + index * 2
            color: Qt.rgba(0x9D / 255, 0x8C / 255, 0xFF / 255, 0.35 / (index + 2))
        }
    }

    Shape {
        anchors.fill: parent
        antialiasing: true
        ShapePath {
            strokeWidth: -1
            strokeColor: "transparent"
            fillGradient: LinearGradient {
                x1: 0; y1: 0
                x2: badge.width; y2: badge.height
                GradientStop { position: 0; color: "#9D8CFF" }
                GradientStop { position: 1; color: "#6DD6C1" }
            }
            startX: badge.radius; startY: 0
            PathLine { x: badge.width - badge.radius; y: 0 }
            PathArc { x: badge.width; y: badge.radius; radiusX: badge.radius; radiusY: badge.radius }
            PathLine { x: badge.width; y: badge.height - badge.radius }
            PathArc { x: badge.width - badge.radius; y: badge.height; radiusX: badge.radius; radiusY: badge.radius }
            PathLine { x: badge.radius; y: badge.height }
            PathArc { x: 0; y: badge.height - badge.radius; radiusX: badge.radius; radiusY: badge.radius }
            PathLine { x: 0; y: badge.radius }
            PathArc { x: badge.radius; y: 0; radiusX: badge.radius; radiusY: badge.radius }
        }
    }

    Text {
        anchors.centerIn: parent
        font.family: Theme.iconFamily
        font.pixelSize: badge.glyphSize
        font.capitalization: Font.MixedCase
        color: "white"
        text: String.fromCharCode(badge.glyph)
        Accessible.ignored: true
    }
}
