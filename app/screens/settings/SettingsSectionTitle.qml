// A section title of the settings and duplicates screens: upper case, small label style in the
// on-surface-variant colour, weight 700, letter spacing 0.8, 4 pixels below.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessarn

// A Text, not a Label: Qt 6.4's Label keeps the static-text role whatever it is given.
Text {
    Layout.fillWidth: true
    bottomPadding: 4
    font.capitalization: Font.AllUppercase
    font.pixelSize: 11  // 10.5 rounded: pixel sizes are whole
    font.weight: Font.Bold
    font.letterSpacing: 0.8
    color: Theme.colors.onSurfaceVariant
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
