import QtQuick 2.15

// A transparent box holding one wrapping label.
Rectangle {
    id: box

    property alias text: label.text
    property real textSize: Theme.textSize
    property int horizontalAlignment: Text.AlignHCenter
    property int verticalAlignment: Text.AlignVCenter
    property bool bold: false
    property real letterSpacing: 1.0
    property real margins: 0
    property color textColor: Theme.darkBlue
    // Texts come from devices, cameras and the back office: never markup, never more than fits.
    property int maximumLineCount: 6
    property alias label: label

    color: "transparent"
    implicitWidth: label.implicitWidth + 2 * margins
    implicitHeight: label.implicitHeight + 2 * margins

    Text {
        id: label
        anchors.fill: parent
        anchors.margins: box.margins
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
        maximumLineCount: box.maximumLineCount
        elide: Text.ElideRight
        horizontalAlignment: box.horizontalAlignment
        verticalAlignment: box.verticalAlignment
        color: box.textColor
        font.family: Theme.fontFamily
        font.pointSize: box.textSize
        font.bold: box.bold
        font.letterSpacing: box.letterSpacing
    }
}
