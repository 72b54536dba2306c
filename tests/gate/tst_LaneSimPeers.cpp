/*
 * Runs lane-sim as a separate process and checks its simulated cameras and back office from a
 * terminal's side. Each test function gets a fresh broker, an MQTT client and a recorder
 * subscribed to lane-sim/# from init, then starts lane-sim against them with startLane; cleanup
 * takes everything down again. Tests steer the peers through control(), which publishes on a
 * part's control topic and waits for its result topic. They observe the outcome through recorded
 * state and transaction events, the back office's log file, an HttpClient set up from the
 * configuration lane-sim wrote, and a CameraManager built on that same configuration. Asynchronous
 * answers land in shared objects that callbacks fill, and qWaitFor or the QTRY macros poll them
 * with timeouts taken from TestTime.
 */
#include "Common/Config.h"
#include "Common/HttpClient.h"
#include "Common/MqttClient.h"
#include "gate/CameraManager.h"
#include "gate/VAXReading.h"
#include "peers/FakeCameras.h"
#include "peers/UpdateService.h"
#include "support/Broker.h"
#include "support/FreePort.h"
#include "support/MqttRecorder.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QUuid>
#include <QtTest>

#include <memory>

using manager::CameraManager;

namespace {

// Keys the camera manager needs beyond those lane-sim writes: a silent camera is given up after a
// response time-out that leaves the answering ones room on a loaded machine.
QMap<QString, QVariant> cameraDefaults()
{
    // Three retries, no trigger delay and a status interval of 600000 ms, ten minutes; only the
    // response time-out goes through TestTime::scaled, so it alone grows on a slow machine.
    return { { "cameras/numberOfRetries", 3 }, { "cameras/triggerDelayMsec", 0 },
        { "cameras/responseTimeoutMsec", TestTime::scaled(2000) }, { "cameras/statusIntervalMsec", 600000 } };
}

// A file that cannot be opened yields an empty array, so a comparison against expected content
// fails on the value rather than on the read.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The outcome of one HTTP request as the tests read it: settled turns true once either callback
// ran, ok tells which one, and status stays -1 until then.
struct Reply {
    bool settled = false;
    bool ok = false;
    int status = -1;
    QJsonValue body;
};

// The Reply is shared between the returned pointer and both lambdas, so it outlives this call;
// callers poll settled. Done and fail both store the status and body they receive and differ only
// in ok.
QSharedPointer<Reply> watch(Deferred<int, QJsonValue> deferred)
{
    auto reply = QSharedPointer<Reply>::create();
    deferred.done([reply](int status, QJsonValue body) {
                *reply = Reply { true, true, status, body };
            })
        .fail([reply](int status, QJsonValue body) {
            *reply = Reply { true, false, status, body };
        });
    return reply;
}

} // namespace

// lane-sim's cameras and back office as a terminal meets them: through the configuration that
// lane-sim writes for it (the program's own camera manager and HTTPS client), with the control
// topics setting what the cameras read and how the back office answers, and the events the
// back office publishes for each transaction.
class tst_LaneSimPeers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void configurationPointsAtTheLane();
    void configurationReadableByItsOwnerOnly_data();
    void configurationReadableByItsOwnerOnly();
    void backOfficeDemandsTheLaneCertificate_data();
    void backOfficeDemandsTheLaneCertificate();
    void backOfficeAnswersAsControlled_data();
    void backOfficeAnswersAsControlled();
    void backOfficeLogsEveryRequest();
    void absentBackOfficeComesBack();
    void camerasReadWhatTheyAreTold();
    void cameraFaults_data();
    void cameraFaults();
    void controlRejectsBadInput_data();
    void controlRejectsBadInput();

