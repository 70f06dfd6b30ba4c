// Copies one value of an entry without opening it. Each choice closes the sheet first; the copy
// itself (and reading the password or code from the core) is the list's copier's business.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn

TessarnSheet {
    id: sheet
    objectName: "copySheet"

    property CopySheetController copier
    property string entryId: ""
    property string entryTitle: ""
    property string username: ""
    property string url: ""
    property bool hasOtp: false

    topPadding: 0
    bottomPadding: 8
    leftPadding: 0
    rightPadding: 0

    // Rounded top only: a taller rectangle clipped at the bottom edge.
    background: Item {
        clip: true
        Rectangle {
            width: parent.width
            height: parent.height + 20
            radius: 20
            // Opaque: the light surface is slightly translucent, which lets the list show through.
            color: Theme.dark ? Theme.colors.surface : "#ffffff"
            border.width: 1
            border.color: Theme.colors.outline
        }
    }

    // The keyboard starts on the first choice, every time (the choice focused when the sheet
    // last closed keeps its focus inside the sheet); Down, Up and Tab move, Enter copies, Esc
    // closes.
    onOpened: {
        const shown = shownTiles()
        if (shown.length > 0)
            shown[0].forceActiveFocus(Qt.TabFocusReason)
    }

    function shownTiles() {
        const shown = []
        for (let i = 0; i < tiles.children.length; ++i) {
            if (tiles.children[i].visible)
                shown.push(tiles.children[i])
        }
        return shown
    }

    // Moves the keyboard to the next (step 1) or previous (-1) choice; the first when none has it.
    function moveFocus(step) {
        const shown = shownTiles()
        if (shown.length === 0)
            return
        let at = -1
        for (let i = 0; i < shown.length; ++i) {
            if (shown[i].activeFocus)
                at = i
        }
        const next = at < 0 ? 0 : Math.max(0, Math.min(shown.length - 1, at + step))
        shown[next].forceActiveFocus(step > 0 ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    function choose(action) {
        sheet.close()
        action()
    }

    contentItem: ColumnLayout {
        spacing: 0
        Accessible.role: Accessible.Dialog
        Accessible.name: sheet.entryTitle

        Rectangle {  // drag handle
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            Layout.bottomMargin: 6
            implicitWidth: 32
            implicitHeight: 4
            radius: 2
            color: Theme.colors.outline
        }
        Label {
            objectName: "copySheetTitle"
            Layout.fillWidth: true
            leftPadding: 16
            rightPadding: 16
            topPadding: 4
            bottomPadding: 12
            text: sheet.entryTitle !== "" ? sheet.entryTitle : L10n.untitled
            elide: Text.ElideRight
            color: Theme.text.titleMedium.color
            font.pixelSize: Theme.text.titleMedium.size
            font.weight: Theme.text.titleMedium.weight
        }
        ColumnLayout {
            id: tiles
            Layout.fillWidth: true
            spacing: 0

            CopySheetTile {
                objectName: "copyUsername"
                visible: sheet.username !== ""
                glyph: Icons.Person
                label: L10n.pick("Copy username", "Copiar usuario")
                detail: sheet.username
                onClicked: sheet.choose(() => sheet.copier.copyUsername(sheet.username))
                Keys.onDownPressed: sheet.moveFocus(1)
                Keys.onUpPressed: sheet.moveFocus(-1)
            }
            CopySheetTile {
                id: passwordTile
                objectName: "copyPassword"
                glyph: Icons.Password
                label: L10n.pick("Copy password", "Copiar contraseña")
                onClicked: sheet.choose(() => sheet.copier.copyPassword(sheet.entryId))
                Keys.onDownPressed: sheet.moveFocus(1)
                Keys.onUpPressed: sheet.moveFocus(-1)
            }
            CopySheetTile {
                objectName: "copyCode"
                visible: sheet.hasOtp
                glyph: Icons.Pin
                label: L10n.pick("Copy one-time code", "Copiar código de un solo uso")
                onClicked: sheet.choose(() => sheet.copier.copyCode(sheet.entryId))
                Keys.onDownPressed: sheet.moveFocus(1)
                Keys.onUpPressed: sheet.moveFocus(-1)
            }
            CopySheetTile {
                objectName: "copyUrl"
                visible: sheet.url !== ""
                glyph: Icons.Link
                label: L10n.pick("Copy URL", "Copiar URL")
                detail: sheet.url
                onClicked: sheet.choose(() => sheet.copier.copyUrl(sheet.url))
                Keys.onDownPressed: sheet.moveFocus(1)
                Keys.onUpPressed: sheet.moveFocus(-1)
            }
        }
    }
}
