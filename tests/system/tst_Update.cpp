/*
 * Exercises Update against a peer UpdateService over a local broker. The tests cover the client's
 * status request on connection, how status and progress payloads set status, current, pending and
 * progress, the timed check window, install and trigger requests, losing the broker, and a client
 * built with no topic base. startClient builds the Update with a check window of 400 ms by
 * default. It connects, then waits both for "Idle" and for the service to record one "/status/get"
 * request, which shows the client's subscriptions are in place. publishThenSync follows a payload
 * with a marker progress message and waits for it. Cleanup destroys the Update before its client
 * and starts the broker again for the next test.
 */
#include "system/Update.h"

#include "Common/MqttClient.h"
#include "ServiceRig.h"
#include "peers/UpdateService.h"
#include "support/Broker.h"
#include "support/LogCapture.h"
#include "support/MqttRecorder.h"
#include "support/TestTime.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace ServiceRig;
using manager::Update;

namespace {
// Short stand-in for the production check window.
const int s_checkWindowMs = 400;
} // namespace

class tst_Update : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void statusOnConnect();
    void statusMessages_data();
    void statusMessages();
    void progressCodes_data();
    void progressCodes();
    void checkWindow_data();
    void checkWindow();
    void statusMessageDoesNotEndTheWindow();
    void installWithoutPendingSendsNothing();
    void installThroughTheService();
    void trigger();
    void unparsableAndForeignDropped();
    void disconnectedAndBack();
    void checkWithoutBroker_data();
    void checkWithoutBroker();
    void notConfigured();

private:
    // Tests that need the window to outlast a broker loss pass a longer one.
    void startClient(int checkWindowMs = s_checkWindowMs);
    // Publishes on `path`, then a marker progress, and waits for the marker.
    void publishThenSync(const QString& path, const QByteArray& payload);

    Broker m_broker;
    std::unique_ptr<UpdateService> m_service;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    std::unique_ptr<Update> m_update;
    // statusMessages resets this to 0, so its first marker is "marker-1", the value its data rows
    // expect to be kept.
    int m_marker = 0;
};

void tst_Update::initTestCase()
{
    QVERIFY(m_broker.start());
}

