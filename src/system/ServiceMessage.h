#pragma once

#include "Common/Log.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace manager {

// Payloads of the board services' status messages.
class ServiceMessage {
public:
    enum EmptyPayload { EmptyIsObject, EmptyIsError };

    // Parses a JSON payload. A document that is not an object gives an empty
    // object. False, with the parser's error text, when it is not JSON.
    static bool parse(const QByteArray& payload, EmptyPayload empty, QJsonObject* object, QString* error);

    // A message for the service below `base`: false for a topic outside it,
    // and for a payload that is not JSON (logged on `log` as "Failed to parse
    // JSON message: <error>", an error line without the level word). An empty
    // payload is an empty object.
    static bool accept(const QString& base, const QString& topic, const QByteArray& payload, const Log& log,
        QJsonObject* object);
};

} // namespace manager
