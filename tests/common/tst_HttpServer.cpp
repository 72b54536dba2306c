/*
 * Tests HttpServer by starting one on a free loopback port before each test and driving it with
 * raw TCP clients. Each test checks three things: the requestReceived signals a QSignalSpy
 * records, the exact bytes each client gets back before the server closes, and the warnings that
 * LogCapture collects. Bytes go out through RawClient::send; the server parses them, emits the
 * peer address and the Request, then answers and closes. probe() sends a request of its own and
 * waits for the answer, so a test knows the server has read the earlier bytes before it checks
 * that nothing was emitted. received() drops these probe requests from what the spy recorded.
 */
#include "Common/HttpServer.h"

#include "peers/FakeCamera.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"

#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The only reply the tests expect from the server, whether it handed a request on, rejected it or
// timed it out. It is compared byte for byte with everything a client collected.
const QByteArray OkReply = "HTTP/1.1 200 OK\r\n\r\n";

// A raw TCP peer that collects everything the server sends until the server closes.
class RawClient {
public:
    // Connecting starts in the constructor, so callers then wait with waitConnected or poll the
    // socket state. Both handlers are connected before connectToHost so that no early data or
    // close is missed.
    explicit RawClient(quint16 port, const QHostAddress& host = QHostAddress::LocalHost)
    {
        // Appends each chunk, since one reply may arrive over several readyRead signals.
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this]() { m_received += m_socket.readAll(); });
        // disconnected also follows a local disconnectFromHost, so closed() means only that the
        // connection is over.
        QObject::connect(&m_socket, &QTcpSocket::disconnected, [this]() { m_closed = true; });
        m_socket.connectToHost(host, port);
    }

    // Blocks for at most TestTime::signal() and returns false on refusal or timeout.
    bool waitConnected() { return m_socket.waitForConnected(TestTime::signal()); }
    void send(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        // flush hands the bytes to the socket now, so they are on their way before the caller goes
        // on to probe or wait.
        m_socket.flush();
    }
    bool waitClosed()
    {
        // qWaitFor runs the event loop, so the readyRead and disconnected handlers fire while it
        // waits. It returns false if the server has not closed within TestTime::signal().
        return QTest::qWaitFor([this]() { return m_closed; }, TestTime::signal());
    }
    bool closed() const { return m_closed; }
    QByteArray received() const { return m_received; }
    QTcpSocket& socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    bool m_closed = false;
};

// Argument 1 of requestReceived is the Request; argument 0 is the peer address, which the tests
// read as a QHostAddress.
HttpServer::Request requestAt(const QSignalSpy& spy, int index)
{
    return spy.at(index).at(1).value<HttpServer::Request>();
}

// Content-Length is body.size() in bytes, so the declared length matches the body exactly, binary
// or not; post("/a", "12345") declares 5.
QByteArray post(const QByteArray& path, const QByteArray& body)
{
    return "POST " + path
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

class tst_HttpServer : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void parse_data();
    void parse();
    void normalizedPeer_data();
    void normalizedPeer();
    void productionDefaults();

    void wholeRequestInOneWrite();
    void splitRequestDeliveredOnce_data();
    void splitRequestDeliveredOnce();
    void bytesAfterBodyAreIgnored();
    void largeBodyUpToCap();
    void overCapsAnsweredWithoutSignal_data();
    void overCapsAnsweredWithoutSignal();
    void idlePeersAreClosed_data();
    void idlePeersAreClosed();
    void truncatedBodyIsDropped();
    void garbageAnsweredWithoutSignal_data();
    void garbageAnsweredWithoutSignal();
    void nulBytesInBodyKept();
    void parallelConnections();
    void dualStackPeerIsPlainIpv4();
    void listenTwiceKeepsOnlySecondPort();
    void listenFailureIsLogged();

    void requestDeadlineCountsFromAccept_data();
    void requestDeadlineCountsFromAccept();
    void connectionCapClosesOldestWaiting();
    void cameraPostAnsweredDuringSlowFlood();
    void unfinishedRequestsShareAByteBudget();
    void serverGoesWithWaitingConnections();

private:
    bool probe();
    QList<HttpServer::Request> received() const;

    // Recreated by init for each test and destroyed by cleanup, so no connection or setting
    // carries over between tests.
    std::unique_ptr<HttpServer> m_server;
    // Records every requestReceived of m_server, probe requests included; received() filters those
    // out.
    std::unique_ptr<QSignalSpy> m_spy;
};

// A request of its own on a new connection, answered: the server has read every byte sent before
// on the other connections (they were waiting when it took this one), and acted on them.
bool tst_HttpServer::probe()
{
    RawClient client(m_server->serverPort());
    if (!client.waitConnected())
        return false;
    // The path /probe is what received() uses to tell these requests apart from the test's own.
    client.send("GET /probe HTTP/1.1\r\n\r\n");
    // Fails if the server closes without exactly OkReply, or does not close within the wait.
    return client.waitClosed() && client.received() == OkReply;
}

