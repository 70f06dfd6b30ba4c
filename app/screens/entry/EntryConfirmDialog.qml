// A confirmation with Cancel and a second, destructive button in the danger colour.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

TessarnDialog {
    id: dialog
    property string message: ""
    description: message
    property string confirmText: ""
    signal confirmed()

    width: Math.min(360, (parent ? parent.width : 360) - 48)
    padding: 20
    topPadding: 20
    background: Rectangle {
        // Opaque: the light surface is slightly translucent, which lets the page show through.
        color: Theme.dark ? Theme.colors.surface : "#ffffff"
        radius: 16
        border.color: Theme.colors.outline
        border.width: 1
    }
    header: Text {
        text: dialog.title
        padding: 20
        bottomPadding: 0
        color: Theme.colors.onSurface
        font.pixelSize: 15
        font.weight: Font.DemiBold
        Accessible.role: Accessible.Heading
        Accessible.name: dialog.title
    }
    contentItem: Text {
        text: dialog.message
        wrapMode: Text.Wrap
        color: Theme.colors.muted
        font.pixelSize: 13
        lineHeight: 1.4
        Accessible.role: Accessible.StaticText
        Accessible.name: dialog.message
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        Button {
            id: cancelButton
            flat: true
            text: L10n.pick("Cancel", "Cancelar")
            Layout.bottomMargin: 8
            contentItem: Text {
                text: cancelButton.text
                color: Theme.colors.primary
                font.pixelSize: 13
                font.weight: Font.Medium
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            Accessible.name: text
            onClicked: dialog.reject()
        }
        Button {
            id: confirmButton
            flat: true
            text: dialog.confirmText
            contentItem: Text {
                text: confirmButton.text
                color: Theme.colors.danger
                font.pixelSize: 13
                font.weight: Font.Medium
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            Accessible.name: text
            Layout.rightMargin: 12
            Layout.bottomMargin: 8
            onClicked: { dialog.confirmed(); dialog.accept() }
            Keys.onReturnPressed: clicked()
        }
    }
    onOpened: cancelButton.forceActiveFocus(Qt.TabFocusReason)
}
