import QtQuick 2.15
import "../controls"

MessageScreen {
    icon: "qrc:/qml/images/Icons/valid.svg"
    iconColor: Theme.green
    message: manager.message
}
