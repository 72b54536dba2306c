import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.FreeVirtualKeyboard 1.0
import "../../controls"

// Maintenance menu: the list of pages, a page stack, the options menu and the on-screen keyboard.
Item {
    id: settings

    readonly property var rows: [
        { title: QT_TR_NOOP("Validator"), hint: QT_TR_NOOP("Validator information and settings"),
          page: "Validator.qml", icon: "ticket.svg" },
        { title: QT_TR_NOOP("Diagnostics"), hint: QT_TR_NOOP("System health and diagnostic"),
          page: "Diagnostics.qml", icon: "diagnostic.svg" },
        { title: QT_TR_NOOP("Region"), hint: QT_TR_NOOP("Date, time and languange settings"),
          page: "Region.qml", icon: "region.svg" },
        { title: QT_TR_NOOP("Audio"), hint: QT_TR_NOOP("Adjust audio volume"),
          page: "Audio.qml", icon: "audio.svg" },
        { title: QT_TR_NOOP("Display"), hint: QT_TR_NOOP("Adjust display brightness and mode"),
          page: "Display.qml", icon: "brightness-2.svg" },
        { title: QT_TR_NOOP("Network"), hint: QT_TR_NOOP("Configure Ethernet, WiFi and Modem"),
          page: "Network.qml", icon: "network.svg" },
        { title: QT_TR_NOOP("Update"), hint: QT_TR_NOOP("Check for software and sytem updates"),
          page: "Update.qml", icon: "update.svg" },
        { title: QT_TR_NOOP("Event Log"), hint: QT_TR_NOOP("Examine system events and alarms"),
          page: "EventLog.qml", icon: "log.svg" }
    ]
    property string pageTitle: ""

    // Opens a menu row's page; only from the list, one page at a time.
    function openPage(index) {
        if (stack.depth !== 1 || index < 0 || index >= rows.length)
            return false
        pageTitle = rows[index].title
        stack.push(Qt.resolvedUrl(rows[index].page))
        return true
    }

    function hideKeyboard() {
        inputPanel.hide()
    }

    function back() {
        if (stack.depth > 1)
            stack.pop()
        hideKeyboard()
    }

    function confirmAction(action) {
        confirm.action = action
        confirm.open()
    }

    // The page exists only while it is shown: the keyboard goes with it.
    Component.onDestruction: Qt.inputMethod.hide()

    ToolBar {
        id: toolBar
        anchors.left: parent.left
        anchors.right: parent.right
        height: Theme.toolBarHeight
        Material.foreground: Theme.onColor

        RoundButton {
            id: backButton
            objectName: "backButton"
            anchors.left: parent.left
            anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            width: 52
            height: 52
            visible: stack.depth > 1
            icon: "qrc:/qml/images/Icons/chevron-left.svg"
            onClicked: settings.back()
        }

        Label {
            objectName: "settingsTitle"
            anchors.left: parent.left
            anchors.leftMargin: 80
            anchors.verticalCenter: parent.verticalCenter
            text: manager.dynTr + (stack.depth > 1 ? qsTr(settings.pageTitle) : qsTr("Settings"))
            font.pixelSize: 26
            font.bold: true
        }

        RoundButton {
            objectName: "optionsButton"
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            width: 52
            height: 52
            icon: "qrc:/qml/images/Icons/more.svg"
            onClicked: optionsMenu.open()

            Menu {
                id: optionsMenu
                objectName: "optionsMenu"
                y: parent.height
                x: parent.width - width

                MenuItem {
                    objectName: "optionRestart"
                    text: manager.dynTr + qsTr("Restart Application")
                    onTriggered: settings.confirmAction(function() { manager.exitRequest() })
                }
                MenuItem {
                    objectName: "optionReboot"
                    text: manager.dynTr + qsTr("Reboot")
                    onTriggered: settings.confirmAction(function() { manager.rebootRequest() })
                }
                MenuItem {
                    objectName: "optionShutdown"
                    text: manager.dynTr + qsTr("Shutdown")
                    onTriggered: settings.confirmAction(function() { manager.shutdownRequest() })
                }
                MenuItem {
                    objectName: "optionLogout"
                    text: manager.dynTr + qsTr("Logout")
                    onTriggered: manager.settingsLogoutRequest()
                }
            }
        }
    }

    StackView {
        id: stack
        objectName: "settingsStack"
        anchors.top: toolBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: inputPanel.top
        clip: true

        initialItem: ListView {
            objectName: "menuList"
            model: settings.rows
            boundsBehavior: Flickable.StopAtBounds

            delegate: ItemDelegate {
                objectName: "menuRow_" + index
                width: ListView.view.width
                height: 64
                onClicked: settings.openPage(index)

                contentItem: Item {
                    ImageBox {
                        id: rowIcon
                        anchors.left: parent.left
                        anchors.leftMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        width: 36
                        height: 36
                        source: "qrc:/qml/images/Icons/" + modelData.icon
                        color: Material.accent
                    }

                    Column {
                        anchors.left: rowIcon.right
                        anchors.leftMargin: 24
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2

                        Label {
                            text: manager.dynTr + qsTr(modelData.title)
                            font.pixelSize: 20
                        }
                        Label {
                            text: manager.dynTr + qsTr(modelData.hint)
                            font.pixelSize: 14
                            color: Material.hintTextColor
                        }
                    }
                }
            }
        }
    }

    InputPanel {
        id: inputPanel
        objectName: "inputPanel"
        z: 100
        width: parent.width
        y: parent.height
        visible: y < parent.height

        states: State {
            name: "shown"
            when: inputPanel.active
            PropertyChanges { target: inputPanel; y: settings.height - inputPanel.height }
        }
        transitions: Transition {
            NumberAnimation { property: "y"; duration: 150; easing.type: Easing.InOutQuad }
        }
    }

    CustomPopup {
        id: confirm
        objectName: "confirmPopup"

        property var action: null

        dialog: true
        text: manager.dynTr + qsTr("Are you sure?")
        onButtonYesPressed: {
            if (action)
                action()
            action = null
        }
        onButtonNoPressed: action = null
    }
}
