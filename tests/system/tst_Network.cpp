/*
 * Drives a Network object against a peer NetworkService over a real local broker, checking how the
 * service's status messages become the Network's properties, signals and log lines. Each test
 * builds a fresh service, MqttClient and Network, and waits for the service's default hostname, so
 * every test starts from that default status. Delivery is asynchronous, so publishThenSync follows
 * a payload with a marker status and waits for the marker before the test asserts anything.
 * Cleanup destroys the Network before the client it was built on, and the service last.
 */
#include "system/Network.h"

#include "Common/MqttClient.h"
#include "ServiceRig.h"
#include "peers/NetworkService.h"
#include "support/Broker.h"
#include "support/LogCapture.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace ServiceRig;
using manager::Connection;
using manager::Network;

class tst_Network : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connectionFromMap();
    void followsStatus();
    void offlineKeepsValues_data();
    void offlineKeepsValues();
    void unparsableDropped();
    void repeatedStatus();
    void missingFieldsAreEmptied();
    void foreignTopicsIgnored();
    void monitor();
    void refreshOnEveryConnection();

private:
    // Publishes `payload` on the status topic, then a marker status, and waits
    // for the marker: the first message has been handled by then.
    void publishThenSync(const QByteArray& payload, const QString& path = QStringLiteral("/status"));

    // Started once in initTestCase and shared by every test; each test's service and client
    // connect to it.
    Broker m_broker;
    std::unique_ptr<NetworkService> m_service;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    std::unique_ptr<Network> m_network;
    // Incremented for each marker, so a wait can never match a marker left over from an earlier
    // call.
    int m_marker = 0;
};

void tst_Network::initTestCase()
{
    // The broker is started once for the whole test case; if it fails to start, every test fails
    // with it.
    QVERIFY(m_broker.start());
}

void tst_Network::init()
{
    // The Network is later given this same base, so the service's topics and the client's
    // subscriptions agree.
    m_service = std::make_unique<NetworkService>(uniqueBase("network"));
    m_service->start(m_broker.host(), m_broker.port());
    // The client connects only after the service is ready, so the client's refresh on connection
    // has a service to answer it.
    QTRY_VERIFY_WITH_TIMEOUT(m_service->isReady(), TestTime::start());

    m_mqtt = std::make_unique<manager::MqttClient>();
    configure(*m_mqtt, m_broker);
    // Created before connect(), so the Network already exists when the connection comes up and can
    // react to it.
    m_network = std::make_unique<Network>(*m_mqtt, m_service->base());
    m_mqtt->connect();
    // This hostname comes from the service's default status; seeing it means the first status has
    // been applied.
    QTRY_COMPARE_WITH_TIMEOUT(m_network->hostname(), QStringLiteral("zelk-terminal"), TestTime::start());
}

void tst_Network::cleanup()
{
    // The Network goes first because it was constructed on the client; the service is destroyed
    // last.
    m_network.reset();
    m_mqtt.reset();
    m_service.reset();
}

void tst_Network::publishThenSync(const QByteArray& payload, const QString& path)
{
    // publishRaw sends the bytes unchanged, so callers can publish invalid JSON or non-object
    // payloads.
    QVERIFY(m_service->publishRaw(path, payload));
    // The marker is an online status that differs only in its connectivity.
    QJsonObject fields = m_service->statusFields();
    // Each marker is distinct, for example "marker-1" and then "marker-2", so the wait below
    // cannot be satisfied by an earlier marker.
    const QString marker = QStringLiteral("marker-%1").arg(++m_marker);
    fields.insert("connectivityStr", marker);
    QJsonObject status = fields;
    // Only a status with "service": true counts as online; offlineKeepsValues shows that every
    // other shape is treated as offline. Applying the marker also emits primaryConnectionChanged
    // once, which unparsableDropped counts.
    status.insert("service", true);
    QVERIFY(m_service->publishJson("/status", status));
    QTRY_COMPARE_WITH_TIMEOUT(m_network->connectivity(), marker, TestTime::signal());
}

