/*
 * Tests an Inspector that follows a simulated board service over a local broker. On connect it
 * requests audio, memory, disk and CPU data, and init waits for a volume of 60, status "online"
 * and version "2.1.0". Shutdown and reboot calls signal at once and send their request only after
 * s_powerDelayMs. A scheduled shutdown can be aborted, and a monitor repeats CPU requests. Tests
 * that expect messages to be dropped use publishThenSync, where a changed volume seen afterwards
 * marks the earlier messages as handled.
 */
#include "system/Inspector.h"

#include "Common/MqttClient.h"
#include "ServiceRig.h"
#include "peers/InspectorService.h"
#include "support/Broker.h"
#include "support/LogCapture.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace ServiceRig;
using manager::Inspector;

namespace {
// Short stand-in for the production delay between a power call and its request.
const int s_powerDelayMs = 300;
} // namespace

class tst_Inspector : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void refreshOnConnect();
    void status_data();
    void status();
    void info();
    void audioVolume();
    void setAudioVolumeSendsUnchanged();
    void audioPlay();
    void powerRequests_data();
    void powerRequests();
    void scheduledShutdown();
    void abortShutdown();
    void unparsableAndForeignDropped();
    void monitor();
    void reRequestsAfterBrokerRestart();

private:
    // Publishes, then a marker volume, and waits until the marker is in.
    void publishThenSync(const QString& path, const QByteArray& payload);

    Broker m_broker;
    std::unique_ptr<InspectorService> m_service;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    std::unique_ptr<Inspector> m_inspector;
    // Starts at 10 and grows per publishThenSync call, so markers 11, 12, ... differ from the
    // initial 60 and from each other.
    int m_marker = 10;
};

void tst_Inspector::initTestCase()
{
    QVERIFY(m_broker.start());
}

void tst_Inspector::init()
{
    m_service = std::make_unique<InspectorService>(uniqueBase("inspector"));
    m_service->start(m_broker.host(), m_broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(m_service->isReady(), TestTime::start());
    m_mqtt = std::make_unique<manager::MqttClient>();
    configure(*m_mqtt, m_broker);
    m_inspector = std::make_unique<Inspector>(*m_mqtt, m_service->base(), nullptr, s_powerDelayMs);
    m_mqtt->connect();
    QTRY_COMPARE_WITH_TIMEOUT(m_inspector->audioVolume(), 60, TestTime::start());
    QTRY_COMPARE_WITH_TIMEOUT(m_inspector->status(), QStringLiteral("online"), TestTime::signal());
    QTRY_COMPARE_WITH_TIMEOUT(
        m_inspector->info().value("version").toString(), QStringLiteral("2.1.0"), TestTime::signal());
}

void tst_Inspector::cleanup()
{
    m_inspector.reset();
    m_mqtt.reset();
    m_service.reset();
}

void tst_Inspector::publishThenSync(const QString& path, const QByteArray& payload)
{
    QVERIFY(m_service->publishRaw(path, payload));
    const int marker = ++m_marker;
    m_service->setVolume(marker);
    QTRY_COMPARE_WITH_TIMEOUT(m_inspector->audioVolume(), marker, TestTime::signal());
}

void tst_Inspector::refreshOnConnect()
{
    QStringList paths;
    // Every refresh request carries "{}", and the order is audio, memory, disk, then CPU.
    for (const BoardService::Request& request : m_service->requests()) {
        paths << request.path;
        QCOMPARE(request.payload, QByteArray("{}"));
    }
    QCOMPARE(paths, (QStringList { "/audio/get", "/stats/memory/get", "/stats/disk/get", "/stats/cpu/get" }));
    QVERIFY(m_inspector->memory().isEmpty());
    QVERIFY(m_inspector->cpu().isEmpty());
    QVERIFY(m_inspector->disks().isEmpty());
}

void tst_Inspector::status_data()
{
    QTest::addColumn<QByteArray>("payload");
    // Any body without a boolean true "service" reads as offline, including the text "true" and an
    // empty body.
    QTest::newRow("service false") << QByteArray(R"({"service": false})");
    QTest::newRow("no service") << QByteArray(R"({"version": "x"})");
    QTest::newRow("service 1") << QByteArray(R"({"service": 1})");
    QTest::newRow("service text") << QByteArray(R"({"service": "true"})");
    QTest::newRow("empty payload") << QByteArray();
}

void tst_Inspector::status()
{
    QFETCH(QByteArray, payload);
    QSignalSpy status(m_inspector.get(), &Inspector::statusChanged);
    // The first offline report signals once, the same report again is suppressed, and going back
    // online signals a second time.
    publishThenSync("/status", payload);
    QCOMPARE(m_inspector->status(), QStringLiteral("offline"));
    QCOMPARE(status.count(), 1);

    publishThenSync("/status", payload);
    QCOMPARE(status.count(), 1);

    m_service->publishStatus();
    QTRY_COMPARE_WITH_TIMEOUT(m_inspector->status(), QStringLiteral("online"), TestTime::signal());
    QCOMPARE(status.count(), 2);
}

void tst_Inspector::info()
{
    QSignalSpy info(m_inspector.get(), &Inspector::infoChanged);
    m_service->setVersion("2.1.0");
    // The same version twice gives two infoChanged signals, since info is not deduplicated the way
    // status is.
    m_service->setVersion("2.1.0");
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 2, TestTime::signal());

    // An empty body still signals and leaves version as an empty string.
    QVERIFY(m_service->publishRaw("/info", QByteArray()));
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 3, TestTime::signal());
    QCOMPARE(m_inspector->info(), (QVariantMap { { "version", QString() } }));
}

