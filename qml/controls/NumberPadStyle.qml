import QtQuick 2.15
import QtQuick.Controls.Styles 1.4
import QtQuick.Controls.Material 2.15

// Look of the number pad's keys; the two edit keys are shaded.
ButtonStyle {
    id: style

    property bool shaded: false
    readonly property bool dark: control.Material.theme === Material.Dark

    background: Rectangle {
        implicitWidth: 118
        implicitHeight: 70
        radius: 4
        border.color: style.dark ? "#5A5A5A" : "#C8C8C8"
        color: {
            if (control.pressed)
                return style.dark ? "#757575" : "#B8B8B8"
            if (style.shaded)
                return style.dark ? "#616161" : "#D6D6D6"
            return style.dark ? "#424242" : "#F4F4F4"
        }
    }

    label: Text {
        text: control.text
        font.family: "DejaVu Sans"
        font.pixelSize: 28
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: style.dark ? "white" : "#112D63"
    }
}