void tst_Update::init()
{
    m_service = std::make_unique<UpdateService>(uniqueBase("update"));
    m_service->start(m_broker.host(), m_broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(m_service->isReady(), TestTime::start());
    m_mqtt = std::make_unique<manager::MqttClient>();
    // No Update is made here: each test calls startClient, or builds its own, so it can choose the
    // window length.
    configure(*m_mqtt, m_broker);
}

void tst_Update::cleanup()
{
    // The Update is destroyed first because it was constructed on the client.
    m_update.reset();
    m_mqtt.reset();
    m_service.reset();
    // A test that failed with the broker stopped leaves it to the next one running.
    QVERIFY(m_broker.start());
}

void tst_Update::startClient(int checkWindowMs)
{
    m_update = std::make_unique<Update>(*m_mqtt, m_service->base(), nullptr, checkWindowMs);
    // Before any connection the status is "Disconnected".
    QCOMPARE(m_update->status(), QStringLiteral("Disconnected"));
    m_mqtt->connect();
    // "Idle" shows the connection is up and the service's status has been applied.
    QTRY_COMPARE_WITH_TIMEOUT(m_update->status(), QStringLiteral("Idle"), TestTime::start());
    // Our subscriptions are in place once the service got our request.
    QTRY_COMPARE_WITH_TIMEOUT(m_service->requests("/status/get").size(), 1, TestTime::signal());
}

void tst_Update::publishThenSync(const QString& path, const QByteArray& payload)
{
    QVERIFY(m_service->publishRaw(path, payload));
    const QString marker = QStringLiteral("marker-%1").arg(++m_marker);
    // Percent 1 with code 0, so statusMessages can tell a kept progress (1 %) from a reset one (0
    // %).
    m_service->publishProgress(marker, 1, 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_update->progressMessage(), marker, TestTime::signal());
}

void tst_Update::statusOnConnect()
{
    startClient();
    // The request made on connection carries an empty payload.
    const BoardService::Request request = m_service->requests("/status/get").first();
    QCOMPARE(request.payload, QByteArray());
    // These are the service's defaults: version 1.0.0, nothing pending, and progress "Idle" at 0
    // %.
    QCOMPARE(m_update->current(), QStringLiteral("1.0.0"));
    QCOMPARE(m_update->pending(), QString());
    QCOMPARE(m_update->progressMessage(), QStringLiteral("Idle"));
    QCOMPARE(m_update->progressPercent(), 0);
}

void tst_Update::statusMessages_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("pending");
    QTest::addColumn<QString>("progressMessage");

    const QString kept = "marker-1"; // the progress before the message
    // When updateman is false or not a bool, or service is false, the status becomes "Service not
    // running". The payload's version is ignored, and current, pending and progress keep their
    // earlier values.
    QTest::newRow("updateman false") << QByteArray(R"({"updateman": false, "version": "9", "state": "x"})")
                                     << "Service not running"
                                     << "1.0.0"
                                     << "1.1.0" << kept;
    QTest::newRow("updateman not a bool")
        << QByteArray(R"({"updateman": 1, "version": "9"})") << "Service not running"
        << "1.0.0"
        << "1.1.0" << kept;
    QTest::newRow("service false") << QByteArray(R"({"updateman": true, "service": false, "version": "9"})")
                                   << "Service not running"
                                   << "1.0.0"
                                   << "1.1.0" << kept;
    // With service true and no updateman, the payload is applied: an empty pending empties the
    // field and progress resets to "Idle".
    QTest::newRow("service true, no updateman")
        << QByteArray(R"({"service": true, "version": "2.0", "pending": "", "state": "Downloading"})")
        << "Downloading"
        << "2.0"
        << ""
        << "Idle";
    QTest::newRow("neither flag") << QByteArray(
        R"({"version": "2.0", "pending": "2.1", "state": "Ready to install"})")
                                  << "Ready to install"
                                  << "2.0"
                                  << "2.1"
                                  << "Idle";
    // A version of "0" shows as an empty current.
    QTest::newRow("version 0") << QByteArray(R"({"version": "0", "state": "Installed"})") << "Installed"
                               << ""
                               << ""
                               << "Idle";
    // An empty payload empties the status, current and pending, and resets progress.
    QTest::newRow("empty payload") << QByteArray() << ""
                                   << ""
                                   << ""
                                   << "Idle";
}

void tst_Update::statusMessages()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, status);
    QFETCH(QString, current);
    QFETCH(QString, pending);
    QFETCH(QString, progressMessage);

    // Set before connecting, so the status sent on connection already carries 1.1.0.
    m_service->setPending("1.1.0");
    startClient();
    QTRY_COMPARE_WITH_TIMEOUT(m_update->pending(), QStringLiteral("1.1.0"), TestTime::signal());
    m_marker = 0;
    // The client ignores "/nothing"; only the marker progress, 1 %, matters here.
    publishThenSync("/nothing", QByteArray()); // progress "marker-1", 1 %

    QSignalSpy statusChanged(m_update.get(), &Update::statusChanged);
    QVERIFY(m_service->publishRaw("/status", payload));
    QTRY_COMPARE_WITH_TIMEOUT(m_update->status(), status, TestTime::signal());
    QTRY_COMPARE_WITH_TIMEOUT(m_update->progressMessage(), progressMessage, TestTime::signal());
    QCOMPARE(m_update->current(), current);
    QCOMPARE(m_update->pending(), pending);
    // The percent is 1 when the marker's progress is kept and 0 once progress resets to "Idle".
    QCOMPARE(m_update->progressPercent(), progressMessage == "Idle" ? 0 : 1);
    // Each row makes exactly one status change.
    QCOMPARE(statusChanged.count(), 1);
}

void tst_Update::progressCodes_data()
{
    // Codes 102 to 104 mean failure and 204 means success; the other listed codes leave "Idle".
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("status");
    QTest::newRow("101") << 101 << "Idle";
    QTest::newRow("102") << 102 << "Installation failed";
    QTest::newRow("103") << 103 << "Installation failed";
    QTest::newRow("104") << 104 << "Installation failed";
    QTest::newRow("105") << 105 << "Idle";
    QTest::newRow("200") << 200 << "Idle";
    QTest::newRow("204") << 204 << "Installation success";
    QTest::newRow("205") << 205 << "Idle";
}

