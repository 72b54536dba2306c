import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import "../../controls"

Page {
    id: page

    readonly property var primary: network.primaryConnection
    readonly property var primaryIpv4: primary ? primary.ipv4 : null
    readonly property var ethernet: network.ethernet
    readonly property var ethernetIpv4: ethernet ? ethernet.ipv4 : null

    function stateColor(state) {
        if (state === "Connected")
            return Theme.green
        if (state === "Disconnected")
            return Theme.red
        return Theme.amber
    }

    function connectivityColor(connectivity) {
        if (connectivity === "Full")
            return Theme.green
        if (connectivity === "Portal" || connectivity === "Limited")
            return Theme.amber
        return Theme.red
    }

    function field(object, name) {
        return object ? object[name] : ""
    }

    header: TabBar {
        id: tabs
        objectName: "networkTabs"

        TabButton { objectName: "generalTab"; text: manager.dynTr + qsTr("General") }
        TabButton { objectName: "ethernetTab"; text: manager.dynTr + qsTr("Ethernet") }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: tabs.currentIndex

        Flickable {
            contentHeight: generalColumn.implicitHeight + 20
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: generalColumn
                width: parent.width

                SettingsHeading { width: parent.width; text: manager.dynTr + qsTr("Primary Connection") }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("Connection State")
                    value: network.connectionState
                    valueColor: page.stateColor(value)
                }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("Connectivity")
                    value: network.connectivity
                    valueColor: page.connectivityColor(value)
                }
                SettingsRow { width: parent.width; title: manager.dynTr + qsTr("Hostname"); value: network.hostname }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("Connection Type")
                    value: page.field(page.primary, "type")
                }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("Interface")
                    value: page.field(page.primary, "interface")
                }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("IPv4 Address")
                    value: page.field(page.primaryIpv4, "address")
                }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("IPv4 Netmask")
                    value: page.field(page.primaryIpv4, "mask")
                }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("IPv4 Gateway")
                    value: page.field(page.primaryIpv4, "gateway")
                }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("IPv4 DNS")
                    value: page.field(page.primaryIpv4, "dns0")
                }
            }
        }

        Flickable {
            contentHeight: ethernetColumn.implicitHeight + 20
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: ethernetColumn
                width: parent.width

                SettingsHeading { width: parent.width; text: manager.dynTr + qsTr("Connection State") }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("State")
                    value: page.field(page.ethernet, "state")
                    valueColor: page.stateColor(value)
                }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("IPv4 Address")
                    value: page.field(page.ethernetIpv4, "address")
                }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("IPv4 Netmask")
                    value: page.field(page.ethernetIpv4, "mask")
                }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("IPv4 Gateway")
                    value: page.field(page.ethernetIpv4, "gateway")
                }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("IPv4 DNS#0")
                    value: page.field(page.ethernetIpv4, "dns0")
                }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("IPv4 DNS#1")
                    value: page.field(page.ethernetIpv4, "dns1")
                }
                SettingsRow { width: parent.width; title: manager.dynTr + qsTr("MAC"); value: page.field(page.ethernet, "mac") }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("Interface")
                    value: page.field(page.ethernet, "interface")
                }
                SettingsRow {
                    width: parent.width
                    title: manager.dynTr + qsTr("State Change Reason")
                    value: page.field(page.ethernet, "reason")
                }

                Item {
                    width: parent.width
                    height: 90

                    CustomButton {
                        objectName: "configureEthernetButton"
                        anchors.centerIn: parent
                        width: 220
                        text: manager.dynTr + qsTr("Configure")
                        onClicked: {
                            if (page.StackView.view)
                                page.StackView.view.push(Qt.resolvedUrl("EthernetConfig.qml"))
                        }
                    }
                }
            }
        }
    }
}