// The requests signalled, without the probes.
QList<HttpServer::Request> tst_HttpServer::received() const
{
    QList<HttpServer::Request> requests;
    for (int i = 0; i < m_spy->count(); ++i) {
        const HttpServer::Request request = requestAt(*m_spy, i);
        // Matched on path only, so a test request sent to /probe would be dropped here as well.
        if (request.path != QLatin1String("/probe"))
            requests.append(request);
    }
    return requests;
}

void tst_HttpServer::init()
{
    // Bound to loopback only, so the tests never open a port on other interfaces.
    m_server = std::make_unique<HttpServer>();
    m_server->setListenAddress(QHostAddress::LocalHost);
    // The spy is attached before listen, so not even a request from a fast client can be emitted
    // unseen.
    m_spy = std::make_unique<QSignalSpy>(m_server.get(), &HttpServer::requestReceived);
    // Port 0 lets the system choose a free port, which serverPort() then gives to the clients.
    m_server->listen(0);
    QVERIFY(m_server->isListening());
}

void tst_HttpServer::cleanup()
{
    // The spy goes first because it watches a signal of the server that is destroyed next.
    m_spy.reset();
    m_server.reset();
}

// Rows for the static parseRequest. parsed says whether it must accept the bytes, and method, path
// and body are checked only when it does. The query is cut from the path, so
// "/reading?camera=1&x=2" gives "/reading".
void tst_HttpServer::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("post with query") << QByteArray(
        "POST /reading?camera=1&x=2 HTTP/1.1\r\nHost: a\r\n\r\n{\"a\":1}")
                                     << true << "POST"
                                     << "/reading" << QByteArray("{\"a\":1}");
    QTest::newRow("get without body") << QByteArray("GET /status HTTP/1.1\r\n\r\n") << true << "GET"
                                      << "/status" << QByteArray();
    // The first blank line ends the header, whichever line ending it uses. Here "\n\n" comes
    // first, so the later "\r\n\r\n" and "more" stay in the body.
    QTest::newRow("bare line feeds") << QByteArray("PUT /x HTTP/1.0\nA: b\n\nbody\r\n\r\nmore") << true
                                     << "PUT"
                                     << "/x" << QByteArray("body\r\n\r\nmore");
    // The reverse case: "\r\n\r\n" comes first, so the "\n\n" after it is body and does not end
    // the header a second time.
    QTest::newRow("crlf body holding bare line feeds")
        << QByteArray("POST /y HTTP/1.1\r\n\r\na\n\nb") << true << "POST"
        << "/y" << QByteArray("a\n\nb");
    // A header with no blank line is still accepted, with an empty body.
    QTest::newRow("no blank line") << QByteArray("GET /only-header HTTP/1.1\r\nHost: a") << true << "GET"
                                   << "/only-header" << QByteArray();
    // A space before the method makes the request line invalid.
    QTest::newRow("leading blank") << QByteArray(" GET / HTTP/1.1\r\n\r\n") << false << QString() << QString()
                                   << QByteArray();
    QTest::newRow("method only") << QByteArray("GET\r\n\r\n") << false << QString() << QString()
                                 << QByteArray();
    // A target that is only a query leaves no path, so the bytes are rejected.
    QTest::newRow("query only target")
        << QByteArray("GET ?a=1 HTTP/1.1\r\n\r\n") << false << QString() << QString() << QByteArray();
    // A NUL inside the method is rejected.
    QTest::newRow("zero byte in request line") << QByteArray("GE") + '\0' + "T / HTTP/1.1\r\n\r\n"
                                               << false << QString() << QString() << QByteArray();
    // A NUL after the path is accepted. The path stops at the NUL as "/a", and the body after the
    // blank line is kept.
    QTest::newRow("zero byte after target")
        << QByteArray("GET /a") + '\0' + "b HTTP/1.1\r\n\r\nx" << true << "GET"
        << "/a" << QByteArray("x");
    QTest::newRow("empty") << QByteArray() << false << QString() << QString() << QByteArray();
}

void tst_HttpServer::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, parsed);

    HttpServer::Request request;
    QCOMPARE(HttpServer::parseRequest(bytes, request), parsed);
    // A rejected parse is not required to leave any particular values in request, so its fields
    // are not checked.
    if (!parsed)
        return;
    QTEST(request.method, "method");
    QTEST(request.path, "path");
    QTEST(request.body, "body");
}

void tst_HttpServer::normalizedPeer_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("ipv4");

    QTest::newRow("plain ipv4") << "127.0.0.11"
                                << "127.0.0.11" << true;
    QTest::newRow("ipv4 mapped") << "::ffff:127.0.0.12"
                                 << "127.0.0.12" << true;
    QTest::newRow("ipv6 loopback") << "::1"
                                   << "::1" << false;
    QTest::newRow("ipv6 global") << "2001:db8::5"
                                 << "2001:db8::5" << false;
}

