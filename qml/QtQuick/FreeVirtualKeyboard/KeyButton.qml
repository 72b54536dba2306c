import QtQuick 2.15

// One key. Keys never take the focus, so the edited field keeps it.
Rectangle {
    id: key

    property string label
    property bool highlighted: false

    signal clicked()

    radius: 4
    color: mouse.pressed ? "#8C8C8C" : (highlighted ? "#5F6B73" : "#4A4F54")

    Text {
        anchors.centerIn: parent
        text: key.label
        color: "white"
        font.family: "DejaVu Sans"
        font.pixelSize: 22
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        onClicked: key.clicked()
    }
}
