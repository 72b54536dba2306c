/*
 * Sends GET, DELETE, PUT and POST requests with JSON bodies and returns a Deferred that resolves
 * or rejects with the HTTP status and the parsed body. Each calling thread gets its own
 * NetworkManager from thread storage, made on first use with SSL-error and authentication handlers
 * wired directly. send builds the request, with headers and an optional TLS set-up read from files
 * on every call, and hands the reply to processReply. That method reports progress, enforces the
 * timeout and settles the result. Redirects are followed by hand through redirect, which checks
 * each hop and calls send again, carrying the hop count and the first URL.
 */
#include "Common/HttpClient.h"

#include "Common/Config.h"
#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/NetworkManager.h"

#include <QAuthenticator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QTimer>

namespace {

const Log s_log(QStringLiteral("HttpClient"));

// Keys of both m_tls (paths) and m_tlsFiles (parsed contents); only KeyKey is parsed as a private
// key.
const QString RootCaKey = QStringLiteral("rootCA");
const QString CertKey = QStringLiteral("cert");
const QString KeyKey = QStringLiteral("key");

// Any other operation gives an empty string, which redirect treats as a request it cannot repeat.
QString verbName(int operation)
{
    switch (operation) {
    case QNetworkAccessManager::GetOperation:
        return QStringLiteral("GET");
    case QNetworkAccessManager::DeleteOperation:
        return QStringLiteral("DELETE");
    case QNetworkAccessManager::PutOperation:
        return QStringLiteral("PUT");
    case QNetworkAccessManager::PostOperation:
        return QStringLiteral("POST");
    default:
        return QString();
    }
}

// Takes a copy, so the caller's string is untouched; e.g. "a\r\nX-B: 1" becomes "aX-B: 1".
QString withoutControls(QString text)
{
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    text.remove(QChar(0));
    return text;
}

// Headers that carry credentials of the first host and must not follow a redirect elsewhere.
bool isCredentialHeader(const QString& name)
{
    // The list is lower case and the name is lowered first, so "Authorization" and "COOKIE" match
    // too.
    static const QStringList names { QStringLiteral("x-api-key"), QStringLiteral("authorization"),
        QStringLiteral("proxy-authorization"), QStringLiteral("cookie") };
    return names.contains(name.toLower());
}

bool sameHost(const QUrl& a, const QUrl& b)
{
    const auto defaultPort = [](const QUrl& url) {
        return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && defaultPort(a) == defaultPort(b);
}

// An empty path or a failed open logs and gives empty bytes, which tlsFile parses into a null
// certificate or key.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        s_log.error(QStringLiteral("Could not open file : ") + path);
        return QByteArray();
    }
    return file.readAll();
}

// Strings go out as raw UTF-8 without quotes; null, numbers and booleans give an empty body.
QByteArray encodeBody(const QJsonValue& data)
{
    if (data.isObject())
        return QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact);
    if (data.isArray())
        return QJsonDocument(data.toArray()).toJson(QJsonDocument::Compact);
    if (data.isString())
        return data.toString().toUtf8();
    return QByteArray();
}

