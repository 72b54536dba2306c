#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>

class QTcpServer;
class QTcpSocket;

// Minimal HTTP listener for the cameras' posts. Each connection carries one request: the server
// collects the header block and the Content-Length body (within the size caps, and within the
// request time counted from the connection's accept, however slowly the bytes trickle in), emits
// requestReceived once for a complete request, answers "HTTP/1.1 200 OK" with an empty body and
// closes. An incomplete, oversized or late request is answered and closed without a signal. At
// most maxConnections connections wait for their request at a time: a new one beyond that closes
// the oldest waiting one at once, so that slow peers cannot use up the process's descriptors.
// Together they hold at most BufferedRequests whole requests' worth of bytes (header and body
// caps): bytes beyond that close the oldest other waiting ones, so that many large unfinished
// requests cannot use up the process's memory.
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
    static constexpr int DefaultRequestTimeoutMs = 10000;
    static constexpr int DefaultMaxConnections = 256;
    static constexpr int BufferedRequests = 4;

    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    // Address the listener binds; every interface, IPv4 and IPv6, unless set otherwise.
    void setListenAddress(const QHostAddress& address);
    QHostAddress listenAddress() const { return m_listenAddress; }
    void setMaxHeaderSize(int bytes);
    int maxHeaderSize() const { return m_maxHeaderSize; }
    void setMaxBodySize(int bytes);
    int maxBodySize() const { return m_maxBodySize; }
    // Time from a connection's accept within which its whole request must have arrived.
    void setRequestTimeout(int msec);
    int requestTimeout() const { return m_requestTimeoutMs; }
    // Connections waiting for their request at a time; at least 1.
    void setMaxConnections(int count);
    int maxConnections() const { return m_maxConnections; }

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
    struct Connection;

    void onNewConnection();
    void handleConnection(QTcpSocket* socket);
    void makeRoom();
    void makeRoomForBytes(const Connection* keep);
    // Closes the waiting connection at `index` at once, without an answer.
    void evict(int index, const QString& why);
    void forget(Connection* connection);

    QTcpServer* m_server;
    QHostAddress m_listenAddress;
    int m_maxHeaderSize = DefaultMaxHeaderSize;
    int m_maxBodySize = DefaultMaxBodySize;
    int m_requestTimeoutMs = DefaultRequestTimeoutMs;
    int m_maxConnections = DefaultMaxConnections;
    // Connections that have not delivered a whole request yet, oldest first, and the bytes they hold.
    QList<QSharedPointer<Connection>> m_waiting;
    qint64 m_buffered = 0;
};

Q_DECLARE_METATYPE(HttpServer::Request)
// Carried by requestReceived, also across threads and through QSignalSpy.
Q_DECLARE_METATYPE(QHostAddress)
