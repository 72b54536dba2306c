#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <functional>

class QSslSocket;

// Local HTTP(S) peer on loopback. In Https mode every connection becomes a server-mode QSslSocket
// with a certificate from TestCertificates that demands a client certificate and verifies it
// against the test CA (or only asks for one, with ClientCert::Optional). Plain mode speaks HTTP
// without TLS (service bus, cameras). Each request is answered by the scripted answer of its
// route and recorded; a connection carries one request and is closed after the answer, unless
// the answer keeps it alive for the next.
class TlsServer : public QTcpServer {
    Q_OBJECT

public:
    enum class Mode { Https, Plain };
    enum class ClientCert { Required, Optional };

    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        Headers headers;
        int delayMs = 0;
        bool silent = false; // read the request, never answer, keep the connection open
        bool drop = false; // read the request, then close the connection without an answer
        bool omitContentLength = false; // the body then ends where the connection closes
        int splitPauseMs = 0; // when set, the second half of the body follows after this pause
        bool keepAlive = false; // the connection stays open for the next request
        // When set: a body of so many bytes after any `body`, without a Content-Length, written
        // only as fast as the client takes it in (a peer that streams without end).
        qint64 streamBytes = 0;

        static Answer json(int status, const QByteArray& body);
        static Answer text(int status, const QByteArray& body, const QByteArray& contentType = "text/html");
        static Answer redirect(const QUrl& target, int status = 302);
        static Answer silence();
        static Answer dropped();
        static Answer delayed(int msec, int status, const QByteArray& body);
    };

    struct Request {
        QHostAddress peer;
        QByteArray method;
        QString path; // without the query
        QString query;
        Headers headers; // in the order received
        QByteArray body;
        bool clientCertificate = false; // a client certificate was presented
        QSslCertificate peerCertificate;

        // The first value of a header, name compared without regard to case; empty when absent.
        QByteArray header(const QByteArray& name) const;
        bool hasHeader(const QByteArray& name) const;
    };

    using Responder = std::function<Answer(const Request&)>;

    explicit TlsServer(Mode mode = Mode::Https, QObject* parent = nullptr);
    ~TlsServer() override;

    // Defaults: the test server certificate and key, clients verified against the test CA.
    void setServerCertificate(const QString& certPath, const QString& keyPath);
    void setClientCa(const QString& caPath);
    void setClientCertMode(ClientCert mode);

    bool start(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    // URL of a path on this server; host "localhost" reaches the same server under another name.
    QUrl url(const QString& path = QStringLiteral("/"), const QString& host = QString()) const;

    // Standing answer of a route ("*" as method: any method).
    void setAnswer(const QString& path, const Answer& answer);
    void setAnswer(const QByteArray& method, const QString& path, const Answer& answer);
    void setResponder(const QByteArray& method, const QString& path, const Responder& responder);
    // One-shot answers of a route, used in order before its standing answer.
    void enqueueAnswer(const QByteArray& method, const QString& path, const Answer& answer);
    // Answer of routes without one; 404 with a JSON object unless set.
    void setDefaultAnswer(const Answer& answer);

    QList<Request> requests() const { return m_requests; }
    int requestCount() const { return m_requests.size(); }
    Request lastRequest() const { return m_requests.isEmpty() ? Request() : m_requests.last(); }
    void clearRequests() { m_requests.clear(); }
    int connectionCount() const { return m_connections; }
    // Connections the client or the server has closed.
    int closedConnectionCount() const { return m_closedConnections; }
    int handshakeFailures() const { return m_handshakeFailures; }

signals:
    void requestReceived(const TlsServer::Request& request);
    void handshakeFailed(const QString& error);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void onReadyRead(QSslSocket* socket);
    Answer answerFor(const Request& request);
    void sendAnswer(QSslSocket* socket, const Answer& answer);
    // Writes `bytes` of filler as the socket drains, then closes it.
    static void stream(QSslSocket* socket, qint64 bytes);

    Mode m_mode;
    ClientCert m_clientCertMode = ClientCert::Required;
    QString m_certPath;
    QString m_keyPath;
    QString m_caPath;
    QHash<QString, Responder> m_responders;
    QHash<QString, QList<Answer>> m_queued;
    Answer m_defaultAnswer;
    QList<Request> m_requests;
    int m_connections = 0;
    int m_closedConnections = 0;
    int m_handshakeFailures = 0;
};

Q_DECLARE_METATYPE(TlsServer::Request)
Q_DECLARE_METATYPE(TlsServer::Answer)
