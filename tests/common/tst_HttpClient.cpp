/*
 * Drives HttpClient against local TlsServer instances, over plain HTTP or over TLS with client
 * certificates from TestCertificates, and checks both what the server received and what the client
 * reported. Each request's Deferred goes through watch, whose callbacks fill a shared Outcome, and
 * settle runs the event loop until done or fail has fired. probe then sends one more request, so
 * everything sent earlier has reached the server before its counts are read. LogCapture collects
 * the client's log lines for comparison. The tests cover invalid URLs, answer parsing, request
 * bodies, header cleaning, TLS setups, timeouts, progress, redirects, authentication, threads and
 * destruction mid-request.
 */
#include "Common/HttpClient.h"

#include "support/LogCapture.h"
#include "support/TestCertificates.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"
#include "support/TlsServer.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSharedPointer>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// What one request's callbacks left behind. It is shared between watch's lambdas and the test, so
// it outlives the call that created it.
struct Outcome {
    // Number of times done or fail ran. Tests compare it with 1 to catch a request that settles
    // twice, and with 0 for one still pending.
    int settled = 0;
    int state = 0; // 1 resolved, 2 rejected
    int status = 0;
    QJsonValue body;
    // Every progress report in arrival order, as percent and text.
    QList<QPair<int, QString>> progress;
    // Thread the final callback ran on; requestFromWorkerThread compares it with the calling
    // thread.
    QThread* thread = nullptr;
};

using OutcomePtr = QSharedPointer<Outcome>;

// Attaches progress, fail and done handlers to the same Deferred and returns without waiting.
// invalidUrlSendsNothing reads settled right after this returns, so a Deferred that is already
// rejected must still run fail when it is attached here.
OutcomePtr watch(const Deferred<int, QJsonValue>& deferred)
{
    auto outcome = OutcomePtr::create();
    deferred
        .progress([outcome](int percent, QJsonValue text) {
            outcome->progress.append({ percent, text.toString() });
        })
        .fail([outcome](int status, QJsonValue body) {
            ++outcome->settled;
            outcome->state = 2;
            outcome->status = status;
            outcome->body = body;
            outcome->thread = QThread::currentThread();
        })
        .done([outcome](int status, QJsonValue body) {
            ++outcome->settled;
            outcome->state = 1;
            outcome->status = status;
            outcome->body = body;
            outcome->thread = QThread::currentThread();
        });
    return outcome;
}

// Processes events until a final callback has run and returns false if timeoutMs passes first, so
// a test fails through QVERIFY instead of hanging.
bool settle(const OutcomePtr& outcome, int timeoutMs = TestTime::step())
{
    return QTest::qWaitFor([&outcome]() { return outcome->settled > 0; }, timeoutMs);
}

// Points the client at the shared test CA, device certificate and key, by file path.
void useCertificates(HttpClient& client)
{
    const TestCertificates& certificates = TestCertificates::instance();
    client.setTLSRootCA(certificates.caCert());
    client.setTLSCert(certificates.clientCert());
    client.setTLSKey(certificates.clientKey());
}

// A request of the client's own to `server`, sent now and settled: what the client sent the server
// before has arrived. Counted among the server's requests, on "/probe".
bool probe(HttpClient& client, TlsServer& server)
{
    // The answer is set on every call, so probe works on any server, including one used only as a
    // redirect target.
    server.setAnswer("/probe", TlsServer::Answer::json(200, "{}"));
    const OutcomePtr outcome = watch(client.get(server.url("/probe")));
    // Checking the path makes sure the server's last request is this one and not an earlier
    // request arriving late.
    return settle(outcome) && server.lastRequest().path == QLatin1String("/probe");
}

// Parses the test's JSON text. Anything that is not an array gives an object, and text that fails
// to parse gives an empty one.
QJsonValue json(const QByteArray& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text);
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

} // namespace

class tst_HttpClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void invalidUrlSendsNothing_data();
    void invalidUrlSendsNothing();
    void answers_data();
    void answers();
    void requestBodies_data();
    void requestBodies();
    void headersSentWithoutLineBreaks();
    void logHidesPassword();
    void tlsMatrix_data();
    void tlsMatrix();
    void tlsFilesReplacedReachNextRequest();
    void requestUnderWaySurvivesTlsChange();
    void silentServerTimesOut();
    void zeroTimeoutWaits();
    void progress_data();
    void progress();
    void redirectRepeatsVerbAndBody_data();
    void redirectRepeatsVerbAndBody();
    void redirectChainIsCapped_data();
    void redirectChainIsCapped();
    void redirectRefused_data();
    void redirectRefused();
    void redirectToAnotherHostDropsCredentials();
    void authenticationRequired();
    void requestFromWorkerThread();
    void destroyedWithRequestRunning();
};

void tst_HttpClient::initTestCase()
{
    const TestCertificates& certificates = TestCertificates::instance();
    // Stops the whole run up front, with the loader's error text, when the certificate files
    // cannot be loaded.
    QVERIFY2(certificates.isValid(), qPrintable(certificates.error()));
}

void tst_HttpClient::invalidUrlSendsNothing_data()
{
    QTest::addColumn<QUrl>("url");
    // Each row is a URL that QUrl itself rejects, which the test checks first.
    QTest::newRow("empty") << QUrl();
    QTest::newRow("bad host") << QUrl("http://exa mple.com/x");
    QTest::newRow("bad ipv6") << QUrl("http://[::1/x");
}

