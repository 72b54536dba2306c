/*
 * Converts dates, JSON objects and doubles to and from the forms the program stores and reads.
 */
#include "Common/Conversions.h"

#include <QJsonDocument>

#include <cmath>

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

bool wholeNumber(double number, qint64* whole)
{
    // 2^63: the first double beyond qint64.
    constexpr double Limit = 9223372036854775808.0;
    // NaN fails both comparisons, 2^63 itself is out while -2^63 is in, and floor rejects
    // fractions such as 2.5.
    if (!(number >= -Limit && number < Limit) || std::floor(number) != number)
        return false;
    *whole = qint64(number);
    return true;
}
