/*
 * Tests a GPS manager in two ways. The first way calls its static parsers directly, turning JSON
 * objects into Telemetry and Status records. The second runs a live instance that follows a
 * simulated service on a local broker through an MQTT client. For each live test, init builds the
 * service, then the client, then the manager, and waits for the first status and info signals.
 * cleanup destroys them in the reverse order. Tests that expect messages to be dropped publish a
 * marker telemetry afterwards; once the marker is seen, the earlier messages are taken as handled.
 */
#include "system/GPSManager.h"

#include "Common/MqttClient.h"
#include "ServiceRig.h"
#include "peers/GpsService.h"
#include "support/Broker.h"
#include "support/LogCapture.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace ServiceRig;
using manager::GPSManager;

class tst_GPSManager : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // records from message bodies
    void parseTelemetry_data();
    void parseTelemetry();
    void parseStatus_data();
    void parseStatus();

    // against the simulated service
    void followsTheService();
    void numbersAsJsonNumbers();
    void offlineStatus();
    void repeatedTelemetrySignalsEachTime();
    void enableDisable();
    void droppedMessages();

private:
    // Publishes, then a marker telemetry, and waits until it is in.
    void publishThenSync(const QString& path, const QByteArray& payload);

    // Started once in initTestCase and shared by every test; each live test builds its own
    // service, client and manager on top of it.
    Broker m_broker;
    std::unique_ptr<GpsService> m_service;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    std::unique_ptr<GPSManager> m_gps;
    // Grows by one per publishThenSync call, so each marker altitude (1001, 1002, ...) differs
    // from the previous one and from the service's default 70, and the wait cannot pass on a stale
    // value.
    double m_marker = 0;
};

void tst_GPSManager::initTestCase()
{
    QVERIFY(m_broker.start());
}

void tst_GPSManager::init()
{
    // The parse tests only call static functions, so they skip the service and client; cleanup
    // then resets pointers that are already empty.
    if (QByteArray(QTest::currentTestFunction()).startsWith("parse"))
        return;
    m_service = std::make_unique<GpsService>(uniqueBase("gps"));
    m_service->start(m_broker.host(), m_broker.port());
    // The service must be ready before the manager connects, so that the first status and info
    // come from a running service.
    QTRY_VERIFY_WITH_TIMEOUT(m_service->isReady(), TestTime::start());
    m_mqtt = std::make_unique<manager::MqttClient>();
    configure(*m_mqtt, m_broker);
    m_gps = std::make_unique<GPSManager>(*m_mqtt, m_service->base());
    // The spies are made before connect so the first signals are caught; a count of exactly one
    // shows that connecting gives one statusChanged and one infoChanged.
    QSignalSpy status(m_gps.get(), &GPSManager::statusChanged);
    QSignalSpy info(m_gps.get(), &GPSManager::infoChanged);
    m_mqtt->connect();
    QTRY_COMPARE_WITH_TIMEOUT(status.count(), 1, TestTime::start());
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, TestTime::signal());
}

void tst_GPSManager::cleanup()
{
    // The manager was built from a reference to the client, so it is destroyed first, and the
    // service last.
    m_gps.reset();
    m_mqtt.reset();
    m_service.reset();
}

void tst_GPSManager::publishThenSync(const QString& path, const QByteArray& payload)
{
    // Example: on the first call m_marker becomes 1, the marker altitude is 1001, and the wait
    // ends when telemetry().altitude reads 1001.
    QVERIFY(m_service->publishRaw(path, payload));
    m_marker += 1;
    m_service->publishTelemetry({ { "altitude", 1000 + m_marker } });
    QTRY_COMPARE_WITH_TIMEOUT(m_gps->telemetry().altitude, 1000 + m_marker, TestTime::signal());
}

void tst_GPSManager::parseTelemetry_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<double>("latitude");

    // Numeric text and JSON numbers both parse; negatives and integers convert to double.
    QTest::newRow("numeric text") << QByteArray(R"({"latitude": "37.5"})") << 37.5;
    QTest::newRow("number") << QByteArray(R"({"latitude": 37.5})") << 37.5;
    QTest::newRow("negative number") << QByteArray(R"({"latitude": -12.25})") << -12.25;
    QTest::newRow("integer") << QByteArray(R"({"latitude": 38})") << 38.0;
    // Unparsable text, null, a missing key, a bool and an object all fall back to 0.0.
    QTest::newRow("unparsable text") << QByteArray(R"({"latitude": "north"})") << 0.0;
    QTest::newRow("null") << QByteArray(R"({"latitude": null})") << 0.0;
    QTest::newRow("absent") << QByteArray(R"({})") << 0.0;
    QTest::newRow("bool") << QByteArray(R"({"latitude": true})") << 0.0;
    QTest::newRow("object") << QByteArray(R"({"latitude": {"deg": 37}})") << 0.0;
}

