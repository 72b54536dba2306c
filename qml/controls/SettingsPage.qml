import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15

// Base of the maintenance pages: a scrolling column of rows.
Page {
    id: page

    default property alias rows: column.data
    property alias column: column
    property alias flickable: flickable

    function hideKeyboard() {
        Qt.inputMethod.hide()
        var item = Window.activeFocusItem
        if (item && item.readOnly !== undefined)
            item.focus = false
    }

    // Keeps the edited field in view above the on-screen keyboard.
    readonly property Item focusItem: Window.activeFocusItem

    function ensureVisible(item) {
        var inside = item
        while (inside && inside !== flickable.contentItem)
            inside = inside.parent
        if (!inside)
            return
        var top = item.mapToItem(flickable.contentItem, 0, 0).y
        var maxY = Math.max(0, flickable.contentHeight - flickable.height)
        if (top < flickable.contentY)
            flickable.contentY = Math.max(0, top - 10)
        else if (top + item.height > flickable.contentY + flickable.height)
            flickable.contentY = Math.min(maxY, top + item.height - flickable.height + 10)
    }

    onFocusItemChanged: ensureVisible(focusItem)

    function leave() {
        hideKeyboard()
        if (StackView.view)
            StackView.view.pop()
    }

    function pushPage(url) {
        hideKeyboard()
        if (StackView.view)
            StackView.view.push(url)
    }

    Flickable {
        id: flickable
        anchors.fill: parent
        contentHeight: column.implicitHeight + 20
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}
        onHeightChanged: page.ensureVisible(page.focusItem)

        Column {
            id: column
            width: flickable.width
            topPadding: 10
        }
    }
}
