/*
 * Tests the ESB client's entry and exit POST requests against a local plain-HTTP test server,
 * which is started afresh for each test with its URL stored in a temporary config. Each test
 * builds an ESB from that config and starts a request. watch attaches done and fail callbacks that
 * write into a shared Outcome, and the test polls until one of them has run. A LogCapture created
 * before the request lets the client's info, warning and critical lines be matched afterwards. The
 * cases cover the request's headers and body, how answers of various statuses and content types
 * resolve or fail, log truncation, refused connections, time-outs, unusable URLs and a bad
 * time-out setting.
 */
#include "Common/Config.h"
#include "backend/ESB.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"
#include "support/TlsServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Backend::ESB;

namespace {

// The exact paths that requestEntry and requestExit post to; tests register the server's prepared
// answers under these paths.
const char* const EntryPath = "/integration/internal/cardReader/entrance/entranceRequest";
const char* const ExitPath = "/integration/internal/cardReader/intermediate/exitRequest";

// Outcome of one request as its callbacks saw it.
struct Outcome {
    // Counters rather than flags, so a callback that runs twice, or both callbacks running, shows
    // up as a sum above one.
    int done = 0;
    int failed = 0;
    // Holds the response from whichever callback ran last.
    ESB::Response response;

    // True once either callback has run; the polling macros wait on this.
    bool settled() const { return done + failed > 0; }
};

// The Outcome lives in a shared_ptr captured by both lambdas, so it outlives watch and the test
// reads the same object the callbacks write. unusableUrl reads it straight after watch without
// waiting, so callbacks attached to an already failed Deferred are expected to run at once.
std::shared_ptr<Outcome> watch(Deferred<ESB::Response> result)
{
    auto outcome = std::make_shared<Outcome>();
    result.done([outcome](ESB::Response response) {
        ++outcome->done;
        outcome->response = response;
    });
    result.fail([outcome](ESB::Response response) {
        ++outcome->failed;
        outcome->response = response;
    });
    return outcome;
}

ESB::Request sampleRequest()
{
    ESB::Request request;
    // A fixed local time, so the body's timestamp text can be compared literally in
    // requestContent.
    request.timestamp = QDateTime(QDate(2024, 5, 6), QTime(10, 7, 9), Qt::LocalTime);
    request.deviceId = "DEV-1";
    request.customsId = "12";
    request.locationId = "34";
    request.cardId = "04A1B2C3D4";
    request.plateDatabaseId = "plate-987";
    return request;
}

// Keeps only critical lines carrying the client's prefix, so criticals from other sources don't
// change the counts.
QStringList esbCriticals(const LogCapture& log)
{
    QStringList lines;
    for (const QString& line : log.texts(QtCriticalMsg)) {
        if (line.startsWith("[Backend::ESB] "))
            lines.append(line);
    }
    return lines;
}

} // namespace

class tst_ESB : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void requestContent_data();
    void requestContent();
    void nullTimestampSentEmpty();
    void answers_data();
    void answers();
    void largeAnswerCutInLog();
    void refusedConnection();
    void timeout();
    void unusableUrl_data();
    void unusableUrl();
    void invalidTimeoutSetting();

private:
    Deferred<ESB::Response> send(ESB& esb, const QString& which, const ESB::Request& request);

    // Recreated by init and destroyed by cleanup, so config values, server answers and request
    // counts never carry over between tests.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<TlsServer> m_server;
};

void tst_ESB::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Defaults are an empty URL and a 5000 msec response time-out; init stores the server's URL
    // over the empty default.
    m_config = std::make_unique<Config>(m_dir->filePath("gui.conf"),
        QMap<QString, QVariant> { { "esb/url", "" }, { "esb/responseTimeoutMsec", 5000 } });
    // Plain mode, so the server speaks HTTP without TLS and its URL uses a matching scheme.
    m_server = std::make_unique<TlsServer>(TlsServer::Mode::Plain);
    QVERIFY(m_server->start());
    // The configured path is replaced by the request's; the rest of the URL stays.
    QUrl base = m_server->url("/some/base/path");
    m_config->set("esb/url", base.toString());
}

void tst_ESB::cleanup()
{
    // Teardown runs in reverse order of creation, and the directory goes last because it holds the
    // config file.
    m_server.reset();
    m_config.reset();
    m_dir.reset();
}