void tst_HttpClient::invalidUrlSendsNothing()
{
    QFETCH(QUrl, url);
    QVERIFY(!url.isValid());

    LogCapture log;
    HttpClient client;
    const OutcomePtr get = watch(client.get(url));
    const OutcomePtr post = watch(client.post(url, QJsonObject { { "a", 1 } }));
    // Rejected synchronously.
    for (const OutcomePtr& outcome : { get, post }) {
        QCOMPARE(outcome->settled, 1);
        QCOMPARE(outcome->state, 2);
        QCOMPARE(outcome->status, 0);
        QCOMPARE(outcome->body, QJsonValue("Invalid URL"));
    }
    // One error line per request.
    QCOMPARE(log.count("[HttpClient] ERROR: Invalid URL : "), 2);
    // No network access manager is created, so nothing was handed to the network layer.
    QCOMPARE(log.count("Creating new Network Access Manager"), 0);
}

void tst_HttpClient::answers_data()
{
    QTest::addColumn<TlsServer::Answer>("answer");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonValue>("body");

    // The rows show the parsing rules. A success code resolves with the parsed body. An empty body
    // gives an empty string, and leading white space or a UTF-8 byte-order mark is skipped. Broken
    // JSON gives an empty object. A text body is cut at its first zero byte and decoded as UTF-8.
    // An error code rejects and passes a JSON object body on, but an array or HTML body is
    // replaced by the error text.
    QTest::newRow("200 object") << TlsServer::Answer::json(200, "{\"a\":1,\"b\":[true]}") << 1 << 200
                                << json("{\"a\":1,\"b\":[true]}");
    QTest::newRow("201 array") << TlsServer::Answer::json(201, "[1,\"x\"]") << 1 << 201 << json("[1,\"x\"]");
    QTest::newRow("200 empty") << TlsServer::Answer::json(200, "") << 1 << 200 << QJsonValue(QString());
    QTest::newRow("200 object after white space")
        << TlsServer::Answer::json(200, "\r\n \t{\"a\":1}\n") << 1 << 200 << json("{\"a\":1}");
    QTest::newRow("200 array after a byte-order mark")
        << TlsServer::Answer::json(200, "\xEF\xBB\xBF[2]") << 1 << 200 << json("[2]");
    QTest::newRow("200 broken json") << TlsServer::Answer::json(200, "{\"a\":") << 1 << 200
                                     << QJsonValue(QJsonObject());
    QTest::newRow("200 text up to zero byte")
        << TlsServer::Answer::text(200, QByteArray("caf\xc3\xa9") + '\0' + "tail", "text/plain") << 1 << 200
        << QJsonValue(QString::fromUtf8("caf\xc3\xa9"));
    QTest::newRow("404 object") << TlsServer::Answer::json(404, "{\"error\":\"gone\"}") << 2 << 404
                                << json("{\"error\":\"gone\"}");
    QTest::newRow("500 array") << TlsServer::Answer::json(500, "[1]") << 2 << 500
                               << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("404 html") << TlsServer::Answer::text(404, "<html>not here</html>") << 2 << 404
                              << QJsonValue(QJsonValue::Undefined);
}

// Undefined in the table stands for "the network library's error text".
void tst_HttpClient::answers()
{
    QFETCH(TlsServer::Answer, answer);
    QFETCH(int, state);
    QFETCH(int, status);
    QFETCH(QJsonValue, body);

    TlsServer server;
    QVERIFY(server.start());
    server.setAnswer("/api/v1/device/x", answer);
    HttpClient client;
    useCertificates(client);

    const OutcomePtr outcome = watch(client.get(server.url("/api/v1/device/x")));
    QVERIFY(settle(outcome));
    QCOMPARE(outcome->state, state);
    QCOMPARE(outcome->status, status);
    // For an Undefined row only the kind of text is checked, since its exact wording comes from
    // the network library.
    if (body.isUndefined()) {
        QVERIFY(outcome->body.isString());
        QVERIFY(outcome->body.toString().contains("server replied"));
    } else {
        QCOMPARE(outcome->body, body);
    }
    // Exactly one callback ran and exactly one request went out, with the client certificate
    // presented.
    QCOMPARE(outcome->settled, 1);
    QCOMPARE(server.requestCount(), 1);
    QVERIFY(server.lastRequest().clientCertificate);
}

void tst_HttpClient::requestBodies_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QJsonValue>("data");
    QTest::addColumn<QByteArray>("sent");

    // GET, DELETE and bodies that are neither object, array nor string send nothing. Objects go
    // out compact with keys sorted: {"b": 2, "a": [1, 2]} is sent as {"a":[1,2],"b":2}.
    QTest::newRow("get") << "GET" << QJsonValue() << QByteArray();
    QTest::newRow("delete") << "DELETE" << QJsonValue() << QByteArray();
    QTest::newRow("post object") << "POST" << json("{\"b\": 2, \"a\": [1, 2]}")
                                 << QByteArray("{\"a\":[1,2],\"b\":2}");
    QTest::newRow("post array") << "POST" << json("[ {\"x\": null} ]") << QByteArray("[{\"x\":null}]");
    // A string is sent as its raw UTF-8 bytes with the inner quotes unescaped, not as a JSON
    // string literal.
    QTest::newRow("post string") << "POST" << QJsonValue(QString::fromUtf8("Καλή \"μέρα\""))
                                 << QString::fromUtf8("Καλή \"μέρα\"").toUtf8();
    QTest::newRow("put number") << "PUT" << QJsonValue(42) << QByteArray();
    QTest::newRow("put bool") << "PUT" << QJsonValue(true) << QByteArray();
    QTest::newRow("post null") << "POST" << QJsonValue() << QByteArray();
    QTest::newRow("put object") << "PUT" << json("{\"k\":\"v\"}") << QByteArray("{\"k\":\"v\"}");
}

