import QtQuick 2.15
import "../controls"

// Work in progress: the message above a spinner.
Item {
    id: screen

    Column {
        anchors.centerIn: parent
        width: parent.width - 2 * Theme.screenPadding
        spacing: 40

        TextBox {
            objectName: "messageText"
            width: parent.width
            // Only while shown: a hidden screen would lay out every message anew.
            text: screen.visible ? manager.message : ""
            textSize: Theme.messageSize
            bold: true
        }

        Spinner {
            objectName: "spinner"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(screen.width, screen.height) / 5
            height: width
            running: screen.visible
        }
    }
}
