// An alert dialog in the theme: surface background, radius 16 with a border, the title in 15 px
// weight 600, an optional message in muted 13 px, and the action buttons at the end of the
// footer. Esc closes it (and every lock does); Enter presses the focused button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

TessarnDialog {
    id: dialog
    property string message: ""
    description: message
    default property alias content: body.data
    property alias actions: actionRow.data

    width: Math.min(400, parent ? parent.width - 48 : 400)
    padding: 24
    topPadding: 12

    background: Rectangle {
        radius: 16
        // Opaque: the light surface is slightly translucent, which lets the page show through.
        color: Theme.dark ? Theme.colors.surface : "#ffffff"
        border.width: 1
        border.color: Theme.colors.outline
    }
    header: Label {
        text: dialog.title
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
        wrapMode: Text.Wrap
        color: Theme.colors.onSurface
        font.pixelSize: 15
        font.weight: Font.DemiBold
    }
    contentItem: ColumnLayout {
        id: body
        spacing: 0
        Text {
            objectName: "dialogMessage"
            visible: dialog.message !== ""
            Layout.fillWidth: true
            text: dialog.message
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            wrapMode: Text.Wrap
            color: Theme.colors.onSurfaceVariant
            font.pixelSize: 13
            lineHeight: 1.4
        }
    }
    footer: Item {
        implicitHeight: actionRow.implicitHeight + 16
        // The buttons on one line at the end when they fit; in a narrow window or with long
        // texts (Spanish) they wrap onto more lines instead of running out of the dialog.
        Flow {
            id: actionRow
            readonly property real natural: {
                let sum = 0
                let shown = 0
                for (let i = 0; i < children.length; ++i) {
                    if (children[i].visible) {
                        sum += children[i].implicitWidth
                        ++shown
                    }
                }
                return sum + Math.max(0, shown - 1) * spacing
            }
            // A text button beside a filled one is shorter; one height for all keeps their
            // labels on one line instead of the text button riding high.
            readonly property real tallest: {
                let h = 0
                for (let i = 0; i < children.length; ++i) {
                    if (children[i].visible)
                        h = Math.max(h, children[i].implicitHeight)
                }
                return h
            }
            onChildrenChanged: {
                for (let i = 0; i < children.length; ++i)
                    children[i].height = Qt.binding(() => actionRow.tallest)
            }
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.top: parent.top
            width: Math.min(natural, parent.width - 32)
            spacing: 8
        }
    }
}