void tst_GPSManager::parseTelemetry()
{
    QFETCH(QByteArray, json);
    QFETCH(double, latitude);
    const GPSManager::Telemetry data = GPSManager::parseTelemetry(QJsonDocument::fromJson(json).object());
    QCOMPARE(data.latitude, latitude);
    // No row has longitude or timestamp, so these show the defaults: 0.0 and an invalid timestamp.
    QCOMPARE(data.longitude, 0.0);
    QVERIFY(!data.timestamp.isValid());
}

void tst_GPSManager::parseStatus_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("fix");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("simulation");
    QTest::addColumn<QString>("error");

    // With "service" true, fix, state and error come from the nested device object, and simulation
    // from the top level.
    QTest::newRow("online") << QByteArray(R"({"service": true, "simulation": true,
                                             "device": {"fix": 3, "state": 2, "error": "antenna"}})")
                            << 3 << 2 << true << "antenna";
    // A null error reads as an empty string, a missing state as 0, and a missing simulation as
    // false.
    QTest::newRow("null error") << QByteArray(R"({"service": true, "device": {"fix": 1, "error": null}})")
                                << 1 << 0 << false << "";
    // Unless "service" is the boolean true, the record is offline: fix 0, state -1, simulation
    // false and a fixed error text, whatever the device object holds.
    QTest::newRow("no service") << QByteArray(R"({"simulation": true, "device": {"fix": 3}})") << 0 << -1
                                << false << "Manager is offline";
    QTest::newRow("service not a bool")
        << QByteArray(R"({"service": 1, "device": {"fix": 3}})") << 0 << -1 << false << "Manager is offline";
    QTest::newRow("service false") << QByteArray(R"({"service": false})") << 0 << -1 << false
                                   << "Manager is offline";
}

void tst_GPSManager::parseStatus()
{
    QFETCH(QByteArray, json);
    QFETCH(int, fix);
    QFETCH(int, state);
    QFETCH(bool, simulation);
    QFETCH(QString, error);
    const GPSManager::Status status = GPSManager::parseStatus(QJsonDocument::fromJson(json).object());
    QCOMPARE(status.fix, fix);
    QCOMPARE(status.state, state);
    QCOMPARE(status.simulation, simulation);
    QCOMPARE(status.error, error);
}

void tst_GPSManager::followsTheService()
{
    // These values are the simulated service's defaults, received during init.
    const GPSManager::Info info = m_gps->info();
    QCOMPARE(info.firmware, QStringLiteral("ROM SPG 3.01"));
    QCOMPARE(info.manufacturer, QStringLiteral("u-blox"));
    QCOMPARE(info.model, QStringLiteral("NEO-M8N"));
    QCOMPARE(info.imei, QStringLiteral("356938035643809"));
    QVERIFY(info.assisted);
    QCOMPARE(info.type, QStringLiteral("gnss"));
    QCOMPARE(info.version, QStringLiteral("0.9.1"));

    const GPSManager::Status status = m_gps->status();
    QCOMPARE(status.fix, 3);
    QCOMPARE(status.state, 1);
    QVERIFY(status.simulation);
    QCOMPARE(status.error, QString());

    QSignalSpy telemetry(m_gps.get(), &GPSManager::telemetryChanged);
    m_service->publishTelemetry();
    QTRY_COMPARE_WITH_TIMEOUT(telemetry.count(), 1, TestTime::signal());
    // The signal carries the new record as its first argument; value<> needs Telemetry registered
    // as a metatype.
    const auto data = telemetry.first().first().value<GPSManager::Telemetry>();
    QCOMPARE(data.latitude, 37.9838);
    QCOMPARE(data.longitude, 23.7275);
    QCOMPARE(data.altitude, 70.0);
    QCOMPARE(data.horizontalAccuracy, 2.5);
    QCOMPARE(data.verticalAccuracy, 3.5);
    QCOMPARE(data.magneticVariation, 4.9);
    // The getter keeps the last record after the signal.
    QCOMPARE(m_gps->telemetry().latitude, 37.9838);
}

