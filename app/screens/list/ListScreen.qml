// The entry list while the vault is unlocked. The controller holds the rows and the banners, the
// root's auto-lock the time left; this file lays them out and pushes the screens opened from here.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessarn
import Tessarn.Core

Page {
    id: screen
    objectName: "listScreen"
    property bool openedOffline: false
    // The root's auto-lock: presses in the body move its deadline, the lock button locks.
    property AutoLock autoLock: null

    // What was pushed above the list, and whether it reported a change before it was popped.
    property int pushedRoute: Navigation.List
    property bool pushedChanged: false

    background: Item {}
    Accessible.role: Accessible.Pane
    Accessible.name: "Tessarn"

    ListScreenController {
        id: controller
        objectName: "listController"
        openedOffline: screen.openedOffline
        autoLock: screen.autoLock
        onAddOtpRequested: (uri) => screen.openAddOtp(uri)
    }
    CopySheetController {
        id: copier
    }
    Binding {
        target: controller.model
        property: "dark"
        value: Theme.dark
    }
    Binding {
        target: screen.autoLock
        when: screen.autoLock !== null
        property: "activityArea"
        value: body
    }

    Component.onCompleted: {
        controller.start()
        search.forceActiveFocus()
    }

    StackView.onActivated: {
        if (pushedRoute === Navigation.List)
            return
        const route = pushedRoute
        const changed = pushedChanged
        pushedRoute = Navigation.List
        pushedChanged = false
        controller.screenReturned(route === Navigation.Detail || changed)
    }

    function pushScreen(component, properties, route) {
        const view = screen.StackView.view
        if (!view)
            return
        const item = view.push(component, properties)
        if (!item)
            return
        pushedRoute = route
        pushedChanged = false
        item.changedChanged.connect(() => { screen.pushedChanged = item.changed })
    }

    function openDetail(entryId) { pushScreen(detailScreen, {"entryId": entryId}, Navigation.Detail) }
    function openAdd() { pushScreen(editorScreen, {"entryId": ""}, Navigation.Editor) }
    function openSettings() { pushScreen(settingsScreen, {}, Navigation.Settings) }

    Component { id: detailScreen; DetailScreen {} }
    Component { id: editorScreen; EntryEditorScreen {} }
    Component { id: settingsScreen; SettingsScreen {} }

    function openAddOtp(uri) {
        const sheet = addOtpSheet.createObject(screen, {"uri": uri})
        if (!sheet) {
            controller.addOtpFinished(false)
            return
        }
        sheet.closed.connect(() => {
            // At shutdown the controller is destroyed first: there is nobody left to tell.
            if (controller)
                controller.addOtpFinished(sheet.changed)
            sheet.destroy()
        })
        sheet.open()
    }
    Component { id: addOtpSheet; AddOtpSheet {} }

    function openCopySheet(row) {
        copySheet.entryId = row.entryId
        copySheet.entryTitle = row.title
        copySheet.username = row.username
        copySheet.url = row.url
        copySheet.hasOtp = row.hasOtp
        copySheet.open()
    }

    CopySheet {
        id: copySheet
        copier: copier
    }

    header: Item {
        implicitHeight: 56

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 0

            Item {
                id: titleArea
                objectName: "titleArea"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Accessible.role: Accessible.Heading
                Accessible.name: "Tessarn" + (controller.headerSubtitle !== ""
                                              ? ", " + controller.headerSubtitle : "")

                MouseArea {
                    anchors.fill: parent
                    onPressAndHold: screen.openSettings()
                }
                RowLayout {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    spacing: 10
                    ListGradientBadge {
                        objectName: "logo"
                        radius: 10
                        glyph: Icons.LockOutline
                        glyphSize: 16
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label {
                            text: "Tessarn"
                            color: Theme.colors.onSurface
                            font.pixelSize: 16
                            font.weight: 600
                        }
                        Label {
                            objectName: "headerSubtitle"
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: controller.headerSubtitle
                            elide: Text.ElideRight
                            color: Theme.text.bodySmall.color
                            font.pixelSize: Theme.text.bodySmall.size
                        }
                    }
                }
            }
            ListToolButton {
                id: refreshButton
                objectName: "refreshButton"
                glyph: Icons.Refresh
                label: L10n.pick("Refresh from cloud", "Actualizar desde la nube")
                busy: controller.syncing
                onClicked: controller.pullFromSource()
            }
            ListToolButton {
                objectName: "settingsButton"
                firstOfBar: refreshButton
                glyph: Icons.Settings
                label: L10n.pick("Settings", "Ajustes")
                onClicked: screen.openSettings()
            }
            ListToolButton {
                objectName: "lockButton"
                firstOfBar: refreshButton
                glyph: Icons.LockOutline
                label: L10n.pick("Lock vault", "Bloquear bóveda")
                onClicked: if (screen.autoLock) screen.autoLock.lock()
            }
        }
    }

    // The body: presses anywhere in it (banners, search field, rows) move the idle deadline.
    Item {
        id: body
        objectName: "listBody"
        anchors.fill: parent
        // Nothing of the vault stays on screen once it is locked.
        visible: !(screen.autoLock && screen.autoLock.locked)

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            ListSyncBanner {
                objectName: "missingFileBanner"
                visible: controller.sourceMissing
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 8
                icon: Icons.InsertDriveFile
                message: controller.missingBannerText
                actionText: L10n.pick("Choose file", "Elegir archivo")
                busy: controller.relinking
                onTriggered: controller.chooseFile()
            }
            ListSyncBanner {
                objectName: "linkedKeyBanner"
                visible: controller.linkedNeedsKey
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 8
                icon: Icons.VpnKey
                message: L10n.pick("The linked file now needs a key file — changes stay on this device",
                                   "El archivo vinculado ahora necesita un archivo de clave — los cambios quedan en este dispositivo")
                actionText: L10n.pick("Choose key file", "Elegir archivo de clave")
                busy: controller.takingLinkedKey
                onTriggered: linkedKeyDialog.open()
            }
            ListSyncBanner {
                objectName: "reauthBanner"
                visible: controller.needsReauth
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 8
                icon: Icons.CloudOff
                message: L10n.pick("OneDrive session expired — changes stay local",
                                   "La sesión de OneDrive expiró — los cambios quedan locales")
                actionText: L10n.pick("Reconnect", "Reconectar")
                busy: controller.reconnecting
                onTriggered: controller.reconnectOneDrive()
            }
            ListSyncBanner {
                objectName: "pendingBanner"
                visible: controller.pendingPush
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 8
                icon: Icons.CloudUpload
                message: L10n.pick("Changes pending sync", "Cambios pendientes de sincronizar")
                actionText: L10n.pick("Retry", "Reintentar")
                busy: controller.retrying
                onTriggered: controller.retryPendingSync()
            }
            ListSyncBanner {
                objectName: "refusedCopiesBanner"
                visible: controller.hasRefusedCopies
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 8
                icon: Icons.Error
                message: controller.refusedCopiesText
                actionText: L10n.pick("Dismiss", "Descartar")
                onTriggered: controller.dismissRefusedCopies()
            }

            TextField {
                id: search
                objectName: "searchField"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 8
                Layout.bottomMargin: 4
                leftPadding: 38
                placeholderText: L10n.pick("Search entries…", "Buscar entradas…")
                Accessible.name: placeholderText
                Accessible.role: Accessible.EditableText
                selectByMouse: true
                font.pixelSize: 14
                color: Theme.colors.onSurface
                background: Rectangle {
                    radius: 12
                    color: Theme.colors.surface
                    border.width: search.activeFocus ? 2 : 1
                    border.color: search.activeFocus ? Theme.colors.primary : Theme.colors.outline
                }
                onTextChanged: controller.query = text
                Keys.onDownPressed: list.forceActiveFocus()
                Keys.onReturnPressed: if (list.count > 0) list.forceActiveFocus()

                Text {
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    font.family: Theme.iconFamily
                    font.pixelSize: 18
                    font.capitalization: Font.MixedCase
                    color: Theme.colors.onSurfaceVariant
                    text: String.fromCharCode(Icons.Search)
                    Accessible.ignored: true
                }
            }

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true

                BusyIndicator {
                    objectName: "loadingIndicator"
                    anchors.centerIn: parent
                    running: controller.loading
                    visible: controller.loading
                }

                ListView {
                    id: list
                    objectName: "entryList"
                    anchors.fill: parent
                    visible: !controller.loading
                    model: controller.model
                    spacing: 4
                    topMargin: 4
                    bottomMargin: 4
                    leftMargin: 12
                    rightMargin: 12
                    clip: true
                    reuseItems: true
                    activeFocusOnTab: true
                    keyNavigationEnabled: true
                    highlightMoveDuration: 0
                    boundsBehavior: Flickable.DragOverBounds
                    Accessible.role: Accessible.List
                    Accessible.name: L10n.pick("Entries", "Entradas")
                    ScrollBar.vertical: ScrollBar {}

                    delegate: ListEntryRow {
                        width: ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin
                        onClicked: {
                            ListView.view.currentIndex = index
                            screen.openDetail(entryId)
                        }
                        onCopyRequested: screen.openCopySheet(this)
                    }

                    // Rows arrive after the list is built: the keyboard starts on the first one.
                    onActiveFocusChanged: if (activeFocus && currentIndex < 0 && count > 0) currentIndex = 0

                    // Pulling the list down past its top runs the pull from the linked file.
                    onDragEnded: if (contentY < -topMargin - 64) controller.pullFromSource()

                    Keys.onReturnPressed: if (currentItem) screen.openDetail(currentItem.entryId)
                    Keys.onEnterPressed: if (currentItem) screen.openDetail(currentItem.entryId)
                    Keys.onPressed: (event) => {
                        if (currentItem && (event.key === Qt.Key_C || event.key === Qt.Key_Menu)
                                && !(event.modifiers & Qt.ControlModifier)) {
                            screen.openCopySheet(currentItem)
                            event.accepted = true
                        }
                    }
                }

                // The empty state sits over the (empty) list, which can still be pulled.
                Column {
                    objectName: "emptyState"
                    anchors.centerIn: parent
                    visible: !controller.loading && list.count === 0
                    spacing: 8
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        font.family: Theme.iconFamily
                        font.pixelSize: 32
                        font.capitalization: Font.MixedCase
                        color: Theme.colors.onSurfaceVariant
                        text: String.fromCharCode(controller.query === "" ? Icons.Inbox : Icons.SearchOff)
                        Accessible.ignored: true
                    }
                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: controller.emptyText
                        color: Theme.text.bodySmall.color
                        font.pixelSize: Theme.text.bodySmall.size
                    }
                }
            }
        }
    }

    footer: Rectangle {
        implicitHeight: 52
        color: Theme.colors.surface

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 1
            color: Theme.colors.outline
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 8
            anchors.bottomMargin: 8
            spacing: 0

            Rectangle {
                implicitWidth: 6
                implicitHeight: 6
                radius: 3
                color: Theme.tessarnColors.success
            }
            Item { implicitWidth: 8 }
            Label {
                objectName: "autoLockLabel"
                text: screen.autoLock ? screen.autoLock.label : ""
                color: Theme.text.bodySmall.color
                font.pixelSize: Theme.text.bodySmall.size
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item { Layout.fillWidth: true }
            AbstractButton {
                id: addButton
                objectName: "newEntryButton"
                implicitWidth: 36
                implicitHeight: 36
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: L10n.pick("New entry", "Nueva entrada")
                ToolTip.visible: (hovered || visualFocus) && !pressed
                ToolTip.delay: 600
                ToolTip.timeout: 3000
                ToolTip.text: Accessible.name
                onClicked: screen.openAdd()
                Keys.onReturnPressed: screen.openAdd()
                Keys.onEnterPressed: screen.openAdd()
                contentItem: ListGradientBadge {
                    radius: 18
                    glyph: Icons.Add
                    glyphSize: 20
                    opacity: addButton.down ? 0.85 : 1
                }
                background: Rectangle {
                    visible: addButton.visualFocus
                    anchors.fill: parent
                    anchors.margins: -3
                    radius: 21
                    color: "transparent"
                    border.width: 2
                    border.color: Theme.colors.primary
                }
            }
        }
    }

    LinkedKeyDialog {
        id: linkedKeyDialog
        list: controller
    }
}
