#include "backend/CardBORig.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>

using Backend::CardBO;
using Route = BackOffice::Route;
using Failure = BackOffice::Failure;

namespace {

const QString Key = QStringLiteral("bo-api-key-7f3a9c");

// Heartbeat period of the client's timing where the configured interval is unusable.
constexpr int FallbackPeriodMs = 250;

} // namespace

// The state machine: start and stop, registration, readiness, heartbeat timing, errors and recovery.
class tst_CardBO : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void stateNames_data();
    void stateNames();
    void startAndStopOnce();
    void registration();
    void unusableRegistration_data();
    void unusableRegistration();
    void registrationAnsweredOnRetry();
    void missingId_data();
    void missingId();
    void heartbeatPeriod_data();
    void heartbeatPeriod();
    void clientSettingsFollowConfiguration();
    void communicationError_data();
    void communicationError();
    void backOfficeDownAndUp();
    void lateAnswerAfterStop();
    void destroyedWhileRequestInFlight();
    void noHostConfigured();

private:
    std::unique_ptr<CardBORig> m_rig;
};

void tst_CardBO::initTestCase()
{
    QVERIFY2(TestCertificates::instance().isValid(), qPrintable(TestCertificates::instance().error()));
}

void tst_CardBO::init()
{
    m_rig = std::make_unique<CardBORig>();
    QVERIFY(m_rig->setUp());
}

void tst_CardBO::cleanup()
{
    m_rig.reset();
}

void tst_CardBO::stateNames_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");
    QTest::newRow("Init") << int(CardBO::Init) << "Init";
    QTest::newRow("NotRegistered") << int(CardBO::NotRegistered) << "Not Registered";
    QTest::newRow("Online") << int(CardBO::Online) << "Online";
    QTest::newRow("Error") << int(CardBO::Error) << "Error";
    // Stopped has no name of its own.
    QTest::newRow("Stopped") << int(CardBO::Stopped) << "Unknown";
    QTest::newRow("17") << 17 << "Unknown";
    QTest::newRow("-1") << -1 << "Unknown";
}

void tst_CardBO::stateNames()
{
    QFETCH(int, value);
    QFETCH(QString, name);
    QCOMPARE(CardBO::stateToStr(CardBO::State(value)), name);
}

void tst_CardBO::startAndStopOnce()
{
    CardBO& cardBO = *m_rig->cardBO;
    QSignalSpy changes(&cardBO, &CardBO::stateChanged);
    QCOMPARE(cardBO.state(), CardBO::Stopped);
    QVERIFY(cardBO.reason().isEmpty());

    cardBO.stop();
    QCOMPARE(changes.count(), 0);

    // Nothing configured as registered: the first tick finds no key.
    LogCapture log;
    cardBO.start();
    cardBO.start();
    QCOMPARE(changes.count(), 1);
    QCOMPARE(cardBO.state(), CardBO::Init);
    QCOMPARE(cardBO.reason(), QString("User request"));
    QCOMPARE(cardBOLines(log).count("Starting Card BO engine"), 1);
    QCOMPARE(cardBOLines(log).count("State changed : (0) Init (reason=User request)"), 1);

    cardBO.stop();
    cardBO.stop();
    QCOMPARE(cardBO.state(), CardBO::Stopped);
    QCOMPARE(cardBO.reason(), QString("User request"));
    QCOMPARE(cardBOLines(log).count("Stopping Card BO engine"), 1);
    QCOMPARE(cardBOLines(log).count("State changed : (4) Unknown (reason=User request)"), 1);
    const int afterStop = changes.count();

    // A stopped client ticks no more: its first tick would have been due by now.
    TestTime::afterDeadline(CardBORig::fastTiming().firstTickMs);
    QCOMPARE(changes.count(), afterStop);
    QCOMPARE(m_rig->backOffice.server().requestCount(), 0);
}