void tst_HttpClient::requestBodies()
{
    QFETCH(QString, verb);
    QFETCH(QJsonValue, data);
    QFETCH(QByteArray, sent);

    // Plain HTTP, so no client certificate is expected.
    TlsServer server(TlsServer::Mode::Plain);
    QVERIFY(server.start());
    server.setAnswer("/r", TlsServer::Answer::json(200, "{}"));
    HttpClient client;
    client.setHeader("Content-Type", "application/json");
    // The query must reach the server separately from the path.
    const QUrl url = server.url("/r?x=1");

    // Picks the client method that matches the row's verb; anything other than GET, DELETE or PUT
    // goes through post.
    Deferred<int, QJsonValue> deferred;
    if (verb == "GET")
        deferred = client.get(url);
    else if (verb == "DELETE")
        deferred = client.del(url);
    else if (verb == "PUT")
        deferred = client.put(url, data);
    else
        deferred = client.post(url, data);
    const OutcomePtr outcome = watch(deferred);
    QVERIFY(settle(outcome));
    QCOMPARE(outcome->state, 1);

    QCOMPARE(server.requestCount(), 1);
    const TlsServer::Request request = server.lastRequest();
    QCOMPARE(QString::fromLatin1(request.method), verb);
    QCOMPARE(request.path, QString("/r"));
    QCOMPARE(request.query, QString("x=1"));
    QCOMPARE(request.body, sent);
    QVERIFY(!request.clientCertificate);
}

void tst_HttpClient::headersSentWithoutLineBreaks()
{
    TlsServer server;
    QVERIFY(server.start());
    server.setAnswer("/h", TlsServer::Answer::json(200, "{}"));
    HttpClient client;
    useCertificates(client);
    // Setting the same name again replaces the value, which is why four headers remain below.
    client.setHeader("X-API-Key", "old");
    client.setHeader("X-API-Key", "secret-key");
    client.setHeader("User-Agent", "zelk/terminal");
    // Carriage returns and line feeds are removed from names and values as they are set, so this
    // text stays one header value and cannot form a separate header line.
    client.setHeader("X-Note", "a\r\nInjected: yes\r\n\r\nGET /evil HTTP/1.1");
    client.setHeader("X-Bad\r\nName", "v\n");

    // X-API-Key, User-Agent, X-Note and X-BadName.
    QCOMPARE(client.headers().size(), 4);
    QCOMPARE(client.headers().value("X-API-Key"), QString("secret-key"));
    QCOMPARE(client.headers().value("X-Note"), QString("aInjected: yesGET /evil HTTP/1.1"));
    QCOMPARE(client.headers().value("X-BadName"), QString("v"));

    const OutcomePtr outcome = watch(client.get(server.url("/h")));
    QVERIFY(settle(outcome));
    QCOMPARE(outcome->state, 1);
    // probe gets all earlier traffic to the server first; a second request carried inside a header
    // value would then make the count three.
    QVERIFY(probe(client, server));
    QCOMPARE(server.requestCount(), 2);
    // The first request is the one sent to "/h".
    const TlsServer::Request request = server.requests().first();
    QCOMPARE(request.header("X-API-Key"), QByteArray("secret-key"));
    QCOMPARE(request.header("User-Agent"), QByteArray("zelk/terminal"));
    QCOMPARE(request.header("X-Note"), QByteArray("aInjected: yesGET /evil HTTP/1.1"));
    QCOMPARE(request.header("X-BadName"), QByteArray("v"));
    QVERIFY(!request.hasHeader("Injected"));
}

void tst_HttpClient::logHidesPassword()
{
    TlsServer server(TlsServer::Mode::Plain);
    QVERIFY(server.start());
    server.setAnswer("/cam", TlsServer::Answer::json(200, "{}"));
    QUrl url = server.url("/cam");
    // The credentials are placed in the URL itself.
    url.setUserName("oruv");
    url.setPassword("plox");

    LogCapture log;
    HttpClient client;
    const OutcomePtr outcome = watch(client.post(url, json("{\"trigger\":true}")));
    QVERIFY(settle(outcome));

    // The logged URL keeps the user name but drops the password, and the data is logged as compact
    // JSON.
    const QString shown = QStringLiteral("http://oruv@127.0.0.1:%1/cam").arg(server.serverPort());
    QVERIFY(log.texts(QtInfoMsg).contains("[HttpClient] Performing POST request : " + shown));
    QVERIFY(log.texts(QtInfoMsg).contains("[HttpClient] Data : {\"trigger\":true}"));
    // The password must appear in no log line at any level.
    QCOMPARE(log.count("plox"), 0);
}

