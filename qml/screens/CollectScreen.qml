import QtQuick 2.15
import "../controls"

// Idle screen of the card-collection terminal.
PlateScreen {
    readingKey: "Rear"
    cameraKey: "alpr2"
    caption: manager.dynTr + qsTr("Rear License Plate")
    prompt: manager.dynTr + qsTr("Insert your card")
}
