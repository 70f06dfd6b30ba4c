// Light: diagonal from the top-left to the bottom-right corner; dark: top centre to bottom
// centre. Painted behind the content.
import QtQuick
import QtQuick.Shapes
import Tessarn

Shape {
    id: background
    objectName: "backgroundGradient"

    readonly property var stops: Theme.backgroundStops
    readonly property bool diagonal: Theme.diagonalBackground

    ShapePath {
        strokeWidth: -1
        strokeColor: "transparent"
        fillGradient: LinearGradient {
            x1: background.diagonal ? 0 : background.width / 2
            y1: 0
            x2: background.diagonal ? background.width : background.width / 2
            y2: background.height
            GradientStop { position: background.stops[0].position; color: background.stops[0].color }
            GradientStop { position: background.stops[1].position; color: background.stops[1].color }
            GradientStop { position: background.stops[2].position; color: background.stops[2].color }
        }
        startX: 0
        startY: 0
        PathLine { x: background.width; y: 0 }
        PathLine { x: background.width; y: background.height }
        PathLine { x: 0; y: background.height }
        PathLine { x: 0; y: 0 }
    }
}
