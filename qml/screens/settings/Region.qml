import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Extras 1.4
import "../../controls"

SettingsPage {
    id: page

    readonly property var clock: terminal.clock
    readonly property var locales: ["en_US", "en_IE", "el_GR"]
    property date now: new Date()

    Component.onCompleted: clock.refresh()

    Timer {
        interval: 1000
        repeat: true
        running: true
        onTriggered: page.now = new Date()
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Locale")

        ComboBox {
            objectName: "localeBox"
            width: 260
            model: page.locales
            currentIndex: page.locales.indexOf(manager.language)
            onActivated: manager.language = page.locales[index]
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Language")

        Row {
            spacing: 12

            Label {
                objectName: "languageName"
                anchors.verticalCenter: parent.verticalCenter
                text: manager.dynTr + Qt.locale().nativeLanguageName
                font.pixelSize: 18
                font.bold: true
            }

            Image {
                objectName: "languageFlag"
                anchors.verticalCenter: parent.verticalCenter
                width: 48
                height: 32
                fillMode: Image.PreserveAspectFit
                source: manager.language === "el_GR" ? "qrc:/qml/images/Flags/gr.png"
                                                     : "qrc:/qml/images/Flags/us.png"
            }
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Currency Format")
        value: Number(0.99).toLocaleCurrencyString(page.locale)
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Time Format")
        value: page.now.toLocaleString(page.locale, "d MMM yy, hh:mm:ss t")
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("Timezone")

        ComboBox {
            objectName: "timezoneBox"
            width: 360
            model: page.clock.timezones
            currentIndex: page.clock.timezones.indexOf(page.clock.timezone)
            onActivated: {
                page.clock.timezone = page.clock.timezones[index]
                // The zone in force, also when the clock did not take the one chosen.
                currentIndex = Qt.binding(function() { return page.clock.timezones.indexOf(page.clock.timezone) })
            }
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("NTP server")

        TextField {
            objectName: "ntpServerField"
            width: 360
            text: page.clock.ntpServer
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhUrlCharactersOnly
            onEditingFinished: {
                if (text !== page.clock.ntpServer)
                    page.clock.ntpServer = text
                // The server in force: the clock refuses a name it cannot write safely.
                text = Qt.binding(function() { return page.clock.ntpServer })
            }
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("NTP Active")

        Switch {
            objectName: "ntpActiveSwitch"
            checked: page.clock.ntpEnabled
            onToggled: {
                page.clock.ntpEnabled = checked
                checked = Qt.binding(function() { return page.clock.ntpEnabled })
            }
        }
    }

    SettingsRow {
        width: parent.width
        title: manager.dynTr + qsTr("NTP Synced")

        StatusIndicator {
            objectName: "ntpSyncedIndicator"
            color: Theme.green
            active: page.clock.ntpSynced
        }
    }

    Item {
        width: parent.width
        height: 90

        CustomButton {
            objectName: "ntpSyncButton"
            anchors.centerIn: parent
            width: 220
            text: manager.dynTr + qsTr("NTP SYNC")
            onClicked: page.clock.ntpSync()
        }
    }
}
