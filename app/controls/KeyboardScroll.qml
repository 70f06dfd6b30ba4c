// Keyboard scrolling for a screen's Flickable: Page Down and Page Up by a page, Home and End to
// the ends, and the control that Tab moves to scrolled into view. A screen hands its key
// presses to handle().
import QtQuick
import QtQuick.Controls

QtObject {
    id: helper
    required property Flickable flickable

    function clamp(y) {
        return Math.max(0, Math.min(Math.max(0, flickable.contentHeight - flickable.height), y))
    }

    // True when the key scrolled the view.
    function handle(event) {
        if (!flickable || !flickable.visible)
            return false
        switch (event.key) {
        case Qt.Key_PageDown: flickable.contentY = clamp(flickable.contentY + flickable.height * 0.9); return true
        case Qt.Key_PageUp: flickable.contentY = clamp(flickable.contentY - flickable.height * 0.9); return true
        case Qt.Key_End: flickable.contentY = clamp(flickable.contentHeight); return true
        case Qt.Key_Home: flickable.contentY = 0; return true
        }
        return false
    }

    function reveal(item) {
        if (!item || !flickable || !flickable.visible)
            return
        let up = item
        while (up && up !== flickable.contentItem)
            up = up.parent
        if (!up)
            return
        const box = item.mapToItem(flickable.contentItem, 0, 0, item.width, item.height)
        if (box.y < flickable.contentY)
            flickable.contentY = clamp(box.y - 12)
        else if (box.y + box.height > flickable.contentY + flickable.height)
            flickable.contentY = clamp(box.y + box.height - flickable.height + 12)
    }

    readonly property Connections follow: Connections {
        target: helper.flickable ? helper.flickable.Window.window : null
        function onActiveFocusItemChanged() {
            helper.reveal(helper.flickable.Window.window.activeFocusItem)
        }
    }
}