void tst_CardBO::registration()
{
    CardBO& cardBO = *m_rig->cardBO;
    BackOffice& backOffice = m_rig->backOffice;
    backOffice.setRegistration(4711, Key);
    backOffice.setRequireApiKey(true);
    StateTrace trace(cardBO);
    LogCapture log;

    cardBO.start();
    QTRY_COMPARE_WITH_TIMEOUT(cardBO.state(), CardBO::Online, TestTime::step());

    QCOMPARE(trace.entries.value(0), qMakePair(CardBO::Init, QString("User request")));
    QCOMPARE(trace.entries.value(1), qMakePair(CardBO::NotRegistered, QString("Missing API key")));
    QCOMPARE(trace.entries.value(2), qMakePair(CardBO::Init, QString()));
    QCOMPARE(trace.entries.value(3), qMakePair(CardBO::Online, QString()));
    QVERIFY(cardBOLines(log, QtWarningMsg).contains("WARN: API key is missing. Terminal is not registered."));

    QCOMPARE(backOffice.count(Route::Register), 1);
    const TlsServer::Request request = backOffice.lastRequest(Route::Register);
    QCOMPARE(request.method, QByteArray("POST"));
    QVERIFY(request.clientCertificate);
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(request.header("User-Agent"), QByteArray("zelk/terminal"));
    QVERIFY(!request.hasHeader("X-API-Key"));
    const QJsonObject body = BackOffice::bodyOf(request);
    QCOMPARE(body.size(), 5);
    QCOMPARE(body.value("serialNumber").toString(), QString("ZT-000123"));
    QCOMPARE(body.value("type").toString(), QString("CARD_VENDING_MACHINE"));
    QVERIFY(body.value("name").isNull());
    QCOMPARE(body.value("customsId").toString(), QString("12"));
    QCOMPARE(body.value("locationId").toString(), QString("34"));

    QCOMPARE(m_rig->database->param("apiKey").toString(), Key);
    QCOMPARE(m_rig->database->param("id").toString(), QString("4711"));
    const QStringList lines = cardBOLines(log);
    const int banner = lines.indexOf("+-------------------------------+");
    QVERIFY(banner >= 0);
    QCOMPARE(lines.value(banner + 1), QString("|      TERMINAL REGISTERED      |"));
    QCOMPARE(lines.value(banner + 2), QString("+-------------------------------+"));
    QVERIFY(cardBOLines(log, QtWarningMsg).contains("WARN: API Key changed"));

    // Data first, then the heartbeat, both with the new key.
    const QList<TlsServer::Request> all = backOffice.server().requests();
    QCOMPARE(all.value(0).path, BackOffice::path(Route::Register));
    QCOMPARE(all.value(1).path, BackOffice::path(Route::UpdateData));
    QCOMPARE(all.value(1).method, QByteArray("GET"));
    int firstHeartbeat = -1;
    for (int i = 0; i < all.size() && firstHeartbeat < 0; ++i) {
        if (all.at(i).path == BackOffice::path(Route::Heartbeat))
            firstHeartbeat = i;
    }
    QVERIFY(firstHeartbeat > 1);
    for (int i = 1; i < all.size(); ++i)
        QCOMPARE(all.at(i).header("X-API-Key"), Key.toUtf8());
    QCOMPARE(backOffice.count(Route::Register), 1);
    QVERIFY(cardBOLines(log).contains("Updating Data for terminal : ZT-000123"));

    // The key is a credential: no line of the client shows it.
    for (const QString& line : log.texts())
        QVERIFY2(!line.contains(Key), qPrintable(line));
}

