#pragma once

#include "Common/Deferred.h"
#include "Common/HttpClient.h"

#include <QDateTime>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUrl>

class Config;

namespace Backend {

// Client of the service bus for the card reader's entry and exit requests.
class ESB : public QObject {
    Q_OBJECT

public:
    struct Request {
        QDateTime timestamp;
        QString deviceId;
        QString customsId;
        QString locationId;
        QString cardId;
        QString plateDatabaseId;
    };

    struct Response {
        // HTTP status; 0 when there was no HTTP answer.
        int status = 0;
        // The body when it was text, else empty; on failure the error text when the body was no
        // JSON object.
        QString body;
    };

    static const char* const EntryPath;
    static const char* const ExitPath;

    ESB(Config& config, QObject* parent = nullptr);

    // Each request settles exactly once, on the calling thread: resolved with the answer, rejected
    // on a network error, time-out or HTTP error status. With no usable "esb/url" it is rejected
    // before it returns, with status 0 and "Invalid URL", and nothing is sent.
    Deferred<Response> requestEntry(const Request& request);
    Deferred<Response> requestExit(const Request& request);

    void initClient();
    QUrl createUrl(const QString& path) const;
    static void handleErrorResponse(int status, const QJsonValue& body);

private:
    Deferred<Response> performRequest(const QString& name, const QString& path, const Request& request);

    Config& m_config;
    HttpClient m_client;
};

} // namespace Backend

Q_DECLARE_METATYPE(Backend::ESB::Response)
