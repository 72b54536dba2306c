import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15

// A flat coloured button.
Button {
    id: button

    property color buttonColor: Material.accent
    property color textColor: Theme.onColor
    property color borderColor: "transparent"
    property int borderWidth: 0
    property real radius: 4
    property real textSize: Theme.buttonTextSize
    property bool boldText: true

    implicitHeight: 52
    font.family: Theme.fontFamily
    font.pointSize: textSize
    font.bold: boldText

    contentItem: Text {
        text: button.text
        font: button.font
        color: button.enabled ? button.textColor : Theme.disabledText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 48
        radius: button.radius
        color: !button.enabled ? Theme.disabledButton : (button.down ? Qt.darker(button.buttonColor, 1.25) : button.buttonColor)
        border.color: button.borderColor
        border.width: button.borderWidth
    }
}