void tst_Update::progressCodes()
{
    QFETCH(int, code);
    QFETCH(QString, status);
    startClient();
    // Sets message "Step", 42 % and the row's code.
    m_service->publishProgress("Step", 42, code);
    QTRY_COMPARE_WITH_TIMEOUT(m_update->progressMessage(), QStringLiteral("Step"), TestTime::signal());
    QCOMPARE(m_update->progressPercent(), 42);
    QCOMPARE(m_update->status(), status);

    // Missing or odd fields.
    QVERIFY(m_service->publishRaw("/progress", R"({"percent": "50"})"));
    QTRY_COMPARE_WITH_TIMEOUT(m_update->progressMessage(), QString(), TestTime::signal());
    QCOMPARE(m_update->progressPercent(), 0);
    QCOMPARE(m_update->status(), status);
}

void tst_Update::checkWindow_data()
{
    // With no progress in the window, its end settles the status by pending: empty gives "No
    // pending updates", and a version gives "Ready to install". A progress inside the window keeps
    // "Checking for updates".
    QTest::addColumn<QString>("pending");
    QTest::addColumn<bool>("progressInWindow");
    QTest::addColumn<QString>("status");

    QTest::newRow("nothing pending") << "" << false << "No pending updates";
    QTest::newRow("version pending") << "1.2.0" << false << "Ready to install";
    QTest::newRow("progress in window, nothing pending") << "" << true << "Checking for updates";
    QTest::newRow("progress in window, version pending") << "1.2.0" << true << "Checking for updates";
}

void tst_Update::checkWindow()
{
    QFETCH(QString, pending);
    QFETCH(bool, progressInWindow);
    QFETCH(QString, status);

    m_service->setPending(pending);
    startClient();
    // Every answer to the connection is in before the marker.
    publishThenSync("/nothing", QByteArray());
    QCOMPARE(m_update->pending(), pending);
    // The service takes the check but answers nothing in the window.
    m_service->setSilent(true);
    LogCapture log;
    QSignalSpy statusChanged(m_update.get(), &Update::statusChanged);
    QElapsedTimer elapsed;
    elapsed.start();
    // check() sets the status and logs at once, without waiting for the broker.
    m_update->check();
    QCOMPARE(m_update->status(), QStringLiteral("Checking for updates"));
    QCOMPARE(log.count("[Update] Checking for updates"), 1);
    if (progressInWindow)
        m_service->publishProgress("Checked", 100, 101);

    // Even a silent service records the check request, which has an empty payload.
    QTRY_COMPARE_WITH_TIMEOUT(m_service->requests("/check").size(), 1, TestTime::signal());
    QCOMPARE(m_service->requests("/check").first().payload, QByteArray());
    if (!progressInWindow) {
        QTRY_COMPARE_WITH_TIMEOUT(m_update->status(), status, TestTime::signal());
        // Settled by the window's end, not earlier.
        QVERIFY(elapsed.elapsed() >= TestTime::earliest(s_checkWindowMs));
        // The no-pending log line appears only when nothing is pending.
        QCOMPARE(log.count("[Update] No pedning updates"), pending.isEmpty() ? 1 : 0);
        // Two changes: to "Checking for updates", then to the window's result.
        QCOMPARE(statusChanged.count(), 2);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(m_update->progressMessage(), QStringLiteral("Checked"), TestTime::signal());
        // The progress ended the wait: the window's end changes nothing.
        TestTime::afterDeadline(s_checkWindowMs);
        QCOMPARE(m_update->status(), status);
        // The only change is the one to "Checking for updates".
        QCOMPARE(statusChanged.count(), 1);
    }
}

