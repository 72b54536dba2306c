import QtQuick 2.15
import QtQuick.Controls.Material 2.15

// One row of a message list: title and time, a message that expands on touch, a coloured mark on the left.
Item {
    id: row

    property string title
    property string message
    property string time
    property color decorationColor: Theme.spinner
    property bool expanded: false

    implicitWidth: 600
    implicitHeight: content.implicitHeight + 20

    Rectangle {
        anchors.fill: parent
        color: mouse.pressed ? Theme.pressedOverlay : "transparent"
    }

    Rectangle {
        id: decoration
        width: 6
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.margins: 6
        radius: 3
        color: row.decorationColor
    }

    Column {
        id: content
        anchors.left: decoration.right
        anchors.leftMargin: 14
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4

        Item {
            width: parent.width
            height: titleText.implicitHeight

            Text {
                id: titleText
                anchors.left: parent.left
                anchors.right: timeText.left
                anchors.rightMargin: 12
                text: row.title
                textFormat: Text.PlainText
                maximumLineCount: 1
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pointSize: Theme.rowTextSize
                font.bold: true
                color: row.Material.foreground
            }

            Text {
                id: timeText
                anchors.right: parent.right
                text: row.time
                font.family: Theme.fontFamily
                font.pointSize: 11
                color: row.Material.hintTextColor
            }
        }

        Text {
            width: parent.width
            visible: text !== ""
            // Events are read back from their file: never markup.
            text: row.message
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            maximumLineCount: row.expanded ? 1000 : 1
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pointSize: 11
            color: row.Material.secondaryTextColor
        }
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.divider
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        onClicked: row.expanded = !row.expanded
    }
}