Deferred<ESB::Response> tst_ESB::send(ESB& esb, const QString& which, const ESB::Request& request)
{
    // Any text other than "entry" selects the exit request.
    return which == "entry" ? esb.requestEntry(request) : esb.requestExit(request);
}

void tst_ESB::requestContent_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("entry") << "entry" << EntryPath << "[Backend::ESB] Performing 'Entry' request";
    QTest::newRow("exit") << "exit" << ExitPath << "[Backend::ESB] Performing 'Exit' request";
}

void tst_ESB::requestContent()
{
    QFETCH(QString, which);
    QFETCH(QString, path);
    QFETCH(QString, logLine);

    // The answer is registered before the request starts, so the server has it ready when the POST
    // arrives.
    m_server->setAnswer("POST", path, TlsServer::Answer::json(200, "{\"result\":\"ok\"}"));
    ESB esb(*m_config);
    LogCapture log;
    auto outcome = watch(send(esb, which, sampleRequest()));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), TestTime::step());
    // QStringList::count counts the lines equal to logLine, so this checks for exactly one
    // matching info line.
    QCOMPARE(log.texts(QtInfoMsg).count(logLine), 1);

    QCOMPARE(m_server->requestCount(), 1);
    const TlsServer::Request request = m_server->lastRequest();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, path);
    QVERIFY(request.peer.isLoopback());
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(request.header("User-Agent"), QByteArray("zelk/terminal"));
    // Compared in lower case because the header value's letter case may vary.
    QCOMPARE(request.header("Connection").toLower(), QByteArray("keep-alive"));
    QVERIFY(!request.hasHeader("X-API-Key"));

    QJsonParseError error;
    const QJsonDocument body = QJsonDocument::fromJson(request.body, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(body.isObject());
    // Every field is sent as a string, and the timestamp is local time in yyyy-MM-ddTHH:mm:ss form
    // with no offset.
    const QJsonObject expected {
        { "timestamp", "2024-05-06T10:07:09" },
        { "deviceId", "DEV-1" },
        { "customsId", "12" },
        { "locationId", "34" },
        { "cardId", "04A1B2C3D4" },
        { "plateDatabaseId", "plate-987" },
    };
    QCOMPARE(body.object(), expected);

    QCOMPARE(outcome->done, 1);
    QCOMPARE(outcome->failed, 0);
    QCOMPARE(outcome->response.status, 200);
    // A 200 answer that is a JSON object resolves with an empty body, so the object's content is
    // not passed to the caller.
    QCOMPARE(outcome->response.body, QString());
}

void tst_ESB::nullTimestampSentEmpty()
{
    m_server->setAnswer("POST", EntryPath, TlsServer::Answer::json(200, "{}"));
    ESB esb(*m_config);
    // A default-constructed request: all six keys must still be sent, each as an empty string,
    // including the null timestamp.
    auto outcome = watch(esb.requestEntry(ESB::Request()));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), TestTime::step());
    const QJsonObject body = QJsonDocument::fromJson(m_server->lastRequest().body).object();
    QCOMPARE(body.size(), 6);
    for (const QString& key : body.keys()) {
        QVERIFY2(body.value(key).isString(), qPrintable(key));
        QCOMPARE(body.value(key).toString(), QString());
    }
}

void tst_ESB::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QString>("responseBody"); // "*" : the network error text, checked against the log
    QTest::addColumn<QString>("logged");

    // The 2xx rows resolve. A JSON object or array answer yields an empty body, while a text
    // answer is passed through as it is.
    QTest::newRow("200 object") << 200 << QByteArray("{\"granted\":true}") << QByteArray("application/json")
                                << true << ""
                                << "";
    QTest::newRow("200 array") << 200 << QByteArray("[1,2]") << QByteArray("application/json") << true << ""
                               << "";
    QTest::newRow("200 text") << 200 << QByteArray("accepted") << QByteArray("text/plain") << true
                              << "accepted"
                              << "";
    QTest::newRow("200 empty") << 200 << QByteArray() << QByteArray("text/plain") << true << ""
                               << "";
    // The log shows the object re-serialised compactly, without spaces and with keys in sorted
    // order, as QJsonDocument writes it, while the failed response's body stays empty.
    QTest::newRow("404 object")
        << 404 << QByteArray("{\"error\": \"unknown card\", \"code\": 17}") << QByteArray("application/json")
        << false << ""
        << "[Backend::ESB] ERROR: Operation failed : (404) {\"code\":17,\"error\":\"unknown card\"}";
    // A star in both columns means the body is the network library's error text and the expected
    // log line is built from that text in answers.
    QTest::newRow("500 text") << 500 << QByteArray("<html>boom</html>") << QByteArray("text/html") << false
                              << "*"
                              << "*";
    QTest::newRow("400 array") << 400 << QByteArray("[\"bad\"]") << QByteArray("application/json") << false
                               << "*"
                               << "*";
}

