import QtQuick 2.15
import QtQuick.Controls 2.15
import "../../controls"

SettingsPage {
    id: page

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Audio Enabled")

        // Not stored: it only unlocks the volume controls while the page is open.
        Switch {
            id: enabledSwitch
            objectName: "audioEnabledSwitch"
            checked: false
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Audio Volume")
        value: Math.round(volumeSlider.position * 100) + "%"
        enabled: enabledSwitch.checked
    }

    Item {
        width: parent.width
        height: 80

        Slider {
            id: volumeSlider
            objectName: "volumeSlider"
            anchors.centerIn: parent
            width: parent.width - 80
            from: 0
            to: 100
            stepSize: 1
            value: inspector.audioVolume
            enabled: enabledSwitch.checked
            onPressedChanged: {
                if (pressed)
                    return
                inspector.audioPlay("/opt/oruv/zelk-terminal-ui/Valid.wav")
                inspector.setAudioVolume(Math.round(value))
            }
        }
    }
}
