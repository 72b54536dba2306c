import QtQuick 2.15

// The configured colour with the configured logo in its centre.
// No screen name reaches it: it is carried with its settings, while the display-off time only logs.
Rectangle {
    color: manager.screenSaverBg

    Image {
        anchors.centerIn: parent
        width: 300
        height: 300
        sourceSize.width: 300
        sourceSize.height: 300
        fillMode: Image.PreserveAspectFit
        source: manager.screenSaverImg
    }
}
