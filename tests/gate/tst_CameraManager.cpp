#include "Common/Config.h"
#include "Common/MqttClient.h"
#include "gate/CameraManager.h"
#include "gate/Container.h"
#include "gate/Plate.h"

#include "CameraProbe.h"
#include "peers/FakeCameras.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUuid>
#include <QtTest>

#include <memory>

using manager::CameraManager;

namespace {

constexpr int TriggerDelayMs = 150;
// Long enough that a loaded machine does not time out a camera that answers.
const int ResponseTimeoutMs = TestTime::scaled(1000);
const int ResultWaitMs = TestTime::scaled(1500);

// The terminal's own table for the camera section, so that absent keys behave as in production.
const QMap<QString, QVariant> CameraDefaults {
    { "cameras/alpr1", "https://oruv:plox@127.0.0.11:8000" },
    { "cameras/alpr2", "https://oruv:plox@127.0.0.12:8000" },
    { "cameras/ccr1", "https://oruv:plox@127.0.0.13:8000" },
    { "cameras/ccr2", "https://oruv:plox@127.0.0.14:8000" },
    { "cameras/numberOfRetries", 3 },
    { "cameras/triggerDelayMsec", 2000 },
    { "cameras/responseTimeoutMsec", 5000 },
    { "cameras/statusIntervalMsec", 60000 },
    { "terminal/collectTimeoutSec", 60 },
};

struct Outcome {
    int state = 0;
    int calls = 0;
    CameraManager::Readings readings;
};

QSharedPointer<Outcome> watch(const Deferred<CameraManager::Readings>& deferred)
{
    auto outcome = QSharedPointer<Outcome>::create();
    deferred
        .done([outcome](CameraManager::Readings readings) {
            outcome->state = 1;
            outcome->readings = readings;
            ++outcome->calls;
        })
        .fail([outcome](CameraManager::Readings) {
            outcome->state = 2;
            ++outcome->calls;
        });
    return outcome;
}

QList<VAXCamera*> camerasOf(const CameraManager& manager)
{
    QList<VAXCamera*> cameras;
    for (const QVariant& entry : manager.camerasIPsList())
        cameras.append(qobject_cast<VAXCamera*>(entry.value<QObject*>()));
    return cameras;
}

VAXCamera* cameraAt(const CameraManager& manager, const QString& host)
{
    for (VAXCamera* camera : camerasOf(manager)) {
        if (camera->url().host() == host)
            return camera;
    }
    return nullptr;
}

QStringList sortedKeys(const CameraManager::Readings& readings)
{
    QStringList keys = readings.keys();
    keys.sort();
    return keys;
}

} // namespace

class tst_CameraManager : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void buildsConfiguredCameras();
    void cycleCollectsEveryCamera();
    void cycleSendsGivenId();
    void failingCameraHasNoEntry_data();
    void failingCameraHasNoEntry();
    void cameraAnsweringOnlyOnRetry();
    void postBeforeTriggerAnswerIsNotLost();
    void noCameraConfigured();
    void noCameraDelivers();
    void unknownPeerChangesNothing();
    void unusablePostsDoNotHarm();
    void twoNamesOneHost();
    void configurationChanges();
    void configurationChangeDuringCycle();
    void overlappingCycles_data();
    void overlappingCycles();
    void lateResultOfEndedCycleIsNotTaken_data();
    void lateResultOfEndedCycleIsNotTaken();
    void overlappingCyclesAcrossARebuild();
    void postWithTheCamerasOwnId();
    void heartbeatReachesItsCamera();
    void urlsWithoutPortOrAddress();
    void mqttConfigurationEntry();
    void destroyedDuringCycle();

private:
    void writeConfig(const QMap<QString, QVariant>& extra = {});
    void createManager();

    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<FakeCameras> m_fakes;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    std::unique_ptr<CameraManager> m_manager;
    quint16 m_serverPort = 0;
};

void tst_CameraManager::initTestCase()
{
    qRegisterMetaType<VAXCamera::Result>();
}

void tst_CameraManager::init()
{
    m_env.reset(new TestEnvironment);
    QVERIFY(m_env->isValid());
    m_fakes.reset(new FakeCameras);
    QVERIFY(m_fakes->start());
    m_serverPort = FreePort::local();
    QVERIFY(m_serverPort != 0);
    m_fakes->setPostTarget(m_serverPort);
    m_mqtt.reset(new manager::MqttClient);
}

void tst_CameraManager::cleanup()
{
    m_manager.reset();
    m_config.reset();
    m_mqtt.reset();
    m_fakes.reset();
    m_env.reset();
}

