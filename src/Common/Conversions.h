#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QVariant>

// Text forms of the values kept in the database.

// A null date gives an invalid QVariant (binds as SQL NULL); any other date its ISO-8601 text.
QVariant dateToStr(const QDateTime& date);
// ISO-8601 text to a date; empty or unparsable text gives a null date.
QDateTime strToDate(const QString& text);
// The object as compact JSON text.
QByteArray jsonToStr(const QJsonObject& object);
// The JSON text's object; text that is not a JSON object gives an empty object.
QJsonObject strToJson(const QByteArray& text);
// A whole number within qint64 into `whole`; false for fractions, infinities, NaN and numbers out
// of range, checked before converting (converting those is undefined).
bool wholeNumber(double number, qint64* whole);