void tst_Update::statusMessageDoesNotEndTheWindow()
{
    startClient();
    publishThenSync("/nothing", QByteArray());
    m_update->check();
    // A status published during the window shows at once ("Downloading"), but the window still
    // ends later with "No pending updates".
    m_service->setState("Downloading");
    QTRY_COMPARE_WITH_TIMEOUT(m_update->status(), QStringLiteral("Downloading"), TestTime::signal());
    QTRY_COMPARE_WITH_TIMEOUT(m_update->status(), QStringLiteral("No pending updates"), TestTime::signal());

    // A check while one is waiting starts the window again.
    QSignalSpy statusChanged(m_update.get(), &Update::statusChanged);
    m_update->check();
    // Half the window passes.
    TestTime::afterDeadline(s_checkWindowMs / 2);
    // The second check restarts the window. With 400 ms, checks at 0 and about 200 ms settle no
    // earlier than about 400 ms after this call.
    m_update->check();
    QElapsedTimer elapsed;
    elapsed.start();
    QTRY_COMPARE_WITH_TIMEOUT(m_update->status(), QStringLiteral("No pending updates"), TestTime::signal());
    QVERIFY(elapsed.elapsed() >= TestTime::earliest(s_checkWindowMs));
}

void tst_Update::installWithoutPendingSendsNothing()
{
    startClient();
    // QtTest fails the test if this warning is never emitted.
    QTest::ignoreMessage(QtWarningMsg, "[Update] WARN: Cannot install. There are no pending versions");
    m_update->install();
    // Anything sent before the marker would be in by then.
    publishThenSync("/nothing", QByteArray());
    // The marker shows that any install request would already have arrived; there is none.
    QCOMPARE(m_service->requests("/install").size(), 0);
}

void tst_Update::installThroughTheService()
{
    m_service->setPending("1.1.0");
    startClient();
    QTRY_COMPARE_WITH_TIMEOUT(m_update->pending(), QStringLiteral("1.1.0"), TestTime::signal());
    LogCapture log;
    m_update->install();
    // The log line naming the pending version appears at once.
    QCOMPARE(log.count("[Update] Installing pending update : 1.1.0"), 1);
    // The service answers the install. current takes the pending version, pending empties, and the
    // percent reaches 100.
    QTRY_COMPARE_WITH_TIMEOUT(m_update->status(), QStringLiteral("Installation success"), TestTime::signal());
    QCOMPARE(m_update->current(), QStringLiteral("1.1.0"));
    QCOMPARE(m_update->pending(), QString());
    QCOMPARE(m_update->progressPercent(), 100);
    QCOMPARE(m_service->requests("/install").first().payload, QByteArray());

    // A failing installation.
    m_service->setInstallFails(true);
    m_service->setPending("1.2.0");
    // The client learns the new pending version from the service before installing it.
    QTRY_COMPARE_WITH_TIMEOUT(m_update->pending(), QStringLiteral("1.2.0"), TestTime::signal());
    m_update->install();
    QTRY_COMPARE_WITH_TIMEOUT(m_update->status(), QStringLiteral("Installation failed"), TestTime::signal());
    // A failed install leaves current unchanged.
    QCOMPARE(m_update->current(), QStringLiteral("1.1.0"));
}

void tst_Update::trigger()
{
    startClient();
    LogCapture log;
    // Called through the meta-object with two arguments; the log below shows an empty checksum.
    QVERIFY(QMetaObject::invokeMethod(m_update.get(), "trigger", Q_ARG(QString, "2.0.0"),
        Q_ARG(QString, "https://updates.example/terminal-2.0.0.tar")));
    QCOMPARE(
        log.count("[Update] Triggerring download : v=2.0.0, uri=https://updates.example/terminal-2.0.0.tar, "
                  "checksum="),
        1);
    QTRY_COMPARE_WITH_TIMEOUT(m_service->requests("/trigger").size(), 1, TestTime::signal());
    const BoardService::Request request = m_service->requests("/trigger").first();
    // The payload spans more than one line; params holds its parsed JSON object.
    QVERIFY(request.payload.contains('\n'));
    QCOMPARE(request.params,
        (QJsonObject { { "v", "2.0.0" }, { "uri", "https://updates.example/terminal-2.0.0.tar" },
            { "md5", "" }, { "at", 0 } }));
    // The service's answer makes 2.0.0 pending and the status "Ready to install".
    QTRY_COMPARE_WITH_TIMEOUT(m_update->pending(), QStringLiteral("2.0.0"), TestTime::signal());
    QCOMPARE(m_update->status(), QStringLiteral("Ready to install"));

    m_update->trigger("2.0.1", "https://updates.example/x", "0123abcd");
    QTRY_COMPARE_WITH_TIMEOUT(m_service->requests("/trigger").size(), 2, TestTime::signal());
    // A checksum passed to trigger is sent as "md5".
    QCOMPARE(m_service->requests("/trigger").last().params.value("md5"), QJsonValue("0123abcd"));
}