void tst_Network::connectionFromMap()
{
    // Four top-level keys, plus an "ipv4" map carrying only two of its keys.
    const QVariantMap m { { "interface", "eth0" }, { "stateStr", "Activated" },
        { "typeStr", "802-3-ethernet" },
        { "ipv4", QVariantMap { { "address", "10.0.0.2" }, { "netmask", "255.0.0.0" } } } };
    // The Connection is built directly from a map, with no broker involved.
    Connection connection(m);
    QCOMPARE(connection.interface(), QStringLiteral("eth0"));
    QCOMPARE(connection.state(), QStringLiteral("Activated"));
    QCOMPARE(connection.type(), QStringLiteral("802-3-ethernet"));
    QCOMPARE(connection.ipv4()->address(), QStringLiteral("10.0.0.2"));
    QCOMPARE(connection.ipv4()->mask(), QStringLiteral("255.0.0.0"));

    QSignalSpy interface(&connection, &Connection::interfaceChanged);
    QSignalSpy ipv4(&connection, &Connection::ipv4Changed);
    // The record now names all five keys; the incoming map names two: unequal.
    connection.fromMap(m);
    // The interface value is unchanged, so no signal fires. The ipv4 record, which now holds five
    // keys, is compared with an incoming two-key map and counts as changed.
    QCOMPARE(interface.count(), 0);
    QCOMPARE(ipv4.count(), 1);

    // A map without "interface" empties that field and emits interfaceChanged once. A non-map
    // "ipv4" empties the address.
    connection.fromMap({ { "ipv4", "not a map" } });
    QCOMPARE(connection.interface(), QString());
    QCOMPARE(interface.count(), 1);
    QCOMPARE(connection.ipv4()->address(), QString());
}

void tst_Network::followsStatus()
{
    // These values come from the service's default status, applied during init.
    QCOMPARE(m_network->connectionState(), QStringLiteral("Connected global"));
    QCOMPARE(m_network->connectivity(), QStringLiteral("Full"));
    Connection* primary = m_network->primaryConnection();
    QCOMPARE(primary->interface(), QStringLiteral("eth0"));
    QCOMPARE(primary->state(), QStringLiteral("Activated"));
    QCOMPARE(primary->type(), QStringLiteral("802-3-ethernet"));
    QCOMPARE(primary->ipv4()->address(), QStringLiteral("192.168.10.50"));
    QCOMPARE(primary->ipv4()->gateway(), QStringLiteral("192.168.10.1"));
    // isConnected stays false under this status, whatever the connectionState text says.
    QVERIFY(!m_network->isConnected());
    QVERIFY(m_network->ethernet());
    // The ethernet object is a QObject child of the Network, so it is destroyed along with it.
    QCOMPARE(m_network->ethernet()->parent(), m_network.get());

    QSignalSpy state(m_network.get(), &Network::connectionStateChanged);
    QJsonObject fields = m_service->statusFields();
    fields.insert("stateStr", "Disconnected");
    // setStatusFields alone makes the service send the new status; the wait below needs no
    // explicit publish.
    m_service->setStatusFields(fields);
    QTRY_COMPARE_WITH_TIMEOUT(
        m_network->connectionState(), QStringLiteral("Disconnected"), TestTime::signal());
    // One changed field gives exactly one signal.
    QCOMPARE(state.count(), 1);
}

void tst_Network::offlineKeepsValues_data()
{
    // Every row is treated as offline: service false, missing, not a bool, an empty payload, or a
    // JSON array. The "other" hostname would show if any of them were applied.
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("service false") << QByteArray(R"({"service": false, "hostname": "other"})");
    QTest::newRow("no service") << QByteArray(R"({"hostname": "other"})");
    QTest::newRow("service not a bool") << QByteArray(R"({"service": 1, "hostname": "other"})");
    QTest::newRow("empty payload") << QByteArray();
    QTest::newRow("array") << QByteArray("[1, 2]");
}

