#pragma once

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
};

} // namespace manager