private:
    // Starts lane-sim with the cameras and the back office, its certificates and ids in
    // `workDir` (default: one directory for the whole test, so that they are made once); a camera
    // port taken meanwhile on one of the cameras' addresses is tried again with another.
    void startLane(const QString& workDir = QString());
    void stopLane();
    QJsonObject control(
        const QString& part, const QString& action, const QJsonObject& params = QJsonObject());
    QString configValue(const QString& key) const;
    std::unique_ptr<HttpClient> backOfficeClient(bool clientCertificate) const;
    QSharedPointer<Reply> postTransaction(HttpClient& client, const QString& uid, int timeoutMs) const;
    // Transaction events of the back office, in order.
    QList<QJsonObject> transactionEvents() const;
    // The last state a part published; empty before the first.
    QJsonObject lastState(const QString& part) const;
    // The lines of the back office's log in the lane's directory, without their times.
    QStringList backOfficeLog() const;
    // One camera cycle of the manager; the readings, or none when it did not end in time.
    static CameraManager::Readings cycle(CameraManager& manager, bool* done);
    std::unique_ptr<CameraManager> cameraManager();

    // One directory for the whole run, made when the test object is built; startLane uses it when
    // no workDir is given, and backOfficeLog reads back-office.log from it.
    QTemporaryDir m_laneDir;
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<QProcess> m_lane;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    std::unique_ptr<MqttRecorder> m_recorder;
    std::unique_ptr<Config> m_config;
    // Chosen anew on each startLane attempt; cameraManager has its CameraManager listen on it.
    quint16 m_cameraPort = 0;
    // Both picked once per test function in init and kept across a stopLane and startLane within
    // it; the camera URLs lane-sim writes carry m_postPort.
    quint16 m_postPort = 0;
    quint16 m_backOfficePort = 0;
};

void tst_LaneSimPeers::initTestCase()
{
    // Every test function that uses the default work directory depends on it.
    QVERIFY(m_laneDir.isValid());
}

void tst_LaneSimPeers::init()
{
    // Set-up order matters: the broker must run before the client and recorder connect to its host
    // and port.
    m_env = std::make_unique<TestEnvironment>();
    QVERIFY(m_env->isValid());
    m_broker = std::make_unique<Broker>();
    QVERIFY(m_broker->start());
    m_mqtt = std::make_unique<manager::MqttClient>();
    m_mqtt->setHostname(m_broker->host());
    m_mqtt->setPort(m_broker->port());
    // A 200 ms retry keeps the wait below short if the first connect attempt comes too early.
    m_mqtt->setRetryMillis(200);
    m_mqtt->connect();
    // The recorder takes every lane-sim topic, so state, results and transaction events can all be
    // read back later.
    m_recorder = std::make_unique<MqttRecorder>(QStringLiteral("lane-sim/#"));
    m_recorder->start(m_broker->host(), m_broker->port());
    // Both must be connected before lane-sim starts, or the recorder could miss the first state
    // messages it publishes.
    QTRY_VERIFY_WITH_TIMEOUT(m_mqtt->isConnected() && m_recorder->isReady(), TestTime::start());
    m_postPort = FreePort::local();
    m_backOfficePort = FreePort::local();
    // FreePort::local giving 0 is taken as no port found.
    QVERIFY(m_postPort != 0 && m_backOfficePort != 0);
}

void tst_LaneSimPeers::cleanup()
{
    // The Config goes first, lane-sim is stopped while the broker still runs, then the recorder
    // and client go before the broker they are connected to, and the environment last.
    m_config.reset();
    stopLane();
    m_recorder.reset();
    m_mqtt.reset();
    m_broker.reset();
    m_env.reset();
}

void tst_LaneSimPeers::startLane(const QString& workDir)
{
    // Five attempts at most, each with a newly chosen camera port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_cameraPort = FreePort::local();
        m_lane = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Its warnings stay in sight, its message traces do not.
        environment.insert("QT_LOGGING_RULES", "*.debug=false");
        m_lane->setProcessEnvironment(environment);
        // Standard error passes through to the test's own output while standard output stays with
        // the QProcess.
        m_lane->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_lane->setWorkingDirectory(m_env->path());
        // Every port and path is passed on the command line; an empty workDir falls back to
        // m_laneDir.
        m_lane->start(TestEnvironment::laneSimPath(),
            { "--host", m_broker->host(), "--port", QString::number(m_broker->port()), "--camera-port",
                QString::number(m_cameraPort), "--camera-post-port", QString::number(m_postPort),
                "--back-office-port", QString::number(m_backOfficePort), "--work-dir",
                workDir.isEmpty() ? m_laneDir.path() : workDir, "--config", m_env->configPath() });
        QVERIFY2(m_lane->waitForStarted(TestTime::start()), qPrintable(m_lane->errorString()));
        // Ready in time ends the attempts here.
        if (TestEnvironment::laneSimReady(*m_lane, TestTime::start()))
            return;
        // Only a lane-sim that already exited is tried again; one still running but not ready
        // fails the test.
        QVERIFY2(m_lane->state() != QProcess::Running, "lane-sim did not come up");
        // The old process is waited for before the next attempt replaces m_lane.
        m_lane->waitForFinished(TestTime::signal());
    }
    QFAIL("lane-sim did not come up");
}