void tst_HttpClient::tlsMatrix_data()
{
    QTest::addColumn<QString>("serverCert");
    QTest::addColumn<QString>("serverKey");
    QTest::addColumn<QString>("clientCert");
    QTest::addColumn<QString>("clientKey");
    QTest::addColumn<QString>("rootCa");
    QTest::addColumn<bool>("ignoreErrors");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("logged");

    const TestCertificates& c = TestCertificates::instance();
    // An empty logged value means no particular log line is required for that row.
    QTest::newRow("valid client certificate") << c.serverCert() << c.serverKey() << c.clientCert()
                                              << c.clientKey() << c.caCert() << false << true << QString();
    QTest::newRow("missing key") << c.serverCert() << c.serverKey() << c.clientCert() << c.missingFile()
                                 << c.caCert() << false << false
                                 << "[HttpClient] ERROR: Could not open file : " + c.missingFile();
    QTest::newRow("missing certificate")
        << c.serverCert() << c.serverKey() << c.missingFile() << c.clientKey() << c.caCert() << false << false
        << "[HttpClient] ERROR: Could not open file : " + c.missingFile();
    // The server refuses a client certificate it cannot verify, so the handshake fails before any
    // request and no log text is required.
    QTest::newRow("client certificate of another CA")
        << c.serverCert() << c.serverKey() << c.untrustedClientCert() << c.untrustedClientKey() << c.caCert()
        << false << false << QString();
    // The client cannot verify the server and logs SSL errors; the next row sets ignoring them and
    // succeeds.
    QTest::newRow("untrusted server")
        << c.untrustedServerCert() << c.untrustedServerKey() << c.clientCert() << c.clientKey() << c.caCert()
        << false << false << "[HttpClient] SSL Error(s) occured : ";
    QTest::newRow("untrusted server, errors ignored")
        << c.untrustedServerCert() << c.untrustedServerKey() << c.clientCert() << c.clientKey() << c.caCert()
        << true << true
        << "[HttpClient] Ignoring SSL Errors ('ignoreSslErrors' is set to 'true' in configuration)";
    QTest::newRow("missing root CA") << c.serverCert() << c.serverKey() << c.clientCert() << c.clientKey()
                                     << c.missingFile() << false << false
                                     << "[HttpClient] ERROR: Could not open file : " + c.missingFile();
    // Setting the flag with a trusted server changes nothing in the outcome.
    QTest::newRow("trusted server, errors ignored")
        << c.serverCert() << c.serverKey() << c.clientCert() << c.clientKey() << c.caCert() << true << true
        << QString();
}

void tst_HttpClient::tlsMatrix()
{
    QFETCH(QString, serverCert);
    QFETCH(QString, serverKey);
    QFETCH(QString, clientCert);
    QFETCH(QString, clientKey);
    QFETCH(QString, rootCa);
    QFETCH(bool, ignoreErrors);
    QFETCH(bool, succeeds);
    QFETCH(QString, logged);

    TlsServer server;
    // The server certificate must be set before start.
    server.setServerCertificate(serverCert, serverKey);
    QVERIFY(server.start());
    server.setAnswer("/api/v1/device/heartbeat", TlsServer::Answer::json(200, "{\"ok\":true}"));

    LogCapture log;
    HttpClient client;
    client.setTLSRootCA(rootCa);
    client.setTLSCert(clientCert);
    client.setTLSKey(clientKey);
    client.setIgnoreSslErrors(ignoreErrors);
    QCOMPARE(client.ignoreSslErrors(), ignoreErrors);

    const OutcomePtr outcome = watch(
        client.post(server.url("/api/v1/device/heartbeat"), json("{\"s\":1}"), TestTime::scaled(5000)));
    QVERIFY(settle(outcome));
    if (succeeds) {
        QCOMPARE(outcome->state, 1);
        QCOMPARE(outcome->status, 200);
        QCOMPARE(outcome->body, json("{\"ok\":true}"));
        QCOMPARE(server.requestCount(), 1);
        QVERIFY(server.lastRequest().clientCertificate);
        // The server saw the device certificate, identified by its common name.
        QCOMPARE(server.lastRequest().peerCertificate.subjectInfo(QSslCertificate::CommonName),
            QStringList { "zelk-test-device" });
    } else {
        QCOMPARE(outcome->state, 2);
        QCOMPARE(outcome->status, 0);
        QVERIFY(outcome->body.isString());
        QVERIFY(!outcome->body.toString().isEmpty());
        // On failure no HTTP request reached the server, because the connection broke during the
        // handshake.
        QCOMPARE(server.requestCount(), 0);
    }
    QVERIFY(!log.contains("timed-out"));
    if (!logged.isEmpty())
        QVERIFY2(log.contains(logged), qPrintable(log.texts().join('\n')));
}

// Files put in place or replaced at the same paths (a device provisioned or its certificate
// renewed while running) are what the next request presents, though each is parsed only once;
// a missing one is reported at every request.
void tst_HttpClient::tlsFilesReplacedReachNextRequest()
{
    const TestCertificates& c = TestCertificates::instance();
    TestEnvironment env;
    // Copies a fixture file's bytes to the given name in the test environment and fails if either
    // the read or the write fails.
    const auto copy = [&env](const QString& from, const QString& to) {
        QFile source(from);
        return source.open(QIODevice::ReadOnly) && env.writeFile(to, source.readAll());
    };
    TlsServer server;
    QVERIFY(server.start());
    server.setAnswer("/api/v1/device/heartbeat", TlsServer::Answer::json(200, "{\"ok\":true}"));

    LogCapture log;
    HttpClient client;
    client.setTLSRootCA(c.caCert());
    // These paths name files that are not yet written.
    client.setTLSCert(env.filePath("device.crt"));
    client.setTLSKey(env.filePath("device.key"));
    const auto post = [&] {
        const OutcomePtr outcome = watch(
            client.post(server.url("/api/v1/device/heartbeat"), json("{\"s\":1}"), TestTime::scaled(5000)));
        return settle(outcome) ? outcome->state : -1;
    };

    // Missing: reported at every request.
    QCOMPARE(post(), 2);
    QCOMPARE(post(), 2);
    // Both requests log the missing certificate, so it is looked for again each time.
    QCOMPARE(log.count("[HttpClient] ERROR: Could not open file : " + env.filePath("device.crt")), 2);

    // With files from another CA the server refuses the handshake, so no request is counted.
    QVERIFY(copy(c.untrustedClientCert(), "device.crt"));
    QVERIFY(copy(c.untrustedClientKey(), "device.key"));
    QCOMPARE(post(), 2);
    QCOMPARE(server.requestCount(), 0);

    // Putting the right files at the same paths lets the next requests through, and the server
    // counts two.
    QVERIFY(copy(c.clientCert(), "device.crt"));
    QVERIFY(copy(c.clientKey(), "device.key"));
    QCOMPARE(post(), 1);
    QCOMPARE(post(), 1);
    QCOMPARE(server.requestCount(), 2);
    QCOMPARE(server.lastRequest().peerCertificate.subjectInfo(QSslCertificate::CommonName),
        QStringList { "zelk-test-device" });
}