void tst_CameraManager::writeConfig(const QMap<QString, QVariant>& extra)
{
    QMap<QString, QVariant> values = m_fakes->config(m_serverPort);
    values.insert("cameras/triggerDelayMsec", TriggerDelayMs);
    values.insert("cameras/responseTimeoutMsec", ResponseTimeoutMs);
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        values.insert(it.key(), it.value());
    QVERIFY(m_env->writeConfig(values));
    m_config.reset(new Config(m_env->configPath(), CameraDefaults));
}

void tst_CameraManager::createManager()
{
    if (!m_config)
        writeConfig();
    m_manager.reset(new CameraManager(*m_config, *m_mqtt, nullptr, QHostAddress::LocalHost, m_fakes->port()));
    m_manager->setResultWaitMsec(ResultWaitMs);
}

void tst_CameraManager::buildsConfiguredCameras()
{
    LogCapture log;
    createManager();

    const QList<VAXCamera*> cameras = camerasOf(*m_manager);
    QCOMPARE(cameras.size(), 4);
    QMap<QString, QString> kinds;
    for (VAXCamera* camera : cameras) {
        QCOMPARE(camera->parent(), m_manager.get());
        kinds.insert(camera->type(),
            qobject_cast<Plate*>(camera)           ? "plate"
                : qobject_cast<Container*>(camera) ? "container"
                                                   : "?");
        QCOMPARE(QHostAddress(camera->url().host()), FakeCameras::addressOf(camera->type()));
    }
    QCOMPARE(kinds,
        (QMap<QString, QString> {
            { "alpr1", "plate" }, { "alpr2", "plate" }, { "ccr1", "container" }, { "ccr2", "container" } }));
    QCOMPARE(m_manager->port(), int(m_serverPort));
    QVERIFY(m_manager->isListening());
    QCOMPARE(log.count(QStringLiteral("[CameraManager] ALPR camera : https://oruv@127.0.0.1")), 2);
    QCOMPARE(log.count(QStringLiteral("[CameraManager] CCR camera : https://oruv@127.0.0.1")), 2);
    QVERIFY(log.contains(QStringLiteral("[CameraManager] setPort value : %1").arg(m_serverPort)));
    for (const QString& line : log.texts())
        QVERIFY2(!line.contains(QLatin1String("plox")), qPrintable(line));

    // Each camera asks its own device for its information, with the configured credentials.
    for (VAXCamera* camera : cameras)
        QTRY_COMPARE_WITH_TIMEOUT(camera->status(), QStringLiteral("ON"), TestTime::step());
    // Nothing is triggered without a cycle.
    QCOMPARE(m_fakes->triggerCount(), 0);
}

void tst_CameraManager::cycleCollectsEveryCamera()
{
    createManager();
    LogCapture log;
    QSignalSpy firstTrigger(m_fakes->camera("alpr1"), &FakeCamera::triggerReceived);
    QElapsedTimer elapsed;
    elapsed.start();
    const auto outcome = watch(m_manager->cameraProcess(QString()));
    QCOMPARE(outcome->state, 0);
    QCOMPARE(m_fakes->triggerCount(), 0);

    QVERIFY(firstTrigger.wait(TestTime::step()));
    QVERIFY(elapsed.elapsed() >= TestTime::earliest(TriggerDelayMs));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->state != 0, TestTime::step());
    QCOMPARE(outcome->state, 1);
    QCOMPARE(outcome->calls, 1);

    const CameraManager::Readings& readings = outcome->readings;
    QCOMPARE(sortedKeys(readings), FakeCameras::Names);
    for (const QString& name : FakeCameras::Names) {
        QCOMPARE(readings.value(name)->type(), name);
        QCOMPARE(readings.value(name)->ip(), FakeCameras::addressOf(name).toString());
    }
    QCOMPARE(readings.value("alpr1")->plate(), QStringLiteral("KXB4321"));
    QCOMPARE(readings.value("alpr2")->confidence(), 92.5);
    QCOMPARE(readings.value("ccr1")->containerCode(), QStringLiteral("MSCU1234565"));
    QCOMPARE(readings.value("ccr2")->containerProcessingTime(), 412);
    QCOMPARE(m_manager->results(), readings);

    // One fresh id, braceless, for the whole cycle.
    const QString id = m_manager->id();
    QCOMPARE(id.size(), 36);
    QVERIFY(!QUuid::fromString(id).isNull());
    for (FakeCamera* fake : m_fakes->cameras()) {
        QCOMPARE(fake->triggerCount(), 1);
        QCOMPARE(fake->lastTriggerId(), id);
    }
    QVERIFY(log.contains(QStringLiteral("[CameraManager] Received all cameras data. Number of cameras : 4")));
    QVERIFY(log.contains(QStringLiteral("[CameraManager] Received results from 4 cameras")));

    // The next cycle has an id of its own and new readings.
    const auto next = watch(m_manager->cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(next->state, 1, TestTime::step());
    QVERIFY(m_manager->id() != id);
    QVERIFY(next->readings.value("alpr1") != readings.value("alpr1"));
}

