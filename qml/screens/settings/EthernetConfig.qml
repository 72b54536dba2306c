import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "../../controls"
import "../../controls/IpAddress.js" as IpAddress

SettingsPage {
    id: page

    readonly property var ethernet: network.ethernet
    readonly property var modes: ["auto", "manual"]
    readonly property bool manual: modeBox.currentIndex === 1

    // The first failing check's text; empty when the values may be saved.
    function check() {
        if (!manual)
            return ""
        if (addressRow.text === "")
            return qsTr("IPv4 address cannot be empty in 'manual' mode")
        if (maskRow.text === "")
            return qsTr("IPv4 netmask cannot be empty in 'manual' mode")
        if (!IpAddress.isValid(addressRow.text))
            return qsTr("IPv4 address is not a valid IP address")
        if (!IpAddress.isValid(maskRow.text))
            return qsTr("IPv4 netmask is not a valid IP address")
        if (!IpAddress.isValid(gatewayRow.text))
            return qsTr("IPv4 gateway is not a valid IP address")
        if (!IpAddress.isValid(dns0Row.text))
            return qsTr("IPv4 DNS #0 is not a valid IP address")
        if (!IpAddress.isValid(dns1Row.text))
            return qsTr("IPv4 DNS #1 is not a valid IP address")
        return ""
    }

    function save() {
        hideKeyboard()
        var failure = check()
        if (failure !== "") {
            errorPopup.text = failure
            errorPopup.open()
            return
        }
        // The mode shown, also when the service reported none or one not offered here.
        ethernet.method = modes[modeBox.currentIndex]
        var config = ethernet.config
        config.address = addressRow.text
        config.mask = maskRow.text
        config.gateway = gatewayRow.text
        config.dns0 = dns0Row.text
        config.dns1 = dns1Row.text
        ethernet.save()
        leave()
    }

    SettingsHeading {
        width: parent.width
        text: manager.dynTr + qsTr("Ethernet Configuration")
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Mode")

        ComboBox {
            id: modeBox
            objectName: "modeBox"
            width: 200
            model: page.modes
            currentIndex: Math.max(0, page.modes.indexOf(page.ethernet.method))
            onActivated: page.ethernet.method = page.modes[index]
        }
    }

    IpAddressRow {
        id: addressRow
        objectName: "addressRow"
        width: parent.width
        enabled: page.manual
        title: manager.dynTr + qsTr("IPV4 Address")
        Component.onCompleted: text = page.ethernet.config.address
    }

    IpAddressRow {
        id: maskRow
        objectName: "maskRow"
        width: parent.width
        enabled: page.manual
        title: manager.dynTr + qsTr("IPV4 Netmask")
        Component.onCompleted: text = page.ethernet.config.mask
    }

    IpAddressRow {
        id: gatewayRow
        objectName: "gatewayRow"
        width: parent.width
        enabled: page.manual
        title: manager.dynTr + qsTr("IPV4 Gateway")
        Component.onCompleted: text = page.ethernet.config.gateway
    }

    IpAddressRow {
        id: dns0Row
        objectName: "dns0Row"
        width: parent.width
        enabled: page.manual
        title: manager.dynTr + qsTr("DNS #0")
        Component.onCompleted: text = page.ethernet.config.dns0
    }

    IpAddressRow {
        id: dns1Row
        objectName: "dns1Row"
        width: parent.width
        enabled: page.manual
        title: manager.dynTr + qsTr("DNS #1")
        Component.onCompleted: text = page.ethernet.config.dns1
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
            onClicked: page.save()
        }
    }

    CustomPopup {
        id: errorPopup
        objectName: "errorPopup"
    }
}
