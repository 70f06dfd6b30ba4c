// Shown instead of the application when the core cannot be bound at start-up. English only.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

Item {
    id: root
    objectName: "coreInitFailedApp"

    property string errorText
    property string stackText

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.primary: Theme.colors.primary
    Material.background: Theme.colors.surface
    Material.foreground: Theme.colors.onSurface

    readonly property color danger: Theme.tessarnColors.danger

    Rectangle {
        anchors.fill: parent
        color: Theme.colors.surfaceContainerLowest
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 0

        Text {
            objectName: "errorIcon"
            font.family: Theme.iconFamily
            font.pixelSize: 48
            font.capitalization: Font.MixedCase
            color: root.danger
            text: String.fromCharCode(Icons.Error)
        }
        Item { implicitHeight: 16 }
        Label {
            objectName: "title"
            Layout.fillWidth: true
            text: "Native runtime failed to start"
            color: Theme.text.titleLarge.color
            font.pixelSize: Theme.text.titleLarge.size
            font.weight: Theme.text.titleLarge.weight
            wrapMode: Text.Wrap
        }
        Item { implicitHeight: 8 }
        Label {
            Layout.fillWidth: true
            text: "The core library ships with the application, but its entry points could not "
                  + "be found or did not answer. This usually comes from a faulty build: try a "
                  + "clean rebuild."
            color: Theme.text.bodySmall.color
            font.pixelSize: Theme.text.bodySmall.size
            font.weight: Theme.text.bodySmall.weight
            wrapMode: Text.Wrap
        }
        Item { implicitHeight: 16 }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 8
            color: Qt.rgba(root.danger.r, root.danger.g, root.danger.b, 0.08)
            border.width: 1
            border.color: Qt.rgba(root.danger.r, root.danger.g, root.danger.b, 0.35)

            Flickable {
                id: scroller
                anchors.fill: parent
                anchors.margins: 12
                clip: true
                contentWidth: width
                contentHeight: panelText.implicitHeight
                flickableDirection: Flickable.VerticalFlick
                ScrollBar.vertical: ScrollBar {}

                TextEdit {
                    id: panelText
                    objectName: "errorPanelText"
                    width: scroller.width
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    text: root.errorText + "\n\n" + root.stackText
                    // A read-only TextEdit is not read out by Qt 6.4: screen readers get the
                    // error as the name and the trace as the description.
                    Accessible.role: Accessible.StaticText
                    Accessible.name: root.errorText
                    Accessible.description: root.stackText
                    color: root.danger
                    font.family: Theme.monospaceFamily
                    font.pixelSize: 11
                }
            }
        }
    }
}
