/*
 * Serves scripted HTTP or HTTPS on loopback for tests, one QSslSocket per accepted descriptor. A
 * per-connection SocketState, shared by that socket's lambdas, collects bytes until the header
 * block and the Content-Length body are complete. Those bytes are parsed into a Request, which is
 * recorded and signalled before an Answer is written, held back or replaced by an abort. answerFor
 * looks up answers under "METHOD path" keys: one-shot queues first, then standing responders, with
 * the exact method ahead of "*", and the default answer last. In Https mode start() fills in
 * missing certificate paths before listening, and each connection gets a TLS configuration read
 * from those files.
 */
#include "support/TlsServer.h"

#include "support/TestCertificates.h"

#include <QFile>
#include <QPointer>
#include <QSharedPointer>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

namespace {

// One per connection, captured by its lambdas. buffer gathers bytes until a request is complete.
// handled makes later bytes be discarded once an answer is chosen, unless the answer keeps the
// connection alive. failed makes a handshake failure count and signal once, even when both
// sslErrors and errorOccurred report it.
struct SocketState {
    QByteArray buffer;
    bool handled = false;
    bool failed = false;
};

// A file that cannot be opened yields an empty array, so a bad path gives a null certificate or
// key rather than an error here.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A status not listed still has its own number written, followed by the generic phrase "Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Method and path are joined by one space, e.g. "GET /api/x" or "* /api/x"; a query never takes
// part in the key.
QString routeKey(const QByteArray& method, const QString& path)
{
    return QString::fromLatin1(method) + QLatin1Char(' ') + path;
}

} // namespace

