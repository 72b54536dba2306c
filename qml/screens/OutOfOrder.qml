import QtQuick 2.15
import "../controls"

// The terminal cannot serve: a fixed heading, the terminal's reason below it.
MessageScreen {
    icon: "qrc:/qml/images/Icons/warning.svg"
    iconColor: Theme.red
    message: manager.dynTr + qsTr("Out-of-order")

    TextBox {
        objectName: "detailText"
        width: parent.width
        text: terminal.reason
        textSize: Theme.detailSize
    }
}