void tst_LaneSimPeers::stopLane()
{
    // Nothing to do when lane-sim was never started or already stopped.
    if (!m_lane)
        return;
    if (m_lane->state() != QProcess::NotRunning) {
        // A polite stop first, then a kill if it has not ended within TestTime::step.
        m_lane->terminate();
        if (!m_lane->waitForFinished(TestTime::step()))
            m_lane->kill();
        m_lane->waitForFinished(TestTime::signal());
    }
    // Resetting lets a later startLane or cleanup see no process.
    m_lane.reset();
}

QJsonObject tst_LaneSimPeers::control(const QString& part, const QString& action, const QJsonObject& params)
{
    // For example, control("back-office", "answer", params) publishes on
    // lane-sim/back-office/control/answer and reads lane-sim/back-office/result/answer.
    const QString base = QStringLiteral("lane-sim/") + part;
    // The wait subscribes before the publish on the same connection, so the result is not missed.
    struct Outcome {
        bool settled = false;
        // The default stands when no result arrives or the wait fails, so callers read a refusal
        // rather than an empty object.
        QJsonObject answer { { "ok", false }, { "error", "no result" } };
    };
    const auto outcome = QSharedPointer<Outcome>::create();
    m_mqtt->waitTopic(base + "/result/" + action, TestTime::step())
        .done([outcome](QJsonValue value) {
            outcome->answer = value.toObject();
            outcome->settled = true;
        })
        .fail([outcome](QJsonValue) { outcome->settled = true; });
    // Params go out as compact JSON with QoS 1.
    m_mqtt->publish(QJsonDocument(params).toJson(QJsonDocument::Compact), base + "/control/" + action, 1);
    // The wait result itself is unused: a timeout already shows as the default answer, and callers
    // check "ok".
    [[maybe_unused]] const bool answered
        = QTest::qWaitFor([outcome] { return outcome->settled; }, TestTime::step());
    return outcome->answer;
}

QString tst_LaneSimPeers::configValue(const QString& key) const
{
    // The INI file is read afresh on each call, so it sees what lane-sim wrote after it started; a
    // key that is not there gives an empty string.
    return QSettings(m_env->configPath(), QSettings::IniFormat).value(key).toString();
}

std::unique_ptr<HttpClient> tst_LaneSimPeers::backOfficeClient(bool clientCertificate) const
{
    auto client = std::make_unique<HttpClient>();
    // As the terminal does, but strict: the server's certificate must check out against the CA.
    client->setIgnoreSslErrors(false);
    // Each card-bo key holds a file path, as configurationPointsAtTheLane reads the PEMs through
    // them.
    client->setTLSRootCA(configValue("card-bo/rootCA"));
    // Without the certificate and key the client offers no client certificate, which
    // backOfficeDemandsTheLaneCertificate expects the server to refuse.
    if (clientCertificate) {
        client->setTLSCert(configValue("card-bo/pubCert"));
        client->setTLSKey(configValue("card-bo/privKey"));
    }
    return client;
}

QSharedPointer<Reply> tst_LaneSimPeers::postTransaction(
    HttpClient& client, const QString& uid, int timeoutMs) const
{
    QUrl url(configValue("card-bo/url"));
    // Only the path is replaced; scheme, host and port come from card-bo/url.
    url.setPath("/api/v1/device/transaction");
    // Type ISSUANCE and card 04AA are fixed here, and the expected log lines in
    // backOfficeAnswersAsControlled spell out exactly these.
    return watch(client.post(url,
        QJsonObject { { "transactionUid", uid }, { "type", "ISSUANCE" }, { "cardUid", "04AA" } }, timeoutMs));
}

QList<QJsonObject> tst_LaneSimPeers::transactionEvents() const
{
    QList<QJsonObject> events;
    // Kept in the recorder's order; a payload that is not a JSON object becomes an empty object.
    for (const MqttRecorder::Message& message : m_recorder->messages("lane-sim/back-office/transaction"))
        events.append(QJsonDocument::fromJson(message.payload).object());
    return events;
}

QStringList tst_LaneSimPeers::backOfficeLog() const
{
    // Matches a stamp of the form date, "T", time with milliseconds and one space, and captures
    // the rest of the line.
    const QRegularExpression stamped(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.+)$"));
    QStringList lines;
    for (const QString& line :
        QString::fromUtf8(fileBytes(m_laneDir.filePath("back-office.log"))).split('\n')) {
        // Skips blank lines, including the one left after a trailing newline; an unreadable file
        // gives an empty list.
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch match = stamped.match(line);
        // A line without the stamp is kept with an "unstamped: " prefix so it shows up in a failed
        // comparison instead of vanishing.
        lines << (match.hasMatch() ? match.captured(1) : QStringLiteral("unstamped: ") + line);
    }
    return lines;
}

