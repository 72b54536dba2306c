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
        border.color: style.dark ? Theme.darkKeyBorder : Theme.fieldBorder
        color: {
            if (control.pressed)
                return style.dark ? Theme.darkKeyPressed : Theme.keyPressed
            if (style.shaded)
                return style.dark ? Theme.darkKeyShaded : Theme.keyShaded
            return style.dark ? Theme.darkKey : Theme.field
        }
    }

    label: Text {
        text: control.text
        font.family: Theme.fontFamily
        font.pixelSize: 28
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: style.dark ? Theme.onColor : Theme.darkBlue
    }
}
