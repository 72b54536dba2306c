import QtQuick 2.15
import QtQuick.Controls 2.15
import "../../controls"

// The validator's own values have no validator object to come from or go to: they are shown
// empty and locked. The two display settings are the root object's.
SettingsPage {
    id: page

    readonly property bool changed: shutdownDelayBox.value !== manager.shutdownDelaySec
                                    || errorDescSwitch.checked !== manager.showErrorDesc

    function save() {
        hideKeyboard()
        manager.shutdownDelaySec = shutdownDelayBox.value
        manager.showErrorDesc = errorDescSwitch.checked
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("OBC URL")
        enabled: false

        TextField {
            objectName: "obcUrlField"
            width: 360
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Passback Time (sec)")
        enabled: false

        SpinBox {
            objectName: "passbackBox"
            from: 0
            to: 86400
            stepSize: 1
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Shutdown Delay (sec)")
        hint: manager.dynTr + qsTr("The delay, in seconds, after which the system\n")
              + qsTr("will start the shutdown sequence, providing that\n")
              + qsTr("the ignition has been turned off (max=900 sec).")

        SpinBox {
            id: shutdownDelayBox
            objectName: "shutdownDelayBox"
            from: 5
            to: 900
            stepSize: 5
            value: manager.shutdownDelaySec
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("QR Passback Enabled")
        enabled: false

        Switch {
            objectName: "qrPassbackSwitch"
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Show Error Description")
        hint: manager.dynTr + qsTr("If enabled, a full error description will\n")
              + qsTr("be displayed in the 'Out-of-Order' screen\n")
              + qsTr("instead of just an error code.")

        Switch {
            id: errorDescSwitch
            objectName: "errorDescSwitch"
            checked: manager.showErrorDesc
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        topPadding: 20
        spacing: 40

        CustomButton {
            objectName: "backButton"
            width: 200
            text: manager.dynTr + qsTr("Back")
            buttonColor: Theme.grey
            onClicked: page.leave()
        }

        CustomButton {
            objectName: "saveButton"
            width: 200
            text: manager.dynTr + qsTr("Save")
            enabled: page.changed
            onClicked: page.save()
        }
    }
}
