#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

// Minimal HTTP listener for the cameras' posts. Each connection carries one request: the server
// collects the header block and the Content-Length body (within the size caps and the idle time),
// emits requestReceived once for a complete request, answers "HTTP/1.1 200 OK" with an empty body
// and closes. An incomplete, oversized or idle request is answered and closed without a signal.
class HttpServer : public QObject {
    Q_OBJECT

public:
    struct Request {
        QString method;
        QString path;
        QByteArray body;
    };

    static constexpr int DefaultMaxHeaderSize = 16 * 1024;
    static constexpr int DefaultMaxBodySize = 2 * 1024 * 1024;
    static constexpr int DefaultIdleTimeoutMs = 10000;

    explicit HttpServer(QObject* parent = nullptr);

    // Address the listener binds; every interface, IPv4 and IPv6, unless set otherwise.
    void setListenAddress(const QHostAddress& address);
    QHostAddress listenAddress() const { return m_listenAddress; }
    void setMaxHeaderSize(int bytes);
    int maxHeaderSize() const { return m_maxHeaderSize; }
    void setMaxBodySize(int bytes);
    int maxBodySize() const { return m_maxBodySize; }
    void setIdleTimeout(int msec);
    int idleTimeout() const { return m_idleTimeoutMs; }

    void listen(int port);
    void close();
    bool isListening() const;
    // The bound port; useful after listen(0).
    quint16 serverPort() const;

    // Parses one complete request (header block plus body); false when the bytes hold no
    // method and target.
    static bool parseRequest(const QByteArray& bytes, Request& request);
    // IPv4-mapped IPv6 addresses as plain IPv4, every other address unchanged.
    static QHostAddress normalizedPeer(const QHostAddress& address);

signals:
    void requestReceived(const QHostAddress& peer, const HttpServer::Request& request);

private:
    void onNewConnection();
    void handleConnection(QTcpSocket* socket);

    QTcpServer* m_server;
    QHostAddress m_listenAddress;
    int m_maxHeaderSize = DefaultMaxHeaderSize;
    int m_maxBodySize = DefaultMaxBodySize;
    int m_idleTimeoutMs = DefaultIdleTimeoutMs;
};

Q_DECLARE_METATYPE(HttpServer::Request)
// Carried by requestReceived, also across threads and through QSignalSpy.
Q_DECLARE_METATYPE(QHostAddress)
