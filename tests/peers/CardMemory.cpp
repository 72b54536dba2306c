/*
 * Converts a simulated card between its in-memory form and JSON objects, and applies format and
 * write requests to it. For the ZELKv1 template the usage log is kept apart from data: fromJson
 * moves it out of data, toJson puts back the newest part of it, and write appends to it instead of
 * replacing it. Cards with other templates store their data object unchanged.
 */
#include "peers/CardMemory.h"

const QString CardMemory::ZelkTemplate = QStringLiteral("ZELKv1");

bool CardMemory::isKnownTemplate(const QString& templateName)
{
    return templateName == ZelkTemplate;
}

QJsonObject CardMemory::tagJson() const
{
    return QJsonObject { { "uid", uid }, { "type", type } };
}

QJsonObject CardMemory::toJson(int usageLogs) const
{
    QJsonObject card = tagJson();
    card.insert("template", templateName);
    QJsonObject content = data;
    if (templateName == ZelkTemplate) {
        QJsonArray latest;
        // Takes the newest entries, for example: with 5 entries and usageLogs 2, first is 3, so
        // entries 3 and 4 are returned. With usageLogs 10, first is 0 (all entries); a negative
        // value gives all entries and 0 gives none.
        const int first = usageLogs < 0 ? 0 : qMax(0, usageLog.size() - usageLogs);
        for (int i = first; i < usageLog.size(); ++i)
            latest.append(usageLog.at(i));
        content.insert("usageLog", latest);
    }
    card.insert("data", content);
    return card;
}

CardMemory CardMemory::fromJson(const QJsonObject& card)
{
    CardMemory memory;
    memory.uid = card.value("uid").toString();
    // A missing or non-numeric type falls back to DefaultType.
    memory.type = card.value("type").toInt(DefaultType);
    memory.templateName = card.value("template").toString();
    memory.data = card.value("data").toObject();
    if (memory.templateName == ZelkTemplate) {
        // The log is moved out of data so that data keeps the stored form, which never includes
        // "usageLog" for this template.
        memory.usageLog = memory.data.value("usageLog").toArray();
        memory.data.remove("usageLog");
    }
    return memory;
}

void CardMemory::format(const QString& name)
{
    templateName = name;
    // Formatting wipes both the history and the data, also for names other than ZelkTemplate,
    // which are left with empty data.
    usageLog = QJsonArray();
    data = QJsonObject();
    if (name == ZelkTemplate) {
        data.insert("info", QJsonObject { { "version", 0 }, { "customsId", 0 }, { "status", "available" } });
        data.insert("usageCounter", 0);
    }
}

QString CardMemory::write(const QJsonObject& request)
{
    if (isBlank())
        return QStringLiteral("Card is not formatted");
    // The request must name the card's current template; blank cards were already rejected above.
    if (request.value("template").toString() != templateName)
        return QStringLiteral("Template mismatch");
    const QJsonValue content = request.value("data");
    if (!content.isObject())
        return QStringLiteral("Invalid card data");
    const QJsonObject fields = content.toObject();
    if (templateName != ZelkTemplate) {
        data = fields;
        return QString();
    }
    if (!fields.value("info").isObject() || !fields.value("usageCounter").isDouble()
        || !fields.value("usageLog").isArray())
        return QStringLiteral("Invalid card data");
    const QJsonObject info = fields.value("info").toObject();
    // Only customsId and status are taken from the request; version is always written as 0 and any
    // other info members are dropped.
    data.insert("info",
        QJsonObject { { "version", 0 }, { "customsId", info.value("customsId").toInt() },
            { "status", info.value("status").toString() } });
    data.insert("usageCounter", fields.value("usageCounter").toInt());
    // Entries are appended and never replace older ones, so the card's history grows with every
    // write.
    for (const QJsonValue& entry : fields.value("usageLog").toArray())
        usageLog.append(entry);
    return QString();
}
