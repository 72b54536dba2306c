import QtQuick 2.15
import QtQml.Models 2.15

// The items of a model for which filterAcceptsItem(item) is true, in model order.
DelegateModel {
    id: filterModel

    property var filterAcceptsItem: function(item) { return true }

    function update() {
        if (items.count > 0)
            items.setGroups(0, items.count, "items")
        var accepted = []
        for (var i = 0; i < items.count; ++i) {
            var entry = items.get(i)
            if (filterAcceptsItem(entry.model))
                accepted.push(entry)
        }
        for (var j = 0; j < accepted.length; ++j)
            accepted[j].inAccepted = true
    }

    items.onChanged: update()
    onFilterAcceptsItemChanged: update()

    groups: DelegateModelGroup {
        id: acceptedItems
        name: "accepted"
        includeByDefault: false
    }
    filterOnGroup: "accepted"
}