void tst_HttpServer::normalizedPeer()
{
    QFETCH(QString, address);
    QFETCH(QString, expected);
    QFETCH(bool, ipv4);

    const QHostAddress result = HttpServer::normalizedPeer(QHostAddress(address));
    QCOMPARE(result.toString(), expected);
    QCOMPARE(result.protocol() == QAbstractSocket::IPv4Protocol, ipv4);
    // For IPv4 rows the result must also compare equal to an address parsed from the plain dotted
    // form. This is what lets a peer match a camera address written as IPv4.
    if (ipv4)
        QCOMPARE(result, QHostAddress(expected));
}

// Pins the values a server starts with when nothing is set: a 16 KiB header, a 2 MiB body, 10000
// msec per request, 256 connections, the Any address, and no listening until listen() is called.
void tst_HttpServer::productionDefaults()
{
    HttpServer server;
    QCOMPARE(server.maxHeaderSize(), 16 * 1024);
    QCOMPARE(server.maxBodySize(), 2 * 1024 * 1024);
    QCOMPARE(server.requestTimeout(), 10000);
    QCOMPARE(server.maxConnections(), 256);
    QCOMPARE(server.listenAddress(), QHostAddress(QHostAddress::Any));
    QVERIFY(!server.isListening());
}

void tst_HttpServer::wholeRequestInOneWrite()
{
    RawClient client(m_server->serverPort());
    QVERIFY(client.waitConnected());
    client.send(post("/api/result?id=7", "{\"plate\":\"ABC123\"}"));

    QVERIFY(client.waitClosed());
    QCOMPARE(client.received(), OkReply);
    QCOMPARE(m_spy->count(), 1);
    // The peer argument is the client's loopback address; the query "?id=7" is gone from the path
    // checked below.
    QCOMPARE(m_spy->at(0).at(0).value<QHostAddress>(), QHostAddress(QHostAddress::LocalHost));
    const HttpServer::Request request = requestAt(*m_spy, 0);
    QCOMPARE(request.method, QString("POST"));
    QCOMPARE(request.path, QString("/api/result"));
    QCOMPARE(request.body, QByteArray("{\"plate\":\"ABC123\"}"));
}

// cuts are offsets into bytes where the client stops sending and probes. With cuts {headerEnd +
// 10, headerEnd + 2000}, the three writes carry the header plus 6 body bytes, then 1990 body
// bytes, then the rest, because the header ends 4 bytes after headerEnd.
void tst_HttpServer::splitRequestDeliveredOnce_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<QByteArray>("body");

    const QByteArray body
        = "{\"plate\":\"ABC123\",\"confidence\":97,\"image\":\"" + QByteArray(3000, 'x') + "\"}";
    const QByteArray request = post("/reading", body);
    const int headerEnd = request.indexOf("\r\n\r\n");
    QTest::newRow("inside request line") << request << QList<int> { 3 } << body;
    QTest::newRow("inside header block") << request << QList<int> { headerEnd - 5 } << body;
    // headerEnd + 2 splits the "\r\n\r\n" in half, so the end of the header is itself incomplete.
    QTest::newRow("inside blank line") << request << QList<int> { headerEnd + 2 } << body;
    QTest::newRow("right after header") << request << QList<int> { headerEnd + 4 } << body;
    QTest::newRow("body in three parts")
        << request << QList<int> { headerEnd + 10, headerEnd + 2000 } << body;
    QTest::newRow("one byte short") << request << QList<int> { request.size() - 1 } << body;

    // Content-Length 6 covers "ab\r\n\r\n". The cut falls after the first body byte, so the
    // "\r\n\r\n" arrives later and must be read as body, not as the end of the header.
    const QByteArray lf = "POST /lf HTTP/1.1\nContent-Length: 6\n\nab\r\n\r\n";
    QTest::newRow("bare line feeds, body holds crlf pair")
        << lf << QList<int> { lf.indexOf("\n\n") + 3 } << QByteArray("ab\r\n\r\n");
}

void tst_HttpServer::splitRequestDeliveredOnce()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QList<int>, cuts);
    QFETCH(QByteArray, body);

    RawClient client(m_server->serverPort());
    QVERIFY(client.waitConnected());
    // from is the start of the next chunk, and cut - from is the length of the chunk.
    int from = 0;
    for (int cut : cuts) {
        client.send(bytes.mid(from, cut - from));
        from = cut;
        // The server must neither emit nor answer a partial request.
        QVERIFY(probe());
        // Checked only after probe() has succeeded, so an empty result means the server read the
        // chunk and held it. Without the probe it could simply mean the chunk had not arrived yet.
        QVERIFY(received().isEmpty());
        QVERIFY(client.received().isEmpty());
        QVERIFY(!client.closed());
    }
    // Everything from the last cut to the end, which completes the request.
    client.send(bytes.mid(from));

    QVERIFY(client.waitClosed());
    QCOMPARE(client.received(), OkReply);
    QCOMPARE(received().size(), 1);
    QCOMPARE(received().at(0).body, body);
}