QJsonObject tst_LaneSimPeers::lastState(const QString& part) const
{
    const QList<MqttRecorder::Message> messages = m_recorder->messages("lane-sim/" + part + "/state");
    // The last recorded message counts as the current state; a payload that is not a JSON object
    // gives an empty object.
    return messages.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(messages.last().payload).object();
}

CameraManager::Readings tst_LaneSimPeers::cycle(CameraManager& manager, bool* done)
{
    // Shared so the callback can still write into it if it fires after this function returned.
    const auto readings
        = QSharedPointer<QPair<bool, CameraManager::Readings>>::create(false, CameraManager::Readings());
    // Only the done path is handled; if it never fires within TestTime::step, done is false and an
    // empty Readings is returned.
    manager.cameraProcess(QString()).done([readings](CameraManager::Readings r) {
        readings->first = true;
        readings->second = r;
    });
    *done = QTest::qWaitFor([readings] { return readings->first; }, TestTime::step());
    return readings->second;
}

std::unique_ptr<CameraManager> tst_LaneSimPeers::cameraManager()
{
    // Must come after startLane, since it reads the configuration lane-sim wrote, merged with
    // cameraDefaults. The manager gets the Config by dereference, so the fixture keeps owning it
    // until cleanup.
    m_config = std::make_unique<Config>(m_env->configPath(), cameraDefaults());
    auto manager
        = std::make_unique<CameraManager>(*m_config, *m_mqtt, nullptr, QHostAddress::LocalHost, m_cameraPort);
    // The result wait, 3000 scaled, is longer than the 2000 scaled camera response time-out.
    manager->setResultWaitMsec(TestTime::scaled(3000));
    return manager;
}

void tst_LaneSimPeers::configurationPointsAtTheLane()
{
    // A configuration and an id that a technician set before: the lane's keys replace only theirs.
    QVERIFY(m_env->writeConfig({ { "gui/locale", "en_US" }, { "card-bo/url", "https://192.0.2.1:1" } }));
    QVERIFY(QDir(m_env->path()).mkpath("lane/ids"));
    QVERIFY(m_env->writeFile("lane/ids/customsId", "99\n"));
    // The work directory is env/lane, so lane-sim finds the customsId written above.
    startLane(m_env->filePath("lane"));

    QSettings config(m_env->configPath(), QSettings::IniFormat);
    QCOMPARE(config.value("gui/locale").toString(), QString("en_US"));
    QCOMPARE(config.value("mqtt/host").toString(), m_broker->host());
    QCOMPARE(config.value("mqtt/port").toInt(), int(m_broker->port()));
    QCOMPARE(config.value("card-bo/url").toString(), QString("https://127.0.0.1:%1").arg(m_backOfficePort));
    // Every camera shares the post port and is told apart only by its address.
    for (const QString& name : FakeCameras::Names) {
        const QUrl url(config.value("cameras/" + name).toString());
        QCOMPARE(QHostAddress(url.host()), FakeCameras::addressOf(name));
        QCOMPARE(url.port(), int(m_postPort));
    }
    // No barrier asked for, none configured.
    QVERIFY(!config.contains("barrier/address"));
    QCOMPARE(config.value("topics/update").toString(), UpdateService::DefaultBase);
    // The config holds paths to id files; deviceId and locationId are lane-sim's own, while
    // customsId keeps the prewritten 99.
    QCOMPARE(fileBytes(config.value("terminal/deviceId").toString()), QByteArray("LANE-SIM-0001\n"));
    QCOMPARE(fileBytes(config.value("terminal/customsId").toString()), QByteArray("99\n"));
    QCOMPARE(fileBytes(config.value("terminal/locationId").toString()), QByteArray("7\n"));
    QStringList pems;
    // Each of the three PEM files must exist and begin like a PEM block.
    for (const char* key : { "card-bo/rootCA", "card-bo/pubCert", "card-bo/privKey" }) {
        const QByteArray pem = fileBytes(config.value(key).toString());
        QVERIFY2(pem.startsWith("-----BEGIN "), key);
        pems << QString::fromLatin1(pem);
    }

    // Run again on the same directory: a terminal configured by the first run is still trusted.
    stopLane();
    startLane(m_env->filePath("lane"));
    QSettings again(m_env->configPath(), QSettings::IniFormat);
    QStringList pemsAgain;
    for (const char* key : { "card-bo/rootCA", "card-bo/pubCert", "card-bo/privKey" })
        pemsAgain << QString::fromLatin1(fileBytes(again.value(key).toString()));
    QCOMPARE(pemsAgain, pems);
    QCOMPARE(fileBytes(again.value("terminal/customsId").toString()), QByteArray("99\n"));
}

