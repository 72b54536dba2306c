import QtQuick 2.15
import "../controls"

// A failed transaction: a fixed heading, the transaction's error text below it.
MessageScreen {
    icon: "qrc:/qml/images/Icons/invalid.svg"
    iconColor: Theme.red
    message: manager.dynTr + qsTr("Transaction error")

    TextBox {
        objectName: "detailText"
        width: parent.width
        text: manager.message
        textSize: Theme.detailSize
    }
}
