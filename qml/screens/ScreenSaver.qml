import QtQuick 2.15

// Shown by no screen name: the configured colour with the configured logo in its centre.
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
