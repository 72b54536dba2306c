#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace manager {

// The JSON payload of a message from a service, read the way that service writes it.
class ServiceMessage {
public:
    enum Reading {
        // The bytes as sent; an empty payload is no JSON.
        AsSent,
        // The bytes as sent; an empty payload is an empty object.
        EmptyIsObject,
        // UTF-8 text up to the first NUL byte, as services that send C strings write it (bytes
        // that are not UTF-8 read as replacement characters); an empty text is an empty object.
        TextUpToNul,
    };

    ServiceMessage(const QByteArray& payload, Reading reading);

    bool isJson() const { return m_error.isEmpty(); }
    // Null when the payload is no JSON.
    const QJsonDocument& document() const { return m_document; }
    // The document's object; an empty one for a document that is no object.
    QJsonObject object() const { return m_document.object(); }
    // The parser's error text; empty for JSON.
    const QString& error() const { return m_error; }
    // The bytes that were parsed.
    const QByteArray& text() const { return m_text; }

private:
    QByteArray m_text;
    QJsonDocument m_document;
    QString m_error;
};

} // namespace manager