void tst_Inspector::audioVolume()
{
    QSignalSpy volume(m_inspector.get(), &Inspector::audioVolumeChanged);
    // The kept volume again: nothing.
    publishThenSync("/audio", R"({"internal": {"volume": 60}})");
    QCOMPARE(volume.count(), 1); // the marker's

    // Missing fields read as 0.
    publishThenSync("/audio", R"({"external": {"volume": 30}})");
    QCOMPARE(volume.count(), 3); // to 0, then the marker's
}

void tst_Inspector::setAudioVolumeSendsUnchanged()
{
    QSignalSpy volume(m_inspector.get(), &Inspector::audioVolumeChanged);
    m_service->clearRequests();
    LogCapture log;
    // 150 is logged and sent as given, while the local volume stays at 60 until the service
    // reports back.
    m_inspector->setAudioVolume(150);
    QCOMPARE(log.count("[Inspector] Setting 'internal' audio volume : 150%"), 1);
    QCOMPARE(m_inspector->audioVolume(), 60);
    QTRY_COMPARE_WITH_TIMEOUT(m_service->requests().size(), 1, TestTime::signal());
    const BoardService::Request request = m_service->requests().first();
    QCOMPARE(request.path, QStringLiteral("/audio/set"));
    QVERIFY(request.payload.contains('\n'));
    QCOMPARE(request.params, (QJsonObject { { "internal", QJsonObject { { "volume", 150 } } } }));

    // The service keeps it within its range and reports back.
    QTRY_COMPARE_WITH_TIMEOUT(m_inspector->audioVolume(), 100, TestTime::signal());
    // Only one signal fires, for 60 to 100, because the request alone does not change the kept
    // volume.
    QCOMPARE(volume.count(), 1);
}

void tst_Inspector::audioPlay()
{
    m_inspector->audioPlay("/opt/oruv/zelk-terminal-ui/Valid.wav");
    QTRY_COMPARE_WITH_TIMEOUT(
        m_service->playedFiles(), QStringList { "/opt/oruv/zelk-terminal-ui/Valid.wav" }, TestTime::signal());
    // The play request names the internal device and the file path.
    const BoardService::Request request = m_service->requests("/audio/play").first();
    QCOMPARE(request.params,
        (QJsonObject { { "device", "internal" }, { "filepath", "/opt/oruv/zelk-terminal-ui/Valid.wav" } }));
}

void tst_Inspector::powerRequests_data()
{
    QTest::addColumn<bool>("reboot");
    QTest::newRow("shutdown") << false;
    QTest::newRow("reboot") << true;
}

void tst_Inspector::powerRequests()
{
    QFETCH(bool, reboot);
    const QString path = reboot ? "/power/reboot/request/1" : "/power/shutdown/request/1";
    QSignalSpy started(
        m_inspector.get(), reboot ? &Inspector::systemRebootStarted : &Inspector::systemShutdownStarted);
    QSignalSpy other(
        m_inspector.get(), reboot ? &Inspector::systemShutdownStarted : &Inspector::systemRebootStarted);

    QElapsedTimer elapsed;
    elapsed.start();
    if (reboot)
        m_inspector->systemReboot();
    else
        m_inspector->systemShutdown();
    // The started signal fires synchronously on the call, while the request waits for the delay,
    // so none has arrived yet.
    QCOMPARE(started.count(), 1);
    QCOMPARE(m_service->requests(path).size(), 0);

    // Each call gets its own request.
    if (reboot)
        m_inspector->systemReboot();
    else
        m_inspector->systemShutdown();
    // Both calls produce a request, no sooner than the delay, each with an empty body and no
    // request of the other kind.
    QTRY_COMPARE_WITH_TIMEOUT(m_service->requests(path).size(), 2, TestTime::signal());
    QVERIFY(elapsed.elapsed() >= TestTime::earliest(s_powerDelayMs));
    QCOMPARE(m_service->requests(path).first().payload, QByteArray());
    QCOMPARE(started.count(), 2);
    QCOMPARE(other.count(), 0);
    QCOMPARE(m_service->requests(reboot ? "/power/shutdown/request/1" : "/power/reboot/request/1").size(), 0);
}

