import QtQuick 2.15
import QtQuick.Controls 2.15
import "../../controls"

// No validator object is offered to this interface: its values stay empty.
SettingsPage {
    id: page

    readonly property string status: ""

    function statusColor(status) {
        if (status === "offline")
            return Theme.red
        if (status === "out-of-service")
            return Theme.amber
        return Theme.green
    }

    SettingsHeading { width: parent.width; text: "ZELKTerminal" }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Serial Number"); value: manager.deviceId }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Vehicle") }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Version") }
    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Status")
        value: page.status
        valueColor: page.statusColor(page.status)
    }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Reason") }

    SettingsHeading { width: parent.width; text: "RFID" }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Firmware") }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Model") }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("UID") }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("State") }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Error") }

    SettingsHeading { width: parent.width; text: "SAM" }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Slot") }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Name") }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Version") }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("UID") }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Mode") }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Unlocked") }
    SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Production") }

    Item {
        width: parent.width
        height: 90

        CustomButton {
            objectName: "configureValidatorButton"
            anchors.centerIn: parent
            width: 220
            text: manager.dynTr + qsTr("Configure")
            onClicked: page.pushPage(Qt.resolvedUrl("ValidatorConfig.qml"))
        }
    }
}