void tst_CameraManager::cycleSendsGivenId()
{
    createManager();
    const auto outcome = watch(m_manager->cameraProcess(QStringLiteral("cycle-42")));
    QTRY_COMPARE_WITH_TIMEOUT(outcome->state, 1, TestTime::step());
    for (FakeCamera* fake : m_fakes->cameras())
        QCOMPARE(fake->lastTriggerId(), QStringLiteral("cycle-42"));
    QCOMPARE(outcome->readings.value("alpr2")->id(), QStringLiteral("cycle-42"));
}

void tst_CameraManager::failingCameraHasNoEntry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("triggerMode");
    QTest::addColumn<int>("postMode");
    QTest::addColumn<bool>("down");
    QTest::addColumn<QString>("warning");

    const int answer = int(FakeCamera::TriggerMode::Answer);
    const int reading = int(FakeCamera::PostMode::Reading);
    QTest::newRow("trigger error") << "alpr2" << int(FakeCamera::TriggerMode::Error) << reading << false
                                   << "WARN: Camera 127.0.0.12 failed: [alpr2] Trigger HTTP error :";
    QTest::newRow("trigger dropped") << "ccr1" << int(FakeCamera::TriggerMode::Drop) << reading << false
                                     << "WARN: Camera 127.0.0.13 failed: [ccr1] Trigger HTTP error :";
    QTest::newRow("trigger silent") << "alpr1" << int(FakeCamera::TriggerMode::Silence) << reading << false
                                    << "WARN: Camera 127.0.0.11 failed: [alpr1] Trigger HTTP error :";
    QTest::newRow("camera down") << "ccr2" << answer << reading << true
                                 << "WARN: Camera 127.0.0.14 failed: [ccr2] Trigger HTTP error :";
    QTest::newRow("no post") << "alpr2" << answer << int(FakeCamera::PostMode::None) << false
                             << "WARN: Camera 127.0.0.12 data message error : [alpr2] Timeout";
    QTest::newRow("malformed post") << "ccr2" << answer << int(FakeCamera::PostMode::Malformed) << false
                                    << "WARN: Camera 127.0.0.14 data message error : Parse Error";
    QTest::newRow("post dropped half-way") << "alpr1" << answer << int(FakeCamera::PostMode::Dropped) << false
                                           << "WARN: Camera 127.0.0.11 data message error : [alpr1] Timeout";
}

void tst_CameraManager::failingCameraHasNoEntry()
{
    QFETCH(QString, name);
    QFETCH(int, triggerMode);
    QFETCH(int, postMode);
    QFETCH(bool, down);
    QFETCH(QString, warning);

    createManager();
    FakeCamera* fake = m_fakes->camera(name);
    fake->setTriggerMode(FakeCamera::TriggerMode(triggerMode));
    fake->setPostMode(FakeCamera::PostMode(postMode));
    if (down)
        fake->stop();

    LogCapture log;
    QElapsedTimer elapsed;
    elapsed.start();
    const auto outcome = watch(m_manager->cameraProcess(QString()));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->state != 0, TestTime::step());
    QCOMPARE(outcome->state, 1);
    // Bounded by the delay, the trigger's time-out and the wait.
    QVERIFY(elapsed.elapsed() < TestTime::latest(TriggerDelayMs + ResponseTimeoutMs + ResultWaitMs + 1000));

    QStringList expected = FakeCameras::Names;
    expected.removeOne(name);
    QCOMPARE(sortedKeys(outcome->readings), expected);
    QVERIFY2(log.contains(QStringLiteral("[CameraManager] ") + warning), qPrintable(log.texts().join('\n')));
    QVERIFY(log.contains(QStringLiteral("[CameraManager] Received all cameras data. Number of cameras : 4")));

    // The failure is not retried within the cycle. (Qt's network layer itself resends a request
    // once when the connection closes before any answer.) Past the trigger's time-out, and past a
    // later request of the same camera, a retry would have arrived.
    const int sent = fake->triggerCount();
    QVERIFY(down ? sent == 0 : sent >= 1);
    TestTime::afterDeadline(ResponseTimeoutMs);
    QVERIFY(probe(*cameraAt(*m_manager, FakeCameras::addressOf(name).toString()), log));
    QCOMPARE(fake->triggerCount(), sent);
    QCOMPARE(outcome->calls, 1);
}

