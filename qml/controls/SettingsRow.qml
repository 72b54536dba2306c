import QtQuick 2.15
import QtQuick.Controls.Material 2.15

// One row of a maintenance page: a title on the left and a value, or the controls given to it, on the right.
Item {
    id: row

    property string title
    property string value
    property color valueColor: Material.foreground
    property string hint
    default property alias content: slot.data
    property alias slot: slot

    implicitWidth: 600
    opacity: enabled ? 1.0 : 0.5
    implicitHeight: Math.max(56, titleColumn.implicitHeight + 16, slot.childrenRect.height + 12)

    Column {
        id: titleColumn
        anchors.left: parent.left
        anchors.leftMargin: 20
        anchors.right: slot.children.length === 0 ? valueText.left : slot.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        Text {
            width: parent.width
            text: row.title
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pointSize: Theme.rowTextSize
            color: row.Material.foreground
        }

        Text {
            width: parent.width
            visible: row.hint !== ""
            text: row.hint
            font.family: Theme.fontFamily
            font.pointSize: Theme.hintSize
            color: row.Material.hintTextColor
        }
    }

    Text {
        id: valueText
        objectName: "rowValue"
        visible: slot.children.length === 0
        anchors.right: parent.right
        anchors.rightMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width * 0.55
        horizontalAlignment: Text.AlignRight
        // Values come from the board's services: the characters sent, on the row's one line.
        text: row.value
        textFormat: Text.PlainText
        maximumLineCount: 1
        elide: Text.ElideRight
        font.family: Theme.fontFamily
        font.pointSize: Theme.rowTextSize
        font.bold: true
        color: row.valueColor
    }

    Item {
        id: slot
        anchors.right: parent.right
        anchors.rightMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        width: childrenRect.width
        height: childrenRect.height
    }

    Rectangle {
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        height: 1
        color: row.Material.dividerColor
    }
}