void tst_ESB::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(bool, resolved);
    QFETCH(QString, responseBody);
    QFETCH(QString, logged);

    m_server->setAnswer("POST", ExitPath, TlsServer::Answer::text(status, body, contentType));
    ESB esb(*m_config);
    LogCapture log;
    auto outcome = watch(esb.requestExit(sampleRequest()));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), TestTime::step());
    // Settled and logged exactly once, also once a later request through the same client has.
    const QStringList critical = esbCriticals(log);
    // A second request through the same client. If the first outcome's callbacks fired again, or
    // its error were logged again, the checks below would catch it.
    auto probe = watch(esb.requestExit(sampleRequest()));
    QTRY_VERIFY_WITH_TIMEOUT(probe->settled(), TestTime::step());
    QCOMPARE(outcome->done + outcome->failed, 1);
    // Each request logs the same number of criticals, so the second doubles the count: 0 stays 0
    // and 1 becomes 2.
    QCOMPARE(esbCriticals(log).size(), 2 * critical.size());
    QCOMPARE(outcome->done == 1, resolved);
    // The HTTP status reaches the caller for both resolved and failed answers.
    QCOMPARE(outcome->response.status, status);

    if (resolved) {
        QCOMPARE(outcome->response.body, responseBody);
        QVERIFY(critical.isEmpty());
        return;
    }
    QCOMPARE(critical.size(), 1);
    if (responseBody == "*") {
        // Not a JSON object: the network library's error text travels as body and is logged.
        QVERIFY(!outcome->response.body.isEmpty());
        QCOMPARE(critical.first(),
            QString("[Backend::ESB] ERROR: Operation failed : (%1) %2")
                .arg(status)
                .arg(outcome->response.body));
    } else {
        QCOMPARE(outcome->response.body, responseBody);
        QCOMPARE(critical.first(), logged);
    }
}

void tst_ESB::largeAnswerCutInLog()
{
    // A peer's answer reaches the log cut to 4 KiB and its length.
    const QByteArray detail(100000, 'x');
    // The body is 100000 x's plus 12 framing characters, 100012 bytes in all, and that total is
    // the figure the log's suffix must show.
    const QByteArray body = "{\"error\":\"" + detail + "\"}";
    m_server->setAnswer("POST", ExitPath, TlsServer::Answer::text(500, body, "application/json"));
    ESB esb(*m_config);
    LogCapture log;
    auto outcome = watch(esb.requestExit(sampleRequest()));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), TestTime::step());
    QCOMPARE(outcome->failed, 1);
    const QStringList critical = esbCriticals(log);
    QCOMPARE(critical.size(), 1);
    QVERIFY(critical.first().startsWith("[Backend::ESB] ERROR: Operation failed : (500) {\"error\":\"xxx"));
    // The bound leaves room above 4096 for the prefix and the length suffix.
    QVERIFY2(critical.first().size() < 4096 + 100, qPrintable(QString::number(critical.first().size())));
    QVERIFY(critical.first().endsWith(QStringLiteral("... (%1 bytes)").arg(body.size())));
}