// New TLS files (the configuration names another CA, a renewed certificate) apply to the requests
// after those under way: a request already sent still gets its answer, or a transaction the back
// office accepted would read as failed and be sent again.
void tst_HttpClient::requestUnderWaySurvivesTlsChange()
{
    const TestCertificates& c = TestCertificates::instance();
    TestEnvironment env;
    QFile ca(c.caCert());
    QVERIFY(ca.open(QIODevice::ReadOnly));
    // A copy of the same CA under another path, so switching to it changes the files while every
    // certificate still verifies.
    QVERIFY(env.writeFile("ca-copy.crt", ca.readAll()));
    TlsServer server;
    QVERIFY(server.start());
    // Long enough to change the files while the server holds the answer.
    server.setAnswer("/slow", TlsServer::Answer::delayed(TestTime::scaled(2000), 201, "{\"ok\":true}"));
    server.setAnswer("/fast", TlsServer::Answer::json(200, "{}"));
    HttpClient client;
    useCertificates(client);
    // A first request made with the original files before the slow one.
    QVERIFY(settle(watch(client.get(server.url("/fast"), TestTime::step()))));

    const OutcomePtr slow = watch(client.post(server.url("/slow"), json("{\"t\":1}"), TestTime::step()));
    // Waits until the server holds the slow request before changing the root CA.
    QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), 2, TestTime::signal());
    client.setTLSRootCA(env.filePath("ca-copy.crt"));
    QVERIFY(settle(slow));
    // The request sent with the old files still resolves with the delayed answer.
    QCOMPARE(slow->state, 1);
    QCOMPARE(slow->status, 201);

    // The next request goes out with the new files.
    const OutcomePtr next = watch(client.get(server.url("/fast"), TestTime::step()));
    QVERIFY(settle(next));
    QCOMPARE(next->state, 1);
    // Three requests in total: the first one, the slow one and this one.
    QCOMPARE(server.requestCount(), 3);
}

void tst_HttpClient::silentServerTimesOut()
{
    TlsServer server;
    QVERIFY(server.start());
    server.setAnswer("/slow", TlsServer::Answer::silence());
    LogCapture log;
    HttpClient client;
    useCertificates(client);

    QElapsedTimer clock;
    clock.start();
    // A 400 ms timeout against a server that never answers.
    const OutcomePtr outcome = watch(client.get(server.url("/slow"), 400));
    QVERIFY(settle(outcome));
    // The rejection may not come before the timeout; TestTime::earliest gives the lower bound this
    // test allows.
    QVERIFY(clock.elapsed() >= TestTime::earliest(400));
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->status, 0);
    QVERIFY(outcome->body.isString());
    // Logged once, with the timeout value in the text.
    QCOMPARE(log.count("[HttpClient] ERROR: Request timed-out (timeout=400 msec). Aborting."), 1);
    QCOMPARE(server.requestCount(), 1);
    // Aborting after the timeout does not settle the request a second time.
    QCOMPARE(outcome->settled, 1);
}

void tst_HttpClient::zeroTimeoutWaits()
{
    TlsServer server;
    QVERIFY(server.start());
    server.setAnswer("/late", TlsServer::Answer::delayed(700, 200, "{\"late\":true}"));
    LogCapture log;
    HttpClient client;
    useCertificates(client);

    // A timeout of 0 sets no limit, unlike the 200 ms below; both requests get the same answer,
    // delayed by 700 ms.
    const OutcomePtr unlimited = watch(client.get(server.url("/late"), 0));
    const OutcomePtr limited = watch(client.get(server.url("/late"), 200));
    QVERIFY(settle(limited));
    QCOMPARE(limited->state, 2);
    // When the limited request has failed, the unlimited one is still pending.
    QCOMPARE(unlimited->settled, 0);
    QVERIFY(settle(unlimited));
    QCOMPARE(unlimited->state, 1);
    QCOMPARE(unlimited->body, json("{\"late\":true}"));
    // Only the limited request timed out.
    QCOMPARE(log.count("timed-out"), 1);
}

void tst_HttpClient::progress_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<QPair<int, QString>>("expected");

    // The expected pair must be among the reports. Sizes are read in units of 1000 bytes with one
    // decimal, so 1500 bytes reads as 1.5 KB. 1000000 bytes still reads as 1000.0 KB, while
    // 1200000 reads as 1.2 MB.
    QTest::newRow("1500 bytes") << 1500 << true << qMakePair(100, QString("Downloaded 1.5 KB / 1.5 KB"));
    QTest::newRow("1000000 bytes") << 1000000 << true
                                   << qMakePair(100, QString("Downloaded 1000.0 KB / 1000.0 KB"));
    QTest::newRow("1200000 bytes") << 1200000 << true
                                   << qMakePair(100, QString("Downloaded 1.2 MB / 1.2 MB"));
    // Without Content-Length the total shows as "--" and the percent stays 0; 1.5 KB is what has
    // arrived at the pause.
    QTest::newRow("size not announced")
        << 3000 << false << qMakePair(0, QString("Downloaded 1.5 KB / -- KB"));
    // With the size known, the report at the pause is 1500 of 3000 bytes, which is 50 percent.
    QTest::newRow("half of 3000 bytes")
        << 3000 << true << qMakePair(50, QString("Downloaded 1.5 KB / 3.0 KB"));
}

