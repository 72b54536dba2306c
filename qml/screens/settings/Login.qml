import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "../../controls"

// Maintenance PIN entry.
Item {
    id: page

    property string pin: ""

    Connections {
        target: manager
        function onSettingsAccessGranted() {
            console.log("[QML] Settings access granted")
            manager.screen = "Settings"
        }
        function onSettingsAccessDenied() {
            console.warn("[QML] Settings access denied")
            page.pin = ""
            shake.restart()
        }
    }

    // The field, the number pad below it, the button below that.
    Column {
        anchors.centerIn: parent
        spacing: 12

        Rectangle {
            id: field
            objectName: "pinField"
            width: pad.width
            height: 56
            radius: 6
            color: Theme.field
            border.color: Theme.fieldBorder
            transform: Translate { id: shakeOffset; objectName: "shakeOffset" }

            ImageBox {
                id: lockIcon
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 28
                height: 28
                source: "qrc:/qml/images/Icons/lock.svg"
            }

            Text {
                objectName: "pinText"
                anchors.left: lockIcon.right
                anchors.leftMargin: 16
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: page.pin === "" ? manager.dynTr + qsTr("Pin") : page.pin
                color: page.pin === "" ? Theme.grey : Theme.darkBlue
                elide: Text.ElideLeft
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.letterSpacing: page.pin === "" ? 1 : 4
            }
        }

        Text {
            objectName: "lockText"
            width: pad.width
            visible: manager.pinLocked
            text: manager.dynTr + qsTr("Too many wrong PINs. Please wait a minute.")
            color: Material.color(Material.Red)
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.fontFamily
            font.pixelSize: 18
        }

        NumberPad {
            id: pad
            objectName: "numberPad"
            onDigitPressed: page.pin += digit
            onBackspacePressed: page.pin = page.pin.slice(0, -1)
            onClearPressed: page.pin = ""
        }

        CustomButton {
            objectName: "loginButton"
            width: pad.width
            height: 52
            text: manager.dynTr + qsTr("LOGIN")
            textSize: 16
            enabled: page.pin !== "" && !manager.pinLocked
            onClicked: manager.settingsLoginRequest(page.pin)
        }
    }

    SequentialAnimation {
        id: shake
        objectName: "shake"
        loops: 2
        NumberAnimation { target: shakeOffset; property: "x"; to: 10; duration: 50 }
        NumberAnimation { target: shakeOffset; property: "x"; to: -10; duration: 100 }
        NumberAnimation { target: shakeOffset; property: "x"; to: 0; duration: 50 }
    }
}