void tst_LaneSimPeers::configurationReadableByItsOwnerOnly_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("new file") << false;
    QTest::newRow("file readable by others") << true;
}

// The file may hold the broker's password and the PIN: the terminal would have to tighten it.
void tst_LaneSimPeers::configurationReadableByItsOwnerOnly()
{
    // Two cases: a config lane-sim creates, and one already there with a password and read access
    // for others.
    QFETCH(bool, existing);
    const QString path = m_env->configPath();
    if (existing) {
        QVERIFY(m_env->writeConfig({ { "mqtt/password", "secret" } }));
        QVERIFY(QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOther));
    }
    startLane();
    // ReadUser and WriteUser are masked out because they describe the current user and come
    // alongside the owner bits; what remains must be exactly owner read and write, with no group,
    // other or execute bits.
    QCOMPARE(QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // An existing password is kept; a new file has none.
    QCOMPARE(configValue("mqtt/password"), existing ? QString("secret") : QString());
}

void tst_LaneSimPeers::backOfficeDemandsTheLaneCertificate_data()
{
    QTest::addColumn<bool>("clientCertificate");
    QTest::newRow("with the lane's client certificate") << true;
    QTest::newRow("without a client certificate") << false;
}

void tst_LaneSimPeers::backOfficeDemandsTheLaneCertificate()
{
    QFETCH(bool, clientCertificate);
    startLane();
    const std::unique_ptr<HttpClient> client = backOfficeClient(clientCertificate);
    QUrl url(configValue("card-bo/url"));
    url.setPath("/api/v1/device/register");
    const auto reply
        = watch(client->post(url, QJsonObject { { "serialNumber", "LANE-SIM-0001" } }, TestTime::step()));
    QTRY_VERIFY_WITH_TIMEOUT(reply->settled, TestTime::step());
    // With the certificate: 200 and a non-empty apiKey. Without it the request fails with status
    // 0, so no HTTP answer came at all.
    if (clientCertificate) {
        QVERIFY(reply->ok);
        QCOMPARE(reply->status, 200);
        QVERIFY(!reply->body.toObject().value("apiKey").toString().isEmpty());
    } else {
        QVERIFY(!reply->ok);
        QCOMPARE(reply->status, 0);
    }
}

void tst_LaneSimPeers::backOfficeAnswersAsControlled_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("accepted");
    // How the back office's log tells the answer.
    QTest::addColumn<QString>("logged");
    // A row without a route applies its mode to every route; row four, silent, leaves the client
    // to time out and yields status 0, like a dropped connection.
    QTest::newRow("normal") << QJsonObject { { "route", "transaction" }, { "mode", "normal" } } << 201 << true
                            << "201";
    QTest::newRow("error 500 everywhere") << QJsonObject { { "mode", "error" } } << 500 << false << "500";
    QTest::newRow("error 401 on transactions")
        << QJsonObject { { "route", "transaction" }, { "mode", "error" }, { "status", 401 } } << 401 << false
        << "401";
    QTest::newRow("silent") << QJsonObject { { "route", "transaction" }, { "mode", "silent" } } << 0 << false
                            << "silent";
    QTest::newRow("connection dropped")
        << QJsonObject { { "route", "transaction" }, { "mode", "drop" } } << 0 << false << "dropped";
}

