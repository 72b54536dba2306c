import QtQuick 2.15
import QtQuick.Controls 1.4 as C1

// Phone-layout keypad: digits, then backspace, "0" and clear.
Grid {
    id: pad

    signal digitPressed(string digit)
    signal backspacePressed()
    signal clearPressed()

    readonly property string backspaceKey: "\u2190"
    readonly property string clearKey: "CLR"

    columns: 3
    rowSpacing: 6
    columnSpacing: 7

    Repeater {
        model: ["1", "2", "3", "4", "5", "6", "7", "8", "9", pad.backspaceKey, "0", pad.clearKey]

        C1.Button {
            objectName: "key_" + (modelData === pad.backspaceKey ? "backspace" : modelData)
            width: 118
            height: 70
            text: modelData
            activeFocusOnPress: false
            style: NumberPadStyle {
                shaded: modelData === pad.backspaceKey || modelData === pad.clearKey
            }
            onClicked: {
                if (modelData === pad.backspaceKey)
                    pad.backspacePressed()
                else if (modelData === pad.clearKey)
                    pad.clearPressed()
                else
                    pad.digitPressed(modelData)
            }
        }
    }
}
