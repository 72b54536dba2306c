import QtQuick 2.15

// An icon and a message in a column; further items given to it go below.
Item {
    id: screen

    property string message
    property url icon
    property int iconSize: Theme.messageIconSize
    property color iconColor: Theme.darkBlue
    property int spacingSize: 30
    property bool iconBelow: false
    property real textSize: Theme.messageSize
    property int topMargin: Theme.messageTop
    default property alias details: detailsColumn.data

    Column {
        id: column
        anchors.top: parent.top
        anchors.topMargin: screen.topMargin
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 2 * Theme.screenPadding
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
