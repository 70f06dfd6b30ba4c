// The pill toast: one line near the bottom of the window; fades and slides in over 150 ms and
// vanishes at once. It never takes a click.
import QtQuick
import QtQuick.Controls
import Tessarn
import Tessarn.Core

Item {
    id: view
    objectName: "pillToastView"
    enabled: false

    Item {
        id: slot
        objectName: "pillToastSlot"
        visible: PillToast.shown
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 64
        height: pill.height

        Item {
            id: animated
            width: parent.width
            height: pill.height
            opacity: 0
            transform: Translate { id: slide; y: 0 }

            // Shadow: black at alpha 0x0D, one pixel down.
            Rectangle {
                x: pill.x
                y: pill.y + 1
                width: pill.width
                height: pill.height
                radius: pill.radius
                color: "#0d000000"
            }

            Rectangle {
                id: pill
                objectName: "pillToast"
                anchors.horizontalCenter: parent.horizontalCenter
                // Screen readers announce the message, a failure as an error.
                Accessible.role: Accessible.AlertMessage
                Accessible.name: PillToast.message
                Accessible.description: PillToast.failure ? L10n.pick("Error", "Error")
                                       : PillToast.notice ? L10n.pick("Notice", "Aviso") : ""
                // Clear of the window's edges at any width.
                width: Math.min(content.implicitWidth + 12 + 14, view.width - 2 * 16)
                height: content.implicitHeight + 6 + 6
                radius: message.lineCount > 1 ? 14 : height / 2
                color: Theme.colors.surface
                border.width: 1
                border.color: PillToast.failure ? Theme.tessarnColors.danger : Theme.colors.outline

                Row {
                    id: content
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6

                    Text {
                        objectName: "pillToastMark"
                        anchors.verticalCenter: parent.verticalCenter
                        font.family: Theme.iconFamily
                        font.pixelSize: 14
                        font.capitalization: Font.MixedCase
                        color: PillToast.failure ? Theme.tessarnColors.danger
                               : PillToast.notice ? Theme.colors.onSurfaceVariant
                                                  : Theme.tessarnColors.success
                        // error : info : check_circle
                        text: String.fromCharCode(PillToast.failure ? Icons.Error
                                                  : PillToast.notice ? Icons.Info
                                                                     : Icons.CheckCircle)
                    }
                    Text {
                        id: message
                        objectName: "pillToastText"
                        anchors.verticalCenter: parent.verticalCenter
                        readonly property real room: view.width - 2 * 16 - 12 - 14 - 14 - 6
                        width: Math.min(implicitWidth, room)
                        text: PillToast.message
                        font.pixelSize: 12
                        font.weight: Font.Medium
                        color: Theme.colors.onSurface
                        elide: Text.ElideRight
                        // A failure says what to do as well: it may take up to three lines.
                        maximumLineCount: PillToast.failure ? 3 : 1
                        wrapMode: PillToast.failure ? Text.Wrap : Text.NoWrap
                    }
                }
            }
        }
    }

    ParallelAnimation {
        id: entrance
        NumberAnimation {
            target: animated; property: "opacity"; from: 0; to: 1; duration: 150
            easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        }
        NumberAnimation {
            target: slide; property: "y"; from: pill.height / 2; to: 0; duration: 150
            easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        }
    }

    Connections {
        target: PillToast
        function onCurrentChanged() {
            if (PillToast.shown) {
                entrance.restart()
            } else {
                entrance.stop()
            }
        }
    }
}