QString jsonText(const QJsonValue& value)
{
    if (value.isObject() || value.isArray())
        return QString::fromUtf8(encodeBody(value));
    // A one-element array gives the compact text of any scalar.
    const QByteArray text = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    // The mid strips the brackets: 42 gives "[42]", then "42"; the string a gives "\"a\"".
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// A body whose first non-blank byte, after an optional byte-order mark, is [ or { is parsed as
// JSON; anything else is returned as text.
QJsonValue parseBody(const QByteArray& bytes)
{
    // JSON may start with white space, and some servers put a byte-order mark first.
    int start = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (start < bytes.size()
        && (bytes[start] == ' ' || bytes[start] == '\t' || bytes[start] == '\n' || bytes[start] == '\r'))
        ++start;
    if (start < bytes.size() && (bytes[start] == '[' || bytes[start] == '{')) {
        const QJsonDocument document = QJsonDocument::fromJson(start == 0 ? bytes : bytes.mid(start));
        if (document.isArray())
            return document.array();
        // Malformed JSON yields a null document, whose object() is empty, so such a body reads as
        // {}.
        return document.object();
    }
    // Text stops at the first NUL byte: "ok\0junk" gives "ok".
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}

// Uses decimal units and needs strictly more than one unit: 2500000 gives "2.5 MB", exactly
// 1000000 gives "1000.0 KB", and a negative (unknown) size gives "-- KB".
QString sizeText(qint64 size)
{
    if (size < 0)
        return QStringLiteral("%1 KB").arg(QStringLiteral("--"));
    if (size / 1e9 > 1.0)
        return QStringLiteral("%1 GB").arg(size / 1e9, 0, 'f', 1);
    if (size / 1e6 > 1.0)
        return QStringLiteral("%1 MB").arg(size / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 KB").arg(size / 1000.0, 0, 'f', 1);
}

} // namespace

HttpClient::HttpClient(QObject* parent)
    : QObject(parent)
{
}

// setLocalData deletes the previous value, so only the calling thread's manager goes; other
// threads keep theirs until they end.
HttpClient::~HttpClient()
{
    // Thread storage deletes only when a thread ends; the owning thread's manager goes with us.
    if (m_managers.hasLocalData())
        m_managers.setLocalData(nullptr);
}

// A later call with the same cleaned name replaces the earlier value.
void HttpClient::setHeader(const QString& name, const QString& value)
{
    // Line breaks in a header would let a value inject further headers or a second request.
    m_headers.insert(withoutControls(name), withoutControls(value));
}

void HttpClient::setTLSRootCA(const QString& path)
{
    setTLSFile(RootCaKey, path);
}

void HttpClient::setTLSCert(const QString& path)
{
    setTLSFile(CertKey, path);
}

void HttpClient::setTLSKey(const QString& path)
{
    setTLSFile(KeyKey, path);
}

void HttpClient::setTLSFile(const QString& key, const QString& path)
{
    // The contains check tells an absent key from a stored empty path, so a first call with "" is
    // still recorded.
    if (m_tls.value(key) == path && m_tls.contains(key))
        return;
    m_tls.insert(key, path);
    // The network manager keeps open connections with the TLS set-up they were made with:
    // new files must reach the requests after those under way, not wait for a restart.
    if (m_managers.hasLocalData() && m_managers.localData())
        m_managers.localData()->dropConnectionsWhenIdle();
}

void HttpClient::setIgnoreSslErrors(bool ignore)
{
    // Read by onSslErrors each time a reply reports errors.
    m_ignoreSslErrors = ignore;
}

Deferred<int, QJsonValue> HttpClient::get(const QUrl& url, int timeout)
{
    // A chain starts with zero hops and this URL as origin; credentials are sent only to the
    // origin's host.
    return send(Verb::Get, url, QJsonValue(), timeout, Chain { 0, url });
}

Deferred<int, QJsonValue> HttpClient::del(const QUrl& url, int timeout)
{
    return send(Verb::Delete, url, QJsonValue(), timeout, Chain { 0, url });
}

Deferred<int, QJsonValue> HttpClient::put(const QUrl& url, const QJsonValue& data, int timeout)
{
    return send(Verb::Put, url, data, timeout, Chain { 0, url });
}

Deferred<int, QJsonValue> HttpClient::post(const QUrl& url, const QJsonValue& data, int timeout)
{
    return send(Verb::Post, url, data, timeout, Chain { 0, url });
}

Deferred<int, QJsonValue> HttpClient::send(
    Verb verb, const QUrl& url, const QJsonValue& data, int timeout, const Chain& chain)
{
    Deferred<int, QJsonValue> result;
    // Indexed by the Verb value, so this list must stay in the order of Verb's values.
    static const char* const names[] = { "GET", "DELETE", "PUT", "POST" };
    const bool withBody = verb == Verb::Put || verb == Verb::Post;
    s_log.info(QStringLiteral("Performing ") + QLatin1String(names[int(verb)])
        + " request : " + url.toDisplayString());
    if (withBody)
        s_log.info(QStringLiteral("Data : ") + jsonText(Config::maskedJson(data)));

    if (!url.isValid()) {
        s_log.error(QStringLiteral("Invalid URL : ") + url.toDisplayString());
        // Rejected with status 0 before any network use.
        result.reject(0, QJsonValue(QStringLiteral("Invalid URL")));
        return result;
    }

    quint64 tlsGeneration = 0;
    // tlsGeneration is filled in by the tlsFile calls and stays 0 when no TLS file is set.
    const QNetworkRequest request = buildRequest(url, sameHost(url, chain.origin), &tlsGeneration);
    NetworkManager* manager = networkManager();
    // A connection made with the files as they were before would be used again.
    const char* const seen = "zelkTlsGeneration";
    // The manager records the last generation it saw in a dynamic property. If a certificate file
    // changed on disk, tlsFile raised the counter, say from 3 to 4; the stored 3 differs, so
    // pooled connections are dropped. An unset property reads 0, so a new manager with no TLS
    // files drops nothing.
    if (manager->property(seen).toULongLong() != tlsGeneration) {
        manager->dropConnectionsWhenIdle();
        manager->setProperty(seen, tlsGeneration);
    }
    QNetworkReply* reply = nullptr;
    switch (verb) {
    case Verb::Get:
        reply = manager->get(request);
        break;
    case Verb::Delete:
        reply = manager->deleteResource(request);
        break;
    case Verb::Put:
        reply = manager->put(request, encodeBody(data));
        break;
    case Verb::Post:
        reply = manager->post(request, encodeBody(data));
        break;
    }
    // The body is passed on only for PUT and POST, so that a redirect can send it again.
    result.follow(processReply(reply, withBody ? data : QJsonValue(), timeout, chain));
    return result;
}

QNetworkRequest HttpClient::buildRequest(const QUrl& url, bool credentials, quint64* tlsGeneration) const
{
    QNetworkRequest request(url);
    // Manual policy leaves each redirect to redirect(), which checks scheme, downgrade and hop
    // count.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (auto it = m_headers.cbegin(); it != m_headers.cend(); ++it) {
        if (!credentials && isCredentialHeader(it.key()))
            continue;
        // Header names and values go out as Latin-1.
        request.setRawHeader(it.key().toLatin1(), it.value().toLatin1());
    }
    if (m_tls.isEmpty())
        return request;

    // With no TLS path set, the request keeps the manager's default set-up; otherwise it starts
    // from the default configuration.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The client certificate identifies this terminal to its own back office only.
    if (credentials) {
        configuration.setLocalCertificate(tlsFile(CertKey, tlsGeneration).certificate);
        configuration.setPrivateKey(tlsFile(KeyKey, tlsGeneration).key);
    }
    const QSslCertificate rootCa = tlsFile(RootCaKey, tlsGeneration).certificate;
    // The root CA replaces the CA list; a missing or unreadable file gives an empty list.
    configuration.setCaCertificates(
        rootCa.isNull() ? QList<QSslCertificate>() : QList<QSslCertificate> { rootCa });
    configuration.setProtocol(QSsl::TlsV1_2);
    request.setSslConfiguration(configuration);
    return request;
}