void tst_HttpClient::progress()
{
    QFETCH(int, size);
    QFETCH(bool, announced);
    using Progress = QPair<int, QString>;
    QFETCH(Progress, expected);

    TlsServer server(TlsServer::Mode::Plain);
    QVERIFY(server.start());
    TlsServer::Answer answer = TlsServer::Answer::text(200, QByteArray(size, 'z'), "text/plain");
    // Leaves Content-Length out when the row says the size is not announced.
    answer.omitContentLength = !announced;
    // The network library reports progress at most every 150 ms from the start of a request.
    answer.delayMs = 300;
    // A pause within the body, so a report is made while only part of it has arrived; the rows
    // expect half of 3000 bytes at that point.
    answer.splitPauseMs = 300;
    server.setAnswer("/file", answer);
    HttpClient client;

    const OutcomePtr outcome = watch(client.get(server.url("/file")));
    QVERIFY(settle(outcome));
    QCOMPARE(outcome->state, 1);
    // The whole body comes back as text of the original length.
    QCOMPARE(outcome->body.toString().size(), size);
    QStringList seen;
    for (const auto& step : outcome->progress)
        seen.append(QString::number(step.first) + " " + step.second);
    QVERIFY2(outcome->progress.contains(expected), qPrintable(seen.join(", ")));
    // The last report is 100 percent even when the total was never announced.
    QCOMPARE(outcome->progress.last().first, 100);
}

void tst_HttpClient::redirectRepeatsVerbAndBody_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("location");

    // Every redirect code keeps the verb, and for POST and PUT also the body. An empty location
    // uses the absolute URL from Answer::redirect. "next" without a slash resolves against
    // "/first" to "/next".
    QTest::newRow("post 307 absolute") << "POST" << 307 << QByteArray();
    QTest::newRow("post 302 relative") << "POST" << 302 << QByteArray("/next");
    QTest::newRow("put 301 relative") << "PUT" << 301 << QByteArray("next");
    QTest::newRow("get 303 relative") << "GET" << 303 << QByteArray("/next?q=1");
    QTest::newRow("delete 308 relative") << "DELETE" << 308 << QByteArray("/next");
}

void tst_HttpClient::redirectRepeatsVerbAndBody()
{
    QFETCH(QString, verb);
    QFETCH(int, code);
    QFETCH(QByteArray, location);

    TlsServer server;
    QVERIFY(server.start());
    TlsServer::Answer moved = TlsServer::Answer::redirect(server.url("/next"), code);
    // Overrides the Location header with the row's relative form.
    if (!location.isEmpty())
        moved.headers = { qMakePair(QByteArray("Location"), location) };
    server.setAnswer("/first", moved);
    server.setAnswer("/next", TlsServer::Answer::json(200, "{\"done\":1}"));

    LogCapture log;
    HttpClient client;
    useCertificates(client);
    client.setHeader("X-API-Key", "k1");
    const QUrl url = server.url("/first");
    const QJsonValue data = json("{\"card\":\"04A1\"}");
    Deferred<int, QJsonValue> deferred;
    if (verb == "POST")
        deferred = client.post(url, data, 2000);
    else if (verb == "PUT")
        deferred = client.put(url, data, 2000);
    else if (verb == "GET")
        deferred = client.get(url, 2000);
    else
        deferred = client.del(url, 2000);
    const OutcomePtr outcome = watch(deferred);
    QVERIFY(settle(outcome));
    QCOMPARE(outcome->state, 1);
    QCOMPARE(outcome->status, 200);
    QCOMPARE(outcome->body, json("{\"done\":1}"));

    QCOMPARE(server.requestCount(), 2);
    const TlsServer::Request second = server.requests().at(1);
    QCOMPARE(QString::fromLatin1(second.method), verb);
    QCOMPARE(second.path, QString("/next"));
    const bool withBody = verb == "POST" || verb == "PUT";
    // Only POST and PUT carry the body to the new address.
    QCOMPARE(second.body, withBody ? QByteArray("{\"card\":\"04A1\"}") : QByteArray());
    // Same host: the credentials go along.
    QCOMPARE(second.header("X-API-Key"), QByteArray("k1"));
    QVERIFY(second.clientCertificate);
    // The redirect is logged once with the resolved target, including the query when the row had
    // one.
    QCOMPARE(log.count("[HttpClient] WARN: Request was redirected to : "
                 + server.url("/next").toDisplayString() + (location.contains('?') ? "?q=1" : "")),
        1);
}

void tst_HttpClient::redirectChainIsCapped_data()
{
    QTest::addColumn<int>("redirects");
    QTest::addColumn<bool>("succeeds");

    // MaxRedirects is five. Five hops succeed, a sixth is refused, and a loop is stopped by the
    // same cap.
    QTest::newRow("five hops") << 5 << true;
    QTest::newRow("six hops") << 6 << false;
    QTest::newRow("endless loop") << -1 << false;
}

