/*
 * Builds a card on the Tag base and adds its template name and data to the tag's JSON.
 */
#include "devices/Card.h"

Card::Card() = default;

Card::Card(const QString& uid, Tag::Type type)
    : Tag(uid, type)
{
}

Card::~Card() = default;

QString Card::nameOrNone(const Ptr& card)
{
    return card ? card->name() : QStringLiteral("<none>");
}

QJsonObject Card::toJson() const
{
    QJsonObject obj = Tag::toJson();
    obj.insert("template", m_name);
    const QJsonObject content = data();
    // An empty data object is written as null, not as {}.
    obj.insert("data", content.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(content));
    return obj;
}