void tst_HttpServer::bytesAfterBodyAreIgnored()
{
    RawClient client(m_server->serverPort());
    QVERIFY(client.waitConnected());
    // Two requests in one write. Only the first is taken, and the server answers and closes
    // without reading the second.
    client.send(post("/a", "12345") + post("/b", "second"));

    QVERIFY(client.waitClosed());
    QCOMPARE(client.received(), OkReply);
    // The probe makes sure a second request from the first connection would have been emitted by
    // now, if it were ever going to be.
    QVERIFY(probe());
    QCOMPARE(received().size(), 1);
    QCOMPARE(received().at(0).path, QString("/a"));
    QCOMPARE(received().at(0).body, QByteArray("12345"));
}

void tst_HttpServer::largeBodyUpToCap()
{
    // With the production caps a body of exactly 2 MiB is still delivered whole.
    QByteArray body(HttpServer::DefaultMaxBodySize, '\0');
    // A varied byte pattern, unlike a single repeated byte, makes a chunk that is lost, doubled or
    // moved in the delivered body show up in the comparison.
    for (int i = 0; i < body.size(); ++i)
        body[i] = char(i * 7 + i / 251);

    RawClient client(m_server->serverPort());
    QVERIFY(client.waitConnected());
    client.send(post("/image", body));

    QVERIFY(client.waitClosed());
    QCOMPARE(client.received(), OkReply);
    QCOMPARE(m_spy->count(), 1);
    QVERIFY(requestAt(*m_spy, 0).body == body);
}

// Used with the caps the test sets: 1024 bytes of header and 4096 of body. The filler line alone
// is over 1100 bytes, so the header is over its cap whether or not it ever ends.
void tst_HttpServer::overCapsAnsweredWithoutSignal_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("headerComplete");

    const QByteArray longHeader = "X-Filler: " + QByteArray(1100, 'h') + "\r\n";
    QTest::newRow("header block over cap")
        << QByteArray("POST /a HTTP/1.1\r\n" + longHeader + "\r\n") << true;
    QTest::newRow("header never ends") << QByteArray("POST /a HTTP/1.1\r\n" + longHeader) << false;
    // 4097 is one byte over the body cap. The server must refuse on the declared length, before
    // the body arrives.
    QTest::newRow("declared body over cap")
        << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 4097\r\n\r\nabc") << true;
    QTest::newRow("huge declared body")
        << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 99999999999999999\r\n\r\n") << true;
    // Negative, non-numeric and conflicting Content-Length values are handled like an oversized
    // body: answered, closed, and never emitted.
    QTest::newRow("negative length") << QByteArray("POST /a HTTP/1.1\r\nContent-Length: -5\r\n\r\nabc")
                                     << true;
    QTest::newRow("non-numeric length")
        << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 1e3\r\n\r\nabc") << true;
    QTest::newRow("conflicting lengths")
        << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabcd") << true;
}

void tst_HttpServer::overCapsAnsweredWithoutSignal()
{
    QFETCH(QByteArray, bytes);

    // Small caps keep each row's bytes short while still going over them.
    m_server->setMaxHeaderSize(1024);
    m_server->setMaxBodySize(4096);
    LogCapture log;
    RawClient client(m_server->serverPort());
    QVERIFY(client.waitConnected());
    client.send(bytes);

    // Answered and closed at once, without waiting for more bytes or for the idle time.
    QVERIFY(client.waitClosed());
    QCOMPARE(client.received(), OkReply);
    QCOMPARE(m_spy->count(), 0);
    // Only the warning prefix is checked, because each row triggers a different message.
    QVERIFY(log.contains("[HttpServer] WARN: "));
}

// Three ways to leave the server waiting: sending nothing, stopping inside the header, and sending
// 5 of 10 declared body bytes.
void tst_HttpServer::idlePeersAreClosed_data()
{
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("silent peer") << QByteArray();
    QTest::newRow("header never finished") << QByteArray("POST /a HTTP/1.1\r\nHost: x\r\n");
    QTest::newRow("body never finished") << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345");
}

void tst_HttpServer::idlePeersAreClosed()
{
    QFETCH(QByteArray, bytes);

    // With 300 msec the test ends quickly, and the logged message quotes that number.
    m_server->setRequestTimeout(300);
    LogCapture log;
    RawClient client(m_server->serverPort());
    QVERIFY(client.waitConnected());
    if (!bytes.isEmpty())
        client.send(bytes);

    QVERIFY(client.waitClosed());
    // A connection closed for taking too long is still answered with OkReply first.
    QCOMPARE(client.received(), OkReply);
    QCOMPARE(m_spy->count(), 0);
    QVERIFY(log.contains("[HttpServer] WARN: No whole request from 127.0.0.1 within 300 msec. Closing."));
}

