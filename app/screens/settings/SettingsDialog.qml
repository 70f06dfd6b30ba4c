// A dialog of the settings screen: the application's colours (popups do not inherit them from
// the page), surface background with radius 16 and a 1-pixel outline, title 15 / 600.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessarn

TessarnDialog {
    id: dialog
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.primary: Theme.colors.primary
    Material.background: Theme.colors.surface
    Material.foreground: Theme.colors.onSurface
    Material.elevation: 0
    // 360 pixels of content, narrower only when the window is.
    width: Math.min(360 + leftPadding + rightPadding, (parent ? parent.width : 420) - 32)
    // The fields and texts line up with the title instead of touching the outline.
    leftPadding: 24
    rightPadding: 24

    background: Rectangle {
        // Opaque: the light surface is slightly translucent, which lets the page show through.
        color: Theme.dark ? Theme.colors.surface : "#ffffff"
        radius: 16
        border.width: 1
        border.color: Theme.colors.outline
    }
    header: Label {
        text: dialog.title
        visible: text !== ""
        padding: 24
        bottomPadding: 12
        color: Theme.colors.onSurface
        font.pixelSize: 15
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
}