void tst_CameraManager::cameraAnsweringOnlyOnRetry()
{
    createManager();
    m_fakes->camera("ccr1")->setTriggerMode(FakeCamera::TriggerMode::AnswerOnRetry);

    const auto first = watch(m_manager->cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(first->state, 1, TestTime::step());
    QVERIFY(!first->readings.contains("ccr1"));
    QCOMPARE(first->readings.size(), 3);

    // The next vehicle's cycle tries again.
    const auto second = watch(m_manager->cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(second->state, 1, TestTime::step());
    QCOMPARE(sortedKeys(second->readings), FakeCameras::Names);
}

void tst_CameraManager::postBeforeTriggerAnswerIsNotLost()
{
    createManager();
    for (FakeCamera* fake : m_fakes->cameras())
        fake->setPostMode(FakeCamera::PostMode::BeforeAnswer);
    QElapsedTimer elapsed;
    elapsed.start();
    const auto outcome = watch(m_manager->cameraProcess(QString()));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->state != 0, TestTime::step());
    QCOMPARE(sortedKeys(outcome->readings), FakeCameras::Names);
    // Taken at once, not after the wait ran out.
    QVERIFY(elapsed.elapsed() < TriggerDelayMs + ResultWaitMs);
}

void tst_CameraManager::noCameraConfigured()
{
    writeConfig(
        { { "cameras/alpr1", "" }, { "cameras/alpr2", "" }, { "cameras/ccr1", "" }, { "cameras/ccr2", "" } });
    LogCapture log;
    createManager();
    QVERIFY(camerasOf(*m_manager).isEmpty());
    QCOMPARE(m_manager->port(), 0);
    QVERIFY(!m_manager->isListening());

    // The engines wait on this: a cycle without cameras still completes, with nothing in it.
    QElapsedTimer elapsed;
    elapsed.start();
    const auto outcome = watch(m_manager->cameraProcess(QString()));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->state != 0, TestTime::step());
    QVERIFY(elapsed.elapsed() >= TestTime::earliest(TriggerDelayMs));
    QCOMPARE(outcome->state, 1);
    QVERIFY(outcome->readings.isEmpty());
    QVERIFY(log.contains(QStringLiteral("[CameraManager] Received all cameras data. Number of cameras : 0")));
    QVERIFY(log.contains(QStringLiteral("[CameraManager] WARN: No results received from cameras")));
}

void tst_CameraManager::noCameraDelivers()
{
    createManager();
    // A first cycle fills the results; a cycle in which every camera fails empties them.
    const auto first = watch(m_manager->cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(first->state, 1, TestTime::step());
    QCOMPARE(m_manager->results().size(), 4);

    m_fakes->camera("alpr1")->stop();
    m_fakes->camera("alpr2")->setTriggerMode(FakeCamera::TriggerMode::Error);
    m_fakes->camera("ccr1")->setPostMode(FakeCamera::PostMode::None);
    m_fakes->camera("ccr2")->setPostMode(FakeCamera::PostMode::Malformed);
    LogCapture log;
    const auto outcome = watch(m_manager->cameraProcess(QString()));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->state != 0, TestTime::step());
    QCOMPARE(outcome->state, 1);
    QVERIFY(outcome->readings.isEmpty());
    QVERIFY(m_manager->results().isEmpty());
    QVERIFY(log.contains(QStringLiteral("[CameraManager] WARN: No results received from cameras")));
}

void tst_CameraManager::unknownPeerChangesNothing()
{
    createManager();
    FakeCamera stranger(FakeCamera::Kind::Plate, QHostAddress(QStringLiteral("127.0.0.15")));
    stranger.setPostTarget(m_serverPort);
    QList<QSharedPointer<QSignalSpy>> spies;
    for (VAXCamera* camera : camerasOf(*m_manager))
        spies.append(QSharedPointer<QSignalSpy>::create(camera, &VAXCamera::processDataFinished));

    LogCapture log;
    QSignalSpy posted(&stranger, &FakeCamera::posted);
    stranger.postReading(QStringLiteral("stray"));
    QVERIFY(posted.wait(TestTime::step()));
    // Answered like any post, and otherwise dropped.
    QCOMPARE(posted.first().first().toBool(), true);
    QVERIFY(log.contains(QStringLiteral("[CameraManager] Unknown peer address : 127.0.0.15")));
    for (const auto& spy : spies)
        QCOMPARE(spy->count(), 0);
}

