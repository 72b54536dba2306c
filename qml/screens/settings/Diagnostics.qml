import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import "../../controls"

SettingsPage {
    id: page

    readonly property var diagnostics: manager.diagnostics
    readonly property string soundFile: "/opt/oruv/zelk-terminal-ui/Valid.wav"
    property bool reportSaved: false

    // A yes/no question to the technician; the answer is stored as the named result.
    function ask(question, result) {
        questionPopup.text = question
        questionPopup.result = result
        questionPopup.open()
    }

    Component.onCompleted: diagnostics.start()
    Component.onDestruction: diagnostics.stop()

    Connections {
        target: page.diagnostics
        function onSaveReportFinished(result, message) {
            page.reportSaved = result
            reportPopup.text = message
            reportPopup.image = result ? page.diagnostics.generateQr() : ""
            reportPopup.open()
        }
    }

    SettingsHeading { width: parent.width; text: manager.dynTr + qsTr("Self Tests") }

    Repeater {
        model: [
            { title: QT_TR_NOOP("RTC"), key: "rtc" },
            { title: QT_TR_NOOP("Ethernet"), key: "ethernet" },
            { title: QT_TR_NOOP("USB Hub"), key: "usbHub" },
            { title: QT_TR_NOOP("USB Host"), key: "usbHost" },
            { title: QT_TR_NOOP("FTDI"), key: "ftdi" },
            { title: QT_TR_NOOP("mPCIe #1"), key: "mPCIe1" },
            { title: QT_TR_NOOP("Touch"), key: "touch" },
            { title: QT_TR_NOOP("SD Card"), key: "sdCard" },
            { title: QT_TR_NOOP("RFID (USB)"), key: "rfidUsb" },
            { title: QT_TR_NOOP("RFID (Service)"), key: "rfidService" }
        ]

        SettingsRow {
            objectName: "selfTest_" + modelData.key
            width: page.column.width
            title: manager.dynTr + qsTr(modelData.title)
            value: page.diagnostics[modelData.key]
            valueColor: Theme.result(value)
        }
    }

    GridLayout {
        width: parent.width - 40
        anchors.horizontalCenter: parent.horizontalCenter
        columns: 3
        rowSpacing: 12
        columnSpacing: 16

        Item { Layout.columnSpan: 3; Layout.preferredHeight: 8 }

        CustomButton {
            objectName: "buzzerButton"
            text: manager.dynTr + qsTr("Buzzer")
            Layout.fillWidth: true
            buttonColor: Theme.result(page.diagnostics.buzzer)
            onClicked: page.ask(qsTr("Can you hear the buzzer?"), "buzzer")
        }

        CustomButton {
            objectName: "ledsButton"
            text: manager.dynTr + qsTr("LEDs")
            Layout.fillWidth: true
            buttonColor: Theme.result(page.diagnostics.leds)
            onClicked: page.ask(qsTr("Can you see the LEDs flashing?"), "leds")
        }

        CustomButton {
            objectName: "rfidButton"
            text: manager.dynTr + qsTr("RFID")
            Layout.fillWidth: true
            buttonColor: Theme.result(page.diagnostics.cardScan)
            onClicked: {
                cardPopup.text = qsTr("Tap a card")
                cardPopup.open()
            }
        }

        CustomButton {
            objectName: "speakerButton"
            text: manager.dynTr + qsTr("Speaker")
            Layout.fillWidth: true
            buttonColor: Theme.result(page.diagnostics.speaker)
            onClicked: {
                inspector.audioPlay(page.soundFile)
                page.ask(qsTr("Can you hear the internal speaker?"), "speaker")
            }
        }

        CustomButton {
            objectName: "sensorButton"
            text: manager.dynTr + qsTr("Sensor")
            Layout.fillWidth: true
            buttonColor: Theme.result(page.diagnostics.lightSensor)
            onClicked: sensorPopup.open()
        }

        CustomButton {
            objectName: "rgbButton"
            text: manager.dynTr + qsTr("RGB")
            Layout.fillWidth: true
            buttonColor: Theme.result(page.diagnostics.rgbTest)
            onClicked: rgbPopup.start()
        }

        Item { Layout.fillWidth: true }

        CustomButton {
            objectName: "finishButton"
            Layout.fillWidth: true
            text: manager.dynTr + qsTr("FINISH")
            buttonColor: Theme.darkBlue
            onClicked: page.diagnostics.saveReport()
        }

        Item { Layout.fillWidth: true }
    }

    CustomPopup {
        id: questionPopup
        objectName: "questionPopup"

        property string result

        dialog: true
        onButtonYesPressed: page.diagnostics[result] = "OK"
        onButtonNoPressed: page.diagnostics[result] = "ERROR"
    }

    CustomPopup {
        id: sensorPopup
        objectName: "sensorPopup"

        dialog: true
        // Read only while shown: every read of the brightness queries the display.
        text: visible ? qsTr("Is LCD brightness adjusting?") + "\n" + qsTr("Brightness : ")
                        + board.displayBrightness + "%" : ""
        onButtonYesPressed: page.diagnostics.lightSensor = "OK"
        onButtonNoPressed: page.diagnostics.lightSensor = "ERROR"
    }

    CustomPopup {
        id: cardPopup
        objectName: "cardPopup"
    }

    CustomPopup {
        id: reportPopup
        objectName: "reportPopup"

        onClosed: {
            if (page.reportSaved && page.StackView.view)
                page.StackView.view.pop(null)
        }
    }

    // Full-screen colour test: red, then green, then blue, each touch moves on.
    Popup {
        id: rgbPopup
        objectName: "rgbPopup"

        readonly property var colors: Theme.testColors
        property int step: 0

        function start() {
            step = 0
            open()
        }

        parent: Overlay.overlay
        x: 0
        y: 0
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        modal: true
        padding: 0
        closePolicy: Popup.NoAutoClose

        background: Rectangle {
            color: rgbPopup.colors[Math.min(rgbPopup.step, 2)]
        }

        contentItem: MouseArea {
            onClicked: {
                if (rgbPopup.step < 2) {
                    rgbPopup.step += 1
                    return
                }
                rgbPopup.close()
                page.ask(qsTr("Was the RGB test successful?"), "rgbTest")
            }
        }
    }
}
