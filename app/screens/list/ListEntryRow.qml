// One row of the entry list: avatar with the initial, title and subtitle, the four field
// indicators and the copy button. Everything it shows comes from the model's roles.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

ItemDelegate {
    id: row
    required property int index
    required property string entryId
    required property string title
    required property string subtitle
    required property string username
    required property string url
    required property string initial
    required property color avatarBackground
    required property color avatarForeground
    required property bool hasUsername
    required property bool hasOtp
    required property bool hasPasskey

    signal copyRequested()

    // Pooled rows are only culled from painting; hidden, they also leave the accessibility tree.
    ListView.onPooled: row.visible = false
    ListView.onReused: row.visible = true

    readonly property color indicatorColor: Qt.rgba(Theme.colors.onSurfaceVariant.r,
                                                    Theme.colors.onSurfaceVariant.g,
                                                    Theme.colors.onSurfaceVariant.b, 0.7)

    leftPadding: 12
    rightPadding: 12
    topPadding: 8
    bottomPadding: 8
    topInset: 0
    bottomInset: 0
    focusPolicy: Qt.NoFocus  // the list moves the keyboard focus between rows
    Accessible.role: Accessible.ListItem
    Accessible.name: title + ", " + subtitle

    background: Rectangle {
        radius: 12
        color: Theme.colors.surface
        border.width: 1
        border.color: row.ListView.isCurrentItem && row.ListView.view.activeFocus
                      ? Theme.colors.primary : Theme.colors.outline
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: Theme.colors.onSurface
            opacity: row.down ? 0.08 : (row.hovered ? 0.04 : 0)
        }
    }

    contentItem: RowLayout {
        id: content
        spacing: 0

        Rectangle {
            objectName: "avatar"
            implicitWidth: 34
            implicitHeight: 34
            radius: 11
            color: row.avatarBackground
            Text {
                anchors.centerIn: parent
                text: row.initial
                color: row.avatarForeground
                font.pixelSize: 14
                font.weight: 700
            }
        }
        Item { implicitWidth: 12 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1
            Label {
                Layout.fillWidth: true
                text: row.title
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.colors.onSurface
                font.pixelSize: 13
                font.weight: 500
            }
            Label {
                Layout.fillWidth: true
                text: row.subtitle
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.text.bodySmall.color
                font.pixelSize: Theme.text.bodySmall.size
            }
        }
        Grid {
            objectName: "fieldIndicators"
            columns: 2
            rowSpacing: 2
            columnSpacing: 3
            Layout.alignment: Qt.AlignVCenter
            Accessible.ignored: true
            // top left user name, top right password (always), bottom left one-time code,
            // bottom right passkey
            ListFieldIndicator { shown: row.hasUsername; glyph: Icons.Person; color: row.indicatorColor }
            ListFieldIndicator { shown: true; glyph: Icons.Password; color: row.indicatorColor }
            ListFieldIndicator { shown: row.hasOtp; glyph: Icons.Pin; color: row.indicatorColor }
            ListFieldIndicator { shown: row.hasPasskey; glyph: Icons.Fingerprint; color: row.indicatorColor }
        }
        Rectangle {
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            implicitWidth: 1
            implicitHeight: 18
            color: Theme.colors.outline
        }
        AbstractButton {
            id: copyButton
            objectName: "copyButton"
            implicitWidth: 32
            implicitHeight: 32
            focusPolicy: Qt.NoFocus  // from the keyboard: C on the selected row
            Accessible.name: L10n.pick("Copy…", "Copiar…")
            Accessible.role: Accessible.Button
            ToolTip.visible: hovered
            ToolTip.text: Accessible.name
            onClicked: row.copyRequested()
            contentItem: Text {
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                font.family: Theme.iconFamily
                font.pixelSize: 18
                font.capitalization: Font.MixedCase
                color: Theme.colors.onSurfaceVariant
                text: String.fromCharCode(Icons.ContentCopy)
            }
            background: Rectangle {
                radius: 16
                color: Theme.colors.onSurface
                opacity: copyButton.down ? 0.12 : (copyButton.hovered ? 0.06 : 0)
            }
        }
    }
}
