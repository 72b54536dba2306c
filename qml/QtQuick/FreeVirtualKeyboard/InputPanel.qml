import QtQuick 2.15
import QtQuick.Window 2.15

// On-screen keyboard. Active while Qt's input method is visible or, without an input-method
// plug-in that says so, while an editable text item has the active focus. Keys edit that item;
// Enter ends the editing and hides the keyboard.
Rectangle {
    id: panel

    readonly property Item target: Window.activeFocusItem
    readonly property bool editing: target !== null && target.readOnly === false
                                    && typeof target.insert === "function"
    readonly property bool active: Qt.inputMethod.visible || editing
    property bool shift: false

    readonly property real keySpacing: 6
    readonly property real keyHeight: 46
    readonly property real unit: (width - 11 * keySpacing) / 10

    readonly property var rows: [
        ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0"],
        ["q", "w", "e", "r", "t", "y", "u", "i", "o", "p"],
        ["a", "s", "d", "f", "g", "h", "j", "k", "l", "-"],
        ["shift", "z", "x", "c", "v", "b", "n", "m", ".", "backspace"],
        ["@", "_", ":", "/", "space", "enter"]
    ]

    function hide() {
        Qt.inputMethod.hide()
        if (!editing)
            return
        var field = target
        field.focus = false
        // A control around its field (a spin box) hands the focus straight back to it: the
        // control lets go too, and takes what was typed.
        for (var holder = field.parent; holder && field.activeFocus; holder = holder.parent)
            holder.focus = false
    }

    function typeText(text) {
        if (!editing)
            return
        if (target.selectedText !== "")
            target.remove(target.selectionStart, target.selectionEnd)
        target.insert(target.cursorPosition, text)
    }

    function backspace() {
        if (!editing)
            return
        if (target.selectedText !== "")
            target.remove(target.selectionStart, target.selectionEnd)
        else if (target.cursorPosition > 0)
            target.remove(target.cursorPosition - 1, target.cursorPosition)
    }

    function press(key) {
        if (key === "shift")
            shift = !shift
        else if (key === "backspace")
            backspace()
        else if (key === "space")
            typeText(" ")
        else if (key === "enter")
            hide()
        else
            typeText(shift ? key.toUpperCase() : key)
    }

    function labelOf(key) {
        switch (key) {
        case "shift": return "\u21E7"
        case "backspace": return "\u232B"
        case "space": return ""
        case "enter": return "Enter"
        default: return shift ? key.toUpperCase() : key
        }
    }

    function widthOf(key) {
        if (key === "space")
            return 4 * unit + 3 * keySpacing
        if (key === "enter")
            return 2 * unit + keySpacing
        return unit
    }

    color: "#2B2F33"
    implicitWidth: 1024
    implicitHeight: rows.length * (keyHeight + keySpacing) + keySpacing

    // Presses between the keys must not reach what lies below the keyboard.
    MouseArea {
        anchors.fill: parent
    }

    Column {
        x: panel.keySpacing
        y: panel.keySpacing
        spacing: panel.keySpacing

        Repeater {
            model: panel.rows

            Row {
                spacing: panel.keySpacing

                Repeater {
                    model: modelData

                    KeyButton {
                        objectName: "vkey_" + modelData
                        width: panel.widthOf(modelData)
                        height: panel.keyHeight
                        label: panel.labelOf(modelData)
                        highlighted: modelData === "enter" || (modelData === "shift" && panel.shift)
                        onClicked: panel.press(modelData)
                    }
                }
            }
        }
    }
}
