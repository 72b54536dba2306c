/*
 * Sends card-reader entry and exit requests as JSON POSTs through one HttpClient whose headers are
 * set once at construction. Each call reads the base URL and the response time-out from Config
 * anew. It builds the body from the Request and returns a Deferred<Response>. On success the
 * Deferred is resolved with the status and reply text. On failure an error line is logged and it
 * is rejected.
 */
#include "backend/ESB.h"

#include "Common/Config.h"
#include "Common/ConfigKeys.h"
#include "Common/Log.h"
#include "Common/LogQuote.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace Backend {

namespace {

const Log s_log(QStringLiteral("Backend::ESB"));
// This time-out is used when the configured one is not a positive integer.
const int DefaultTimeoutMs = 5000;

} // namespace

// These paths replace the whole path of the configured URL; its scheme, host, port and query are
// kept.
const char* const ESB::EntryPath = "/integration/internal/cardReader/entrance/entranceRequest";
const char* const ESB::ExitPath = "/integration/internal/cardReader/intermediate/exitRequest";

ESB::ESB(Config& config, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_client(nullptr)
{
    // These headers go with every request of this client.
    initClient();
}

Deferred<ESB::Response> ESB::requestEntry(const Request& request)
{
    return performRequest(QStringLiteral("Entry"), QString::fromLatin1(EntryPath), request);
}

Deferred<ESB::Response> ESB::requestExit(const Request& request)
{
    return performRequest(QStringLiteral("Exit"), QString::fromLatin1(ExitPath), request);
}

void ESB::initClient()
{
    m_client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    m_client.setHeader(QStringLiteral("User-Agent"), QStringLiteral("zelk/terminal"));
    m_client.setHeader(QStringLiteral("Connection"), QStringLiteral("keep-alive"));
}

QUrl ESB::createUrl(const QString& path) const
{
    QUrl url = m_config.get(ConfigKeys::EsbUrl).toUrl();
    url.setPath(path, QUrl::DecodedMode);
    return url;
}

void ESB::handleErrorResponse(int status, const QJsonValue& body)
{
    // A string body is logged as it is and an object as compact JSON. Any other body, such as an
    // array, is logged as "{}".
    const QString text = body.isString()
        ? body.toString()
        : QString::fromUtf8(QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact));
    s_log.error(QStringLiteral("Operation failed : (%1) %2").arg(status).arg(logQuote(text)));
}

Deferred<ESB::Response> ESB::performRequest(const QString& name, const QString& path, const Request& request)
{
    Deferred<Response> result;
    s_log.info(QStringLiteral("Performing '%1' request").arg(name));

    bool ok = false;
    // For example, a configured "abc" or "0" fails this check and 5000 ms is used.
    int timeout = m_config.get(ConfigKeys::EsbResponseTimeoutMsec).toInt(&ok);
    if (!ok || timeout <= 0) {
        // A request without a limit would never settle against a silent peer.
        s_log.warning(QStringLiteral("Invalid response time-out '%1', using %2 msec")
                          .arg(m_config.get(ConfigKeys::EsbResponseTimeoutMsec).toString(),
                              QString::number(DefaultTimeoutMs)));
        timeout = DefaultTimeoutMs;
    }

    const QUrl url = createUrl(path);
    // Without a configured host the path alone would be taken as a relative URL: refuse it here.
    if (!url.isValid() || url.host().isEmpty()) {
        const QString error = QStringLiteral("Invalid URL");
        handleErrorResponse(0, error);
        // No network call is made here. The returned Deferred is already rejected with status 0
        // and the text "Invalid URL".
        result.reject(Response { 0, error });
        return result;
    }

    // An invalid timestamp is sent as empty text. A valid one is sent in ISO format.
    const QJsonObject body {
        { QStringLiteral("timestamp"),
            request.timestamp.isValid() ? request.timestamp.toString(Qt::ISODate) : QString() },
        { QStringLiteral("deviceId"), request.deviceId },
        { QStringLiteral("customsId"), request.customsId },
        { QStringLiteral("locationId"), request.locationId },
        { QStringLiteral("cardId"), request.cardId },
        { QStringLiteral("plateDatabaseId"), request.plateDatabaseId },
    };

    m_client.post(url, body, timeout)
        .fail([result](int status, QJsonValue reply) mutable {
            handleErrorResponse(status, reply);
            // reply.toString() gives empty text when the reply is not a JSON string, so an object
            // reply reaches the caller only through the log line.
            result.reject(Response { status, reply.toString() });
        })
        .done([result](int status, QJsonValue reply) mutable {
            // Only a string reply carries text to the caller; any other reply resolves with empty
            // text.
            result.resolve(Response { status, reply.toString() });
        });
    return result;
}

} // namespace Backend
