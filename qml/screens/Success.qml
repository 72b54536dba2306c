import QtQuick 2.15
import "../controls"

MessageScreen {
    id: screen

    icon: "qrc:/qml/images/Icons/valid.svg"
    iconColor: Theme.green
    // Only while shown: a hidden screen would lay out every message anew.
    message: screen.visible ? manager.message : ""
}
