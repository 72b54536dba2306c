/*
 * Fakes a camera's HTTP interface. A QTcpServer accepts connections, each connection is parsed
 * into one Request, and that request is logged and routed by path and method to the trigger,
 * device-info, database or upload handlers. Trigger and info modes choose how the camera
 * misbehaves: silence, dropped connection, server error or a non-object body. After a trigger it
 * can POST a reading to the terminal from its own bound address, and the post mode chooses a
 * delay, a malformed body, an upload cut off halfway or a post sent before the trigger's answer.
 * The request log and counters let tests check what arrived, and clear() resets them.
 */
#include "peers/FakeCamera.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSharedPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

namespace {

// Both kinds of camera share this path, unlike the application paths, which differ by kind.
const QString InfoPath = QStringLiteral("/axis-cgi/basicdeviceinfo.cgi");

// Any status other than 200, 401 and 404 gets the 500 phrase, whatever number is actually sent.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    default:
        return "Internal Server Error";
    }
}

// Parse state for one socket, shared by its readyRead handler; once handled is set, later bytes
// only grow the buffer and are never parsed as a second request.
struct Connection {
    QByteArray buffer;
    bool handled = false;
};

} // namespace

// The first matching name wins; a missing header returns an empty array, which looks the same as
// an empty value.
QByteArray FakeCamera::Request::header(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

// The value is fully decoded, so percent-escapes in a trigger id come back as plain characters.
QString FakeCamera::Request::queryItem(const QString& name) const
{
    return QUrlQuery(query).queryItemValue(name, QUrl::FullyDecoded);
}

FakeCamera::FakeCamera(Kind kind, const QHostAddress& address, QObject* parent)
    : QObject(parent)
    , m_kind(kind)
    , m_address(address)
    , m_postPath(kind == Kind::Plate ? QStringLiteral("/alpr") : QStringLiteral("/ccr"))
    , m_reading(defaultReading(kind))
{
    // Registration lets Request travel through queued connections to requestReceived.
    qRegisterMetaType<FakeCamera::Request>("FakeCamera::Request");
}

FakeCamera::~FakeCamera()
{
    // stop() aborts the sockets still held, after cutting their connections to the camera, so none
    // of their handlers run on a destroyed object.
    stop();
}

QJsonObject FakeCamera::defaultReading(Kind kind)
{
    if (kind == Kind::Plate) {
        return QJsonObject { { "plate", "KXB4321" }, { "country", "GR" }, { "confidence", 92.5 },
            { "direction", 1 }, { "directionstr", "approaching" }, { "imageid", "img-0001" },
            { "blacklist", "" }, { "whitelist", "fleet" }, { "utcdate", "2024-05-06T07:08:09Z" } };
    }
    return QJsonObject { { "code", "MSCU1234565" }, { "date", "2024-05-06T07:08:10Z" },
        { "confidence", 88.25 }, { "processingtime", 412 }, { "sizecode", "45G1" } };
}

// Starting again closes any previous server first; with port 0 the system picks a port, and m_port
// records the real one.
bool FakeCamera::start(quint16 port)
{
    stop();
    m_server = new QTcpServer(this);
    if (!m_server->listen(m_address, port)) {
        delete m_server;
        return false;
    }
    m_port = m_server->serverPort();
    connect(m_server, &QTcpServer::newConnection, this, &FakeCamera::onNewConnection);
    return true;
}

void FakeCamera::stop()
{
    if (m_server) {
        m_server->close();
        delete m_server;
    }
    // Sockets of triggers held open (silence) and posts still running.
    const QList<QTcpSocket*> sockets = findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly);
    for (QTcpSocket* socket : sockets) {
        // Disconnecting first keeps the signals raised by abort() out of the camera's handlers,
        // such as a pending post's end() counting a failure.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

bool FakeCamera::isRunning() const
{
    return m_server && m_server->isListening();
}

QString FakeCamera::applicationPath() const
{
    // handle() matches trigger.cgi, mempl.cgi and alpr.cgi under this prefix.
    return m_kind == Kind::Plate ? QStringLiteral("/local/Vaxreader/")
                                 : QStringLiteral("/local/Vaxcontainer/");
}

void FakeCamera::setPostTarget(quint16 port, const QHostAddress& host)
{
    m_targetPort = port;
    m_targetHost = host;
}

void FakeCamera::setCredentials(const QString& user, const QString& password)
{
    m_user = user;
    m_password = password;
}

void FakeCamera::setDeviceInfo(const QString& model, const QString& firmware, const QString& serial)
{
    m_model = model;
    m_firmware = firmware;
    m_serial = serial;
}

QList<FakeCamera::Request> FakeCamera::requests(const QString& path) const
{
    // The match is exact; the query is not part of path, so "trigger.cgi?id=7" is found under
    // ".../trigger.cgi".
    QList<Request> list;
    for (const Request& request : m_requests) {
        if (request.path == path)
            list.append(request);
    }
    return list;
}

int FakeCamera::triggerCount() const
{
    // Counts logged requests of any method on the trigger path, whereas m_triggersSeen counts only
    // the GET triggers that were handled.
    return requests(applicationPath() + QStringLiteral("trigger.cgi")).size();
}

int FakeCamera::infoCount() const
{
    return requests(InfoPath).size();
}

QString FakeCamera::lastTriggerId() const
{
    const QList<Request> triggers = requests(applicationPath() + QStringLiteral("trigger.cgi"));
    // Returns an empty string when there was no trigger or the last one carried no id.
    return triggers.isEmpty() ? QString() : triggers.last().queryItem(QStringLiteral("id"));
}

void FakeCamera::clear()
{
    m_requests.clear();
    m_triggersSeen = 0;
    m_postsAnswered = 0;
    m_postsFailed = 0;
}

void FakeCamera::onNewConnection()
{
    // A loop, because one newConnection signal can cover several pending connections.
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket* socket = m_server->nextPendingConnection();
        // Owned by the camera, so that stop() finds the connections it still holds.
        socket->setParent(this);
        auto connection = QSharedPointer<Connection>::create();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, connection]() {
            connection->buffer += socket->readAll();
            if (connection->handled)
                return;
            // Headers end at the first blank line; until it arrives, the handler waits for more
            // data.
            const int end = connection->buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            Request request;
            // Splitting on '\n' and trimming each line strips the '\r' of CRLF line ends.
            const QList<QByteArray> lines = connection->buffer.left(end).split('\n');
            // A request line "GET /a/trigger.cgi?id=7 HTTP/1.1" gives method GET, path
            // /a/trigger.cgi and query id=7.
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            const QByteArray target = first.value(1);
            const int question = target.indexOf('?');
            request.path = QString::fromUtf8(question < 0 ? target : target.left(question));
            request.query = question < 0 ? QString() : QString::fromUtf8(target.mid(question + 1));
            int length = 0;
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const int colon = line.indexOf(':');
                // A colon at position zero or no colon at all means the line is not a header, so
                // it is skipped.
                if (colon <= 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                request.headers.append(qMakePair(name, value));
                if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                    length = value.toInt();
            }
            // Waits for the whole body: with end 100 and length 20, the buffer must hold at least
            // 124 bytes.
            if (connection->buffer.size() - end - 4 < length)
                return;
            request.body = connection->buffer.mid(end + 4, length);
            connection->handled = true;
            handle(socket, request);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Data that arrived before the readyRead connection existed would otherwise never be
        // parsed, so the signal is emitted by hand.
        if (socket->bytesAvailable() > 0)
            emit socket->readyRead();
    }
}

void FakeCamera::handle(QTcpSocket* socket, const Request& request)
{
    // Every request is logged and announced before routing, including those that get a 404.
    m_requests.append(request);
    emit requestReceived(request);
    // Both path and method must match; a POST to trigger.cgi falls through to 404.
    if (request.path == applicationPath() + QStringLiteral("trigger.cgi") && request.method == "GET") {
        handleTrigger(socket, request);
    } else if (request.path == InfoPath && request.method == "POST") {
        handleInfo(socket, request);
    } else if (request.path == applicationPath() + QStringLiteral("mempl.cgi") && request.method == "GET") {
        answer(
            socket, 200, m_databaseBody, { qMakePair(QByteArray("Content-Type"), QByteArray("text/plain")) });
    } else if (request.path == applicationPath() + QStringLiteral("alpr.cgi") && request.method == "POST") {
        answer(socket, 200, "{}");
    } else {
        answer(socket, 404, "{\"error\":\"not found\"}");
    }
}

void FakeCamera::handleTrigger(QTcpSocket* socket, const Request& request)
{
    const QString id = request.queryItem(QStringLiteral("id"));
    // Counted before the mode is applied, so with AnswerOnRetry only the first trigger since
    // construction or clear() gets the 500.
    ++m_triggersSeen;
    emit triggerReceived(id);

    switch (m_triggerMode) {
    // The socket stays open with no answer until the client gives up or stop() aborts it.
    case TriggerMode::Silence:
        return;
    case TriggerMode::Drop:
        socket->abort();
        socket->deleteLater();
        return;
    case TriggerMode::Error:
        answer(socket, 500, "{\"error\":\"busy\"}");
        return;
    case TriggerMode::AnswerOnRetry:
        if (m_triggersSeen == 1) {
            answer(socket, 500, "{\"error\":\"busy\"}");
            return;
        }
        break;
    case TriggerMode::Answer:
        break;
    }

    // In this mode the post is sent at once, without the post delay, and the trigger's answer
    // waits until the post ends, whether it succeeded or failed.
    if (m_postMode == PostMode::BeforeAnswer) {
        // The terminal has taken the result before the trigger's answer is even sent.
        QPointer<QTcpSocket> guard(socket);
        sendPost(m_postPath, readingBody(id), false, [this, guard]() {
            // The trigger connection may have closed while the post ran.
            if (guard)
                answer(guard, 200, "OK");
        });
        return;
    }
    answer(socket, 200, "OK");
    afterTrigger(id);
}

void FakeCamera::afterTrigger(const QString& id)
{
    if (m_postMode == PostMode::None)
        return;
    QTimer::singleShot(m_postDelayMs, this, [this, id]() {
        // The mode is read again when the timer fires, so a change during the delay takes effect;
        // BeforeAnswer reached here sends a normal reading.
        switch (m_postMode) {
        case PostMode::Malformed:
            sendPost(m_postPath, m_malformedBody, false);
            break;
        case PostMode::Dropped:
            sendPost(m_postPath, readingBody(id), true);
            break;
        case PostMode::Reading:
        case PostMode::BeforeAnswer:
            sendPost(m_postPath, readingBody(id), false);
            break;
        case PostMode::None:
            break;
        }
    });
}

void FakeCamera::handleInfo(QTcpSocket* socket, const Request& request)
{
    emit infoRequested();
    // An empty user turns authentication off. The header must equal "Basic " plus the Base64 of
    // "user:password", byte for byte, so a lowercase scheme name fails.
    if (!m_user.isEmpty()) {
        const QByteArray expected = "Basic " + (m_user + QLatin1Char(':') + m_password).toUtf8().toBase64();
        if (request.header("Authorization") != expected) {
            answer(socket, 401, "{\"error\":\"unauthorized\"}",
                { qMakePair(
                    QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"AXIS_B8A44F000001\"")) });
            return;
        }
    }
    switch (m_infoMode) {
    case InfoMode::Silence:
        return;
    case InfoMode::Drop:
        socket->abort();
        socket->deleteLater();
        return;
    case InfoMode::Error:
        answer(socket, 500, "{\"error\":{\"code\":500,\"message\":\"internal\"}}");
        return;
    case InfoMode::NotAnObject:
        answer(socket, 200, "[1,2,3]");
        return;
    case InfoMode::Answer:
        break;
    }
    // The device values come from setDeviceInfo and are sent even when they were never set.
    const QJsonObject properties { { "ProdFullName", m_model }, { "Version", m_firmware },
        { "SerialNumber", m_serial }, { "Brand", "AXIS" } };
    const QJsonObject body { { "apiVersion", "1.3" },
        { "data", QJsonObject { { "propertyList", properties } } } };
    answer(socket, 200, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void FakeCamera::answer(QTcpSocket* socket, int status, const QByteArray& body,
    const QList<QPair<QByteArray, QByteArray>>& headers)
{
    // Nothing is written once the peer has gone or the socket was dropped.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    bool hasType = false;
    for (const auto& header : headers) {
        bytes += header.first + ": " + header.second + "\r\n";
        hasType = hasType || header.first.compare("content-type", Qt::CaseInsensitive) == 0;
    }
    // JSON is the default content type unless the caller passed one in any letter case.
    if (!hasType)
        bytes += "Content-Type: application/json\r\n";
    // One response per connection: Connection: close plus disconnectFromHost match the parser's
    // single handled request.
    bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    socket->write(bytes);
    socket->disconnectFromHost();
}

QByteArray FakeCamera::readingBody(const QString& id) const
{
    QJsonObject reading = m_reading;
    // An "id" already in the reading wins; otherwise the trigger's id is inserted.
    if (!reading.contains(QStringLiteral("id")))
        reading.insert(QStringLiteral("id"), id);
    return QJsonDocument(reading).toJson(QJsonDocument::Compact);
}

void FakeCamera::post(const QString& path, const QByteArray& body)
{
    sendPost(path, body, false);
}

void FakeCamera::postReading(const QString& id)
{
    sendPost(m_postPath, readingBody(id), false);
}

void FakeCamera::postHeartbeat(const QByteArray& body, const QString& path)
{
    sendPost(path, body, false);
}

void FakeCamera::sendPost(
    const QString& path, const QByteArray& body, bool dropHalfway, const std::function<void()>& finished)
{
    // A child of the camera, so stop() finds and aborts posts that are still running.
    auto* socket = new QTcpSocket(this);
    auto received = QSharedPointer<QByteArray>::create();
    auto ended = QSharedPointer<bool>::create(false);
    // end can be reached from disconnected, errorOccurred and the halfway-drop timer; the shared
    // ended flag makes each post count and signal once.
    const auto end = [this, socket, received, ended, finished]() {
        if (*ended)
            return;
        *ended = true;
        // Success only means a reply starting with "HTTP/1.1 200"; any other status, an empty
        // reply or a socket error counts as failed.
        const bool answered = received->startsWith("HTTP/1.1 200");
        if (answered)
            ++m_postsAnswered;
        else
            ++m_postsFailed;
        socket->disconnect(this);
        socket->deleteLater();
        emit posted(answered);
        if (finished)
            finished();
    };

    // The terminal tells its cameras apart by the address they post from.
    if (!socket->bind(m_address, 0)) {
        // Bind failure counts as a failed post; end is deferred to the event loop, so
        // posted(false) is emitted after sendPost has returned.
        QTimer::singleShot(0, this, end);
        return;
    }
    const QByteArray request = "POST " + path.toUtf8()
        + " HTTP/1.1\r\nHost: " + m_targetHost.toString().toUtf8() + ':' + QByteArray::number(m_targetPort)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n";
    connect(socket, &QTcpSocket::connected, this, [socket, request, body, dropHalfway, end]() {
        if (!dropHalfway) {
            socket->write(request + body);
            return;
        }
        // A 40-byte body sends the headers plus 20 bytes; the socket is aborted 50 ms later and
        // counted as failed, since no reply arrived.
        socket->write(request + body.left(body.size() / 2));
        socket->flush();
        QTimer::singleShot(50, socket, [socket, end]() {
            socket->abort();
            end();
        });
    });
    connect(socket, &QTcpSocket::readyRead, this, [socket, received]() { *received += socket->readAll(); });
    connect(socket, &QTcpSocket::disconnected, this, end);
    connect(
        socket, &QAbstractSocket::errorOccurred, this, [socket, received, end](QAbstractSocket::SocketError) {
            *received += socket->readAll();
            end();
        });
    // The connection is asynchronous; every outcome reaches end through the signals connected
    // above.
    socket->connectToHost(m_targetHost, m_targetPort);
}