void tst_HttpServer::truncatedBodyIsDropped()
{
    LogCapture log;
    {
        RawClient client(m_server->serverPort());
        QVERIFY(client.waitConnected());
        // Only 11 of the 100 declared body bytes are sent.
        client.send("POST /a HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly-a-part");
        // The probe ensures the server has buffered the partial body before the client leaves, so
        // the warning below is about a partial request and not an empty one.
        QVERIFY(probe());
        QVERIFY(received().isEmpty());
        client.socket().disconnectFromHost();
    }
    // The wait runs the event loop until the server has noticed the close and logged it.
    QTRY_VERIFY_WITH_TIMEOUT(
        log.contains("[HttpServer] WARN: Incomplete request from 127.0.0.1"), TestTime::signal());
    QVERIFY(received().isEmpty());
}

void tst_HttpServer::garbageAnsweredWithoutSignal_data()
{
    QTest::addColumn<QByteArray>("bytes");

    // 600 bytes of noise ending with a blank line, so the header appears complete and the server
    // rejects it at once instead of waiting for more bytes.
    QByteArray noise;
    for (int i = 0; i < 600; ++i)
        noise.append(char((i * 131 + 17) % 256));
    noise.append("\r\n\r\n");
    QTest::newRow("binary noise") << noise;
    QTest::newRow("leading blank") << QByteArray(" POST /a HTTP/1.1\r\n\r\n");
    QTest::newRow("zeros") << QByteArray(64, '\0') + "\r\n\r\n";
    // The body is complete and well declared; only the NUL in the method makes the request
    // invalid.
    QTest::newRow("zero inside method")
        << QByteArray("PO") + '\0' + "ST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nab";
    QTest::newRow("tls hello on plain port") << QByteArray::fromHex("160301002e0100002a0303") + "\r\n\r\n";
}

void tst_HttpServer::garbageAnsweredWithoutSignal()
{
    QFETCH(QByteArray, bytes);

    RawClient client(m_server->serverPort());
    QVERIFY(client.waitConnected());
    client.send(bytes);

    QVERIFY(client.waitClosed());
    QCOMPARE(client.received(), OkReply);
    QCOMPARE(m_spy->count(), 0);
}

void tst_HttpServer::nulBytesInBodyKept()
{
    // The length is given explicitly, because building from the literal alone would stop at its
    // first NUL and leave "a".
    const QByteArray body("a\0b\0\0c", 6);
    RawClient client(m_server->serverPort());
    QVERIFY(client.waitConnected());
    client.send(post("/bin", body));

    QVERIFY(client.waitClosed());
    QCOMPARE(m_spy->count(), 1);
    QCOMPARE(requestAt(*m_spy, 0).body, body);
}

void tst_HttpServer::parallelConnections()
{
    // 200 clients, which stays below the default cap of 256, so no connection is closed to make
    // room.
    constexpr int Clients = 200;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < Clients; ++i)
        clients.push_back(std::make_unique<RawClient>(m_server->serverPort()));
    // Connected through the event loop: the server must keep accepting meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(clients.begin(), clients.end(),
                                 [](const std::unique_ptr<RawClient>& client) {
                                     return client->socket().state() == QAbstractSocket::ConnectedState;
                                 }),
        TestTime::start());
    // Every connection is open before any request is sent.
    for (int i = 0; i < Clients; ++i)
        clients[i]->send(post("/p", QByteArray::number(i)));

    // Each body is the client's index 0..199, so the 200 distinct values collected below show that
    // each request was delivered once.
    QTRY_COMPARE_WITH_TIMEOUT(m_spy->count(), Clients, TestTime::start());
    for (auto& client : clients) {
        QVERIFY(client->waitClosed());
        QCOMPARE(client->received(), OkReply);
    }
    QSet<int> seen;
    for (int i = 0; i < m_spy->count(); ++i)
        seen.insert(requestAt(*m_spy, i).body.toInt());
    QCOMPARE(seen.size(), Clients);
    // After the probe, no request can still be on its way, so the count of 200 is final.
    QVERIFY(probe());
    QCOMPARE(received().size(), Clients);
}

void tst_HttpServer::dualStackPeerIsPlainIpv4()
{
    // A dual-stack listener sees IPv4 peers as IPv4-mapped IPv6 addresses. The same happens to an
    // IPv6 socket that is open to IPv4 and bound to the mapped loopback, which keeps the test on
    // loopback; Qt refuses to bind such an address itself, so the socket is handed over ready.
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    // Setting IPV6_V6ONLY to 0 lets the IPv6 socket accept IPv4 clients, which then appear with
    // mapped addresses.
    const int v6only = 0;
    QCOMPARE(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)), 0);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    QCOMPARE(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        QSKIP("this host cannot bind an IPv6 socket to the IPv4-mapped loopback");
    }

    HttpServer server;
    QSignalSpy spy(&server, &HttpServer::requestReceived);
    // The server's own QTcpServer is found as its child and given the prepared descriptor, in
    // place of a call to listen.
    auto* listener = server.findChild<QTcpServer*>();
    QVERIFY(listener);
    QVERIFY(listener->setSocketDescriptor(fd));

    RawClient client(listener->serverPort(), QHostAddress(QStringLiteral("127.0.0.1")));
    QVERIFY(client.waitConnected());
    client.send(post("/cam", "{}"));
    QVERIFY(client.waitClosed());

    QCOMPARE(spy.count(), 1);
    const QHostAddress peer = spy.at(0).at(0).value<QHostAddress>();
    QCOMPARE(peer.protocol(), QAbstractSocket::IPv4Protocol);
    QCOMPARE(peer.toString(), QString("127.0.0.1"));
    QCOMPARE(peer, QHostAddress(QHostAddress::LocalHost));
}