void tst_Update::unparsableAndForeignDropped()
{
    startClient();
    // A silent service sends nothing unasked, so every message here comes from the test.
    m_service->setSilent(true);
    QSignalSpy status(m_update.get(), &Update::statusChanged);
    QSignalSpy current(m_update.get(), &Update::currentChanged);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[Update\\] Failed to parse JSON message: "));
    // Truncated JSON must produce the critical message that ignoreMessage expects.
    QVERIFY(m_service->publishRaw("/status", "{\"updateman\": false"));
    // The request topic and a topic that merely starts with "/status" are not the status topic, so
    // both are dropped.
    QVERIFY(m_service->publishRaw("/status/get", R"({"updateman": false})"));
    QVERIFY(m_service->publishRaw("/statusx", R"({"updateman": false})"));
    // A payload on the check topic is not handled as a status either.
    publishThenSync("/check", R"({"version": "x"})");
    QCOMPARE(m_update->status(), QStringLiteral("Idle"));
    // None of the four messages changed the status or current.
    QCOMPARE(status.count() + current.count(), 0);
}

void tst_Update::disconnectedAndBack()
{
    startClient();
    // Cleared so the count below sees only the request made after reconnecting.
    m_service->clearRequests();
    m_mqtt->setRetryMillis(SlowRetryMs);
    QSignalSpy disconnected(m_mqtt.get(), &manager::MqttClient::disconnected);
    QVERIFY(m_broker.restart());
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, TestTime::start());
    // The status turns "Disconnected" as soon as the connection is lost.
    QCOMPARE(m_update->status(), QStringLiteral("Disconnected"));
    // On reconnection the client asks for status again, exactly once, and returns to "Idle".
    QTRY_COMPARE_WITH_TIMEOUT(m_service->requests("/status/get").size(), 1, TestTime::start());
    QTRY_COMPARE_WITH_TIMEOUT(m_update->status(), QStringLiteral("Idle"), TestTime::signal());
}

void tst_Update::checkWithoutBroker_data()
{
    QTest::addColumn<QString>("pending");
    QTest::addColumn<bool>("checkFirst");

    QTest::newRow("check after the loss, nothing pending") << "" << false;
    QTest::newRow("check after the loss, version pending") << "1.2.0" << false;
    QTest::newRow("loss during the check, nothing pending") << "" << true;
    QTest::newRow("loss during the check, version pending") << "1.2.0" << true;
}

// Nobody heard a check made without the broker, or lost with it: its window's end must not tell
// the operator that there is nothing to install, or that something is ready.
void tst_Update::checkWithoutBroker()
{
    QFETCH(QString, pending);
    QFETCH(bool, checkFirst);

    // Long enough that the loss is seen within it.
    const int windowMs = TestTime::scaled(2000);
    m_service->setPending(pending);
    startClient(windowMs);
    publishThenSync("/nothing", QByteArray());
    QCOMPARE(m_update->pending(), pending);
    m_service->setSilent(true);
    // Cleared so only requests made from here on are recorded.
    m_service->clearRequests();
    m_mqtt->setRetryMillis(SlowRetryMs);

    QSignalSpy disconnected(m_mqtt.get(), &manager::MqttClient::disconnected);
    QElapsedTimer elapsed;
    elapsed.start();
    if (checkFirst)
        m_update->check();
    m_broker.stop();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, TestTime::start());
    QCOMPARE(m_update->status(), QStringLiteral("Disconnected"));
    // The loss is seen before the window could end, so the window ends while disconnected.
    QVERIFY(elapsed.elapsed() < TestTime::earliest(windowMs));
    if (!checkFirst)
        m_update->check();
    TestTime::afterDeadline(windowMs);
    // A window ending while disconnected must not settle the status to either result.
    QCOMPARE(m_update->status(), QStringLiteral("Disconnected"));

    // Back on the broker, the service's own status shows again, and a check works as before.
    QVERIFY(m_broker.start());
    QTRY_VERIFY_WITH_TIMEOUT(m_service->isReady(), TestTime::start());
    // Answering again lets the status requested on reconnection bring the client back to "Idle".
    m_service->setSilent(false);
    QTRY_COMPARE_WITH_TIMEOUT(m_update->status(), QStringLiteral("Idle"), TestTime::start());
    // Silent again, so the new check gets no answer and its window settles by pending alone.
    m_service->setSilent(true);
    m_update->check();
    QTRY_COMPARE_WITH_TIMEOUT(m_update->status(),
        pending.isEmpty() ? QStringLiteral("No pending updates") : QStringLiteral("Ready to install"),
        TestTime::signal());
}

