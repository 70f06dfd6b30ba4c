// A determinate circular ring: track in the outline colour, arc from the top clockwise.
import QtQuick
import QtQuick.Shapes
import Tessarn

Item {
    id: ring
    property real progress: 0
    property color arcColor: Theme.colors.primary
    property color trackColor: Theme.colors.outline
    property real stroke: 2.5
    property string centerText: ""

    implicitWidth: 36
    implicitHeight: 36

    Shape {
        anchors.fill: parent
        // The multisampled layer only smooths the curves on the GPU; Qt Quick's software
        // renderer draws shapes antialiased itself and would only spend a texture on it.
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
        layer.samples: 4
        antialiasing: true
        ShapePath {
            strokeColor: ring.trackColor
            strokeWidth: ring.stroke
            fillColor: "transparent"
            PathAngleArc {
                centerX: ring.width / 2; centerY: ring.height / 2
                radiusX: (ring.width - ring.stroke) / 2; radiusY: radiusX
                startAngle: 0; sweepAngle: 360
            }
        }
        ShapePath {
            strokeColor: ring.progress > 0 ? ring.arcColor : "transparent"
            strokeWidth: ring.stroke
            fillColor: "transparent"
            capStyle: ShapePath.FlatCap
            PathAngleArc {
                centerX: ring.width / 2; centerY: ring.height / 2
                radiusX: (ring.width - ring.stroke) / 2; radiusY: radiusX
                startAngle: -90; sweepAngle: 360 * Math.max(0, Math.min(1, ring.progress))
            }
        }
    }
    Text {
        anchors.centerIn: parent
        text: ring.centerText
        font.pixelSize: 11
        font.weight: Font.DemiBold
        color: Theme.colors.onSurface
        Accessible.ignored: true
    }
}