void tst_LaneSimPeers::backOfficeAnswersAsControlled()
{
    QFETCH(QJsonObject, answer);
    QFETCH(int, status);
    QFETCH(bool, accepted);
    QFETCH(QString, logged);
    startLane();
    // The control must be accepted before the state is checked.
    QCOMPARE(control("back-office", "answer", answer).value("ok").toBool(), true);
    // The state gives a status only to the routes answering with an error.
    const QString mode = answer.value("mode").toString();
    const auto routeState = [this](const QString& route) {
        return lastState("back-office").value("routes").toObject().value(route).toObject();
    };
    // Waits until the published state shows the new mode for the transaction route.
    QTRY_COMPARE_WITH_TIMEOUT(routeState("transaction").value("mode").toString(), mode, TestTime::step());
    // The error mode alone carries a status; any other mode has none at all, so the value is
    // Undefined.
    QCOMPARE(routeState("transaction").value("status"),
        mode == "error" ? QJsonValue(status) : QJsonValue(QJsonValue::Undefined));
    // For example, "error 500 everywhere" has no route and gives register a status too, while
    // "error 401 on transactions" leaves register without one.
    QCOMPARE(routeState("register").contains("status"), !answer.contains("route") && mode == "error");

    const std::unique_ptr<HttpClient> client = backOfficeClient(true);
    const QString first = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A silent back office leaves the client to its own time-out.
    const auto reply = postTransaction(*client, first, TestTime::scaled(1000));
    QTRY_VERIFY_WITH_TIMEOUT(reply->settled, TestTime::step());
    QCOMPARE(reply->ok, accepted);
    QCOMPARE(reply->status, status);

    // Back to normal: the next transaction is accepted. Its event comes after every event of the
    // first one (the client sends a request again on a dropped connection), each with the status
    // it was answered.
    QCOMPARE(control("back-office", "answer", { { "mode", "normal" } }).value("ok").toBool(), true);
    const QString second = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The same client is reused, so the second request follows the first over it.
    const auto again = postTransaction(*client, second, TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(again->settled, TestTime::step());
    QCOMPARE(again->status, 201);
    QTRY_VERIFY_WITH_TIMEOUT(!transactionEvents().isEmpty()
            && transactionEvents().last().value("transactionUid").toString() == second,
        TestTime::step());
    const QList<QJsonObject> events = transactionEvents();
    // At least one event for the first transaction and one for the second.
    QVERIFY(events.size() >= 2);
    QCOMPARE(events.last().value("status").toInt(), 201);
    for (const QJsonObject& event : events.mid(0, events.size() - 1)) {
        QCOMPARE(event.value("transactionUid").toString(), first);
        QCOMPARE(event.value("status").toInt(), status);
    }
    // With a real status the first transaction was answered once, so exactly two events; silent
    // and drop rows allow a resent request, so their count is not fixed.
    if (status != 0)
        QCOMPARE(events.size(), 2);
    // The accepted counter is 2 when the first transaction was accepted too, else 1.
    QTRY_COMPARE_WITH_TIMEOUT(
        lastState("back-office").value("accepted").toInt(), accepted ? 2 : 1, TestTime::step());
    // The transaction route's request counter must equal the number of events, so each request
    // gave exactly one event.
    QTRY_COMPARE_WITH_TIMEOUT(lastState("back-office")
                                  .value("routes")
                                  .toObject()
                                  .value("transaction")
                                  .toObject()
                                  .value("requests")
                                  .toInt(),
        events.size(), TestTime::step());
    // After the return to normal no route carries an error status.
    for (const char* route : { "transaction", "register" })
        QVERIFY2(!routeState(route).contains("status"), qPrintable(route));

    // One line per request, each with the answer it got.
    QStringList expected;
    // One line per request of the first transaction, each with the logged word of its row, e.g.
    // "transaction silent type=ISSUANCE transactionUid=<first> cardUid=04AA".
    for (int i = 0; i < events.size() - 1; ++i)
        expected << QStringLiteral("transaction %1 type=ISSUANCE transactionUid=%2 cardUid=04AA")
                        .arg(logged, first);
    expected << QStringLiteral("transaction 201 type=ISSUANCE transactionUid=%1 cardUid=04AA").arg(second);
    QCOMPARE(backOfficeLog(), expected);
}

void tst_LaneSimPeers::backOfficeLogsEveryRequest()
{
    startLane();
    const std::unique_ptr<HttpClient> client = backOfficeClient(true);
    QUrl url(configValue("card-bo/url"));
    url.setPath("/api/v1/device/register");
    // Register is logged only with its status, without the request fields.
    const auto registered
        = watch(client->post(url, QJsonObject { { "serialNumber", "LANE-SIM-0001" } }, TestTime::step()));
    QTRY_VERIFY_WITH_TIMEOUT(registered->settled, TestTime::step());
    url.setPath("/api/v1/device/elsewhere");
    const auto nowhere = watch(client->get(url, TestTime::step()));
    QTRY_VERIFY_WITH_TIMEOUT(nowhere->settled, TestTime::step());
    // A path outside the known routes gets 404 and is logged with its full path.
    QCOMPARE(nowhere->status, 404);
    // What the terminal sends is shown as a word each, whatever it is.
    url.setPath("/api/v1/device/transaction");
    // A value with a space is quoted in the log and a number stays bare, as the expected third
    // line shows.
    const auto odd = watch(client->post(url,
        QJsonObject { { "transactionUid", "two words" }, { "type", "COLLECTION" }, { "cardUid", 7 } },
        TestTime::step()));
    QTRY_VERIFY_WITH_TIMEOUT(odd->settled, TestTime::step());

    QCOMPARE(backOfficeLog(),
        (QStringList { "register 200", "/api/v1/device/elsewhere 404",
            "transaction 201 type=COLLECTION transactionUid=\"two words\" cardUid=7" }));
}

void tst_LaneSimPeers::absentBackOfficeComesBack()
{
    startLane();
    // With absent on, nothing answers on the back office port.
    QCOMPARE(control("back-office", "absent", { { "on", true } }).value("ok").toBool(), true);
    const std::unique_ptr<HttpClient> client = backOfficeClient(true);
    const QString refused = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto reply = postTransaction(*client, refused, TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(reply->settled, TestTime::step());
    QVERIFY(!reply->ok);
    // Status 0: no HTTP answer, not an error status.
    QCOMPARE(reply->status, 0);
    // The state must show the back office as no longer running.
    QTRY_COMPARE_WITH_TIMEOUT(lastState("back-office").value("running"), QJsonValue(false), TestTime::step());

    // Switched back, it accepts again with 201.
    QCOMPARE(control("back-office", "absent", { { "on", false } }).value("ok").toBool(), true);
    const QString later = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto again = postTransaction(*client, later, TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(again->settled, TestTime::step());
    QCOMPARE(again->status, 201);
    // The refused one never reached it: the accepted one is the first event.
    QTRY_COMPARE_WITH_TIMEOUT(transactionEvents().size(), 1, TestTime::step());
    QCOMPARE(transactionEvents().at(0).value("transactionUid").toString(), later);
}

void tst_LaneSimPeers::camerasReadWhatTheyAreTold()
{
    startLane();
    QCOMPARE(
        control("cameras", "plate", { { "plate", "KXB1234" }, { "country", "CY" } }).value("ok").toBool(),
        true);
    QCOMPARE(control("cameras", "plate", { { "plate", "NOT1" }, { "camera", "alpr2" } }).value("ok").toBool(),
        true);
    // A container code without a camera reaches both ccr1 and ccr2.
    QCOMPARE(control("cameras", "container", { { "code", "TGHU1234563" } }).value("ok").toBool(), true);

    const std::unique_ptr<CameraManager> manager = cameraManager();
    // The cycle starts only once the manager listens.
    QTRY_VERIFY_WITH_TIMEOUT(manager->isListening(), TestTime::signal());
    bool done = false;
    const CameraManager::Readings readings = cycle(*manager, &done);
    QVERIFY(done);
    // Each camera delivered a reading.
    QCOMPARE(readings.keys(), FakeCameras::Names);
    QCOMPARE(readings.value("alpr1")->plate(), QString("KXB1234"));
    QCOMPARE(readings.value("alpr1")->country(), QString("CY"));
    QCOMPARE(readings.value("alpr2")->plate(), QString("NOT1"));
    QCOMPARE(readings.value("ccr1")->containerCode(), QString("TGHU1234563"));
    QCOMPARE(readings.value("ccr2")->containerCode(), QString("TGHU1234563"));

    // Each camera counted its trigger and its answered post.
    QTRY_VERIFY_WITH_TIMEOUT(
        [this] {
            const QJsonObject cameras = lastState("cameras").value("cameras").toObject();
            for (const QString& name : FakeCameras::Names) {
                const QJsonObject camera = cameras.value(name).toObject();
                if (camera.value("triggers").toInt() != 1 || camera.value("postsAnswered").toInt() != 1)
                    return false;
            }
            return true;
        }(),
        TestTime::step());
}

void tst_LaneSimPeers::cameraFaults_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("delivers");
    // Only the slow row delivers: its 300 ms delay stays within the 2000 scaled response time-out,
    // while the other faults leave alpr2 without a reading.
    QTest::newRow("silent") << "silent" << false;
    QTest::newRow("error") << "error" << false;
    QTest::newRow("drop") << "drop" << false;
    QTest::newRow("garbage") << "garbage" << false;
    QTest::newRow("slow, within the wait") << "slow" << true;
}

void tst_LaneSimPeers::cameraFaults()
{
    QFETCH(QString, mode);
    QFETCH(bool, delivers);
    startLane();
    // The fault targets alpr2 alone; the other cameras still answer normally.
    QCOMPARE(control("cameras", "fault", { { "camera", "alpr2" }, { "mode", mode }, { "delayMs", 300 } })
                 .value("ok")
                 .toBool(),
        true);
    const std::unique_ptr<CameraManager> manager = cameraManager();
    QTRY_VERIFY_WITH_TIMEOUT(manager->isListening(), TestTime::signal());
    bool done = false;
    CameraManager::Readings readings = cycle(*manager, &done);
    // The cycle must end even with the fault, without the faulty camera rather than hanging.
    QVERIFY(done);
    QStringList expected = FakeCameras::Names;
    if (!delivers)
        expected.removeAll("alpr2");
    QCOMPARE(readings.keys(), expected);

    // The fault lifted, the camera reads again.
    QCOMPARE(control("cameras", "fault", { { "mode", "normal" } }).value("ok").toBool(), true);
    readings = cycle(*manager, &done);
    QVERIFY(done);
    QCOMPARE(readings.keys(), FakeCameras::Names);
}

void tst_LaneSimPeers::controlRejectsBadInput_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QJsonObject>("params");
    QTest::addColumn<QString>("error");
    // Each row pairs one bad control with the exact error text lane-sim must return.
    QTest::newRow("plate without plate") << "cameras"
                                         << "plate" << QJsonObject() << "Missing plate";
    QTest::newRow("plate for a container camera")
        << "cameras"
        << "plate" << QJsonObject { { "plate", "A" }, { "camera", "ccr1" } } << "Camera ccr1 reads no plate";
    QTest::newRow("unknown camera") << "cameras"
                                    << "fault" << QJsonObject { { "camera", "alpr9" } } << "Unknown camera";
    QTest::newRow("unknown camera mode") << "cameras"
                                         << "fault" << QJsonObject { { "mode", "loud" } } << "Unknown mode";
    QTest::newRow("negative delay") << "cameras"
                                    << "fault" << QJsonObject { { "mode", "slow" }, { "delayMs", -1 } }
                                    << "Bad delay";
    QTest::newRow("unknown camera action") << "cameras"
                                           << "zoom" << QJsonObject() << "Unknown action";
    QTest::newRow("unknown route") << "back-office"
                                   << "answer" << QJsonObject { { "route", "login" } } << "Unknown route";
    QTest::newRow("unknown answer mode") << "back-office"
                                         << "answer" << QJsonObject { { "mode", "late" } } << "Unknown mode";
    QTest::newRow("status out of range")
        << "back-office"
        << "answer" << QJsonObject { { "mode", "error" }, { "status", 42 } } << "Bad status";
    QTest::newRow("unknown back-office action") << "back-office"
                                                << "reset" << QJsonObject() << "Unknown action";
}

void tst_LaneSimPeers::controlRejectsBadInput()
{
    QFETCH(QString, part);
    QFETCH(QString, action);
    QFETCH(QJsonObject, params);
    QFETCH(QString, error);
    startLane();
    const QJsonObject result = control(part, action, params);
    // The error text must match exactly.
    QCOMPARE(result.value("error").toString(), error);
    // "ok" is read with true as default, so a result without the key fails here rather than
    // passing as false.
    QCOMPARE(result.value("ok").toBool(true), false);

    // Nothing changed: the back office answers and the cameras read as before.
    const std::unique_ptr<HttpClient> client = backOfficeClient(true);
    const auto reply
        = postTransaction(*client, QUuid::createUuid().toString(QUuid::WithoutBraces), TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(reply->settled, TestTime::step());
    QCOMPARE(reply->status, 201);
    // Built after the control, so its camera cycle sees whatever state the rejected command left.
    const std::unique_ptr<CameraManager> manager = cameraManager();
    QTRY_VERIFY_WITH_TIMEOUT(manager->isListening(), TestTime::signal());
    bool done = false;
    const CameraManager::Readings readings = cycle(*manager, &done);
    QVERIFY(done);
    QCOMPARE(readings.keys(), FakeCameras::Names);
    // No plate command was given, so alpr1 reads KXB4321, the plate this test expects without one.
    QCOMPARE(readings.value("alpr1")->plate(), QString("KXB4321"));
}

// A QCoreApplication-based main, as the tests need an event loop but no GUI.
QTEST_GUILESS_MAIN(tst_LaneSimPeers)
#include "tst_LaneSimPeers.moc"
