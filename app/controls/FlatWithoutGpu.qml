// Qt Quick's software renderer (used where there is no GPU) draws no shader effects. Material
// draws a raised control through its elevation shadow's layer effect, so there the control
// itself would vanish: its layer goes off and it is drawn flat instead.
import QtQuick

Item {
    id: root
    property Item target: null
    readonly property bool software: GraphicsInfo.api === GraphicsInfo.Software
    visible: false
    width: 0
    height: 0

    Binding {
        target: root.target
        property: "layer.enabled"
        value: false
        when: root.target !== null && root.software
    }
}
