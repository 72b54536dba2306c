import QtQuick 2.15
import "../controls"

// Idle screen of the card-vending terminal.
PlateScreen {
    readingKey: "Front"
    cameraKey: "alpr1"
    caption: manager.dynTr + qsTr("Front License Plate")
    prompt: manager.dynTr + qsTr("Press button to issue card")
}
