// A rounded rectangle filled with the badge gradient, #9D8CFF at the top left to #6DD6C1 at the
// bottom right (Rectangle's own gradients are only vertical or horizontal), with a soft glow
// of #9D8CFF below it.
import QtQuick
import QtQuick.Shapes

Item {
    id: panel
    property real radius: 17
    property real glowAlpha: 0.40
    property real glowOffset: 8

    // Stand-in for a blurred shadow: two widening translucent layers under the shape.
    Rectangle {
        x: -2; y: panel.glowOffset - 2
        width: panel.width + 4; height: panel.height
        radius: panel.radius + 2
        color: Qt.rgba(0x9D / 255, 0x8C / 255, 1, panel.glowAlpha * 0.25)
    }
    Rectangle {
        x: 0; y: panel.glowOffset * 0.6
        width: panel.width; height: panel.height
        radius: panel.radius
        color: Qt.rgba(0x9D / 255, 0x8C / 255, 1, panel.glowAlpha * 0.45)
    }
    Shape {
        anchors.fill: parent
        // The multisampled layer only smooths the curves on the GPU; Qt Quick's software
        // renderer draws shapes antialiased itself and would only spend a texture on it.
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
        layer.samples: 4
        antialiasing: true
        ShapePath {
            id: outline
            readonly property real r: Math.min(panel.radius, panel.width / 2, panel.height / 2)
            strokeWidth: -1
            fillGradient: LinearGradient {
                x1: 0; y1: 0
                x2: panel.width; y2: panel.height
                GradientStop { position: 0; color: "#9D8CFF" }
                GradientStop { position: 1; color: "#6DD6C1" }
            }
            startX: r; startY: 0
            PathLine { x: panel.width - outline.r; y: 0 }
            PathArc { x: panel.width; y: outline.r; radiusX: outline.r; radiusY: outline.r }
            PathLine { x: panel.width; y: panel.height - outline.r }
            PathArc { x: panel.width - outline.r; y: panel.height; radiusX: outline.r; radiusY: outline.r }
            PathLine { x: outline.r; y: panel.height }
            PathArc { x: 0; y: panel.height - outline.r; radiusX: outline.r; radiusY: outline.r }
            PathLine { x: 0; y: outline.r }
            PathArc { x: outline.r; y: 0; radiusX: outline.r; radiusY: outline.r }
        }
    }
}