void tst_HttpServer::listenTwiceKeepsOnlySecondPort()
{
    const quint16 first = m_server->serverPort();
    // Listening on port 0 and then closing yields a port that was free a moment ago, for the
    // second listen.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 second = probe.serverPort();
    probe.close();

    m_server->listen(second);
    QVERIFY(m_server->isListening());
    QCOMPARE(m_server->serverPort(), second);

    QTcpSocket old;
    old.connectToHost(QHostAddress::LocalHost, first);
    // The first port now refuses connections, so a second listen() must close the first listener
    // and not just add a port.
    QVERIFY(!old.waitForConnected(TestTime::signal()));
    QCOMPARE(old.error(), QAbstractSocket::ConnectionRefusedError);

    RawClient client(second);
    QVERIFY(client.waitConnected());
    client.send("GET /ping HTTP/1.1\r\n\r\n");
    QVERIFY(client.waitClosed());
    QCOMPARE(m_spy->count(), 1);
}

// A second server on the port the first already holds must fail to listen, log exactly one ERROR
// line, and leave the first listening.
void tst_HttpServer::listenFailureIsLogged()
{
    LogCapture log;
    HttpServer other;
    other.setListenAddress(QHostAddress::LocalHost);
    other.listen(m_server->serverPort());
    QVERIFY(!other.isListening());
    QCOMPARE(log.count("[HttpServer] ERROR: Failed to listen : "), 1);
    QVERIFY(m_server->isListening());
}

namespace {

// A request whose last byte is held back, so that the connection waits until `SlowTail` follows.
const QByteArray SlowHead = "POST /slow HTTP/1.1\r\nContent-Length: 1\r\n\r\n";
const QByteArray SlowTail = "x";
// Logged once for each accepted connection, so counting it tells how many the server has taken so
// far.
const QString Accepted = QStringLiteral("[HttpServer] New connection received from : ");
// The evicted peer's address follows this prefix.
const QString Evicted = QStringLiteral(
    "[HttpServer] WARN: Too many connections waiting for a request. Closing the oldest, from ");

// Used with QTRY_* macros so the event loop keeps running while the state is polled.
bool isConnected(RawClient& client)
{
    return client.socket().state() == QAbstractSocket::ConnectedState;
}

} // namespace

void tst_HttpServer::requestDeadlineCountsFromAccept_data()
{
    QTest::addColumn<QByteArray>("head");

    // After the head, the peer goes on sending one byte at a time and never ends its request.
    QTest::newRow("header trickled") << QByteArray("POST /a HTTP/1.1\r\nX-Slow: ");
    // With 100000 declared bytes, the trickle below can never complete the body.
    QTest::newRow("body trickled") << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
}

void tst_HttpServer::requestDeadlineCountsFromAccept()
{
    QFETCH(QByteArray, head);

    m_server->setRequestTimeout(300);
    LogCapture log;
    RawClient client(m_server->serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(isConnected(client), TestTime::signal());
    client.send(head);
    // Bytes arrive far more often than the request time: they must not keep the connection open.
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, [&client]() {
        if (isConnected(client))
            client.send("a");
    });
    // A byte every 20 msec is about 15 bytes per 300 msec window. A deadline reset by each byte
    // would never expire; one counted from accept does.
    trickle.start(20);

    QTRY_VERIFY_WITH_TIMEOUT(client.closed(), TestTime::signal());
    trickle.stop();
    QCOMPARE(m_spy->count(), 0);
    // Exactly one warning, so the connection was not also closed a second time by another path.
    QCOMPARE(log.count("[HttpServer] WARN: No whole request from 127.0.0.1 within 300 msec. Closing."), 1);
}

