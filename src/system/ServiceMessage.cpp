#include "system/ServiceMessage.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace manager {

bool ServiceMessage::parse(const QByteArray& payload, EmptyPayload empty, QJsonObject* object, QString* error)
{
    const QByteArray text = payload.isEmpty() && empty == EmptyIsObject ? QByteArray("{ }") : payload;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return false;
    }
    if (object)
        *object = document.object();
    return true;
}

} // namespace manager
