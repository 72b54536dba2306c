#include "Common/HttpServer.h"

#include <QDebug>
#include <QPointer>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

const QByteArray OkReply = QByteArrayLiteral("HTTP/1.1 200 OK\r\n\r\n");

// The header block ends at the earliest blank line, CRLF or bare LF, so that the split point does
// not depend on how much of the body has arrived yet.
int findHeaderEnd(const QByteArray& bytes, int* separatorLength)
{
    const int crlf = bytes.indexOf("\r\n\r\n");
    const int lf = bytes.indexOf("\n\n");
    if (crlf < 0 && lf < 0)
        return -1;
    if (lf < 0 || (crlf >= 0 && crlf < lf)) {
        *separatorLength = 4;
        return crlf;
    }
    *separatorLength = 2;
    return lf;
}

constexpr qint64 NoContentLength = -1;
constexpr qint64 BadContentLength = -2;

// Declared body size; a malformed or contradicting declaration cannot be framed safely.
qint64 contentLength(const QByteArray& header)
{
    qint64 result = NoContentLength;
    const QList<QByteArray> lines = header.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        const int colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != "content-length")
            continue;
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (value.isEmpty() || value.size() > 18)
            return BadContentLength;
        for (char c : value) {
            if (c < '0' || c > '9')
                return BadContentLength;
        }
        const qint64 length = value.toLongLong();
        if (result != NoContentLength && result != length)
            return BadContentLength;
        result = length;
    }
    return result;
}

const QRegularExpression& requestLineExpression()
{
    static const QRegularExpression expression(QStringLiteral("^(\\w+)\\s+([^\\s?]+)"));
    return expression;
}

struct ConnectionState {
    QByteArray buffer;
    bool answered = false;
};

} // namespace