void tst_Inspector::scheduledShutdown()
{
    LogCapture log;
    QSignalSpy started(m_inspector.get(), &Inspector::systemShutdownStarted);
    QElapsedTimer elapsed;
    elapsed.start();
    // While the first schedule is pending, the second is ignored and not logged; the signal comes
    // after at least 2 s and sends one shutdown request.
    m_inspector->scheduleShutdown(2);
    m_inspector->scheduleShutdown(1); // a schedule is running: no effect
    QCOMPARE(log.count("[Inspector] Scheduling System shutdown in : 2 sec(s)"), 1);
    QCOMPARE(log.count("Scheduling System shutdown in : 1"), 0);

    QVERIFY(started.wait(TestTime::signal()));
    QVERIFY2(elapsed.elapsed() >= TestTime::earliest(2000),
        qPrintable(QStringLiteral("the first schedule holds: %1 ms").arg(elapsed.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->shutdownRequests(), 1, TestTime::signal());
    QCOMPARE(started.count(), 1);

    // Expired: a new schedule is taken.
    m_inspector->scheduleShutdown(0);
    QVERIFY(started.wait(TestTime::signal()));
}

void tst_Inspector::abortShutdown()
{
    LogCapture log;
    // Aborting with nothing scheduled logs nothing.
    m_inspector->abortShutdown();
    QCOMPARE(log.count("Aborting"), 0);

    QSignalSpy started(m_inspector.get(), &Inspector::systemShutdownStarted);
    m_inspector->scheduleShutdown(1);
    m_inspector->abortShutdown();
    QCOMPARE(log.count("[Inspector] Aborting System shutdown"), 1);
    // Waits past the 1 s the schedule would have taken.
    TestTime::afterDeadline(1000);
    QVERIFY2(started.isEmpty(), "an aborted shutdown does not start");
    QCOMPARE(m_service->shutdownRequests(), 0);
}

void tst_Inspector::unparsableAndForeignDropped()
{
    QSignalSpy status(m_inspector.get(), &Inspector::statusChanged);
    QSignalSpy info(m_inspector.get(), &Inspector::infoChanged);
    QSignalSpy volume(m_inspector.get(), &Inspector::audioVolumeChanged);
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression("^\\[Inspector\\] Failed to parse JSON message: "));
    QVERIFY(m_service->publishRaw("/status", "{\"service\": fal"));
    // The stats and request topics are not read for status or volume, so these fields have no
    // effect.
    QVERIFY(m_service->publishRaw("/stats/cpu", R"({"service": false, "internal": {"volume": 5}})"));
    QVERIFY(m_service->publishRaw("/audio/get", R"({"internal": {"volume": 5}})"));
    publishThenSync("/stats/disk", R"({"usage": 50})");
    QCOMPARE(m_inspector->status(), QStringLiteral("online"));
    QCOMPARE(status.count() + info.count(), 0);
    QCOMPARE(volume.count(), 1); // the marker's
}

void tst_Inspector::monitor()
{
    LogCapture log;
    m_inspector->monitor(0);
    // Stopping logs only "Monitor stopped", even when no monitor is running.
    QCOMPARE(log.texts(QtInfoMsg), QStringList { "[Inspector] Monitor stopped" });
    m_service->clearRequests();
    m_inspector->monitor(100);
    QCOMPARE(log.count("[Inspector] Monitor started : 100 msec(s)"), 1);
    // At a 100 ms interval, at least three CPU requests arrive.
    QTRY_VERIFY_WITH_TIMEOUT(m_service->requests("/stats/cpu/get").size() >= 3, TestTime::signal());
    // Stops the monitor before cleanup destroys the inspector.
    m_inspector->monitor(0);
}

void tst_Inspector::reRequestsAfterBrokerRestart()
{
    m_service->clearRequests();
    m_mqtt->setRetryMillis(SlowRetryMs);
    QVERIFY(m_broker.restart());
    // After the broker restart and reconnect, the four refresh requests are sent again, starting
    // with audio.
    QTRY_COMPARE_WITH_TIMEOUT(m_service->requests().size(), 4, TestTime::start());
    QCOMPARE(m_service->requests().first().path, QStringLiteral("/audio/get"));
    QTRY_COMPARE_WITH_TIMEOUT(m_inspector->status(), QStringLiteral("online"), TestTime::signal());
}

QTEST_GUILESS_MAIN(tst_Inspector)
#include "tst_Inspector.moc"
