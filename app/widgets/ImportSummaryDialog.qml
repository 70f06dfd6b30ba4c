// "Import complete": what an import of another password manager's export found. `summary` is the
// map of an ImportSummary; `closed` tells the screen that waits for it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

AlertDialog {
    id: dialog
    objectName: "importSummaryDialog"
    property var summary: ({})

    title: L10n.pick("Import complete", "Importación completa")
    onOpened: done.forceActiveFocus(Qt.TabFocusReason)

    FormatChip {
        tag: dialog.summary.format || ""
    }
    Item { implicitHeight: 12 }
    StatRow { label: L10n.pick("Entries", "Entradas"); value: dialog.summary.entries || 0 }
    StatRow { label: L10n.pick("Folders", "Carpetas"); value: dialog.summary.folders || 0 }
    StatRow { label: L10n.pick("With password", "Con contraseña"); value: dialog.summary.withPassword || 0 }
    StatRow { label: L10n.pick("With one-time code", "Con código de un solo uso"); value: dialog.summary.withOtp || 0 }
    StatRow { label: L10n.pick("With passkey", "Con passkey"); value: dialog.summary.withPasskey || 0 }

    actions: [
        TessarnTextButton {
            id: done
            objectName: "importSummaryDone"
            text: L10n.pick("Done", "Listo")
            onClicked: dialog.close()
        }
    ]
}