void tst_CardBO::unusableRegistration_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("logsFailure");

    QTest::newRow("no key") << 200 << QByteArray("{\"id\":5}") << false;
    QTest::newRow("empty key") << 200 << QByteArray("{\"id\":5,\"apiKey\":\"\"}") << false;
    QTest::newRow("key not text") << 200 << QByteArray("{\"id\":5,\"apiKey\":{\"k\":1}}") << false;
    QTest::newRow("array") << 200 << QByteArray("[1,2]") << false;
    QTest::newRow("plain text") << 200 << QByteArray("registered") << false;
    QTest::newRow("broken json") << 201 << QByteArray("{\"apiKey\":") << false;
    QTest::newRow("error status") << 500 << QByteArray("{\"error\":\"down\"}") << true;
    QTest::newRow("forbidden") << 403 << QByteArray("{\"error\":\"unknown device\"}") << true;
}

void tst_CardBO::unusableRegistration()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, logsFailure);

    CardBO& cardBO = *m_rig->cardBO;
    BackOffice& backOffice = m_rig->backOffice;
    backOffice.setAnswer(Route::Register,
        status >= 400 ? TlsServer::Answer::json(status, body)
                      : TlsServer::Answer::text(status, body, "application/json"));
    LogCapture log;
    cardBO.start();

    // Retried at every tick, never registered.
    QTRY_VERIFY_WITH_TIMEOUT(backOffice.count(Route::Register) >= 2, TestTime::step());
    QCOMPARE(cardBO.state(), CardBO::NotRegistered);
    QCOMPARE(cardBO.reason(), QString("Missing API key"));
    QVERIFY(m_rig->database->param("apiKey").toString().isEmpty());
    QVERIFY(!cardBOLines(log).contains("|      TERMINAL REGISTERED      |"));
    QCOMPARE(backOffice.count(Route::Heartbeat), 0);
    QCOMPARE(backOffice.count(Route::UpdateData), 0);
    if (logsFailure) {
        QVERIFY(
            cardBOLines(log, QtCriticalMsg)
                .contains(
                    QString("ERROR: Operation failed : (%1) %2").arg(status).arg(QString::fromUtf8(body))));
    }
}

void tst_CardBO::registrationAnsweredOnRetry()
{
    CardBO& cardBO = *m_rig->cardBO;
    BackOffice& backOffice = m_rig->backOffice;
    backOffice.failNext(Route::Register, Failure::Drop);
    cardBO.start();
    QTRY_COMPARE_WITH_TIMEOUT(cardBO.state(), CardBO::Online, TestTime::step());
    QCOMPARE(backOffice.count(Route::Register), 2);
}

void tst_CardBO::missingId_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("device") << "device"
                            << "Missing Device ID"
                            << "ERROR: Device ID is empty";
    QTest::newRow("customs") << "customs"
                             << "Missing Customs ID"
                             << "ERROR: Customs ID is empty";
    QTest::newRow("location") << "location"
                              << "Missing Location ID"
                              << "ERROR: Location ID is empty";
}

