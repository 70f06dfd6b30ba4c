// The start page until the unlock screen exists: an empty page on the themed background.
import QtQuick
import QtQuick.Controls
import Tessarn

Page {
    objectName: "homePage"
    background: Item {}
}
