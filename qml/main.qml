import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "controls"

ApplicationWindow {
    id: window

    // Screen name to file; the root object chooses the name (the names of its screen rules, with
    // each file in qml.qrc: the QML test holds the three together). The driver's screens change
    // several times for each vehicle: each is made once and shown while its name is current. The
    // maintenance pages are made when shown and dropped when left, so each visit starts afresh.
    readonly property var driverScreens: ({
        "Busy": "screens/Busy.qml",
        "CollectScreen": "screens/CollectScreen.qml",
        "DispenseScreen": "screens/DispenseScreen.qml",
        "ErrorScreen": "screens/ErrorScreen.qml",
        "InitPage": "screens/InitPage.qml",
        "OutOfOrder": "screens/OutOfOrder.qml",
        "Success": "screens/Success.qml"
    })
    readonly property var maintenanceScreens: ({
        "Login": "screens/settings/Login.qml",
        "Settings": "screens/settings/Main.qml"
    })
    readonly property string currentScreen: manager.screen

    // One pixel above the top edge, for the panel in use.
    x: 0
    y: -1
    width: Theme.windowWidth
    height: Theme.windowHeight
    visible: true
    title: "ZELKTerminal"
    color: Material.theme === Material.Dark ? Material.backgroundColor : Theme.background
    font.family: Theme.fontFamily

    FontLoader { source: "qrc:/qml/fonts/DejaVuSans.ttf" }
    FontLoader { source: "qrc:/qml/fonts/DejaVuSans-Bold.ttf" }

    Connections {
        target: manager
        function onScreenChanged() { console.log("[QML] Screen changed : " + manager.screen) }
        function onLanguageChanged() { window.locale = Qt.locale(manager.language) }
    }

    Item {
        id: header
        objectName: "header"
        anchors.left: parent.left
        anchors.right: parent.right
        height: Theme.headerHeight
        visible: window.currentScreen !== "Settings"

        Image {
            anchors.left: parent.left
            anchors.leftMargin: Theme.headerMargin
            anchors.verticalCenter: parent.verticalCenter
            width: 266
            height: 74
            sourceSize.width: 266
            sourceSize.height: 74
            fillMode: Image.Stretch
            source: "qrc:/qml/images/customer-logo.svg"
        }

        Clock {
            objectName: "clock"
            anchors.right: parent.right
            anchors.rightMargin: Theme.headerMargin
            anchors.verticalCenter: parent.verticalCenter
            onMagicButton: manager.setMaintenanceScreen()
        }
    }

    Item {
        id: screenArea
        anchors.fill: parent
        anchors.topMargin: header.visible ? header.height : 0

        Repeater {
            model: Object.keys(window.driverScreens)

            Loader {
                objectName: "screen_" + modelData
                anchors.fill: parent
                source: window.driverScreens[modelData]
                visible: window.currentScreen === modelData
            }
        }

        Loader {
            objectName: "screenLoader"
            // The name of the maintenance page held, empty while none is current.
            readonly property string screen: window.maintenanceScreens.hasOwnProperty(window.currentScreen)
                                             ? window.currentScreen : ""
            anchors.fill: parent
            source: screen === "" ? "" : window.maintenanceScreens[screen]
        }
    }

    Text {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 10
        text: "v" + Qt.application.version
        font.pixelSize: 12
        color: Material.color(Material.Grey, Material.Shade700)
        opacity: 0.5
    }

    // Shows or hides the pointer everywhere without taking any input.
    MouseArea {
        objectName: "cursorArea"
        anchors.fill: parent
        z: 1000
        acceptedButtons: Qt.NoButton
        cursorShape: manager.showCursor ? Qt.ArrowCursor : Qt.BlankCursor
    }

    Component.onCompleted: console.log("MAIN QML LOADED")
}