void tst_CardBO::missingId()
{
    QFETCH(QString, which);
    QFETCH(QString, reason);
    QFETCH(QString, logLine);

    Backend::Heartbeat::Status& terminal = m_rig->terminal.state;
    (which == "device"           ? terminal.serialNum
            : which == "customs" ? terminal.customsId
                                 : terminal.locationId)
        .clear();
    m_rig->registered(Key);
    CardBO& cardBO = *m_rig->cardBO;
    StateTrace trace(cardBO);
    LogCapture log;
    cardBO.start();

    QTRY_COMPARE_WITH_TIMEOUT(cardBO.state(), CardBO::Error, TestTime::step());
    QCOMPARE(cardBO.reason(), reason);
    QVERIFY(cardBOLines(log, QtCriticalMsg).contains(logLine));
    // Error recovers to Init after a period, then fails the check again.
    QTRY_VERIFY_WITH_TIMEOUT(trace.contains(CardBO::Init, "Recovering from error"), TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(trace.entries.count({ CardBO::Error, reason }), 2, TestTime::step());
    QCOMPARE(m_rig->backOffice.server().requestCount(), 0);

    // Once the id is there the next round goes online.
    terminal.serialNum = "ZT-000123";
    terminal.customsId = "12";
    terminal.locationId = "34";
    QTRY_COMPARE_WITH_TIMEOUT(cardBO.state(), CardBO::Online, TestTime::step());
}

void tst_CardBO::heartbeatPeriod_data()
{
    QTest::addColumn<QVariant>("interval");
    QTest::addColumn<int>("periodMs");

    QTest::newRow("one second") << QVariant(1) << 1000;
    QTest::newRow("zero") << QVariant(0) << FallbackPeriodMs;
    QTest::newRow("negative") << QVariant(-4) << FallbackPeriodMs;
    QTest::newRow("not a number") << QVariant("soon") << FallbackPeriodMs;
}

void tst_CardBO::heartbeatPeriod()
{
    QFETCH(QVariant, interval);
    QFETCH(int, periodMs);

    m_rig->config->set("card-bo/hbIntervalSec", interval);
    CardBO& cardBO = *m_rig->cardBO;
    // Heartbeats that arrive online: those of the ticks in Online.
    QList<qint64> times;
    QElapsedTimer clock;
    clock.start();
    connect(&m_rig->backOffice, &BackOffice::requestReceived, this, [&](BackOffice::Route route) {
        if (route == Route::Heartbeat && cardBO.state() == CardBO::Online)
            times.append(clock.elapsed());
    });
    QVERIFY(m_rig->goOnline());
    // The period the unusable intervals fall back to, from the next tick on: short, and only once
    // online, so that it does not overlap rounds of Init on a slow machine.
    CardBO::Timing timing = cardBO.timing();
    timing.periodMs = FallbackPeriodMs;
    cardBO.setTiming(timing);
    QTRY_VERIFY_WITH_TIMEOUT(times.size() >= 4, TestTime::step());
    QCOMPARE(cardBO.state(), CardBO::Online);
    // The client times its ticks; each heartbeat then takes its own connection and handshake to
    // arrive, which may vary by up to jitter(). The mean gap spreads that over the gaps.
    const int gaps = times.size() - 1;
    const qint64 mean = (times.last() - times.first()) / gaps;
    const qint64 transport = TestTime::jitter() / gaps;
    QVERIFY2(
        mean >= TestTime::earliest(periodMs) - transport && mean <= TestTime::latest(periodMs) + transport,
        qPrintable(QString("mean gap %1 ms of %2").arg(mean).arg(gaps)));
}

void tst_CardBO::clientSettingsFollowConfiguration()
{
    QVERIFY(m_rig->goOnline());
    CardBO& cardBO = *m_rig->cardBO;
    Config& config = *m_rig->config;
    const TestCertificates& certificates = TestCertificates::instance();
    LogCapture log;

    // A change outside the group leaves the client alone.
    config.set("cameras/numberOfRetries", 4);
    QVERIFY(cardBOLines(log, QtWarningMsg).filter("Configuration changed").isEmpty());

    // Another back office under another CA, reached only with all settings re-applied.
    BackOffice other;
    other.server().setServerCertificate(
        certificates.untrustedServerCert(), certificates.untrustedServerKey());
    other.server().setClientCa(certificates.untrustedCaCert());
    QVERIFY(other.start());
    QUrl url = other.url();
    url.setUserName("device");
    url.setPassword("url-secret");
    config.set("card-bo/url", url.toString());
    config.set("card-bo/rootCA", certificates.untrustedCaCert());
    config.set("card-bo/pubCert", certificates.untrustedClientCert());
    config.set("card-bo/privKey", certificates.untrustedClientKey());
    QCOMPARE(cardBOLines(log, QtWarningMsg).count("WARN: Configuration changed. Applying."), 4);

    QTRY_VERIFY_WITH_TIMEOUT(other.count(Route::Heartbeat) >= 2, TestTime::step());
    QCOMPARE(cardBO.state(), CardBO::Online);
    const TlsServer::Request request = other.lastRequest(Route::Heartbeat);
    QVERIFY(request.clientCertificate);
    QCOMPARE(request.peerCertificate.issuerInfo(QSslCertificate::CommonName),
        QSslCertificate::fromPath(certificates.untrustedCaCert())
            .value(0)
            .subjectInfo(QSslCertificate::CommonName));
    QCOMPARE(request.header("X-API-Key"), Key.toUtf8());
    // Nothing goes to the first back office any more.
    const int before = m_rig->backOffice.count(Route::Heartbeat);
    QTRY_VERIFY_WITH_TIMEOUT(other.count(Route::Heartbeat) >= 3, TestTime::step());
    QCOMPARE(m_rig->backOffice.count(Route::Heartbeat), before);

    // The URL carries credentials; the applied change is logged without them.
    for (const QString& line : cardBOLines(log))
        QVERIFY2(!line.contains("url-secret"), qPrintable(line));
    QCOMPARE(cardBOLines(log, QtInfoMsg)
                 .filter(QRegularExpression("^  card-bo/url : https://device:\\*{4}@"))
                 .size(),
        1);

    // Back to a CA that does not sign the other back office (reached under its other name, so
    // that no earlier connection is reused): communication fails.
    config.set("card-bo/rootCA", certificates.caCert());
    StateTrace trace(cardBO);
    config.set("card-bo/url", other.url().toString().replace("127.0.0.1", "localhost"));
    QTRY_VERIFY_WITH_TIMEOUT(trace.contains(CardBO::Error, "Communication error"), TestTime::step());
}

void tst_CardBO::communicationError_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<int>("status");

    QTest::newRow("error answer") << int(Failure::Error) << 500;
    QTest::newRow("unauthorised") << int(Failure::Error) << 401;
    QTest::newRow("silence") << int(Failure::Silence) << 0;
    QTest::newRow("dropped") << int(Failure::Drop) << 0;
}

