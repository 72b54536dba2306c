import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "IpAddress.js" as IpAddress

// A titled field for an IPv4 address; its text turns red while it is not a valid address.
SettingsRow {
    id: row

    property alias text: field.text
    property alias field: field
    readonly property bool valid: IpAddress.isValid(field.text)

    TextField {
        id: field
        width: 320
        inputMethodHints: Qt.ImhPreferNumbers | Qt.ImhNoPredictiveText
        color: row.valid ? row.Material.foreground : Theme.red
        Material.accent: row.valid ? Theme.accent : Theme.red
    }
}
