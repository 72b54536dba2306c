#pragma once

#include "Common/Deferred.h"

#include <QByteArray>
#include <QJsonValue>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QThreadStorage>
#include <QUrl>

class QAuthenticator;
class NetworkManager;
class QNetworkReply;
class QNetworkRequest;
class QSslError;

// JSON HTTP(S) client. Every request returns Deferred<int, QJsonValue> (HTTP status, body), settled
// exactly once on the thread that sent it: resolved when the reply has no network error, whatever
// the status; rejected with (status, body) for an error reply with a JSON object body, otherwise
// with (status, the network error text); (0, "Invalid URL") for an invalid URL; (-1, text naming
// the target) for a redirect it will not follow. Status 0: no HTTP answer (connection, TLS,
// time-out). Progress is notified as (percent, "Downloaded x / y").
//
// Redirects are followed for at most MaxRedirects hops, never from https to http nor to another
// scheme, and without the API key and client certificate once they lead to another host.
// Requests may be sent from any thread (one network manager per thread); the client must
// outlive them and every thread that used it. Requests still running when it is destroyed
// never settle.
class HttpClient : public QObject {
    Q_OBJECT

public:
    static constexpr int DefaultTimeoutMs = 30000;
    static constexpr int RedirectTimeoutMs = 30000;
    static constexpr int MaxRedirects = 5;

    explicit HttpClient(QObject* parent = nullptr);
    ~HttpClient() override;

    // Raw header for every later request; CR, LF and NUL are removed from name and value.
    void setHeader(const QString& name, const QString& value);
    QMap<QString, QString> headers() const { return m_headers; }

    void setTLSRootCA(const QString& path);
    void setTLSCert(const QString& path);
    void setTLSKey(const QString& path);

    void setIgnoreSslErrors(bool ignore);
    bool ignoreSslErrors() const { return m_ignoreSslErrors; }

public slots:
    Deferred<int, QJsonValue> get(const QUrl& url, int timeout = DefaultTimeoutMs);
    Deferred<int, QJsonValue> del(const QUrl& url, int timeout = DefaultTimeoutMs);
    Deferred<int, QJsonValue> put(const QUrl& url, const QJsonValue& data, int timeout = DefaultTimeoutMs);
    Deferred<int, QJsonValue> post(const QUrl& url, const QJsonValue& data, int timeout = DefaultTimeoutMs);

signals:
    void authRequired(QNetworkReply* reply, QAuthenticator* authenticator);

private:
    enum class Verb { Get, Delete, Put, Post };

    void setTLSFile(const QString& key, const QString& path);

    // Where a request stands in a chain of redirects.
    struct Chain {
        int hops = 0;
        QUrl origin; // the first request's URL
    };

    Deferred<int, QJsonValue> send(
        Verb verb, const QUrl& url, const QJsonValue& data, int timeout, const Chain& chain);
    // `tlsGeneration` counts the changes of the TLS files' texts, up to this request.
    QNetworkRequest buildRequest(const QUrl& url, bool credentials, quint64* tlsGeneration) const;
    NetworkManager* networkManager();
    Deferred<int, QJsonValue> processReply(
        QNetworkReply* reply, const QJsonValue& data, int timeout, const Chain& chain);
    Deferred<int, QJsonValue> redirect(
        QNetworkReply* reply, const QUrl& location, const QJsonValue& data, const Chain& chain);
    void onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

    // A TLS file as read and as parsed: a certificate, or the private key.
    struct TlsFile {
        QByteArray pem;
        QSslCertificate certificate;
        QSslKey key;
    };
    TlsFile tlsFile(const QString& key, quint64* generation) const;

    bool m_ignoreSslErrors = false;
    QMap<QString, QString> m_headers;
    QMap<QString, QString> m_tls;
    QThreadStorage<NetworkManager*> m_managers;
    // Parsing a key costs more than a whole request: each file is read at every request, so that
    // new files reach the next one, but parsed again only when its text changed; each thread's
    // manager drops its connections once it sees a change. Requests come from any thread.
    mutable QMutex m_tlsMutex;
    mutable QMap<QString, TlsFile> m_tlsFiles;
    mutable quint64 m_tlsGeneration = 0;
};
