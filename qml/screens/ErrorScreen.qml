import QtQuick 2.15
import "../controls"

// A failed transaction: a fixed heading, the transaction's error text below it.
MessageScreen {
    id: screen

    icon: "qrc:/qml/images/Icons/invalid.svg"
    iconColor: Theme.red
    message: manager.dynTr + qsTr("Transaction error")

    TextBox {
        objectName: "detailText"
        width: parent.width
        // Only while shown: a hidden screen would lay out every message anew.
        text: screen.visible ? manager.message : ""
        textSize: Theme.detailSize
    }
}
