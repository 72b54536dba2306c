#include "Common/Conversions.h"

#include <QJsonDocument>

QVariant dateToStr(const QDateTime& date)
{
    if (date.isNull())
        return QVariant();
    return date.toString(Qt::ISODate);
}

QDateTime strToDate(const QString& text)
{
    const QDateTime date = QDateTime::fromString(text, Qt::ISODate);
    return date.isValid() ? date : QDateTime();
}

QByteArray jsonToStr(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject strToJson(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}