TlsServer::Answer TlsServer::Answer::json(int status, const QByteArray& body)
{
    Answer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

TlsServer::Answer TlsServer::Answer::text(int status, const QByteArray& body, const QByteArray& contentType)
{
    Answer answer;
    answer.status = status;
    answer.body = body;
    answer.contentType = contentType;
    return answer;
}

// Clearing contentType means sendAnswer writes no Content-Type line; the body stays empty, so
// "Content-Length: 0" is sent.
TlsServer::Answer TlsServer::Answer::redirect(const QUrl& target, int status)
{
    Answer answer;
    answer.status = status;
    answer.contentType.clear();
    answer.headers.append({ "Location", target.toEncoded() });
    return answer;
}

TlsServer::Answer TlsServer::Answer::silence()
{
    Answer answer;
    answer.silent = true;
    return answer;
}

TlsServer::Answer TlsServer::Answer::dropped()
{
    Answer answer;
    answer.drop = true;
    return answer;
}

// Same as json(), except sendAnswer runs after msec through a timer whose context is the socket.
TlsServer::Answer TlsServer::Answer::delayed(int msec, int status, const QByteArray& body)
{
    Answer answer = json(status, body);
    answer.delayMs = msec;
    return answer;
}

// Linear search in received order, so a repeated header gives its first value.
QByteArray TlsServer::Request::header(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

bool TlsServer::Request::hasHeader(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

TlsServer::TlsServer(Mode mode, QObject* parent)
    : QTcpServer(parent)
    , m_mode(mode)
{
    // Registering the type lets Request be carried in queued signals and in QSignalSpy arguments.
    qRegisterMetaType<TlsServer::Request>("TlsServer::Request");
    m_defaultAnswer = Answer::json(404, "{\"error\":\"no such route\"}");
}

TlsServer::~TlsServer()
{
    close();
}

void TlsServer::setServerCertificate(const QString& certPath, const QString& keyPath)
{
    m_certPath = certPath;
    m_keyPath = keyPath;
}

void TlsServer::setClientCa(const QString& caPath)
{
    m_caPath = caPath;
}

void TlsServer::setClientCertMode(ClientCert mode)
{
    m_clientCertMode = mode;
}

bool TlsServer::start(const QHostAddress& address, quint16 port)
{
    // The test files are made only for a server that was given none of its own.
    if (m_mode == Mode::Https && (m_certPath.isEmpty() || m_caPath.isEmpty())) {
        const TestCertificates& certificates = TestCertificates::instance();
        // Certificate and key are replaced together, and only when no certificate path was set; a
        // key path given without a certificate path is overwritten.
        if (m_certPath.isEmpty()) {
            m_certPath = certificates.serverCert();
            m_keyPath = certificates.serverKey();
        }
        if (m_caPath.isEmpty())
            m_caPath = certificates.caCert();
    }
    // Port 0 lets the system pick a free port; serverPort() then reports it, and url() uses it.
    return listen(address, port);
}

QUrl TlsServer::url(const QString& path, const QString& host) const
{
    QUrl result;
    result.setScheme(m_mode == Mode::Https ? QStringLiteral("https") : QStringLiteral("http"));
    result.setHost(host.isEmpty() ? serverAddress().toString() : host);
    result.setPort(serverPort());
    // A query in `path` is split off, e.g. "/a?b=1" gives path "/a" and query "b=1".
    const int question = path.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        result.setPath(path.left(question));
        result.setQuery(path.mid(question + 1));
    } else {
        result.setPath(path);
    }
    return result;
}

void TlsServer::setAnswer(const QString& path, const Answer& answer)
{
    setAnswer("*", path, answer);
}

void TlsServer::setAnswer(const QByteArray& method, const QString& path, const Answer& answer)
{
    // The answer is captured by value, so later changes to the caller's object do not reach the
    // route.
    setResponder(method, path, [answer](const Request&) { return answer; });
}

void TlsServer::setResponder(const QByteArray& method, const QString& path, const Responder& responder)
{
    // An earlier responder under the same key is replaced.
    m_responders.insert(routeKey(method, path), responder);
}

void TlsServer::enqueueAnswer(const QByteArray& method, const QString& path, const Answer& answer)
{
    // Answers of a key queue in the order given; answerFor takes them from the front.
    m_queued[routeKey(method, path)].append(answer);
}

void TlsServer::setDefaultAnswer(const Answer& answer)
{
    m_defaultAnswer = answer;
}

void TlsServer::incomingConnection(qintptr descriptor)
{
    // The socket is a child of the server, so any socket not yet deleted goes with the server.
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    ++m_connections;
    auto state = QSharedPointer<SocketState>::create();
    // A request may arrive over several readyRead calls; nothing is answered until its header
    // block and body are both complete.
    connect(socket, &QSslSocket::readyRead, this, [this, socket, state]() {
        // After an answer was chosen without keep-alive, further bytes on this connection are read
        // and dropped.
        if (state->handled) {
            socket->readAll();
            return;
        }
        state->buffer.append(socket->readAll());
        // The body starts at headerEnd + 4, just after the empty line.
        const int headerEnd = state->buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;

        Request request;
        request.peer = socket->peerAddress();
        // Splitting on '\n' leaves '\r' at line ends; trimmed() on the request line and on each
        // header name and value removes it.
        const QList<QByteArray> lines = state->buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        const int question = target.indexOf('?');
        request.path = QString::fromUtf8(question >= 0 ? target.left(question) : target);
        request.query = question >= 0 ? QString::fromUtf8(target.mid(question + 1)) : QString();
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            // colon > 0 skips lines with no colon or with an empty name.
            if (colon > 0)
                request.headers.append(
                    { lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed() });
        }
        // A missing or non-numeric Content-Length gives 0, so the request ends at the header. With
        // length 5 and headerEnd 40, the buffer needs at least 49 bytes.
        const int length = request.header("Content-Length").toInt();
        if (state->buffer.size() - headerEnd - 4 < length)
            return;
        // Bytes beyond Content-Length are lost when the buffer is cleared.
        request.body = state->buffer.mid(headerEnd + 4, length);
        state->handled = true;
        state->buffer.clear();

        // In Plain mode there is no peer certificate, so clientCertificate stays false.
        const QSslCertificate peerCertificate = socket->peerCertificate();
        request.clientCertificate = !peerCertificate.isNull();
        request.peerCertificate = peerCertificate;
        m_requests.append(request);

        // Chosen before the signal, so a queued answer is used up even when a slot then destroys
        // the socket.
        const Answer answer = answerFor(request);
        if (answer.keepAlive)
            state->handled = false;
        // A slot connected to requestReceived may destroy the socket; then nothing more is done
        // with it.
        QPointer<QSslSocket> guard(socket);
        emit requestReceived(request);
        if (!guard)
            return;
        // handled stays set, so the connection stays open and later bytes are dropped without an
        // answer.
        if (answer.silent)
            return;
        if (answer.drop) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        if (answer.delayMs > 0)
            QTimer::singleShot(
                answer.delayMs, socket, [this, socket, answer]() { sendAnswer(socket, answer); });
        else
            sendAnswer(socket, answer);
    });
    // Counts closes from either side, including the ones that disconnectFromHost starts here.
    connect(socket, &QSslSocket::disconnected, this, [this]() { ++m_closedConnections; });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);

    // Plain sockets get no TLS configuration and no handshake error handlers.
    if (m_mode == Mode::Plain)
        return;

    // Any verification error aborts the connection; no error is ignored.
    connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
        [this, socket, state](const QList<QSslError>& errors) {
            QStringList texts;
            for (const QSslError& error : errors)
                texts.append(error.errorString());
            if (!state->failed) {
                state->failed = true;
                ++m_handshakeFailures;
                emit handshakeFailed(texts.join(QStringLiteral("; ")));
            }
            socket->abort();
            socket->deleteLater();
        });
    // Catches handshake failures that arrive without sslErrors; the failed flag keeps the two
    // handlers from counting one failure twice.
    connect(
        socket, &QSslSocket::errorOccurred, this, [this, socket, state](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::SslHandshakeFailedError && !state->failed) {
                state->failed = true;
                ++m_handshakeFailures;
                emit handshakeFailed(socket->errorString());
            }
        });

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(readFile(m_certPath), QSsl::Pem));
    // The private key is read as an RSA key in PEM form.
    configuration.setPrivateKey(QSslKey(readFile(m_keyPath), QSsl::Rsa, QSsl::Pem));
    configuration.setCaCertificates(QSslCertificate::fromData(readFile(m_caPath), QSsl::Pem));
    // Required makes a handshake without a valid client certificate fail. Optional asks for one
    // but lets the handshake go on without it.
    configuration.setPeerVerifyMode(
        m_clientCertMode == ClientCert::Required ? QSslSocket::VerifyPeer : QSslSocket::QueryPeer);
    configuration.setProtocol(QSsl::SecureProtocols);
    socket->setSslConfiguration(configuration);
    socket->startServerEncryption();
}

