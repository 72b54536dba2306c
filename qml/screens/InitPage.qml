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
        anchors.topMargin: Theme.plateTop
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 2 * Theme.screenPadding
        spacing: 60

        TextBox {
            Layout.fillWidth: true
            text: manager.dynTr + qsTr("Not Registered")
            textSize: Theme.headingSize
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
                        textSize: Theme.detailSize
                        bold: true
                    }

                    TextBox {
                        width: parent.width
                        text: modelData.value
                        textSize: Theme.detailSize
                        textColor: Theme.plate
                    }
                }
            }
        }
    }
}
