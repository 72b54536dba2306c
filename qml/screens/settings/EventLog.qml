import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import "../../controls"

Page {
    id: page

    readonly property var periods: ["All history", "Last hour", "Last 2 hours", "Today", "Yesterday",
                                    "Last week", "Last month"]

    // The filters live in the event manager beyond this page: start from what the page shows.
    Component.onCompleted: {
        eventLogManager.applyFilter("")
        eventLogManager.applyFilterPeriod(periods[0])
    }

    header: ToolBar {
        Material.background: page.Material.backgroundColor
        Material.elevation: 0
        height: 72

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 16

            TextField {
                id: searchField
                objectName: "searchField"
                Layout.fillWidth: true
                placeholderText: manager.dynTr + qsTr("Search")
                inputMethodHints: Qt.ImhNoPredictiveText
                onTextChanged: eventLogManager.applyFilter(text)
            }

            CustomButton {
                objectName: "clearButton"
                Layout.preferredWidth: 120
                text: manager.dynTr + qsTr("CLEAR")
                onClicked: searchField.clear()
            }

            // Events carry no severity: the choice does not filter the list.
            ComboBox {
                objectName: "severityBox"
                Layout.preferredWidth: 190
                model: ["Critical", "Warning", "All messages"]
                currentIndex: 2
            }

            ComboBox {
                objectName: "periodBox"
                Layout.preferredWidth: 190
                model: page.periods
                currentIndex: 0
                onActivated: eventLogManager.applyFilterPeriod(page.periods[index])
            }
        }
    }

    ListView {
        id: list
        objectName: "eventList"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: eventLogManager.data
        ScrollIndicator.vertical: ScrollIndicator {}

        delegate: MessageRowItem {
            width: ListView.view.width
            title: modelData.name
            message: modelData.description
            time: Qt.formatDateTime(modelData.timestamp, "dd-MMM-yy hh:mm")
        }
    }
}
