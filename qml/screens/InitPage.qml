import QtQuick 2.15
import QtQuick.Layouts 1.15
import "../controls"

// An unregistered terminal: what the back office needs to know to register it.
Item {
    id: page

    readonly property var ethernet: network.ethernet
    readonly property var ipv4: ethernet ? ethernet.ipv4 : null

    ColumnLayout {
        anchors.top: parent.top
        anchors.topMargin: 70
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 80
        spacing: 60

        TextBox {
            Layout.fillWidth: true
            text: manager.dynTr + qsTr("Not Registered")
            textSize: 32
            bold: true
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 20

            Repeater {
                model: [
                    { caption: QT_TR_NOOP("Device S/N"), value: terminal.serialNum },
                    { caption: QT_TR_NOOP("IP Address"), value: page.ipv4 ? page.ipv4.address : "" },
                    { caption: QT_TR_NOOP("Subnet Mask"), value: page.ipv4 ? page.ipv4.mask : "" },
                    { caption: QT_TR_NOOP("Gateway"), value: page.ipv4 ? page.ipv4.gateway : "" }
                ]

                Column {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 8

                    TextBox {
                        width: parent.width
                        text: manager.dynTr + qsTr(modelData.caption)
                        textSize: 14
                        bold: true
                    }

                    TextBox {
                        width: parent.width
                        text: modelData.value
                        textSize: 14
                        textColor: "#333333"
                    }
                }
            }
        }
    }
}