void tst_HttpClient::redirectChainIsCapped()
{
    QFETCH(int, redirects);
    QFETCH(bool, succeeds);

    TlsServer server;
    QVERIFY(server.start());
    if (redirects < 0) {
        server.setAnswer("/loop", TlsServer::Answer::redirect(server.url("/loop")));
    } else {
        // Chains /r0 to /r1 and onward up to /r<redirects>, which answers. With 6, /r0 to /r5
        // redirect, and the client stops before asking for /r6.
        for (int i = 0; i < redirects; ++i)
            server.setAnswer(
                QString("/r%1").arg(i), TlsServer::Answer::redirect(server.url(QString("/r%1").arg(i + 1))));
        server.setAnswer(QString("/r%1").arg(redirects), TlsServer::Answer::json(200, "{}"));
    }
    const QString start = redirects < 0 ? "/loop" : "/r0";
    HttpClient client;
    useCertificates(client);

    const OutcomePtr outcome = watch(client.get(server.url(start)));
    QVERIFY(settle(outcome));
    if (succeeds) {
        QCOMPARE(outcome->state, 1);
        QCOMPARE(server.requestCount(), redirects + 1);
        return;
    }
    QCOMPARE(outcome->state, 2);
    // Redirect refusals reject with status -1, not with an HTTP status or the 0 of a network
    // failure.
    QCOMPARE(outcome->status, -1);
    const QString target = server.url(redirects < 0 ? "/loop" : "/r6").toDisplayString();
    // The message names the cap and the URL the request would have gone to next.
    QCOMPARE(outcome->body.toString(), "Too many redirects (5), cannot redirect request to : " + target);
    // The first request plus five followed redirects.
    QCOMPARE(server.requestCount(), HttpClient::MaxRedirects + 1);
    // No further redirect request arrives later; only the probe is added.
    QVERIFY(probe(client, server));
    QCOMPARE(server.requestCount(), HttpClient::MaxRedirects + 2);
}

void tst_HttpClient::redirectRefused_data()
{
    QTest::addColumn<bool>("fromHttps");
    QTest::addColumn<QString>("target"); // "plain", "secure" or a literal URL
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("reason");

    // Only a redirect to HTTP or HTTPS is followed, and never one from https down to http.
    QTest::newRow("https to http") << true << "plain" << false << "Refusing redirect from https to http : ";
    QTest::newRow("http to https") << false << "secure" << true << QString();
    QTest::newRow("to a local file") << true << "file:///etc/passwd" << false
                                     << "Cannot redirect request to : ";
    QTest::newRow("to ftp") << false << "ftp://127.0.0.1/x" << false << "Cannot redirect request to : ";
}

void tst_HttpClient::redirectRefused()
{
    QFETCH(bool, fromHttps);
    QFETCH(QString, target);
    QFETCH(bool, succeeds);
    QFETCH(QString, reason);

    TlsServer secure;
    TlsServer plain(TlsServer::Mode::Plain);
    // A redirect between schemes leaves the host, and with it the client certificate.
    secure.setClientCertMode(TlsServer::ClientCert::Optional);
    QVERIFY(secure.start());
    QVERIFY(plain.start());
    secure.setAnswer("/to", TlsServer::Answer::json(200, "{\"where\":\"secure\"}"));
    plain.setAnswer("/to", TlsServer::Answer::json(200, "{\"where\":\"plain\"}"));
    // The request starts at origin; other is the server that a redirect between schemes would
    // reach.
    TlsServer& origin = fromHttps ? secure : plain;
    TlsServer& other = fromHttps ? plain : secure;
    // "plain" and "secure" resolve to that server's "/to"; any other value is used as a URL.
    QUrl targetUrl = target == "plain" ? plain.url("/to")
        : target == "secure"           ? secure.url("/to")
                                       : QUrl(target);
    origin.setAnswer("/from", TlsServer::Answer::redirect(targetUrl));

    HttpClient client;
    useCertificates(client);
    const OutcomePtr outcome = watch(client.post(origin.url("/from"), json("{\"secret\":1}")));
    QVERIFY(settle(outcome));
    QCOMPARE(origin.requestCount(), 1);
    if (succeeds) {
        QCOMPARE(outcome->state, 1);
        QCOMPARE(other.requestCount(), 1);
        // The other server sees no client certificate after the scheme changes.
        QVERIFY(!other.lastRequest().clientCertificate);
        return;
    }
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->status, -1);
    // The body is the reason followed by the target as displayed.
    QCOMPARE(outcome->body.toString(), reason + targetUrl.toDisplayString());
    // The refused target never got a connection: the other server counts only the probe's request
    // and connection.
    QVERIFY(probe(client, other));
    QCOMPARE(other.requestCount(), 1);
    QCOMPARE(other.connectionCount(), 1);
}

