import QtQuick 2.15

// An icon drawn in one colour: the image only gives the shape. It is coloured once, as it is
// read (the program's "icon" image provider), not by an effect at every frame.
Item {
    id: box

    property url source
    property color color: Theme.darkBlue

    implicitWidth: 50
    implicitHeight: 50

    Image {
        objectName: "icon"
        anchors.fill: parent
        sourceSize.width: Math.max(1, width)
        sourceSize.height: Math.max(1, height)
        fillMode: Image.PreserveAspectFit
        smooth: true
        source: box.source.toString() === "" ? ""
                : "image://icon/" + box.color.toString().substring(1) + "/" + box.source
    }
}