void tst_Network::offlineKeepsValues()
{
    QFETCH(QByteArray, payload);
    LogCapture log;
    QSignalSpy hostname(m_network.get(), &Network::hostnameChanged);
    QSignalSpy primary(m_network.get(), &Network::primaryConnectionChanged);

    QVERIFY(m_service->publishRaw("/status", payload));
    // An offline status changes no property, so the test waits on the log line instead.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("[Network] Status changed : offline"), TestTime::signal());
    QCOMPARE(m_network->hostname(), QStringLiteral("zelk-terminal"));
    QCOMPARE(m_network->primaryConnection()->interface(), QStringLiteral("eth0"));
    QCOMPARE(hostname.count(), 0);
    QCOMPARE(primary.count(), 0);

    // Back online: the status log line comes again, once.
    publishThenSync(QByteArray());
    QCOMPARE(log.count("[Network] Status changed : online"), 1);
    QCOMPARE(log.count("[Network] Status changed : offline"), 1);
}

void tst_Network::unparsableDropped()
{
    QSignalSpy state(m_network.get(), &Network::connectionStateChanged);
    QSignalSpy primary(m_network.get(), &Network::primaryConnectionChanged);
    // QtTest fails the test if this critical message is never emitted, so the parse failure must
    // really happen.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[Network\\] Failed to parse JSON message: "));
    publishThenSync("{\"service\": true, \"stateStr\": ");
    QCOMPARE(m_network->connectionState(), QStringLiteral("Connected global"));
    QCOMPARE(state.count(), 0);
    // The one signal comes from the marker; the truncated payload emits nothing.
    QCOMPARE(primary.count(), 1); // the marker's
}

void tst_Network::repeatedStatus()
{
    Connection* connection = m_network->primaryConnection();
    QSignalSpy state(m_network.get(), &Network::connectionStateChanged);
    QSignalSpy hostname(m_network.get(), &Network::hostnameChanged);
    QSignalSpy primary(m_network.get(), &Network::primaryConnectionChanged);
    QSignalSpy ipv4(connection, &Connection::ipv4Changed);
    QSignalSpy interface(connection, &Connection::interfaceChanged);

    // Two identical statuses give two primaryConnectionChanged signals but no other signal,
    // because every value compares equal.
    m_service->publishStatus();
    m_service->publishStatus();
    QTRY_COMPARE_WITH_TIMEOUT(primary.count(), 2, TestTime::signal());
    QCOMPARE(state.count() + hostname.count() + ipv4.count() + interface.count(), 0);

    // An "ipv4" object short of some of the five keys never equals the record.
    QJsonObject fields = m_service->statusFields();
    QJsonObject connectionFields = fields.value("primaryConnection").toObject();
    // The status from setStatusFields and the explicit publish give four primaryConnectionChanged
    // signals in all. Both carry the one-key "ipv4", so ipv4Changed fires twice and the missing
    // gateway is emptied.
    connectionFields.insert("ipv4", QJsonObject { { "address", "192.168.10.50" } });
    fields.insert("primaryConnection", connectionFields);
    m_service->setStatusFields(fields);
    m_service->publishStatus();
    QTRY_COMPARE_WITH_TIMEOUT(primary.count(), 4, TestTime::signal());
    QCOMPARE(ipv4.count(), 2);
    QCOMPARE(connection->ipv4()->gateway(), QString());
}

void tst_Network::missingFieldsAreEmptied()
{
    QSignalSpy hostname(m_network.get(), &Network::hostnameChanged);
    QSignalSpy interface(m_network->primaryConnection(), &Connection::interfaceChanged);
    QJsonObject fields = m_service->statusFields();
    // A missing hostname is emptied rather than kept, and a non-object primaryConnection empties
    // the same Connection's fields.
    fields.remove("hostname");
    fields.insert("primaryConnection", "not an object");
    m_service->setStatusFields(fields);
    QTRY_COMPARE_WITH_TIMEOUT(hostname.count(), 1, TestTime::signal());
    QCOMPARE(m_network->hostname(), QString());
    QCOMPARE(m_network->primaryConnection()->interface(), QString());
    // The spy is attached to the Connection taken before the status arrived, so the same object is
    // updated in place.
    QCOMPARE(interface.count(), 1);
}

