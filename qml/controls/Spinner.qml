import QtQuick 2.15

// A ring of dots that turns by one dot five times a second. The style's spinner redraws its arc
// on every frame: without a GPU that was a third of the program's work for a vehicle. Each step
// still costs a whole frame, whatever little it draws, so the ring steps no more often than it
// must to show that the terminal is working.
Item {
    id: spinner

    property bool running: true
    property color color: Theme.spinner
    readonly property int dots: 8

    implicitWidth: 96
    implicitHeight: 96

    Item {
        id: ring
        anchors.fill: parent
        property int step: 0
        rotation: step * 360 / spinner.dots

        // The dots are drawn once, into one layer that turns: turned one by one, each step
        // redrew twelve dots in many small pieces, most of the screen's drawing for a vehicle.
        Item {
            anchors.fill: parent
            layer.enabled: true
            layer.smooth: true

            Repeater {
                model: spinner.dots
                Rectangle {
                    readonly property real angle: 2 * Math.PI * index / spinner.dots
                    width: ring.width / 8
                    height: width
                    radius: width / 2
                    color: spinner.color
                    // The head of the ring is at the top; the dots behind it fade.
                    opacity: 0.15 + 0.85 * index / (spinner.dots - 1)
                    x: (ring.width - width) / 2 + (ring.width - width) / 2 * Math.sin(angle)
                    y: (ring.height - height) / 2 - (ring.height - height) / 2 * Math.cos(angle)
                }
            }
        }
    }

    Timer {
        interval: 200
        repeat: true
        running: spinner.running && spinner.visible
        onTriggered: ring.step = (ring.step + 1) % spinner.dots
    }
}