void tst_GPSManager::numbersAsJsonNumbers()
{
    // The service now sends plain JSON numbers instead of text, and groundSpeed arrives along with
    // latitude.
    m_service->setNumbersAsText(false);
    m_service->publishTelemetry({ { "latitude", 37.5 }, { "groundSpeed", 12.75 } });
    QTRY_COMPARE_WITH_TIMEOUT(m_gps->telemetry().latitude, 37.5, TestTime::signal());
    QCOMPARE(m_gps->telemetry().groundSpeed, 12.75);
}

void tst_GPSManager::offlineStatus()
{
    QSignalSpy status(m_gps.get(), &GPSManager::statusChanged);
    // Taking the service offline gives exactly one statusChanged carrying the offline record.
    m_service->setOnline(false);
    QTRY_COMPARE_WITH_TIMEOUT(status.count(), 1, TestTime::signal());
    const auto offline = status.first().first().value<GPSManager::Status>();
    QCOMPARE(offline.fix, 0);
    QCOMPARE(offline.state, -1);
    QCOMPARE(offline.error, QStringLiteral("Manager is offline"));
}

void tst_GPSManager::repeatedTelemetrySignalsEachTime()
{
    QSignalSpy telemetry(m_gps.get(), &GPSManager::telemetryChanged);
    QSignalSpy info(m_gps.get(), &GPSManager::infoChanged);
    // Identical telemetry twice gives two signals: repeats are not suppressed, and the same holds
    // for info below.
    m_service->publishTelemetry();
    m_service->publishTelemetry();
    QTRY_COMPARE_WITH_TIMEOUT(telemetry.count(), 2, TestTime::signal());
    m_service->publishJson("/info", m_service->info());
    m_service->publishJson("/info", m_service->info());
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 2, TestTime::signal());
}

void tst_GPSManager::enableDisable()
{
    // Our own empty request comes back through the subscription to every
    // topic below the base: a parse failure, and nothing changes.
    QTest::ignoreMessage(QtCriticalMsg, "[GPSManager] Failed to parse JSON message: ");
    // There is one ignore per request, because both the disable and the enable request echo back.
    QTest::ignoreMessage(QtCriticalMsg, "[GPSManager] Failed to parse JSON message: ");
    QSignalSpy status(m_gps.get(), &GPSManager::statusChanged);
    // Disable brings state to 0 and enable brings it back to 1; the service records both requests
    // in order, with an empty body, and each state change signals once.
    m_gps->disable();
    QTRY_COMPARE_WITH_TIMEOUT(m_gps->status().state, 0, TestTime::signal());
    m_gps->enable();
    QTRY_COMPARE_WITH_TIMEOUT(m_gps->status().state, 1, TestTime::signal());
    QCOMPARE(m_service->requests().size(), 2);
    QCOMPARE(m_service->requests().at(0).path, QStringLiteral("/disable"));
    QCOMPARE(m_service->requests().at(1).path, QStringLiteral("/enable"));
    QCOMPARE(m_service->requests().at(0).payload, QByteArray());
    QCOMPARE(status.count(), 2);
}

void tst_GPSManager::droppedMessages()
{
    QSignalSpy status(m_gps.get(), &GPSManager::statusChanged);
    QSignalSpy info(m_gps.get(), &GPSManager::infoChanged);
    QSignalSpy telemetry(m_gps.get(), &GPSManager::telemetryChanged);
    QTest::ignoreMessage(QtCriticalMsg, "[GPSManager] Failed to parse JSON message: {\"fix\": ");
    // Truncated JSON on the status topic logs one critical message and changes nothing.
    QVERIFY(m_service->publishRaw("/status", "{\"fix\": "));
    // One level deeper than the telemetry topic, and some other topic.
    QVERIFY(m_service->publishRaw("/data/raw", R"({"latitude": "1.5"})"));
    // This topic is not followed, so its "service": false does not turn the status offline.
    QVERIFY(m_service->publishRaw("/satellites", R"({"service": false})"));
    // The deeper info topic is ignored too; the marker published by this call also acts as the
    // sync.
    publishThenSync("/info/x", R"({"device": {"model": "other"}})");
    QCOMPARE(telemetry.count(), 1); // the marker's
    // The latitude is unchanged, so the 1.5 on the deeper telemetry topic was not applied.
    QCOMPARE(m_gps->telemetry().latitude, 37.9838);
    QCOMPARE(m_gps->info().model, QStringLiteral("NEO-M8N"));
    QCOMPARE(status.count() + info.count(), 0);
}

QTEST_GUILESS_MAIN(tst_GPSManager)
#include "tst_GPSManager.moc"
