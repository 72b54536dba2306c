import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15

// Modal message box. As a dialog it asks yes or no; otherwise a touch anywhere closes it.
Popup {
    id: popup

    property string text
    property url image: ""
    property bool dialog: false

    signal buttonYesPressed()
    signal buttonNoPressed()

    readonly property bool hasImage: image.toString() !== ""

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 400
    height: hasImage ? 300 : 200
    modal: true
    focus: true
    padding: 16
    closePolicy: dialog ? Popup.NoAutoClose : (Popup.CloseOnPressOutside | Popup.CloseOnEscape)

    contentItem: ColumnLayout {
        spacing: 8

        Text {
            objectName: "popupText"
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: popup.text
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: popup.Material.foreground
            font.family: Theme.fontFamily
            font.pointSize: Theme.buttonTextSize
        }

        Image {
            objectName: "popupImage"
            visible: popup.hasImage
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 200
            Layout.preferredHeight: 200
            source: popup.image
            sourceSize.width: 200
            sourceSize.height: 200
            fillMode: Image.PreserveAspectFit
            smooth: false
        }

        RowLayout {
            visible: popup.dialog
            Layout.alignment: Qt.AlignHCenter
            spacing: 24

            CustomButton {
                objectName: "popupYes"
                Layout.preferredWidth: 140
                text: manager.dynTr + qsTr("Yes")
                onClicked: {
                    popup.close()
                    popup.buttonYesPressed()
                }
            }

            CustomButton {
                objectName: "popupNo"
                Layout.preferredWidth: 140
                text: manager.dynTr + qsTr("No")
                buttonColor: Theme.grey
                onClicked: {
                    popup.close()
                    popup.buttonNoPressed()
                }
            }
        }
    }

    background: Rectangle {
        radius: 4
        color: popup.Material.dialogColor
        border.color: Theme.frame

        MouseArea {
            anchors.fill: parent
            enabled: !popup.dialog
            onClicked: popup.close()
        }
    }
}
