import QtQuick 2.15

// An icon and a message in a column; further items given to it go below.
Item {
    id: screen

    property string message
    property url icon
    property int iconSize: 150
    property color iconColor: "#112D63"
    property int spacingSize: 30
    property bool iconBelow: false
    property real textSize: 22
    property int topMargin: 100
    default property alias details: detailsColumn.data

    Column {
        id: column
        anchors.top: parent.top
        anchors.topMargin: screen.topMargin
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 80
        spacing: screen.spacingSize

        ImageBox {
            visible: !screen.iconBelow
            anchors.horizontalCenter: parent.horizontalCenter
            width: screen.iconSize
            height: screen.iconSize
            source: screen.icon
            color: screen.iconColor
        }

        TextBox {
            objectName: "messageText"
            width: parent.width
            text: screen.message
            textSize: screen.textSize
            bold: true
        }

        ImageBox {
            visible: screen.iconBelow
            anchors.horizontalCenter: parent.horizontalCenter
            width: screen.iconSize
            height: screen.iconSize
            source: screen.icon
            color: screen.iconColor
        }

        Column {
            id: detailsColumn
            width: parent.width
            spacing: 10
        }
    }
}
