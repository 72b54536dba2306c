/*
 * Accepts TCP connections and turns each into at most one HTTP request: a connection's bytes
 * collect in its buffer until findHeaderEnd sees a blank line and any Content-Length body has
 * arrived, then parseRequest extracts method, path and body, requestReceived is emitted, and 200
 * OK is written before a graceful close. Every connection that has not been answered sits in
 * m_waiting, oldest first, and its buffered bytes are summed in m_buffered. forget removes a
 * connection from both, so it must run whenever a connection is answered, evicted or disconnected.
 * makeRoom caps the connection count and makeRoomForBytes caps the byte total, both by evicting
 * the oldest. A single-shot deadline started at accept closes peers that never finish.
 */
#include "Common/HttpServer.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

const Log s_log(QStringLiteral("HttpServer"));

const QByteArray OkReply = QByteArrayLiteral("HTTP/1.1 200 OK\r\n\r\n");

// The header block ends at the earliest blank line, CRLF or bare LF, so that the split point does
// not depend on how much of the body has arrived yet.
int findHeaderEnd(const QByteArray& bytes, int* separatorLength)
{
    // Both separators are searched for over the whole buffer, because a CRLF block never contains
    // "\n\n" and a bare-LF block never contains "\r\n\r\n".
    const int crlf = bytes.indexOf("\r\n\r\n");
    const int lf = bytes.indexOf("\n\n");
    if (crlf < 0 && lf < 0)
        return -1;
    // The earlier one wins: in "A\n\nB\r\n\r\n" the LF pair is at 1 and the CRLF pair at 4, so 1
    // is returned with a separator length of 2.
    if (lf < 0 || (crlf >= 0 && crlf < lf)) {
        *separatorLength = 4;
        return crlf;
    }
    *separatorLength = 2;
    return lf;
}

// Both sentinels are negative, so neither can collide with a parsed length, which is made of
// digits only.
constexpr qint64 NoContentLength = -1;
constexpr qint64 BadContentLength = -2;

// Declared body size; a malformed or contradicting declaration cannot be framed safely.
qint64 contentLength(const QByteArray& header)
{
    qint64 result = NoContentLength;
    const QList<QByteArray> lines = header.split('\n');
    // Index 0 is the request line, which is skipped; a trailing '\r' left by the split on '\n' is
    // dropped by trimmed().
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        const int colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != "content-length")
            continue;
        const QByteArray value = line.mid(colon + 1).trimmed();
        // At most 18 digits keeps the value below qint64's maximum, which has 19 digits, so
        // toLongLong cannot overflow.
        if (value.isEmpty() || value.size() > 18)
            return BadContentLength;
        // Signs, inner spaces and hex are all refused, so "+5" or "5 5" makes the whole request
        // unframeable.
        for (char c : value) {
            if (c < '0' || c > '9')
                return BadContentLength;
        }
        const qint64 length = value.toLongLong();
        // Repeated headers are accepted only when they agree: 5 and 5 give 5, while 5 and 6 give
        // BadContentLength.
        if (result != NoContentLength && result != length)
            return BadContentLength;
        result = length;
    }
    return result;
}

const QRegularExpression& requestLineExpression()
{
    // The method is the first run of word characters, and the target runs up to whitespace or '?',
    // so "GET /a?b=1 HTTP/1.1" yields GET and /a and drops the query.
    static const QRegularExpression expression(QStringLiteral("^(\\w+)\\s+([^\\s?]+)"));
    return expression;
}

} // namespace

// The socket is held through a QPointer, so it reads null once Qt deletes the socket. answered
// stops every later handler, and buffer is the part of m_buffered that this connection holds.
struct HttpServer::Connection {
    QPointer<QTcpSocket> socket;
    QString peerText;
    QByteArray buffer;
    bool answered = false;
};

