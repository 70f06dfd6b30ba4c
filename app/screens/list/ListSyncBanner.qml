// One banner above the search field: an icon, the message and its action (a small spinner while
// the action runs).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

Rectangle {
    id: banner
    property int icon: 0
    property string message: ""
    property string actionText: ""
    property bool busy: false
    signal triggered()

    implicitHeight: Math.max(row.implicitHeight + 8, 36)
    radius: 8
    color: Theme.colors.surfaceContainerHighest
    Accessible.role: Accessible.AlertMessage
    Accessible.name: message

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: banner.busy ? 0 : 4
        spacing: 8

        Text {
            font.family: Theme.iconFamily
            font.pixelSize: 16
            font.capitalization: Font.MixedCase
            color: Theme.colors.onSurfaceVariant
            text: String.fromCharCode(banner.icon)
            Accessible.ignored: true
        }
        Label {
            Layout.fillWidth: true
            text: banner.message
            color: Theme.text.bodySmall.color
            font.pixelSize: Theme.text.bodySmall.size
            wrapMode: Text.Wrap
        }
        BusyIndicator {
            visible: banner.busy
            running: banner.busy
            Layout.preferredWidth: 14 + 24
            Layout.preferredHeight: 14 + 16
            padding: 0
            topPadding: 8
            bottomPadding: 8
            leftPadding: 12
            rightPadding: 12
            Accessible.name: banner.actionText
        }
        Button {
            objectName: "bannerAction"
            visible: !banner.busy
            flat: true
            text: banner.actionText
            font.capitalization: Font.MixedCase
            font.pixelSize: 13
            font.weight: 500
            Material.foreground: Theme.colors.primary
            topInset: 0
            bottomInset: 0
            implicitHeight: 32
            Accessible.name: banner.actionText
            Accessible.role: Accessible.Button
            onClicked: banner.triggered()
            Keys.onReturnPressed: banner.triggered()
            Keys.onEnterPressed: banner.triggered()
        }
    }
}