void tst_HttpServer::connectionCapClosesOldestWaiting()
{
    // With a cap of 3, a fourth waiting connection forces an eviction.
    m_server->setMaxConnections(3);
    // Only the cap may close a connection here, however loaded the machine.
    m_server->setRequestTimeout(TestTime::process());
    LogCapture log;

    // Accepted one after the other, so that their age is known.
    std::vector<std::unique_ptr<RawClient>> slow;
    // Each connection waits until the server has logged i + 1 accepts before the next one starts,
    // so the order of acceptance is fixed.
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawClient>(m_server->serverPort()));
        QTRY_VERIFY_WITH_TIMEOUT(isConnected(*slow.back()), TestTime::signal());
        // SlowHead declares one body byte and sends none, so the connection stays waiting for its
        // request.
        slow.back()->send(SlowHead);
        QTRY_COMPARE_WITH_TIMEOUT(log.count(Accepted), i + 1, TestTime::signal());
    }
    // The fourth made room by closing the first at once, without an answer.
    QTRY_VERIFY_WITH_TIMEOUT(slow[0]->closed(), TestTime::signal());
    QVERIFY(slow[0]->received().isEmpty());

    // A whole request on a new connection is still taken, and closes the next oldest.
    RawClient post(m_server->serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(isConnected(post), TestTime::signal());
    // ::post names the free function, because the local RawClient called post hides it.
    post.send(::post("/result", "{\"plate\":\"KXB4321\"}"));
    QTRY_VERIFY_WITH_TIMEOUT(post.closed(), TestTime::signal());
    QCOMPARE(post.received(), OkReply);
    QCOMPARE(m_spy->count(), 1);
    QCOMPARE(requestAt(*m_spy, 0).body, QByteArray("{\"plate\":\"KXB4321\"}"));
    // The post connection was a fourth waiting connection. Against the cap of 3 it evicted
    // slow[1], the oldest one left after slow[0].
    QTRY_VERIFY_WITH_TIMEOUT(slow[1]->closed(), TestTime::signal());
    QVERIFY(slow[1]->received().isEmpty());

    // The younger ones were left alone: they finish their requests and are answered.
    for (int i = 2; i < 4; ++i) {
        QVERIFY(!slow[i]->closed());
        slow[i]->send(SlowTail);
        QTRY_VERIFY_WITH_TIMEOUT(slow[i]->closed(), TestTime::signal());
        QCOMPARE(slow[i]->received(), OkReply);
    }
    // Three requests in all: the post, then slow[2] and slow[3].
    QCOMPARE(m_spy->count(), 3);
    // One eviction for slow[0] and one for slow[1], both from 127.0.0.1.
    QCOMPARE(log.count(Evicted + QStringLiteral("127.0.0.1")), 2);
}

void tst_HttpServer::cameraPostAnsweredDuringSlowFlood()
{
    // The production cap, against more slow connections than it allows.
    const int cap = m_server->maxConnections();
    // 40 more slow connections than the cap allows, with the default cap of 256 giving 296.
    const int flood = cap + 40;
    m_server->setRequestTimeout(TestTime::process());
    LogCapture log;

    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < flood; ++i)
        slow.push_back(std::make_unique<RawClient>(m_server->serverPort()));
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(slow.begin(), slow.end(),
                                 [](const std::unique_ptr<RawClient>& client) {
                                     // A client may already have been evicted by the time it is
                                     // checked, so being closed counts as settled too.
                                     return isConnected(*client) || client->closed();
                                 }),
        TestTime::start());
    // Only connections still open send SlowHead; an evicted one has nothing to send on.
    for (auto& client : slow) {
        if (isConnected(*client))
            client->send(SlowHead);
    }
    QTRY_COMPARE_WITH_TIMEOUT(log.count(Accepted), flood, TestTime::start());
    const auto closedCount = [&slow]() {
        return int(std::count_if(slow.begin(), slow.end(),
            [](const std::unique_ptr<RawClient>& client) { return client->closed(); }));
    };
    // The server keeps cap connections waiting and closes the 40 beyond it.
    QTRY_COMPARE_WITH_TIMEOUT(closedCount(), flood - cap, TestTime::start());

    // A camera's post from its own address is answered and handed on.
    FakeCamera camera(FakeCamera::Kind::Plate, QHostAddress(QStringLiteral("127.0.0.11")));
    camera.setPostTarget(m_server->serverPort());
    QSignalSpy posted(&camera, &FakeCamera::posted);
    camera.post(QStringLiteral("/result"), "{\"plate\":\"KXB4321\"}");
    QVERIFY(posted.wait(TestTime::step()));
    // The first argument of posted must be true for this post.
    QCOMPARE(posted.at(0).at(0).toBool(), true);
    QCOMPARE(m_spy->count(), 1);
    QCOMPARE(m_spy->at(0).at(0).value<QHostAddress>(), QHostAddress(QStringLiteral("127.0.0.11")));
    QCOMPARE(requestAt(*m_spy, 0).body, QByteArray("{\"plate\":\"KXB4321\"}"));

    // Its connection took the place of one more slow peer; every other one is still served.
    QTRY_COMPARE_WITH_TIMEOUT(closedCount(), flood - cap + 1, TestTime::signal());
    for (auto& client : slow) {
        if (client->closed())
            QVERIFY(client->received().isEmpty());
        else
            client->send(SlowTail);
    }
    // 255 remaining slow peers plus the camera give cap signals.
    QTRY_COMPARE_WITH_TIMEOUT(m_spy->count(), cap, TestTime::start());
    for (auto& client : slow) {
        QTRY_VERIFY_WITH_TIMEOUT(client->closed(), TestTime::signal());
    }
    QCOMPARE(int(std::count_if(slow.begin(), slow.end(),
                 [](const std::unique_ptr<RawClient>& client) { return client->received() == OkReply; })),
        cap - 1);
    // 40 evictions from the flood, plus 1 caused by the camera.
    QCOMPARE(log.count(Evicted), flood - cap + 1);
}