void tst_CardBO::communicationError()
{
    QFETCH(int, failure);
    QFETCH(int, status);

    QVERIFY(m_rig->goOnline());
    CardBO& cardBO = *m_rig->cardBO;
    BackOffice& backOffice = m_rig->backOffice;
    StateTrace trace(cardBO);
    LogCapture log;
    const QDateTime lastComms = cardBO.lastComms();
    QVERIFY(lastComms.isValid());

    backOffice.setFailure(Route::Heartbeat, Failure(failure), status);
    QTRY_VERIFY_WITH_TIMEOUT(trace.contains(CardBO::Error, "Communication error"), TestTime::step());
    QVERIFY(
        cardBOLines(log, QtCriticalMsg).filter(QString("ERROR: Operation failed : (%1) ").arg(status)).size()
        >= 1);
    QTRY_VERIFY_WITH_TIMEOUT(trace.contains(CardBO::Init, "Recovering from error"), TestTime::step());
    // Init keeps trying the data and the heartbeat without a state change.
    const int heartbeats = backOffice.count(Route::Heartbeat);
    QTRY_VERIFY_WITH_TIMEOUT(backOffice.count(Route::Heartbeat) >= heartbeats + 1, TestTime::step());
    QCOMPARE(cardBO.state(), CardBO::Init);
    QCOMPARE(cardBO.lastComms(), lastComms);

    backOffice.setFailure(Route::Heartbeat, Failure::None);
    QTRY_COMPARE_WITH_TIMEOUT(cardBO.state(), CardBO::Online, TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(cardBO.lastComms() > lastComms, TestTime::step());
}

void tst_CardBO::backOfficeDownAndUp()
{
    QVERIFY(m_rig->goOnline());
    CardBO& cardBO = *m_rig->cardBO;
    BackOffice& backOffice = m_rig->backOffice;
    StateTrace trace(cardBO);
    LogCapture log;

    backOffice.stop();
    QTRY_VERIFY_WITH_TIMEOUT(trace.contains(CardBO::Error, "Communication error"), TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(trace.contains(CardBO::Init, "Recovering from error"), TestTime::step());
    // Down for a few rounds: it stays in Init and never claims to be online.
    const int failed = cardBOLines(log, QtCriticalMsg).filter("ERROR: Operation failed").size();
    QTRY_VERIFY_WITH_TIMEOUT(
        cardBOLines(log, QtCriticalMsg).filter("ERROR: Operation failed").size() >= failed + 2,
        TestTime::step());
    QCOMPARE(cardBO.state(), CardBO::Init);
    QCOMPARE(trace.entries.count({ CardBO::Online, QString() }), 0);

    const int before = backOffice.server().requestCount();
    QVERIFY(backOffice.start());
    QTRY_COMPARE_WITH_TIMEOUT(cardBO.state(), CardBO::Online, TestTime::step());
    QVERIFY(backOffice.server().requestCount() > before);
    QCOMPARE(trace.entries.count({ CardBO::Online, QString() }), 1);
}

void tst_CardBO::lateAnswerAfterStop()
{
    m_rig->registered(Key);
    CardBO& cardBO = *m_rig->cardBO;
    BackOffice& backOffice = m_rig->backOffice;
    backOffice.setAnswer(Route::Heartbeat, TlsServer::Answer::delayed(400, 200, "{}"));
    QSignalSpy comms(&cardBO, &CardBO::lastCommsChanged);
    cardBO.start();
    QTRY_COMPARE_WITH_TIMEOUT(backOffice.count(Route::Heartbeat), 1, TestTime::step());
    cardBO.stop();

    // The answer arrives and is handled, but the stopped client stays stopped.
    QTRY_COMPARE_WITH_TIMEOUT(comms.count(), 1, TestTime::step());
    QCOMPARE(cardBO.state(), CardBO::Stopped);
    QCOMPARE(cardBO.reason(), QString("User request"));
}

void tst_CardBO::destroyedWhileRequestInFlight()
{
    BackOffice& backOffice = m_rig->backOffice;
    backOffice.setFailure(Route::Heartbeat, Failure::Silence);
    backOffice.setFailure(Route::Transaction, Failure::Silence);
    m_rig->registered(Key);
    LogCapture log;
    m_rig->cardBO->start();
    m_rig->cardBO->sendTransaction(
        Backend::Transaction::create(Backend::Transaction::Issuance, "ZT-000123", "04AA", ""));
    QTRY_COMPARE_WITH_TIMEOUT(backOffice.count(Route::Heartbeat), 1, TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(backOffice.count(Route::Transaction), 1, TestTime::step());

    m_rig->cardBO.reset();
    // Past the time-out the requests would have settled: nothing may run on the gone client.
    TestTime::afterDeadline(CardBORig::requestTimeoutMs());
    QVERIFY(!log.contains("destroying locked mutex"));
    QCOMPARE(m_rig->database->transCount("PENDING"), 1);
}

void tst_CardBO::noHostConfigured()
{
    m_rig->config->set("card-bo/url", "");
    m_rig->registered(Key);
    LogCapture log;
    CardBO& cardBO = *m_rig->cardBO;
    QVERIFY(!cardBO.createUrl("/api/v1/device/heartbeat").isValid());
    cardBO.start();
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("ERROR: Operation failed : (0) Invalid URL"), TestTime::step());
    QCOMPARE(cardBO.state(), CardBO::Init);
    QCOMPARE(m_rig->backOffice.server().requestCount(), 0);

    // The path replaces the configured one; scheme, user, host and port stay.
    m_rig->config->set("card-bo/url", "https://dev:pw@127.0.0.1:9876/base/path");
    QCOMPARE(cardBO.createUrl("/api/v1/device/heartbeat").toString(),
        QString("https://dev:pw@127.0.0.1:9876/api/v1/device/heartbeat"));
}

QTEST_GUILESS_MAIN(tst_CardBO)
#include "moc_CardBORig.cpp"
#include "tst_CardBO.moc"
