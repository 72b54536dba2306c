import QtQuick 2.15

// Idle screen of a lane: the vehicle's plate as the cameras read it, and what the driver is to do.
Item {
    id: screen

    property string caption
    property string prompt
    // The session's seed reading, and the camera whose reading replaces it after a camera cycle.
    property string readingKey
    property string cameraKey
    property string plate: ""

    function refreshPlate() {
        // A hidden screen reads the plate when shown again: it would lay out every reading, the
        // other lane's screen, never shown, included.
        if (!screen.visible)
            return
        var session = terminal.session
        // The session offers its readings' plates through plate(key); without it no plate is known.
        if (!session || typeof session.plate !== "function") {
            plate = ""
            return
        }
        plate = session.plate(readingKey) || session.plate(cameraKey) || ""
    }

    Component.onCompleted: refreshPlate()
    onVisibleChanged: refreshPlate()

    Connections {
        target: terminal
        function onSessionChanged() { screen.refreshPlate() }
    }

    Connections {
        target: terminal.session
        function onReadingsChanged() { screen.refreshPlate() }
    }

    Column {
        anchors.top: parent.top
        anchors.topMargin: Theme.plateTop
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 2 * Theme.screenPadding
        spacing: 4

        TextBox {
            objectName: "plateText"
            width: parent.width
            height: 56
            text: screen.plate
            textSize: Theme.plateSize
            bold: true
            letterSpacing: 3
            textColor: Theme.plate
            // The plate's one line: a long text must not run over the prompt.
            maximumLineCount: 1
        }

        TextBox {
            width: parent.width
            text: screen.caption
            textSize: Theme.captionSize
            textColor: Theme.plate
        }
    }

    Column {
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 50
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 2 * Theme.screenPadding
        spacing: 16

        TextBox {
            objectName: "promptText"
            width: parent.width
            text: screen.prompt
            textSize: Theme.promptSize
            bold: true
        }

        ImageBox {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Theme.promptIconSize
            height: Theme.promptIconSize
            source: "qrc:/qml/images/Icons/chevron-down.svg"
        }
    }
}