void tst_CameraManager::unusablePostsDoNotHarm()
{
    createManager();
    // Raw bytes from a camera's own address: no request, a request line only, a bare body.
    const QList<QByteArray> payloads { QByteArray("\x00\xff\xfe garbage\r\n\r\n", 16),
        QByteArray("POST /alpr HTTP/1.1\r\n\r\n"),
        QByteArray("POST /alpr HTTP/1.1\r\nContent-Length: 5\r\n\r\n[1,2]"),
        QByteArray("POST /alpr HTTP/1.1\r\nContent-Length: x\r\n\r\n{}") };
    VAXCamera* camera = cameraAt(*m_manager, "127.0.0.11");
    QVERIFY(camera);
    QSignalSpy finished(camera, &VAXCamera::processDataFinished);
    for (const QByteArray& payload : payloads) {
        QTcpSocket socket;
        QVERIFY(socket.bind(QHostAddress(QStringLiteral("127.0.0.11")), 0));
        socket.connectToHost(QHostAddress::LocalHost, m_serverPort);
        QVERIFY(socket.waitForConnected(TestTime::step()));
        socket.write(payload);
        // Every one of them is answered and closed.
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, TestTime::step());
        QVERIFY(socket.readAll().startsWith("HTTP/1.1 200 OK"));
    }
    // Only the complete request with a body reached the camera, as a parse error.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, TestTime::step());
    for (const QList<QVariant>& emission : finished)
        QCOMPARE(emission.first().value<VAXCamera::Result>().error, QStringLiteral("Parse Error"));

    // The manager still works afterwards.
    const auto outcome = watch(m_manager->cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(outcome->state, 1, TestTime::step());
    QCOMPARE(outcome->readings.size(), 4);
}

