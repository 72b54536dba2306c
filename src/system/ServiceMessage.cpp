/*
 * Turns raw service payloads into JSON objects, treating an empty payload as an empty object when
 * asked to, and accepts messages only for a given base topic.
 */
#include "system/ServiceMessage.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace manager {

bool ServiceMessage::parse(const QByteArray& payload, EmptyPayload empty, QJsonObject* object, QString* error)
{
    // With EmptyIsObject an empty payload parses as "{ }". With EmptyIsError it goes to the parser
    // unchanged, and an empty document fails.
    const QByteArray text = payload.isEmpty() && empty == EmptyIsObject ? QByteArray("{ }") : payload;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return false;
    }
    // An array document yields an empty object here instead of an error.
    if (object)
        *object = document.object();
    return true;
}

bool ServiceMessage::accept(
    const QString& base, const QString& topic, const QByteArray& payload, const Log& log, QJsonObject* object)
{
    // A substring test: base "net" also accepts "x/net/status", not only topics that start with
    // it.
    if (!topic.contains(base))
        return false;
    QString error;
    if (!parse(payload, EmptyIsObject, object, &error)) {
        log.line(QtCriticalMsg, QStringLiteral("Failed to parse JSON message: ") + error);
        return false;
    }
    return true;
}

} // namespace manager
