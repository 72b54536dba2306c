import QtQuick 2.15

// A round button showing an icon (SVG or PNG), drawn in one colour.
Rectangle {
    id: button

    property url icon
    property color iconColor: Theme.onColor
    property color backgroundColor: "transparent"
    property real iconScale: 0.6
    readonly property alias pressed: mouse.pressed

    signal clicked()

    implicitWidth: 48
    implicitHeight: 48
    radius: width / 2
    color: mouse.pressed ? Theme.pressedOnColor : backgroundColor
    opacity: enabled ? 1.0 : 0.4

    ImageBox {
        anchors.centerIn: parent
        width: parent.width * button.iconScale
        height: parent.height * button.iconScale
        source: button.icon
        color: button.iconColor
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        onClicked: button.clicked()
    }
}
