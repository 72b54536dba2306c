import QtQuick 2.15
import QtQuick.Controls.Material 2.15

// Heading of a group of rows on a maintenance page.
Item {
    id: heading

    property alias text: label.text

    implicitWidth: 600
    implicitHeight: 48

    Text {
        id: label
        anchors.left: parent.left
        anchors.leftMargin: 20
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 8
        font.family: Theme.fontFamily
        font.pointSize: 12
        font.bold: true
        font.capitalization: Font.AllUppercase
        color: heading.Material.accent
    }
}