void tst_Update::notConfigured()
{
    // Records what reaches the broker, so the test can check the unconfigured client published
    // none of its request topics.
    MqttRecorder recorder;
    recorder.start(m_broker.host(), m_broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(recorder.isReady(), TestTime::start());
    // A service whose base is empty publishes on the bare topics.
    UpdateService bare { QString() };
    bare.start(m_broker.host(), m_broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(bare.isReady(), TestTime::start());

    LogCapture log;
    // An empty base leaves this client unconfigured.
    Update update(*m_mqtt, QString(), nullptr, s_checkWindowMs);
    QSignalSpy status(&update, &Update::statusChanged);
    QSignalSpy current(&update, &Update::currentChanged);
    // The warning is logged once, at construction.
    QCOMPARE(log.count("[Update] WARN: No update topic configured"), 1);
    QVERIFY(!update.isConfigured());

    m_mqtt->connect();
    QTRY_VERIFY_WITH_TIMEOUT(m_mqtt->isConnected(), TestTime::start());
    // Status and progress on the bare topics must not reach the unconfigured client.
    bare.publishStatus();
    bare.publishProgress("Installing", 10, 104);
    update.install();
    // Neither install nor trigger may publish anything; only trigger logs a warning.
    update.trigger("1", "2");
    // Whatever our client would publish reaches the recorder before this.
    QVERIFY(m_mqtt->publish("marker", "marker"));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.topics().contains("marker"), TestTime::signal());

    // Even with its client connected, the unconfigured Update stays "Disconnected" and emits
    // nothing.
    QCOMPARE(update.status(), QStringLiteral("Disconnected"));
    QCOMPARE(update.current(), QString());
    QCOMPARE(status.count() + current.count(), 0);
    for (const QString& topic : recorder.topics())
        QVERIFY2(!topic.startsWith("/status/get") && topic != "/install" && topic != "/trigger",
            qPrintable("published " + topic));
    // Logged only once, at construction, even after connecting and the calls above.
    QCOMPARE(log.count("No update topic configured"), 1);
    QCOMPARE(log.count("[Update] WARN: Cannot trigger download of v=1 : updates are off"), 1);

    // A check says at once that updates are off, and nothing settles it later
    // as if someone had answered. A configured client checking right after,
    // with nobody to answer it, ends its window after ours would have.
    update.check();
    QCOMPARE(update.status(), Update::OffStatus);
    QCOMPARE(status.count(), 1);
    QCOMPARE(log.count("[Update] WARN: Cannot check for updates : " + Update::OffStatus), 1);
    // A configured client on a base no service answers; its 400 ms window ends after the
    // unconfigured client's would have.
    Update barrier(*m_mqtt, QStringLiteral("tst-update/nobody"), nullptr, s_checkWindowMs);
    barrier.check();
    QTRY_COMPARE_WITH_TIMEOUT(barrier.status(), QStringLiteral("No pending updates"), TestTime::signal());
    QCOMPARE(update.status(), Update::OffStatus);
    QCOMPARE(status.count(), 1);
    // The one "Checking for updates" line is the barrier's; the unconfigured check logged none.
    QCOMPARE(log.count("[Update] Checking for updates"), 1);
    QVERIFY(m_mqtt->publish("marker-2", "marker"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.topics().count("marker"), 2, TestTime::signal());
    // The second marker shows that nothing was published on the bare check topic.
    QVERIFY(!recorder.topics().contains("/check"));
    // The "configured" property reports the same value as isConfigured().
    QVERIFY(update.isConfigured() == update.property("configured").toBool());
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_Update)
#include "tst_Update.moc"
