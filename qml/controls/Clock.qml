import QtQuick 2.15

// Date above time. Also the header's hidden maintenance button: a long press, or more than
// two presses within one second.
Item {
    id: clock

    signal magicButton()

    property date now: new Date()
    // The locale in force when the clock was made.
    readonly property var timeLocale: Qt.locale()
    property int pressCount: 0

    width: 200
    height: 65

    Column {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter

        Text {
            objectName: "clockDate"
            anchors.right: parent.right
            text: clock.now.toLocaleDateString(clock.timeLocale, "dd-MM-yyyy")
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.weight: Font.Medium
            color: Theme.darkBlue
        }

        Text {
            objectName: "clockTime"
            anchors.right: parent.right
            text: clock.now.toLocaleTimeString(clock.timeLocale, "hh:mm")
            font.family: Theme.fontFamily
            font.pixelSize: 42
            font.bold: true
            color: Theme.darkBlue
        }
    }

    // Each wake-up costs the whole program: the display shows minutes, so it wakes at the next
    // one, and at least every 10 s to follow a clock that was set.
    Timer {
        id: tick
        objectName: "clockTick"
        onTriggered: clock.update()
    }

    function update() {
        now = new Date()
        tick.interval = Math.min(10000, 60000 - (now.getSeconds() * 1000 + now.getMilliseconds()) + 20)
        tick.start()
    }

    Component.onCompleted: update()

    Timer {
        id: pressWindow
        interval: 1000
        onTriggered: {
            if (clock.pressCount > 2)
                clock.magicButton()
            clock.pressCount = 0
        }
    }

    MouseArea {
        objectName: "clockArea"
        anchors.fill: parent
        onPressed: {
            console.log("[QML] Clock tapped.")
            if (!pressWindow.running)
                pressWindow.start()
            clock.pressCount += 1
        }
        onPressAndHold: clock.magicButton()
    }
}