void tst_Network::foreignTopicsIgnored()
{
    // The "intruder" hostname would show if any of these messages were processed.
    const QByteArray other = R"({"service": true, "hostname": "intruder"})";
    const QString base = m_service->base();
    // Another component on the shared connection listens more widely, so
    // these reach our client's handler as well.
    QSignalSpy received(m_mqtt.get(), &manager::MqttClient::received);
    // These subscriptions belong to the Network's own client, so matching messages reach its
    // received signal and the Network's handler.
    m_mqtt->subscribe("x/" + base + "/#", 0);
    m_mqtt->subscribe("elsewhere/#", 0);
    // The probe comes from another connection, which may reach the broker before our
    // subscriptions do: send it until one arrives (both subscriptions are then in place).
    QTRY_VERIFY_WITH_TIMEOUT(m_service->mqtt().publish("probe", "elsewhere/probe") && !received.isEmpty()
            && received.last().at(1).toByteArray() == "elsewhere/probe",
        TestTime::signal());

    LogCapture log;
    QSignalSpy hostname(m_network.get(), &Network::hostnameChanged);
    // Below the base but not ours (the wired interface's state topic).
    QVERIFY(m_service->publishRaw("/ethernet/state", other));
    // Holding the base behind another prefix: passes the substring test only.
    QVERIFY(m_service->mqtt().publish(other, "x/" + base + "/info"));
    // The prefixed status topic contains the base yet must be ignored.
    QVERIFY(m_service->mqtt().publish(other, "x/" + base + "/status"));
    QVERIFY(m_service->mqtt().publish(other, "elsewhere/status"));
    // The sync goes through "/info", so its online payload is the only info message that should be
    // processed.
    publishThenSync(QByteArray(R"({"service": true})"), "/info");

    QCOMPARE(m_network->hostname(), QStringLiteral("zelk-terminal"));
    QCOMPARE(hostname.count(), 0);
    QCOMPARE(log.count("Processing status topic x/"), 0);
    QCOMPARE(log.count("Processing info topic x/"), 0);
    // An exact count of 1 shows that only the sync's own info topic was handled.
    QCOMPARE(log.count("[Network] Processing info topic " + base + "/info"), 1);
}

void tst_Network::monitor()
{
    LogCapture log;
    // An interval of 0 stops the monitor; it logs "stopped" even when nothing was running.
    m_network->monitor(0);
    QCOMPARE(log.texts(), QStringList { "[Network] Monitor stopped" });

    log.clear();
    // Starting the monitor logs the interval and refreshes once straight away, before the first
    // tick.
    m_network->monitor(5000);
    QCOMPARE(log.texts(),
        (QStringList { "[Network] Monitor started : 5000 msec(s)", "[Network] Refreshing data" }));

    log.clear();
    // A new interval applies without a stop first; at 50 ms, three refreshes arrive well within
    // the signal timeout.
    m_network->monitor(50);
    QTRY_VERIFY_WITH_TIMEOUT(log.count("[Network] Refreshing data") >= 3, TestTime::signal());
    // Stopped here so the timer does not keep running into cleanup.
    m_network->monitor(0);
}

void tst_Network::refreshOnEveryConnection()
{
    LogCapture log;
    QSignalSpy connected(m_mqtt.get(), &manager::MqttClient::connected);
    QSignalSpy serviceReady(m_service.get(), &BoardService::ready);
    // Restarting the broker drops the client; on reconnection the Network refreshes exactly once.
    QVERIFY(m_broker.restart());
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, TestTime::start());
    QCOMPARE(log.count("[Network] Refreshing data"), 1);

    // The subscriptions came back with the connection.
    QTRY_VERIFY_WITH_TIMEOUT(serviceReady.count() >= 1, TestTime::start());
    // The status change reaches the Network only if its subscriptions were restored on the new
    // connection.
    QSignalSpy state(m_network.get(), &Network::connectionStateChanged);
    QJsonObject fields = m_service->statusFields();
    fields.insert("stateStr", "Connecting");
    m_service->setStatusFields(fields);
    QTRY_COMPARE_WITH_TIMEOUT(m_network->connectionState(), QStringLiteral("Connecting"), TestTime::signal());
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_Network)
#include "tst_Network.moc"