HttpClient::TlsFile HttpClient::tlsFile(const QString& key, quint64* generation) const
{
    // The file is read outside the lock on every call, so a changed file takes effect on the next
    // request. Cache and counter are shared by the threads using this client, hence the mutex. New
    // content raises the counter and is parsed again. An empty read is parsed again each time but
    // raises the counter only when it differs from the cache. The key is taken as RSA PEM without
    // a passphrase. The counter is returned, so after several calls it holds the latest value.
    const QByteArray pem = readFile(m_tls.value(key));
    QMutexLocker lock(&m_tlsMutex);
    TlsFile& file = m_tlsFiles[key];
    if (file.pem != pem || pem.isEmpty()) {
        if (file.pem != pem)
            ++m_tlsGeneration;
        file = TlsFile();
        file.pem = pem;
        if (key == KeyKey)
            file.key = QSslKey(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray());
        else
            file.certificate = QSslCertificate(pem, QSsl::Pem);
    }
    *generation = m_tlsGeneration;
    return file;
}

NetworkManager* HttpClient::networkManager()
{
    // One manager per calling thread. The thread storage owns it and deletes it when the thread
    // ends, or in the destructor for the destroying thread.
    if (!m_managers.hasLocalData() || !m_managers.localData()) {
        s_log.debug(QStringLiteral("Creating new Network Access Manager for thread ")
            + Log::debugText(QThread::currentThread()));
        // The handlers use DirectConnection, so they run in the manager's thread while the reply
        // is still pending.
        auto* manager = new NetworkManager();
        // Direct: errors must be ignored, and credentials filled in, while the reply waits.
        connect(
            manager, &QNetworkAccessManager::sslErrors, this,
            [this](QNetworkReply* reply, const QList<QSslError>& errors) { onSslErrors(reply, errors); },
            Qt::DirectConnection);
        connect(
            manager, &QNetworkAccessManager::authenticationRequired, this,
            [this](QNetworkReply* reply, QAuthenticator* authenticator) {
                // Receivers must fill the authenticator before returning, since the reply waits on
                // this direct call.
                emit authRequired(reply, authenticator);
            },
            Qt::DirectConnection);
        m_managers.setLocalData(manager);
    }
    return m_managers.localData();
}

