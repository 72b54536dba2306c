/*
 * Turns a payload into the text to parse according to its reading, parses that text once, and
 * keeps the text, the document and any parser error for the accessors.
 */
#include "Common/ServiceMessage.h"

#include <QJsonParseError>

namespace manager {

namespace {

QByteArray textOf(const QByteArray& payload, ServiceMessage::Reading reading)
{
    switch (reading) {
    case ServiceMessage::AsSent:
        return payload;
    case ServiceMessage::EmptyIsObject:
        return payload.isEmpty() ? QByteArrayLiteral("{ }") : payload;
    case ServiceMessage::TextUpToNul: {
        const int end = payload.indexOf('\0');
        // Decoding and encoding again turns bytes that are not UTF-8 into replacement characters;
        // "{}\0rest" parses as "{}".
        const QByteArray text = QString::fromUtf8(end < 0 ? payload : payload.left(end)).toUtf8();
        return text.isEmpty() ? QByteArrayLiteral("{}") : text;
    }
    }
    // Reached only by a value outside the three readings; the payload is then parsed as sent.
    return payload;
}

} // namespace

ServiceMessage::ServiceMessage(const QByteArray& payload, Reading reading)
    : m_text(textOf(payload, reading))
{
    QJsonParseError parseError;
    m_document = QJsonDocument::fromJson(m_text, &parseError);
    // The error text is set only on failure, and isJson() reads its emptiness.
    if (parseError.error != QJsonParseError::NoError)
        m_error = parseError.errorString();
}

} // namespace manager