void tst_ESB::refusedConnection()
{
    // A port that was just free and is closed again: the connection is refused.
    QTcpServer probe;
    // Listening on port zero lets the system pick a free local port; closing the listener leaves
    // nothing on it.
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    QUrl url = m_server->url("/");
    url.setPort(probe.serverPort());
    probe.close();
    m_config->set("esb/url", url.toString());

    ESB esb(*m_config);
    LogCapture log;
    auto outcome = watch(esb.requestEntry(sampleRequest()));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), TestTime::step());
    QCOMPARE(outcome->failed, 1);
    QCOMPARE(outcome->done, 0);
    // A connection failure reports status 0, and the network error text becomes the body and the
    // logged detail.
    QCOMPARE(outcome->response.status, 0);
    QVERIFY(!outcome->response.body.isEmpty());
    QCOMPARE(esbCriticals(log),
        QStringList("[Backend::ESB] ERROR: Operation failed : (0) " + outcome->response.body));
    // The test server received no request.
    QCOMPARE(m_server->requestCount(), 0);
}

void tst_ESB::timeout()
{
    // A short time-out so the client gives up while the test is still polling.
    m_config->set("esb/responseTimeoutMsec", 300);
    // The server takes the request and never answers.
    m_server->setAnswer("POST", EntryPath, TlsServer::Answer::silence());
    ESB esb(*m_config);
    auto outcome = watch(esb.requestEntry(sampleRequest()));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), TestTime::step());
    QCOMPARE(outcome->failed, 1);
    QCOMPARE(outcome->response.status, 0);
    // The request did reach the server, so the failure comes from the client's time-out rather
    // than a refused connection.
    QCOMPARE(m_server->requestCount(), 1);
}

void tst_ESB::unusableUrl_data()
{
    QTest::addColumn<QString>("url");
    // The rows are: empty, whitespace only, a relative path, a scheme with no host, and an
    // unclosed IPv6 bracket.
    QTest::newRow("empty") << "";
    QTest::newRow("blank") << "   ";
    QTest::newRow("relative") << "integration";
    QTest::newRow("no host") << "http://";
    QTest::newRow("garbage") << "http://[::1";
}

void tst_ESB::unusableUrl()
{
    QFETCH(QString, url);
    // The default of the key is empty; other texts are stored over it.
    if (!url.isEmpty())
        m_config->set("esb/url", url);
    else
        m_config = std::make_unique<Config>(m_dir->filePath("empty.conf"),
            QMap<QString, QVariant> { { "esb/url", "" }, { "esb/responseTimeoutMsec", 5000 } });
    // Confirms the config holds the row's text exactly, with no trimming.
    QCOMPARE(m_config->get("esb/url").toString(), url);

    ESB esb(*m_config);
    LogCapture log;
    const Deferred<ESB::Response> result = esb.requestExit(sampleRequest());
    // Refused before the call returns: nothing is sent and the caller learns it at once.
    QCOMPARE(result.state(), 2);
    auto outcome = watch(result);
    QCOMPARE(outcome->failed, 1);
    QCOMPARE(outcome->done, 0);
    QCOMPARE(outcome->response.status, 0);
    // No network call is made, so the body is the client's own fixed text.
    QCOMPARE(outcome->response.body, QString("Invalid URL"));
    QCOMPARE(esbCriticals(log), QStringList("[Backend::ESB] ERROR: Operation failed : (0) Invalid URL"));
    // A later request of the same client, to the server, is the only one it gets.
    m_config->set("esb/url", m_server->url("/").toString());
    auto probe = watch(esb.requestExit(sampleRequest()));
    QTRY_VERIFY_WITH_TIMEOUT(probe->settled(), TestTime::step());
    // One request over one connection: the refused request opened no connection.
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(m_server->connectionCount(), 1);
}

void tst_ESB::invalidTimeoutSetting()
{
    // Non-numeric text for the time-out; the client warns, falls back to 5000 msec, and the
    // request still succeeds.
    m_config->set("esb/responseTimeoutMsec", "soon");
    m_server->setAnswer("POST", EntryPath, TlsServer::Answer::json(200, "{}"));
    ESB esb(*m_config);
    LogCapture log;
    auto outcome = watch(esb.requestEntry(sampleRequest()));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), TestTime::step());
    QCOMPARE(outcome->done, 1);
    QVERIFY(log.contains("[Backend::ESB] WARN: Invalid response time-out 'soon', using 5000 msec"));
}

// A guiless application still runs an event loop, which the QTRY macros spin while the network
// calls complete.
QTEST_GUILESS_MAIN(tst_ESB)
#include "tst_ESB.moc"
