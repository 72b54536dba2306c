/*
 * Maps the ZELKv1 template to and from the card service's JSON. Reading fills the customs id, the
 * status, the counter and the history log. Writing sends the same info with version 0, the
 * counter, and only the entries added through addUsageLog, so the history is never sent back.
 * fromJson builds a whole card from a reply's uid, template, type and data.
 */
#include "devices/ZELKv1Card.h"

#include <QJsonArray>

const QString ZELKv1Card::Name = QStringLiteral("ZELKv1");
const QString ZELKv1Card::TimestampFormat = QStringLiteral("yyyy-MM-ddThh:mm:ss");

QJsonObject ZELKv1Card::_Usage::toJson() const
{
    return QJsonObject {
        { "timestamp", timestamp.isValid() ? timestamp.toString(TimestampFormat) : QString() },
        { "type", type },
        { "usageCounter", usageCounter },
        { "deviceId", deviceId },
        { "locationId", locationId },
    };
}

ZELKv1Card::_Usage& ZELKv1Card::_Usage::fromJson(const QJsonObject& obj)
{
    timestamp = QDateTime::fromString(obj.value("timestamp").toString(), TimestampFormat);
    type = obj.value("type").toString();
    deviceId = obj.value("deviceId").toString();
    locationId = obj.value("locationId").toString();
    usageCounter = obj.value("usageCounter").toInt();
    return *this;
}

ZELKv1Card::ZELKv1Card()
{
    setName(Name);
}

ZELKv1Card::~ZELKv1Card() = default;

const ZELKv1Card::_Usage* ZELKv1Card::lastUsage() const
{
    // Points into the list; a later setData, which appends to it, can move the entry.
    return m_usageLogs.isEmpty() ? nullptr : &m_usageLogs.last();
}

void ZELKv1Card::addUsageLog(const _Usage& usage)
{
    m_newUsageLogs.append(usage);
}

void ZELKv1Card::addUsageLog(const QString& type, const QString& deviceId, const QString& locationId)
{
    _Usage usage;
    usage.type = type;
    usage.deviceId = deviceId;
    usage.locationId = locationId;
    usage.timestamp = QDateTime::currentDateTime();
    // Takes the counter as it is now. With the counter at 4, adding an entry and then calling
    // incrUsageCounter(1) writes an entry with 4 and a card counter of 5.
    usage.usageCounter = m_usageCounter;
    m_newUsageLogs.append(usage);
}

QJsonObject ZELKv1Card::data() const
{
    QJsonArray log;
    for (const _Usage& usage : m_newUsageLogs)
        log.append(usage.toJson());
    return QJsonObject {
        { "info", QJsonObject { { "version", 0 }, { "customsId", m_customsId }, { "status", m_status } } },
        { "usageCounter", m_usageCounter },
        { "usageLog", log },
    };
}

void ZELKv1Card::setData(const QJsonObject& data)
{
    const QJsonObject info = data.value("info").toObject();
    m_customsId = info.value("customsId").toInt();
    m_status = info.value("status").toString();
    m_usageCounter = data.value("usageCounter").toInt();
    const QJsonArray log = data.value("usageLog").toArray();
    // Appends rather than replaces, so a second setData repeats the history.
    for (const QJsonValue& entry : log)
        m_usageLogs.append(_Usage().fromJson(entry.toObject()));
}

QSharedPointer<ZELKv1Card> ZELKv1Card::fromJson(const QJsonObject& obj)
{
    auto card = QSharedPointer<ZELKv1Card>::create();
    card->setUid(obj.value("uid").toString());
    // Replaces the default ZELKv1 name; a reply without "template" leaves the name empty.
    card->setName(obj.value("template").toString());
    card->setType(static_cast<Tag::Type>(obj.value("type").toInt()));
    card->setData(obj.value("data").toObject());
    return card;
}
