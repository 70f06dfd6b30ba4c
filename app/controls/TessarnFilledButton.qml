// The accent-filled pill button (elevated-button style): 24 × 14 padding, 13 px weight 600; a
// spinner takes the place of the text while `busy`. Enter and Return press it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessarn

Button {
    id: control
    property bool busy: false
    property string busyText: ""

    leftPadding: 24
    rightPadding: 24
    topPadding: 14
    bottomPadding: 14
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    contentItem: Item {
        implicitHeight: label.implicitHeight
        implicitWidth: busyRow.visible ? busyRow.implicitWidth : label.implicitWidth
        Text {
            id: label
            anchors.centerIn: parent
            visible: !control.busy
            text: control.text
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Theme.colors.onPrimary
        }
        Row {
            id: busyRow
            anchors.centerIn: parent
            visible: control.busy
            spacing: 8
            BusyIndicator {
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: 16
                implicitHeight: 16
                padding: 0
                running: control.busy
                Material.accent: Theme.colors.onPrimary
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                visible: control.busyText !== ""
                text: control.busyText
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Theme.colors.onPrimary
            }
        }
    }
    background: Rectangle {
        implicitHeight: 44
        radius: height / 2
        color: Theme.colors.primary
        opacity: control.enabled || control.busy ? 1 : 0.5
        border.width: control.visualFocus ? 2 : 0
        border.color: Theme.colors.onSurface
    }
}
