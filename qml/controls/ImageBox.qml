import QtQuick 2.15
import QtGraphicalEffects 1.0

// An icon drawn in one colour: the image only gives the shape.
Item {
    id: box

    property alias source: image.source
    property color color: Theme.darkBlue

    implicitWidth: 50
    implicitHeight: 50

    Image {
        id: image
        anchors.fill: parent
        sourceSize.width: Math.max(1, width)
        sourceSize.height: Math.max(1, height)
        fillMode: Image.PreserveAspectFit
        smooth: true
        visible: false
    }

    ColorOverlay {
        anchors.fill: image
        source: image
        color: box.color
    }
}
