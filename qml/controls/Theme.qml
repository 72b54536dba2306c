pragma Singleton
import QtQuick 2.15

// The colours, font and common sizes of every screen and page, in one place.
QtObject {
    // Texts, headings, messages and single-colour icons.
    readonly property color darkBlue: "#112D63"
    // Plate texts and plain values.
    readonly property color plate: "#333333"
    readonly property color green: "#41b987"
    readonly property color red: "#db4a37"
    readonly property color amber: "#F0A020"
    // Not tested yet, placeholders, the buttons that decline.
    readonly property color grey: "#9E9E9E"
    readonly property color spinner: "#009FDF"
    // The style's accent colour (qtquickcontrols2.conf), for a control that sets its own.
    readonly property color accent: "#00ADD7"
    readonly property color background: "white"
    // Text and icons on a coloured button.
    readonly property color onColor: "white"

    readonly property color disabledText: "#8A8A8A"
    readonly property color disabledButton: "#D6D6D6"
    readonly property color frame: "#D6D6D6"
    readonly property color divider: "#E0E0E0"
    readonly property color pressedOverlay: Qt.rgba(0.5, 0.5, 0.5, 0.15)
    readonly property color pressedOnColor: Qt.rgba(1, 1, 1, 0.25)

    // Entry fields and number keys, light and dark.
    readonly property color field: "#F4F4F4"
    readonly property color fieldBorder: "#C8C8C8"
    readonly property color keyPressed: "#B8B8B8"
    readonly property color keyShaded: "#D6D6D6"
    readonly property color darkKey: "#424242"
    readonly property color darkKeyBorder: "#5A5A5A"
    readonly property color darkKeyPressed: "#757575"
    readonly property color darkKeyShaded: "#616161"

    // The display test's full-screen colours, in their order.
    readonly property var testColors: ["#FF0000", "#00FF00", "#0000FF"]

    readonly property string fontFamily: "DejaVu Sans"

    readonly property int windowWidth: 1024
    readonly property int windowHeight: 600
    readonly property int headerHeight: 120
    readonly property int headerMargin: 25
    readonly property int toolBarHeight: 70
    // Space left and right of a driver screen's content.
    readonly property int screenPadding: 40
    readonly property int plateTop: 70
    readonly property int messageTop: 100
    readonly property int messageIconSize: 150
    readonly property int promptIconSize: 90

    // Point sizes of the driver screens' texts.
    readonly property real textSize: 16
    readonly property real messageSize: 22
    readonly property real detailSize: 14
    readonly property real headingSize: 32
    readonly property real plateSize: 32
    readonly property real captionSize: 10
    readonly property real promptSize: 26
    // Point sizes of the maintenance pages' texts.
    readonly property real buttonTextSize: 13
    readonly property real rowTextSize: 13
    readonly property real hintSize: 9

    // Colour of a self-test result: not tested, passed, failed, or anything else (e.g. missing).
    function result(text) {
        if (text === undefined || text === null || text === "")
            return grey
        if (text === "OK")
            return green
        if (text === "ERROR")
            return red
        return amber
    }
}
