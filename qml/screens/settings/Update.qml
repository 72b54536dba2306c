import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "../../controls"

SettingsPage {
    id: page

    readonly property var updater: manager.update

    function statusColor(status) {
        switch (status) {
        case "Disconnected":
        case "Service not running":
        case "Installation failed":
        case "Download failed":
            return Theme.red
        case "Ready to install":
            return Theme.green
        case "Downloading":
        case "Installing":
            return Theme.amber
        default:
            return page.Material.foreground
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Status")
        value: page.updater.configured ? page.updater.status : qsTr("Off: no update topic configured")
        valueColor: page.statusColor(value)
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Current Version")
        value: page.updater.current !== "" ? page.updater.current : qsTr("None")
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Pending Version")
        value: page.updater.pending !== "" ? page.updater.pending : qsTr("None")
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Progress")

        Column {
            spacing: 6

            ProgressBar {
                objectName: "progressBar"
                width: 360
                from: 0
                to: 100
                value: page.updater.progressPercent
            }

            Label {
                width: 360
                text: page.updater.progressMessage
                textFormat: Text.PlainText
                maximumLineCount: 1
                horizontalAlignment: Text.AlignRight
                elide: Text.ElideRight
                font.pixelSize: 14
            }
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        topPadding: 30
        spacing: 40

        CustomButton {
            objectName: "checkButton"
            width: 200
            text: manager.dynTr + qsTr("Check")
            enabled: page.updater.configured
            onClicked: page.updater.check()
        }

        CustomButton {
            objectName: "installButton"
            width: 200
            text: manager.dynTr + qsTr("Install")
            enabled: page.updater.status === "Ready to install"
            onClicked: page.updater.install()
        }
    }
}
