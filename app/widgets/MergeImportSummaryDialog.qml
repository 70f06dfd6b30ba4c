// "Import merged": the result of merging an export or a .kdbx file into the open vault, with the
// entries kept twice because their title was taken. `summary` is the map of an
// ImportMergeSummary.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

AlertDialog {
    id: dialog
    objectName: "mergeImportSummaryDialog"
    property var summary: ({})
    readonly property var conflicts: summary.conflicts || []

    title: L10n.pick("Import merged", "Importación combinada")
    onOpened: done.forceActiveFocus(Qt.TabFocusReason)

    FormatChip {
        tag: dialog.summary.format || ""
    }
    Item { implicitHeight: 12 }
    StatRow { label: L10n.pick("Added", "Agregadas"); value: dialog.summary.added || 0 }
    StatRow { label: L10n.pick("Skipped (already present)", "Omitidas (ya existentes)"); value: dialog.summary.skipped || 0 }
    StatRow {
        label: L10n.pick("Kept both (title conflict)", "Se conservaron ambas (conflicto de título)")
        value: dialog.conflicts.length
    }
    Item { implicitHeight: 8; visible: dialog.conflicts.length > 0 }
    ListView {
        objectName: "conflictList"
        visible: dialog.conflicts.length > 0
        Layout.fillWidth: true
        // At most the rest of the 360 px that the content may take.
        Layout.preferredHeight: Math.min(contentHeight, 360 - 4 * 24 - 12 - 8)
        clip: true
        model: dialog.conflicts
        boundsBehavior: Flickable.StopAtBounds
        delegate: Column {
            width: ListView.view.width
            topPadding: 3
            bottomPadding: 3
            Accessible.role: Accessible.ListItem
            Accessible.name: first.text + ", " + second.text
            Text {
                id: first
                width: parent.width
                text: modelData.title !== "" ? modelData.title : L10n.untitled
                elide: Text.ElideRight
                color: Theme.text.labelLarge.color
                font.pixelSize: Theme.text.labelLarge.size
                font.weight: Theme.text.labelLarge.weight
            }
            Text {
                id: second
                width: parent.width
                text: L10n.pick("stored as ", "guardada como ") + "\"" + modelData.storedTitle + "\""
                elide: Text.ElideRight
                color: Theme.text.bodySmall.color
                font.pixelSize: Theme.text.bodySmall.size
            }
        }
    }

    actions: [
        TessarnTextButton {
            id: done
            objectName: "mergeImportSummaryDone"
            text: L10n.pick("Done", "Listo")
            onClicked: dialog.close()
        }
    ]
}