HttpServer::HttpServer(QObject* parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_listenAddress(QHostAddress::Any)
{
    // Registered so that requestReceived can reach slots over queued connections.
    qRegisterMetaType<HttpServer::Request>("HttpServer::Request");
    qRegisterMetaType<QHostAddress>("QHostAddress");
    connect(m_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer()
{
    // The open connections' handlers reach into this object: they end while it is whole.
    delete m_server;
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

void HttpServer::setRequestTimeout(int msec)
{
    m_requestTimeoutMs = msec;
}

void HttpServer::setMaxConnections(int count)
{
    // Clamped to at least 1 so that makeRoom's loop stops once the list is empty, rather than
    // evicting from an empty list.
    m_maxConnections = qMax(1, count);
}

void HttpServer::listen(int port)
{
    // Calling listen again rebinds the listener; connections already accepted keep going.
    if (m_server->isListening())
        m_server->close();
    const QString address = m_listenAddress == QHostAddress(QHostAddress::Any) ? QStringLiteral("0.0.0.0")
                                                                               : m_listenAddress.toString();
    s_log.info(QStringLiteral("Listening for HTTP requests on : ") + address + ":" + QString::number(port));
    // The port is narrowed to 16 bits, and 0 lets the system choose one, which serverPort then
    // reports.
    if (!m_server->listen(m_listenAddress, quint16(port)))
        s_log.error(QStringLiteral("Failed to listen : ") + m_server->errorString());
}

void HttpServer::close()
{
    if (!m_server->isListening())
        return;
    s_log.info(QStringLiteral("Stopped listening for HTTP requests"));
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
    // Without a blank line the whole input counts as header and the body stays empty.
    QByteArray header = headerEnd < 0 ? bytes : bytes.left(headerEnd);
    // The header is cut at the first NUL before it is decoded and matched.
    const int zero = header.indexOf('\0');
    if (zero >= 0)
        header.truncate(zero);

    const QRegularExpressionMatch match = requestLineExpression().match(QString::fromUtf8(header));
    if (!match.hasMatch())
        return false;
    request.method = match.captured(1);
    request.path = match.captured(2);
    // The body starts after whichever separator findHeaderEnd chose, so a CRLF request skips 4
    // bytes and a bare-LF request skips 2.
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

void HttpServer::makeRoom()
{
    // The oldest connection sits at index 0. Running this before the append leaves at most
    // m_maxConnections waiting afterwards: with the default 256 and 256 waiting, one is evicted.
    while (m_waiting.size() >= m_maxConnections)
        evict(0, QStringLiteral("Too many connections waiting for a request"));
}

void HttpServer::makeRoomForBytes(const Connection* keep)
{
    // With the defaults this is 4 × (16384 + 2097152) = 8454144 bytes. It is computed in qint64 so
    // that large caps cannot overflow an int.
    const qint64 budget = qint64(BufferedRequests) * (qint64(m_maxHeaderSize) + m_maxBodySize);
    // i advances only past `keep`, because evict removes index i and shifts the rest down. The
    // loop ends once the total fits or only `keep` is left.
    for (int i = 0; m_buffered > budget && i < m_waiting.size();) {
        if (m_waiting.at(i).data() == keep)
            ++i;
        else
            evict(i, QStringLiteral("Requests waiting hold more than %1 bytes").arg(budget));
    }
}

void HttpServer::evict(int index, const QString& why)
{
    // The copy keeps the Connection alive while forget drops the list's reference to it.
    const QSharedPointer<Connection> connection = m_waiting.at(index);
    forget(connection.data());
    // Marked answered so that the read and disconnect handlers ignore the socket from now on.
    connection->answered = true;
    s_log.warning(why + QStringLiteral(". Closing the oldest, from ") + connection->peerText);
    // Closed at once: a polite close would hold the descriptor until a slow peer reads.
    if (connection->socket) {
        connection->socket->abort();
        connection->socket->deleteLater();
    }
}

void HttpServer::forget(Connection* connection)
{
    // The buffer is subtracted and then emptied, so a second forget on the same connection changes
    // nothing, as when answer is followed by the disconnected handler.
    m_buffered -= connection->buffer.size();
    connection->buffer = QByteArray();
    for (int i = 0; i < m_waiting.size(); ++i) {
        if (m_waiting.at(i).data() == connection) {
            m_waiting.removeAt(i);
            return;
        }
    }
}

void HttpServer::handleConnection(QTcpSocket* socket)
{
    // The normalized address is the one logged and passed with requestReceived.
    const QHostAddress peer = normalizedPeer(socket->peerAddress());
    auto connection = QSharedPointer<Connection>::create();
    connection->socket = socket;
    connection->peerText = peer.toString();
    const QString peerText = connection->peerText;
    s_log.info(QStringLiteral("New connection received from : ") + peerText);

    // Room is made before the append, so the new connection can never evict itself.
    makeRoom();
    m_waiting.append(connection);

    // Counted from the accept and never restarted: a peer that sends a byte now and then must
    // not hold its connection for ever.
    auto* deadline = new QTimer(socket);
    // The timer is a child of the socket, so it is destroyed with the socket.
    deadline->setSingleShot(true);
    deadline->setInterval(m_requestTimeoutMs);

    // Shared by every outcome: it stops the deadline, releases the buffered bytes, writes the
    // fixed 200 reply and closes gracefully. The disconnected handler then deletes the socket.
    auto answer = [this, socket, deadline, connection]() {
        connection->answered = true;
        deadline->stop();
        forget(connection.data());
        socket->write(OkReply);
        socket->disconnectFromHost();
    };

    auto onRead = [this, socket, peer, peerText, connection, answer]() {
        // The socket is read even after the answer, so late bytes are drained and discarded rather
        // than left pending.
        const QByteArray bytes = socket->readAll();
        if (connection->answered)
            return;
        connection->buffer.append(bytes);
        // Every byte added here is charged to m_buffered until forget releases it.
        m_buffered += bytes.size();
        const QByteArray& buffer = connection->buffer;

        int separatorLength = 0;
        const int headerEnd = findHeaderEnd(buffer, &separatorLength);
        if (headerEnd < 0) {
            // The +3 allows a header of exactly m_maxHeaderSize whose separator has only partly
            // arrived: with 16384, a buffer of 16387 bytes still waits and one of 16388 is
            // dropped.
            if (buffer.size() > m_maxHeaderSize + 3) {
                s_log.warning(QStringLiteral("Request header from ") + peerText + " exceeds "
                    + QString::number(m_maxHeaderSize) + " bytes. Dropped.");
                answer();
                return;
            }
            // Other connections may be evicted to pay for these bytes, but never this one.
            makeRoomForBytes(connection.data());
            return;
        }
        // headerEnd is the header's length, so a header of exactly m_maxHeaderSize bytes is
        // accepted.
        if (headerEnd > m_maxHeaderSize) {
            s_log.warning(QStringLiteral("Request header from ") + peerText + " exceeds "
                + QString::number(m_maxHeaderSize) + " bytes. Dropped.");
            answer();
            return;
        }

        const int bodyStart = headerEnd + separatorLength;
        const qint64 declared = contentLength(buffer.left(headerEnd));
        if (declared == BadContentLength) {
            s_log.warning(
                QStringLiteral("Invalid Content-Length in request from ") + peerText + ". Dropped.");
            answer();
            return;
        }
        // NoContentLength is -1, so a request with no declared length never counts as oversized.
        if (declared > m_maxBodySize) {
            s_log.warning(QStringLiteral("Request body from ") + peerText + " exceeds "
                + QString::number(m_maxBodySize) + " bytes. Dropped.");
            answer();
            return;
        }
        // Only a declared length makes the server wait for more bytes. Without one, the request is
        // complete as soon as the header ends, with whatever body came along with it.
        if (declared != NoContentLength && buffer.size() - bodyStart < declared) {
            makeRoomForBytes(connection.data());
            return;
        }

        // Bytes beyond the declared length are cut off. The int cast holds because bodyStart +
        // declared does not exceed the buffer's size here.
        QByteArray complete = buffer;
        if (declared != NoContentLength)
            complete.truncate(int(bodyStart + declared));

        Request request;
        const bool parsed = parseRequest(complete, request);
        // A slot of requestReceived may delete the socket, so the answer is written only if it
        // still exists.
        QPointer<QTcpSocket> guard(socket);
        if (parsed) {
            s_log.debug(QStringLiteral("HTTP request received : method=") + logQuote(request.method)
                + ", path=" + logQuote(request.path));
            emit requestReceived(peer, request);
        }
        // Bytes that do not parse are answered too, only without a signal.
        if (guard)
            answer();
    };

    connect(socket, &QTcpSocket::readyRead, this, onRead);
    // Expiry answers with 200 as well, without a signal.
    connect(deadline, &QTimer::timeout, this, [this, peerText, answer]() {
        s_log.warning(QStringLiteral("No whole request from ") + peerText + " within "
            + QString::number(m_requestTimeoutMs) + " msec. Closing.");
        answer();
    });
    // The socket is the context object, so this handler goes away with the socket.
    connect(socket, &QTcpSocket::disconnected, socket, [this, socket, peerText, connection]() {
        // A peer that closes before sending anything is not logged.
        if (!connection->answered && !connection->buffer.isEmpty())
            s_log.warning(QStringLiteral("Incomplete request from ") + peerText + ". Dropped.");
        connection->answered = true;
        forget(connection.data());
        socket->deleteLater();
    });

    deadline->start();
    // Bytes already buffered at accept are handled at once instead of waiting for the next
    // readyRead.
    if (socket->bytesAvailable() > 0)
        onRead();
}