void tst_CameraManager::twoNamesOneHost()
{
    writeConfig({ { "cameras/alpr2", QStringLiteral("https://oruv:plox@127.0.0.11:%1").arg(m_serverPort) } });
    createManager();
    const QList<VAXCamera*> cameras = camerasOf(*m_manager);
    QCOMPARE(cameras.size(), 3);
    QCOMPARE(cameraAt(*m_manager, "127.0.0.11")->type(), QStringLiteral("alpr2"));
    QVERIFY(!cameraAt(*m_manager, "127.0.0.12"));

    const auto outcome = watch(m_manager->cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(outcome->state, 1, TestTime::step());
    QCOMPARE(sortedKeys(outcome->readings), (QStringList { "alpr2", "ccr1", "ccr2" }));
    QCOMPARE(outcome->readings.value("alpr2")->ip(), QStringLiteral("127.0.0.11"));
    QCOMPARE(m_fakes->camera("alpr1")->triggerCount(), 1);
    QCOMPARE(m_fakes->camera("alpr2")->triggerCount(), 0);
}

void tst_CameraManager::configurationChanges()
{
    createManager();
    QSignalSpy listChanged(m_manager.get(), &CameraManager::camerasIPsChanged);
    QList<QPointer<VAXCamera>> before;
    for (VAXCamera* camera : camerasOf(*m_manager))
        before.append(camera);

    // Outside the camera section: nothing happens.
    LogCapture log;
    m_config->set("terminal/collectTimeoutSec", 90);
    QCOMPARE(listChanged.count(), 0);
    QVERIFY(!log.contains(QStringLiteral("[CameraManager] WARN: Configuration changed. Applying.")));

    // A camera key re-creates the cameras.
    m_config->set("cameras/alpr1", QStringLiteral("https://oruv:other@127.0.0.11:%1").arg(m_serverPort));
    QVERIFY(log.contains(QStringLiteral("[CameraManager] WARN: Configuration changed. Applying.")));
    QVERIFY(listChanged.count() >= 1);
    QCOMPARE(camerasOf(*m_manager).size(), 4);
    for (const QPointer<VAXCamera>& old : before)
        QTRY_VERIFY_WITH_TIMEOUT(old.isNull(), TestTime::step());
    QCOMPARE(cameraAt(*m_manager, "127.0.0.11")->url().password(), QStringLiteral("other"));

    // A camera moved to another address is no longer kept at the old one.
    m_config->set("cameras/alpr1", QStringLiteral("https://oruv:plox@127.0.0.15:%1").arg(m_serverPort));
    QCOMPARE(camerasOf(*m_manager).size(), 4);
    QVERIFY(!cameraAt(*m_manager, "127.0.0.11"));
    QCOMPARE(cameraAt(*m_manager, "127.0.0.15")->type(), QStringLiteral("alpr1"));

    // A camera whose URL is cleared is gone.
    m_config->set("cameras/ccr2", QStringLiteral(""));
    QCOMPARE(camerasOf(*m_manager).size(), 3);
    QVERIFY(!cameraAt(*m_manager, "127.0.0.14"));

    const auto outcome = watch(m_manager->cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(outcome->state, 1, TestTime::step());
    // alpr1 now points at an address where no camera answers.
    QCOMPARE(sortedKeys(outcome->readings), (QStringList { "alpr2", "ccr1" }));
    QCOMPARE(m_fakes->camera("alpr1")->triggerCount(), 0);
    QCOMPARE(m_fakes->camera("ccr2")->triggerCount(), 0);

    // New time-outs are handed to new cameras.
    m_config->set("cameras/responseTimeoutMsec", 150);
    m_fakes->camera("alpr2")->setTriggerMode(FakeCamera::TriggerMode::Silence);
    log.clear();
    const auto quick = watch(m_manager->cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(quick->state, 1, TestTime::step());
    QVERIFY(log.contains(
        QStringLiteral("[VAXCamera] [alpr2] WARN: Cannot send trigger signal. Timeout value : 150")));
}

void tst_CameraManager::configurationChangeDuringCycle()
{
    createManager();
    for (FakeCamera* fake : m_fakes->cameras())
        fake->setPostDelay(300);
    QList<QPointer<VAXCamera>> before;
    for (VAXCamera* camera : camerasOf(*m_manager))
        before.append(camera);

    const auto outcome = watch(m_manager->cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(m_fakes->triggerCount(), 4, TestTime::step());
    m_config->set("cameras/statusIntervalMsec", 30000);
    QCOMPARE(camerasOf(*m_manager).size(), 4);

    // The replaced cameras live on until their cycle is done, and still take their results.
    TestTime::afterDeadline(0);
    for (const QPointer<VAXCamera>& old : before)
        QVERIFY(!old.isNull());
    QTRY_VERIFY_WITH_TIMEOUT(outcome->state != 0, TestTime::step());
    QCOMPARE(outcome->state, 1);
    QCOMPARE(sortedKeys(outcome->readings), FakeCameras::Names);
    for (const QPointer<VAXCamera>& old : before)
        QTRY_VERIFY_WITH_TIMEOUT(old.isNull(), TestTime::step());

    // The new cameras serve the next cycle.
    const auto next = watch(m_manager->cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(next->state, 1, TestTime::step());
    QCOMPARE(sortedKeys(next->readings), FakeCameras::Names);
}

void tst_CameraManager::overlappingCycles_data()
{
    QTest::addColumn<int>("postMode");
    QTest::newRow("posts after the answers") << int(FakeCamera::PostMode::Reading);
    // Every result in while both triggers of its camera are on their way.
    QTest::newRow("posts before the answers") << int(FakeCamera::PostMode::BeforeAnswer);
}

void tst_CameraManager::overlappingCycles()
{
    QFETCH(int, postMode);
    createManager();
    for (FakeCamera* fake : m_fakes->cameras())
        fake->setPostMode(FakeCamera::PostMode(postMode));
    // The engine's cycle and the control topic's cycle may run at once.
    const auto first = watch(m_manager->cameraProcess(QString()));
    const QString firstId = m_manager->id();
    const auto second = watch(m_manager->cameraProcess(QString()));
    const QString secondId = m_manager->id();
    QVERIFY(firstId != secondId);
    QTRY_VERIFY_WITH_TIMEOUT(first->state != 0 && second->state != 0, TestTime::step());
    QCOMPARE(first->state, 1);
    QCOMPARE(second->state, 1);
    QCOMPARE(sortedKeys(first->readings), FakeCameras::Names);
    QCOMPARE(sortedKeys(second->readings), FakeCameras::Names);
    QCOMPARE(m_fakes->triggerCount(), 8);

    // Each cycle triggered with its own id and took the posts answering it.
    for (FakeCamera* fake : m_fakes->cameras()) {
        QStringList ids;
        for (const FakeCamera::Request& trigger : fake->requests(fake->applicationPath() + "trigger.cgi"))
            ids << trigger.queryItem(QStringLiteral("id"));
        ids.sort();
        QStringList expected { firstId, secondId };
        expected.sort();
        QCOMPARE(ids, expected);
    }
    for (const QString& name : { QStringLiteral("alpr1"), QStringLiteral("alpr2") }) {
        QCOMPARE(first->readings.value(name)->id(), firstId);
        QCOMPARE(second->readings.value(name)->id(), secondId);
    }
    for (const QString& name : FakeCameras::Names)
        QVERIFY(first->readings.value(name) != second->readings.value(name));
}

void tst_CameraManager::lateResultOfEndedCycleIsNotTaken_data()
{
    QTest::addColumn<bool>("rebuilt");
    QTest::newRow("same cameras") << false;
    // Any camera setting makes the cameras anew; the new ones still know the ids sent before.
    QTest::newRow("cameras made anew between") << true;
}

void tst_CameraManager::lateResultOfEndedCycleIsNotTaken()
{
    QFETCH(bool, rebuilt);
    createManager();
    FakeCamera* alpr1 = m_fakes->camera("alpr1");
    alpr1->setPostMode(FakeCamera::PostMode::None);
    const auto ended = watch(m_manager->cameraProcess(QString()));
    const QString endedId = m_manager->id();
    QTRY_COMPARE_WITH_TIMEOUT(ended->state, 1, TestTime::step());
    QVERIFY(!ended->readings.contains("alpr1"));
    if (rebuilt) {
        QPointer<VAXCamera> before = cameraAt(*m_manager, "127.0.0.11");
        m_config->set("cameras/statusIntervalMsec", 30000);
        QTRY_VERIFY_WITH_TIMEOUT(before.isNull(), TestTime::step());
    }

    // The next cycle's trigger reaches alpr1; the first cycle's result comes in after it, then
    // the camera's answer to this one. The wait outlasts a loaded machine.
    m_manager->setResultWaitMsec(TestTime::step());
    QSignalSpy triggered(alpr1, &FakeCamera::triggerReceived);
    const auto next = watch(m_manager->cameraProcess(QString()));
    const QString nextId = m_manager->id();
    QVERIFY(triggered.wait(TestTime::signal()));
    QSignalSpy posted(alpr1, &FakeCamera::posted);
    QJsonObject reading = FakeCamera::defaultReading(FakeCamera::Kind::Plate);
    reading.insert("plate", "LATE0001");
    alpr1->setReading(reading);
    alpr1->postReading(endedId);
    QVERIFY(posted.wait(TestTime::signal()));
    QCOMPARE(posted.at(0).at(0).toBool(), true);
    QCOMPARE(next->state, 0);

    reading.insert("plate", "OWN00002");
    alpr1->setReading(reading);
    alpr1->postReading(nextId);
    QTRY_COMPARE_WITH_TIMEOUT(next->state, 1, TestTime::step());
    QCOMPARE(sortedKeys(next->readings), FakeCameras::Names);
    QCOMPARE(next->readings.value("alpr1")->plate(), QStringLiteral("OWN00002"));
    QCOMPARE(next->readings.value("alpr1")->id(), nextId);
    QCOMPARE(ended->calls, 1);
}

// A cycle runs on the cameras it triggered while the next one runs on their replacements at the
// same addresses: every post reaches both, and each cycle takes only its own.
void tst_CameraManager::overlappingCyclesAcrossARebuild()
{
    createManager();
    for (FakeCamera* fake : m_fakes->cameras())
        fake->setPostDelay(300);
    const auto first = watch(m_manager->cameraProcess(QString()));
    const QString firstId = m_manager->id();
    QTRY_COMPARE_WITH_TIMEOUT(m_fakes->triggerCount(), 4, TestTime::step());
    m_config->set("cameras/statusIntervalMsec", 30000);
    const auto second = watch(m_manager->cameraProcess(QString()));
    const QString secondId = m_manager->id();
    QVERIFY(firstId != secondId);

    QTRY_VERIFY_WITH_TIMEOUT(first->state != 0 && second->state != 0, TestTime::step());
    QCOMPARE(m_fakes->triggerCount(), 8);
    QCOMPARE(sortedKeys(first->readings), FakeCameras::Names);
    QCOMPARE(sortedKeys(second->readings), FakeCameras::Names);
    for (const QString& name : { QStringLiteral("alpr1"), QStringLiteral("alpr2") }) {
        QCOMPARE(first->readings.value(name)->id(), firstId);
        QCOMPARE(second->readings.value(name)->id(), secondId);
    }
}

// A camera that puts a number of its own in "id" (not the trigger's) still gives its reading.
void tst_CameraManager::postWithTheCamerasOwnId()
{
    createManager();
    FakeCamera* alpr1 = m_fakes->camera("alpr1");
    QJsonObject reading = FakeCamera::defaultReading(FakeCamera::Kind::Plate);
    reading.insert("plate", "OWNID001");
    reading.insert("id", "4711");
    alpr1->setReading(reading);
    m_manager->setResultWaitMsec(TestTime::step());
    const auto outcome = watch(m_manager->cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(outcome->state, 1, TestTime::step());
    QCOMPARE(sortedKeys(outcome->readings), FakeCameras::Names);
    QCOMPARE(outcome->readings.value("alpr1")->plate(), QStringLiteral("OWNID001"));
    QCOMPARE(outcome->readings.value("alpr1")->id(), QStringLiteral("4711"));
}

void tst_CameraManager::heartbeatReachesItsCamera()
{
    createManager();
    VAXCamera* alpr2 = cameraAt(*m_manager, "127.0.0.12");
    VAXCamera* alpr1 = cameraAt(*m_manager, "127.0.0.11");
    QTRY_COMPARE_WITH_TIMEOUT(alpr2->status(), QStringLiteral("ON"), TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(alpr1->status(), QStringLiteral("ON"), TestTime::step());
    const QString alpr1Serial = alpr1->serialNumber();

    m_fakes->camera("alpr2")->postHeartbeat(
        R"({"SerialNumber":"SN-2","FirmwareVersion":"12.0","Date":"2024-05-06T07:08:09Z"})");
    QTRY_COMPARE_WITH_TIMEOUT(alpr2->serialNumber(), QStringLiteral("SN-2"), TestTime::step());
    QCOMPARE(alpr2->firmwareVersion(), QStringLiteral("12.0"));
    QCOMPARE(alpr1->serialNumber(), alpr1Serial);
}

void tst_CameraManager::urlsWithoutPortOrAddress()
{
    writeConfig({ { "cameras/alpr1", "https://oruv:plox@127.0.0.11" },
        { "cameras/alpr2", QStringLiteral("https://oruv:plox@camera-two.local:%1").arg(m_serverPort) },
        { "cameras/ccr1", "not a url at all" } });
    LogCapture log;
    createManager();
    QVERIFY(log.contains(
        QStringLiteral("[CameraManager] WARN: Camera URL without port : https://oruv@127.0.0.11")));
    QVERIFY(log.contains(QStringLiteral("[CameraManager] WARN: Camera host is not an IPv4 address : ")));
    // The server takes the port of the URLs that name one.
    QCOMPARE(m_manager->port(), int(m_serverPort));
    QVERIFY(m_manager->isListening());
    QCOMPARE(camerasOf(*m_manager).size(), 2);
    QVERIFY(cameraAt(*m_manager, "127.0.0.11"));
    QVERIFY(cameraAt(*m_manager, "127.0.0.14"));

    const auto outcome = watch(m_manager->cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(outcome->state, 1, TestTime::step());
    QCOMPARE(sortedKeys(outcome->readings), (QStringList { "alpr1", "ccr2" }));
}

void tst_CameraManager::mqttConfigurationEntry()
{
    createManager();
    m_manager->subscribeToTopics();
    QSignalSpy listChanged(m_manager.get(), &CameraManager::camerasIPsChanged);

    m_manager->onMqttMessageReceived(R"({"cameras/alpr1":"x"})", QStringLiteral("oruv/ui/config"));
    m_manager->onMqttMessageReceived("not json", QStringLiteral("ui/config"));
    m_manager->onMqttMessageReceived(R"({"terminal/x":1})", QStringLiteral("ui/config"));
    QCOMPARE(listChanged.count(), 0);

    m_manager->onMqttMessageReceived(R"({"cameras/alpr1":"x"})", QStringLiteral("ui/config"));
    QVERIFY(listChanged.count() >= 1);
    // The stored configuration is what is applied.
    QCOMPARE(camerasOf(*m_manager).size(), 4);
}

void tst_CameraManager::destroyedDuringCycle()
{
    createManager();
    m_fakes->camera("alpr1")->setTriggerMode(FakeCamera::TriggerMode::Silence);
    m_fakes->camera("ccr1")->setPostDelay(200);
    QSignalSpy posted(m_fakes->camera("ccr1"), &FakeCamera::posted);
    const auto outcome = watch(m_manager->cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(m_fakes->triggerCount(), 4, TestTime::step());
    m_manager.reset();
    // Once the delayed post has ended, nothing has called back.
    QTRY_VERIFY_WITH_TIMEOUT(!posted.isEmpty(), TestTime::step());
    QCOMPARE(outcome->state, 0);

    // And a manager gone before its delay ran out triggers nothing.
    createManager();
    m_fakes->clear();
    const auto early = watch(m_manager->cameraProcess(QString()));
    m_manager.reset();
    TestTime::afterDeadline(TriggerDelayMs);
    QCOMPARE(m_fakes->triggerCount(), 0);
    QCOMPARE(early->state, 0);
}

QTEST_GUILESS_MAIN(tst_CameraManager)
#include "tst_CameraManager.moc"
