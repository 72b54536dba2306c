import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "../../controls"

SettingsPage {
    id: page

    readonly property bool manualBrightness: modeBox.currentIndex === 1

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Brightness Mode")

        // Not stored: "auto" each time the page opens; it only unlocks the brightness controls.
        ComboBox {
            id: modeBox
            objectName: "brightnessModeBox"
            width: 200
            model: ["auto", "manual"]
            currentIndex: 0
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Display Brightness")
        value: Math.round(brightnessSlider.position * 100) + "%"
        enabled: page.manualBrightness
    }

    Item {
        width: parent.width
        height: 80

        Slider {
            id: brightnessSlider
            objectName: "brightnessSlider"
            anchors.centerIn: parent
            width: parent.width - 80
            from: 0
            to: 100
            stepSize: 1
            value: board.displayBrightness
            enabled: page.manualBrightness
            onPressedChanged: {
                if (!pressed)
                    board.displayBrightness = Math.round(value)
            }
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Ambient Light Sensor")
        value: ""
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Show Cursor")

        Switch {
            objectName: "showCursorSwitch"
            checked: manager.showCursor
            onToggled: manager.showCursor = checked
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Dark Theme")

        // For this run only.
        Switch {
            objectName: "darkThemeSwitch"
            checked: ApplicationWindow.window !== null && ApplicationWindow.window.Material.theme === Material.Dark
            onToggled: {
                console.log(checked ? "[QML] Switching to dark theme" : "[QML] Switching to light theme")
                if (ApplicationWindow.window)
                    ApplicationWindow.window.Material.theme = checked ? Material.Dark : Material.Light
            }
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Display OFF (min)")
        hint: manager.dynTr + qsTr("The interval, in minutes, after which \n")
              + qsTr("the display will turn off , if in Out-\n")
              + qsTr("of-Order or Out-of-Service state.")

        SpinBox {
            objectName: "displayOffBox"
            from: 0
            to: 86400
            stepSize: 1
            editable: true
            value: manager.displayOffMin
            onValueModified: manager.displayOffMin = value
        }
    }
}