void tst_HttpServer::unfinishedRequestsShareAByteBudget()
{
    m_server->setMaxHeaderSize(1024);
    m_server->setMaxBodySize(8192);
    // Only the byte budget may close a connection here, however loaded the machine.
    m_server->setRequestTimeout(TestTime::process());
    // The budget is BufferedRequests times the largest request the caps allow, 1024 + 8192 bytes
    // each.
    const qint64 budget = HttpServer::BufferedRequests * (1024 + 8192);
    const QString overBudget = QStringLiteral("[HttpServer] WARN: Requests waiting hold more than %1 bytes. "
                                              "Closing the oldest, from 127.0.0.1")
                                   .arg(budget);
    LogCapture log;

    // Each holds all but the last bytes of a body within the caps; one more than the budget allows
    // for. Each is read before the next comes, so that their age is known.
    const QByteArray body(8000, 'b');
    const QByteArray head = "POST /big HTTP/1.1\r\nContent-Length: 8000\r\n\r\n";
    const int held = 7900;
    // Each connection holds 44 header bytes plus 7900 body bytes, 7944 in all, which is under both
    // caps. count is the smallest number of such connections whose total exceeds the budget, so
    // count - 1 of them still fit within it.
    const int count = int(budget / (head.size() + held)) + 1;
    std::vector<std::unique_ptr<RawClient>> large;
    for (int i = 0; i < count; ++i) {
        large.push_back(std::make_unique<RawClient>(m_server->serverPort()));
        QTRY_VERIFY_WITH_TIMEOUT(isConnected(*large.back()), TestTime::signal());
        large.back()->send(head + body.left(held));
        // The probe makes sure the server has read these bytes before the next connection comes,
        // which fixes the order and the bytes held.
        QVERIFY(probe());
    }

    // The last one took the budget over: the oldest was closed at once, without an answer.
    QTRY_VERIFY_WITH_TIMEOUT(large[0]->closed(), TestTime::signal());
    QVERIFY(large[0]->received().isEmpty());
    // Exactly one eviction: dropping the oldest brought the total back within the budget.
    QCOMPARE(log.count(overBudget), 1);

    // The others finish their requests and are handed on whole.
    for (int i = 1; i < count; ++i) {
        QVERIFY(!large[i]->closed());
        // The last 100 body bytes complete the request.
        large[i]->send(body.mid(held));
        QTRY_VERIFY_WITH_TIMEOUT(large[i]->closed(), TestTime::signal());
        QCOMPARE(large[i]->received(), OkReply);
    }
    const QList<HttpServer::Request> requests = received();
    QCOMPARE(requests.size(), count - 1);
    for (const HttpServer::Request& request : requests)
        QCOMPARE(request.body, body);

    // Their bytes were given back: as many again fit without closing any.
    std::vector<std::unique_ptr<RawClient>> again;
    // count - 1 new connections fill the budget again, to the same level the old ones did without
    // going over it.
    for (int i = 0; i < count - 1; ++i) {
        again.push_back(std::make_unique<RawClient>(m_server->serverPort()));
        QTRY_VERIFY_WITH_TIMEOUT(isConnected(*again.back()), TestTime::signal());
        again.back()->send(head + body.left(held));
        QVERIFY(probe());
    }
    for (auto& client : again)
        QVERIFY(!client->closed());
    // Still the single eviction from before.
    QCOMPARE(log.count(overBudget), 1);
}

void tst_HttpServer::serverGoesWithWaitingConnections()
{
    LogCapture log;
    RawClient first(m_server->serverPort());
    RawClient second(m_server->serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(isConnected(first) && isConnected(second), TestTime::signal());
    // first waits for its last body byte; second sends nothing. Both are logged as accepted before
    // the server goes.
    first.send(SlowHead);
    QTRY_COMPARE_WITH_TIMEOUT(log.count(Accepted), 2, TestTime::signal());

    // The spy goes before the server, in the same order cleanup uses. cleanup then resets pointers
    // that are already empty.
    m_spy.reset();
    m_server.reset();
    // Destroying the server must also close connections that are still waiting for a request.
    QTRY_VERIFY_WITH_TIMEOUT(first.closed() && second.closed(), TestTime::signal());
}

// QTEST_MAIN supplies main(). The moc include is needed because the Q_OBJECT class is declared in
// this .cpp.
QTEST_MAIN(tst_HttpServer)
#include "tst_HttpServer.moc"