Deferred<int, QJsonValue> HttpClient::processReply(
    QNetworkReply* reply, const QJsonValue& data, int timeout, const Chain& chain)
{
    Deferred<int, QJsonValue> result;

    connect(reply, &QNetworkReply::downloadProgress, reply, [result](qint64 received, qint64 total) {
        // 512 of 2048 bytes gives 25; an unknown (-1) or zero total gives 0.
        const int percent = total > 0 ? int(received * 100 / total) : 0;
        result.notify(percent,
            QJsonValue(QStringLiteral("Downloaded %1 / %2").arg(sizeText(received), sizeText(total))));
    });

    // The timer is parented to the reply and dies with it; it is started only for a positive
    // timeout, so zero or less means no limit.
    auto* timer = new QTimer(reply);
    connect(timer, &QTimer::timeout, reply, [reply, timeout]() {
        s_log.error(
            QStringLiteral("Request timed-out (timeout=") + QString::number(timeout) + " msec). Aborting.");
        // abort makes finished fire with an error, so the rejection happens in the finished
        // handler.
        reply->abort();
    });
    if (timeout > 0) {
        timer->setSingleShot(true);
        timer->setInterval(timeout);
        timer->start();
    }

    connect(
        reply, &QNetworkReply::finished, this,
        [this, reply, timer, result, data, chain]() {
            // Stopping first keeps a pending timeout from aborting a reply that has already
            // finished.
            timer->stop();
            s_log.debug(QStringLiteral("Received response for : ") + reply->url().toDisplayString());
            // Set only because redirects are manual; a non-empty target hands the whole result to
            // redirect.
            const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            if (!location.isEmpty()) {
                result.follow(redirect(reply, location, data, chain));
            } else {
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                const QJsonValue body = parseBody(reply->readAll());
                if (reply->error() != QNetworkReply::NoError) {
                    // Rejects with the status (0 when no HTTP status came) and the body only if it
                    // is a JSON object, else the error text.
                    result.reject(status, body.isObject() ? body : QJsonValue(reply->errorString()));
                } else {
                    result.resolve(status, body);
                }
            }
            // The reply, and its timer, are freed after this handler returns, even when a
            // redirected request has taken over.
            reply->deleteLater();
        },
        Qt::DirectConnection);
    return result;
}

Deferred<int, QJsonValue> HttpClient::redirect(
    QNetworkReply* reply, const QUrl& location, const QJsonValue& data, const Chain& chain)
{
    const QUrl target = reply->url().resolved(location);
    // The target comes from the server's answer.
    const QString targetText = logQuote(target.toDisplayString());
    s_log.warning(QStringLiteral("Request was redirected to : ") + targetText);

    Deferred<int, QJsonValue> result;
    const QString verb = verbName(reply->operation());
    const QString scheme = target.scheme().toLower();
    const bool fromHttps = reply->url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    // Checked in order: unknown verb or a scheme other than http(s), then a downgrade from https
    // to http, then the hop limit; any refusal rejects with status -1.
    QString refusal;
    if (verb.isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        refusal = QStringLiteral("Cannot redirect request to : ") + targetText;
    else if (fromHttps && scheme == QLatin1String("http"))
        refusal = QStringLiteral("Refusing redirect from https to http : ") + targetText;
    else if (chain.hops >= MaxRedirects)
        refusal = QStringLiteral("Too many redirects (%1), cannot redirect request to : ").arg(MaxRedirects)
            + targetText;
    if (!refusal.isEmpty()) {
        s_log.error(refusal);
        result.reject(-1, QJsonValue(refusal));
        return result;
    }

    // Hops start at 0, so at most MaxRedirects follow-ups are sent. The origin is kept, so
    // credentials come back if the chain returns to the first host. The verb and body are kept,
    // and RedirectTimeoutMs replaces the caller's timeout.
    const Chain next { chain.hops + 1, chain.origin };
    if (verb == QLatin1String("GET"))
        return send(Verb::Get, target, QJsonValue(), RedirectTimeoutMs, next);
    if (verb == QLatin1String("DELETE"))
        return send(Verb::Delete, target, QJsonValue(), RedirectTimeoutMs, next);
    if (verb == QLatin1String("PUT"))
        return send(Verb::Put, target, data, RedirectTimeoutMs, next);
    return send(Verb::Post, target, data, RedirectTimeoutMs, next);
}

void HttpClient::onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    // Each error is logged on its own line.
    s_log.line(QtWarningMsg, QStringLiteral("SSL Error(s) occured : "));
    for (const QSslError& error : errors)
        s_log.line(QtWarningMsg, QStringLiteral(" - ") + error.errorString());
    if (m_ignoreSslErrors) {
        s_log.line(QtWarningMsg,
            QStringLiteral("Ignoring SSL Errors ('ignoreSslErrors' is set to 'true' in configuration)"));
        // All listed errors are ignored only when the flag is set; otherwise the reply ends with
        // its SSL error and the result is rejected.
        reply->ignoreSslErrors(errors);
    }
}