void tst_HttpClient::redirectToAnotherHostDropsCredentials()
{
    TlsServer backOffice;
    TlsServer elsewhere;
    // The other host asks for a certificate without demanding one, so that it can tell.
    elsewhere.setClientCertMode(TlsServer::ClientCert::Optional);
    QVERIFY(backOffice.start());
    QVERIFY(elsewhere.start());
    elsewhere.setAnswer("/landing", TlsServer::Answer::json(200, "{\"landed\":true}"));
    backOffice.setAnswer("/api", TlsServer::Answer::redirect(elsewhere.url("/landing", "localhost"), 307));

    HttpClient client;
    useCertificates(client);
    client.setHeader("X-API-Key", "secret-key");
    client.setHeader("Authorization", "Bearer token");
    client.setHeader("User-Agent", "zelk/terminal");

    const OutcomePtr outcome = watch(client.post(backOffice.url("/api"), json("{\"a\":1}")));
    QVERIFY(settle(outcome));
    QCOMPARE(outcome->state, 1);
    QCOMPARE(outcome->body, json("{\"landed\":true}"));

    QCOMPARE(backOffice.requestCount(), 1);
    // The first request carried the credentials.
    QCOMPARE(backOffice.lastRequest().header("X-API-Key"), QByteArray("secret-key"));
    QVERIFY(backOffice.lastRequest().clientCertificate);

    QCOMPARE(elsewhere.requestCount(), 1);
    const TlsServer::Request landed = elsewhere.lastRequest();
    // The API key, the Authorization header and the client certificate stay behind when the host
    // changes, while other headers and the body go along.
    QVERIFY(!landed.hasHeader("X-API-Key"));
    QVERIFY(!landed.hasHeader("Authorization"));
    QVERIFY(!landed.clientCertificate);
    QCOMPARE(landed.header("User-Agent"), QByteArray("zelk/terminal"));
    QCOMPARE(landed.body, QByteArray("{\"a\":1}"));

    // A later request to the back office itself still carries them.
    const OutcomePtr again = watch(client.get(elsewhere.url("/landing")));
    QVERIFY(settle(again));
    QCOMPARE(elsewhere.lastRequest().header("X-API-Key"), QByteArray("secret-key"));
    QVERIFY(elsewhere.lastRequest().clientCertificate);
}

void tst_HttpClient::authenticationRequired()
{
    TlsServer server(TlsServer::Mode::Plain);
    QVERIFY(server.start());
    // Answers 200 only to the expected Basic credentials; anything else gets 401 with a challenge.
    server.setResponder("GET", "/info", [](const TlsServer::Request& request) {
        if (request.header("Authorization") == "Basic " + QByteArray("oruv:plox").toBase64())
            return TlsServer::Answer::json(200, "{\"model\":\"cam\"}");
        TlsServer::Answer denied = TlsServer::Answer::json(401, "{}");
        denied.headers.append(
            qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"camera\"")));
        return denied;
    });

    HttpClient client;
    int asked = 0;
    // authRequired is emitted with the reply and an authenticator for the handler to fill, and the
    // request is then sent again with those credentials.
    connect(&client, &HttpClient::authRequired, this,
        [&asked](QNetworkReply* reply, QAuthenticator* authenticator) {
            QVERIFY(reply);
            ++asked;
            authenticator->setUser("oruv");
            authenticator->setPassword("plox");
        });
    const OutcomePtr outcome = watch(client.get(server.url("/info")));
    QVERIFY(settle(outcome));
    // Asked exactly once, and the repeated request succeeded.
    QCOMPARE(asked, 1);
    QCOMPARE(outcome->state, 1);
    QCOMPARE(outcome->body, json("{\"model\":\"cam\"}"));
}

void tst_HttpClient::requestFromWorkerThread()
{
    TlsServer server;
    QVERIFY(server.start());
    server.setAnswer("/t", TlsServer::Answer::json(200, "{\"t\":1}"));
    LogCapture log;
    HttpClient client;
    useCertificates(client);

    const OutcomePtr mainOutcome = watch(client.get(server.url("/t")));
    QVERIFY(settle(mainOutcome));
    // Callbacks run on the thread that made the request.
    QCOMPARE(mainOutcome->thread, QThread::currentThread());

    QThread worker;
    worker.start();
    QObject context;
    // The lambda given to invokeMethod runs in context's thread, so the request below is made on
    // the worker.
    context.moveToThread(&worker);
    OutcomePtr workerOutcome;
    // workerOutcome is assigned on the worker, so the main thread reads it only after sent shows
    // that the assignment happened.
    QAtomicInt sent = 0;
    QMetaObject::invokeMethod(&context, [&]() {
        workerOutcome = watch(client.get(server.url("/t")));
        sent = 1;
    });
    // Callbacks run on the worker; the main thread only serves the peer meanwhile.
    QVERIFY(QTest::qWaitFor(
        [&]() { return sent.loadAcquire() == 1 && workerOutcome->settled > 0; }, TestTime::step()));
    QCOMPARE(workerOutcome->state, 1);
    // The callbacks ran on the worker.
    QCOMPARE(workerOutcome->thread, &worker);
    // The worker's event loop must stop before the QThread is destroyed at the end of the scope.
    worker.quit();
    QVERIFY(worker.wait(TestTime::step()));

    // The client logs one network access manager created per thread, two in all.
    QCOMPARE(log.count("[HttpClient] Creating new Network Access Manager for thread "), 2);
    QCOMPARE(server.requestCount(), 2);
}

void tst_HttpClient::destroyedWithRequestRunning()
{
    TlsServer server;
    QVERIFY(server.start());
    server.setAnswer("/hang", TlsServer::Answer::silence());
    // Held outside the scope, so the Outcome survives the client.
    OutcomePtr outcome;
    {
        HttpClient client;
        useCertificates(client);
        // Timeout 0 and a silent server, so nothing else can settle the request.
        outcome = watch(client.get(server.url("/hang"), 0));
        // The client is destroyed only once its request has reached the server.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), 1, TestTime::step());
    }
    // What the client's end posted has run.
    TestTime::afterDeadline(0);
    // Destroying the client with a request running neither resolves nor rejects that request.
    QCOMPARE(outcome->settled, 0);
}

QTEST_MAIN(tst_HttpClient)
#include "tst_HttpClient.moc"