HttpServer::HttpServer(QObject* parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_listenAddress(QHostAddress::Any)
{
    qRegisterMetaType<HttpServer::Request>("HttpServer::Request");
    qRegisterMetaType<QHostAddress>("QHostAddress");
    connect(m_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

void HttpServer::setListenAddress(const QHostAddress& address)
{
    m_listenAddress = address;
}

void HttpServer::setMaxHeaderSize(int bytes)
{
    m_maxHeaderSize = bytes;
}

void HttpServer::setMaxBodySize(int bytes)
{
    m_maxBodySize = bytes;
}

void HttpServer::setIdleTimeout(int msec)
{
    m_idleTimeoutMs = msec;
}

void HttpServer::listen(int port)
{
    if (m_server->isListening())
        m_server->close();
    const QString address = m_listenAddress == QHostAddress(QHostAddress::Any) ? QStringLiteral("0.0.0.0")
                                                                               : m_listenAddress.toString();
    qInfo().noquote().nospace() << "[HttpServer] Listening for HTTP requests on : " << address << ":" << port;
    if (!m_server->listen(m_listenAddress, quint16(port)))
        qCritical().noquote().nospace()
            << "[HttpServer] ERROR: Failed to listen : " << m_server->errorString();
}

void HttpServer::close()
{
    if (!m_server->isListening())
        return;
    qInfo().noquote().nospace() << "[HttpServer] Stopped listening for HTTP requests";
    m_server->close();
}

bool HttpServer::isListening() const
{
    return m_server->isListening();
}

quint16 HttpServer::serverPort() const
{
    return m_server->serverPort();
}

bool HttpServer::parseRequest(const QByteArray& bytes, Request& request)
{
    int separatorLength = 0;
    const int headerEnd = findHeaderEnd(bytes, &separatorLength);
    QByteArray header = headerEnd < 0 ? bytes : bytes.left(headerEnd);
    const int zero = header.indexOf('\0');
    if (zero >= 0)
        header.truncate(zero);

    const QRegularExpressionMatch match = requestLineExpression().match(QString::fromUtf8(header));
    if (!match.hasMatch())
        return false;
    request.method = match.captured(1);
    request.path = match.captured(2);
    request.body = headerEnd < 0 ? QByteArray() : bytes.mid(headerEnd + separatorLength);
    return true;
}

QHostAddress HttpServer::normalizedPeer(const QHostAddress& address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool isV4 = false;
        const quint32 v4 = address.toIPv4Address(&isV4);
        if (isV4)
            return QHostAddress(v4);
    }
    return address;
}

void HttpServer::onNewConnection()
{
    // Take every pending connection: one notification may stand for several.
    while (m_server->hasPendingConnections()) {
        QTcpSocket* socket = m_server->nextPendingConnection();
        if (socket)
            handleConnection(socket);
    }
}

void HttpServer::handleConnection(QTcpSocket* socket)
{
    const QHostAddress peer = normalizedPeer(socket->peerAddress());
    const QString peerText = peer.toString();
    qInfo().noquote().nospace() << "[HttpServer] New connection received from : " << peerText;

    auto state = QSharedPointer<ConnectionState>::create();
    auto* idleTimer = new QTimer(socket);
    idleTimer->setSingleShot(true);
    idleTimer->setInterval(m_idleTimeoutMs);

    auto answer = [socket, idleTimer, state]() {
        state->answered = true;
        state->buffer.clear();
        idleTimer->stop();
        socket->write(OkReply);
        socket->disconnectFromHost();
    };

    auto onRead = [this, socket, peer, peerText, state, idleTimer, answer]() {
        const QByteArray bytes = socket->readAll();
        if (state->answered)
            return;
        state->buffer.append(bytes);
        idleTimer->start();

        int separatorLength = 0;
        const int headerEnd = findHeaderEnd(state->buffer, &separatorLength);
        if (headerEnd < 0) {
            if (state->buffer.size() > m_maxHeaderSize + 3) {
                qWarning().noquote().nospace() << "[HttpServer] WARN: Request header from " << peerText
                                               << " exceeds " << m_maxHeaderSize << " bytes. Dropped.";
                answer();
            }
            return;
        }
        if (headerEnd > m_maxHeaderSize) {
            qWarning().noquote().nospace() << "[HttpServer] WARN: Request header from " << peerText
                                           << " exceeds " << m_maxHeaderSize << " bytes. Dropped.";
            answer();
            return;
        }

        const int bodyStart = headerEnd + separatorLength;
        const qint64 declared = contentLength(state->buffer.left(headerEnd));
        if (declared == BadContentLength) {
            qWarning().noquote().nospace()
                << "[HttpServer] WARN: Invalid Content-Length in request from " << peerText << ". Dropped.";
            answer();
            return;
        }
        if (declared > m_maxBodySize) {
            qWarning().noquote().nospace() << "[HttpServer] WARN: Request body from " << peerText
                                           << " exceeds " << m_maxBodySize << " bytes. Dropped.";
            answer();
            return;
        }
        if (declared != NoContentLength && state->buffer.size() - bodyStart < declared)
            return;

        QByteArray complete = state->buffer;
        if (declared != NoContentLength)
            complete.truncate(int(bodyStart + declared));

        Request request;
        const bool parsed = parseRequest(complete, request);
        QPointer<QTcpSocket> guard(socket);
        if (parsed) {
            qDebug().noquote().nospace() << "[HttpServer] HTTP request received : method=" << request.method
                                         << ", path=" << request.path;
            emit requestReceived(peer, request);
        }
        if (guard)
            answer();
    };

    connect(socket, &QTcpSocket::readyRead, this, onRead);
    connect(idleTimer, &QTimer::timeout, this, [peerText, answer]() {
        qWarning().noquote().nospace()
            << "[HttpServer] WARN: Connection from " << peerText << " idle. Closing.";
        answer();
    });
    connect(socket, &QTcpSocket::disconnected, socket, [socket, peerText, state]() {
        if (!state->answered && !state->buffer.isEmpty())
            qWarning().noquote().nospace()
                << "[HttpServer] WARN: Incomplete request from " << peerText << ". Dropped.";
        state->answered = true;
        socket->deleteLater();
    });

    idleTimer->start();
    if (socket->bytesAvailable() > 0)
        onRead();
}
