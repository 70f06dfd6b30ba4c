// Duplicates: the groups of copies the core found; opening one pushes its merge screen. Leaving
// reports `mergedAny` (also as `changed`) to the settings screen.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

Page {
    id: screen
    objectName: "duplicatesScreen"
    background: Item {}
    Accessible.role: Accessible.Pane
    Accessible.name: L10n.pick("Duplicates", "Duplicados")

    readonly property bool mergedAny: controller.mergedAny
    readonly property bool changed: controller.mergedAny


    DuplicatesController {
        id: controller
        onCloseRequested: screen.StackView.view.pop()
    }
    Component.onCompleted: controller.scan()
    Keys.onEscapePressed: screen.StackView.view.pop()

    function openGroup(index) {
        const group = controller.groupController(index)
        if (group) screen.StackView.view.push(groupMergeScreen, {"controller": group})
    }
    Component { id: groupMergeScreen; GroupMergeScreen {} }

    header: ScreenHeader {
        flush: true
        title: L10n.pick("Duplicates", "Duplicados")
        onBack: screen.StackView.view.pop()
    }

    BusyIndicator {
        objectName: "scanningIndicator"
        anchors.centerIn: parent
        implicitWidth: 20
        implicitHeight: 20
        padding: 0
        visible: controller.scanning
        running: visible
        Accessible.name: L10n.pick("Duplicates", "Duplicados")
    }

    Label {
        objectName: "emptyText"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 48)
        visible: !controller.scanning && controller.groups.length === 0
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: controller.mergedAny ? L10n.pick("All duplicates merged ✨", "Todos los duplicados fusionados ✨")
                                   : L10n.pick("No duplicate accounts found ✨", "No se encontraron cuentas duplicadas ✨")
        color: Theme.colors.onSurface
        font.pixelSize: 14
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    ListView {
        id: list
        objectName: "groupList"
        anchors.fill: parent
        visible: !controller.scanning && controller.groups.length > 0
        model: controller.groups
        clip: true
        topMargin: 12
        bottomMargin: 12
        leftMargin: 12
        rightMargin: 12
        spacing: 8
        keyNavigationEnabled: true
        focus: true
        header: Label {
            width: list.width - 24
            bottomPadding: 8
            text: L10n.pick("Same site + same username = one account that accumulated copies. Open a group to compare the copies and merge them by hand.",
                           "Mismo sitio + mismo usuario = una cuenta que acumuló copias. Abre un grupo para comparar las copias y fusionarlas a mano.")
            color: Theme.colors.onSurfaceVariant
            font.pixelSize: Theme.text.bodySmall.size
            wrapMode: Text.Wrap
        }
        delegate: ItemDelegate {
            id: row
            required property var modelData
            required property int index
            width: list.width - 24
            padding: 12
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: modelData.title + (modelData.subtitle ? " · " + modelData.subtitle : "") + ", " + modelData.copies
            onClicked: screen.openGroup(index)
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            background: Rectangle {
                radius: 12
                color: row.down ? Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b, 0.10)
                                : Theme.colors.surface
                border.width: row.visualFocus ? 2 : 1
                border.color: row.visualFocus ? Theme.colors.primary : Theme.colors.outline
            }
            contentItem: RowLayout {
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.title
                        color: Theme.colors.onSurface
                        font.pixelSize: 13
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Label {
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: row.modelData.subtitle
                        color: Theme.colors.onSurfaceVariant
                        font.pixelSize: 11
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }
                Label {
                    text: row.modelData.copies
                    color: Theme.colors.onSurfaceVariant
                    font.pixelSize: 12
                }
            }
        }
    }
}