TlsServer::Answer TlsServer::answerFor(const Request& request)
{
    // For "GET /a" the order is: queued "GET /a", queued "* /a", responder "GET /a", responder "*
    // /a", then the default answer.
    const QString exact = routeKey(request.method, request.path);
    const QString any = routeKey("*", request.path);
    for (const QString& key : { exact, any }) {
        auto queued = m_queued.find(key);
        // An emptied queue falls through, so the standing answer applies once the one-shot answers
        // run out.
        if (queued != m_queued.end() && !queued->isEmpty())
            return queued->takeFirst();
    }
    for (const QString& key : { exact, any }) {
        auto responder = m_responders.constFind(key);
        if (responder != m_responders.constEnd())
            return (*responder)(request);
    }
    return m_defaultAnswer;
}

void TlsServer::sendAnswer(QSslSocket* socket, const Answer& answer)
{
    QByteArray out
        = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    if (!answer.contentType.isEmpty())
        out += "Content-Type: " + answer.contentType + "\r\n";
    for (const auto& header : answer.headers)
        out += header.first + ": " + header.second + "\r\n";
    // A streaming answer never gets a Content-Length; its body ends when the connection closes.
    if (!answer.omitContentLength && answer.streamBytes <= 0)
        out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    out += answer.keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    // Any `body` goes first; stream() writes the filler and closes the socket itself.
    if (answer.streamBytes > 0) {
        socket->write(out + answer.body);
        stream(socket, answer.streamBytes);
        return;
    }
    if (answer.splitPauseMs <= 0) {
        socket->write(out + answer.body);
        if (!answer.keepAlive)
            socket->disconnectFromHost();
        return;
    }
    // The body is written in two halves, e.g. 5 bytes as 2 now and 3 after the pause. The socket
    // then disconnects even with keepAlive.
    const int half = answer.body.size() / 2;
    socket->write(out + answer.body.left(half));
    const QByteArray rest = answer.body.mid(half);
    QTimer::singleShot(answer.splitPauseMs, socket, [socket, rest]() {
        socket->write(rest);
        socket->disconnectFromHost();
    });
}

void TlsServer::stream(QSslSocket* socket, qint64 bytes)
{
    // One 64 KiB filler block, shared by every stream.
    static const QByteArray chunk(64 * 1024, 'x');
    // The remaining count is shared by every call of feed on this socket.
    auto left = QSharedPointer<qint64>::create(bytes);
    const auto feed = [socket, left]() {
        // Keeps at most four chunks (256 KiB) queued, so writing follows the client's reading. For
        // 100000 bytes: 65536, then 34464, then disconnect.
        while (*left > 0 && socket->bytesToWrite() < 4 * chunk.size()) {
            const qint64 size = qMin<qint64>(*left, chunk.size());
            socket->write(chunk.constData(), size);
            *left -= size;
            if (*left == 0)
                socket->disconnectFromHost();
        }
    };
    // Each bytesWritten tops the queue up again; the direct call below starts the stream.
    connect(socket, &QSslSocket::bytesWritten, socket, feed);
    feed();
}
