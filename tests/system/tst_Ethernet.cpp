/*
 * Drives manager::Ethernet against a NetworkService peer through a real MQTT broker that starts
 * once for the whole case. Each test gets a fresh service under a base from uniqueBase, a
 * manager::MqttClient and an Ethernet built on both. Once connected, Ethernet requests state and
 * config; the service answers on /ethernet/state and /ethernet/config and records every request
 * for the tests to inspect. Delivery is asynchronous, so checks that something did not happen use
 * publishThenSync, which waits for a later marker state before asserting. Tests cover field
 * values, per-field signal counts, log lines and the JSON that save sends.
 */
#include "system/Ethernet.h"

#include "Common/MqttClient.h"
#include "ServiceRig.h"
#include "peers/NetworkService.h"
#include "support/Broker.h"
#include "support/LogCapture.h"
#include "support/MqttRecorder.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <vector>

using namespace ServiceRig;
using manager::Ethernet;

namespace {
// Text-field signals connected by name in repeatedState; there reasonChanged is expected once,
// because of the marker.
const QStringList s_textSignals { "interfaceChanged", "typeChanged", "stateChanged", "reasonChanged",
    "macChanged" };
}

class tst_Ethernet : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void requestsOnConnect();
    void followsStateAndConfig();
    void usb0Ignored_data();
    void usb0Ignored();
    void repeatedState();
    void emptyStatePayloadEmptiesFields();
    void unparsableDropped();
    void configMessageAlwaysReapplies();
    void setMethod();
    void save_data();
    void save();
    void saveBeforeAnyState();
    void reRequestsAfterBrokerRestart();

private:
    // Connects, then waits for the first state (interface eth0) and config (method auto), so every
    // test starts from known values.
    void startClient();
    // Publishes on the state topic, then a marker state that differs in its
    // reason, and waits until the marker is in.
    void publishThenSync(const QByteArray& payload, const QString& path = QStringLiteral("/ethernet/state"));

    Broker m_broker;
    std::unique_ptr<NetworkService> m_service;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    std::unique_ptr<Ethernet> m_ethernet;
    // Incremented for each marker so every marker reason differs from the last, which makes the
    // reason change and the wait end.
    int m_marker = 0;
};

void tst_Ethernet::initTestCase()
{
    QVERIFY(m_broker.start());
}

void tst_Ethernet::init()
{
    // A distinct base keeps this test's topics apart from earlier ones on the shared broker.
    m_service = std::make_unique<NetworkService>(uniqueBase("network"));
    m_service->start(m_broker.host(), m_broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(m_service->isReady(), TestTime::start());
    m_mqtt = std::make_unique<manager::MqttClient>();
    configure(*m_mqtt, m_broker);
    // Ethernet exists before any connection, so its requests go out only once startClient
    // connects, which requestsOnConnect relies on.
    m_ethernet = std::make_unique<Ethernet>(*m_mqtt, m_service->base());
}

void tst_Ethernet::cleanup()
{
    // Torn down in reverse order of creation; Ethernet goes first because it was given the
    // MqttClient by reference.
    m_ethernet.reset();
    m_mqtt.reset();
    m_service.reset();
}

void tst_Ethernet::startClient()
{
    m_mqtt->connect();
    QTRY_COMPARE_WITH_TIMEOUT(m_ethernet->interface(), QStringLiteral("eth0"), TestTime::start());
    QTRY_COMPARE_WITH_TIMEOUT(m_ethernet->method(), QStringLiteral("auto"), TestTime::signal());
}

void tst_Ethernet::publishThenSync(const QByteArray& payload, const QString& path)
{
    // publishRaw sends the bytes as they are, so invalid JSON and usb0 records reach the client.
    QVERIFY(m_service->publishRaw(path, payload));
    QJsonObject state = m_service->ethernetState();
    const QString marker = QStringLiteral("marker-%1").arg(++m_marker);
    // Only reasonStr changes, so the marker differs from the current record in its reason alone.
    state.insert("reasonStr", marker);
    m_service->setEthernetState(state);
    QTRY_COMPARE_WITH_TIMEOUT(m_ethernet->reason(), marker, TestTime::signal());
}

void tst_Ethernet::requestsOnConnect()
{
    QCOMPARE(m_service->requests().size(), 0); // nothing before the connection
    startClient();
    const QList<BoardService::Request> requests = m_service->requests();
    // Exactly two requests, state then config, each with the payload {}.
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).path, QStringLiteral("/ethernet/state/get"));
    QCOMPARE(requests.at(0).payload, QByteArray("{}"));
    QCOMPARE(requests.at(1).path, QStringLiteral("/ethernet/config/get"));
    QCOMPARE(requests.at(1).payload, QByteArray("{}"));
}

void tst_Ethernet::followsStateAndConfig()
{
    startClient();
    QCOMPARE(m_ethernet->type(), QStringLiteral("Ethernet"));
    QCOMPARE(m_ethernet->state(), QStringLiteral("Connected"));
    QCOMPARE(m_ethernet->reason(), QStringLiteral("None"));
    QCOMPARE(m_ethernet->mac(), QStringLiteral("00:0B:AB:12:34:56"));
    QCOMPARE(m_ethernet->ipv4()->address(), QStringLiteral("192.168.10.50"));
    QCOMPARE(m_ethernet->ipv4()->mask(), QStringLiteral("255.255.255.0"));
    QCOMPARE(m_ethernet->config()->address(), QString());

    QSignalSpy state(m_ethernet.get(), &Ethernet::stateChanged);
    QSignalSpy mac(m_ethernet.get(), &Ethernet::macChanged);
    QJsonObject live = m_service->ethernetState();
    // Only stateStr differs, so stateChanged fires once and macChanged stays silent.
    live.insert("stateStr", "Disconnected");
    m_service->setEthernetState(live);
    QTRY_COMPARE_WITH_TIMEOUT(m_ethernet->state(), QStringLiteral("Disconnected"), TestTime::signal());
    QCOMPARE(state.count(), 1);
    QCOMPARE(mac.count(), 0);
}

void tst_Ethernet::usb0Ignored_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("state") << "/ethernet/state";
    QTest::newRow("config") << "/ethernet/config";
}

void tst_Ethernet::usb0Ignored()
{
    QFETCH(QString, path);
    startClient();
    QSignalSpy method(m_ethernet.get(), &Ethernet::methodChanged);
    QSignalSpy config(m_ethernet.get(), &Ethernet::configChanged);
    QSignalSpy ipv4(m_ethernet.get(), &Ethernet::ipv4Changed);
    QSignalSpy interface(m_ethernet.get(), &Ethernet::interfaceChanged);
    QSignalSpy mac(m_ethernet.get(), &Ethernet::macChanged);

    // A full usb0 record sent on either topic; the client drops it, so no field or signal moves.
    const QJsonObject usb0 { { "interface", "usb0" }, { "typeStr", "Gadget" }, { "stateStr", "Up" },
        { "mac", "12:34" }, { "method", "manual" }, { "address", "10.9.9.9" },
        { "ipv4", QJsonObject { { "address", "10.9.9.9" } } } };
    publishThenSync(QJsonDocument(usb0).toJson(), path);
    QCOMPARE(m_ethernet->interface(), QStringLiteral("eth0"));
    QCOMPARE(m_ethernet->method(), QStringLiteral("auto"));
    QCOMPARE(m_ethernet->config()->address(), QString());
    QCOMPARE(method.count() + config.count() + ipv4.count() + interface.count() + mac.count(), 0);
}

void tst_Ethernet::repeatedState()
{
    startClient();
    QSignalSpy ipv4(m_ethernet.get(), &Ethernet::ipv4Changed);
    std::vector<std::unique_ptr<QSignalSpy>> texts;
    for (const QString& name : s_textSignals)
        texts.push_back(std::make_unique<QSignalSpy>(
            m_ethernet.get(), QByteArray("2" + name.toLatin1() + "()").constData()));

    // The unchanged state arrives twice (directly and inside publishThenSync) and raises neither
    // ipv4Changed nor any text signal.
    m_service->publishEthernetState();
    publishThenSync(QJsonDocument(m_service->ethernetState()).toJson());
    QCOMPARE(ipv4.count(), 0);
    for (const auto& spy : texts) {
        const bool isReason = spy->signal() == QByteArray("reasonChanged()");
        QCOMPARE(spy->count(), isReason ? 1 : 0); // only the marker's reason
    }

    // Short of some keys: differs from the record every time.
    QJsonObject state = m_service->ethernetState();
    // ipv4 holds only address and netmask, so each of the four state messages re-applies it:
    // setEthernetState, the direct publish, the raw publish and the marker, which gives four
    // ipv4Changed.
    state.insert("ipv4", QJsonObject { { "address", "192.168.10.50" }, { "netmask", "255.255.255.0" } });
    m_service->setEthernetState(state);
    m_service->publishEthernetState();
    publishThenSync(QJsonDocument(state).toJson());
    QCOMPARE(ipv4.count(), 4);
    QCOMPARE(m_ethernet->ipv4()->address(), QStringLiteral("192.168.10.50"));
    // The missing gateway key reads as empty.
    QCOMPARE(m_ethernet->ipv4()->gateway(), QString());
}

void tst_Ethernet::emptyStatePayloadEmptiesFields()
{
    startClient();
    QSignalSpy mac(m_ethernet.get(), &Ethernet::macChanged);
    QSignalSpy ipv4(m_ethernet.get(), &Ethernet::ipv4Changed);
    // An empty payload on the state topic clears every state field, and mac and ipv4 each signal
    // once.
    QVERIFY(m_service->publishRaw("/ethernet/state", QByteArray()));
    QTRY_COMPARE_WITH_TIMEOUT(m_ethernet->interface(), QString(), TestTime::signal());
    QCOMPARE(m_ethernet->type(), QString());
    QCOMPARE(m_ethernet->state(), QString());
    QCOMPARE(m_ethernet->reason(), QString());
    QCOMPARE(m_ethernet->mac(), QString());
    QCOMPARE(m_ethernet->ipv4()->address(), QString());
    QCOMPARE(mac.count(), 1);
    QCOMPARE(ipv4.count(), 1);
}

void tst_Ethernet::unparsableDropped()
{
    startClient();
    QSignalSpy state(m_ethernet.get(), &Ethernet::stateChanged);
    QSignalSpy method(m_ethernet.get(), &Ethernet::methodChanged);
    // Two parse errors are expected: the config body with an unquoted manual and the plain text on
    // the state topic.
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression("^\\[Network\\]\\[Ethernet\\] Failed to parse JSON message: "));
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression("^\\[Network\\]\\[Ethernet\\] Failed to parse JSON message: "));
    QVERIFY(m_service->publishRaw("/ethernet/config", "{\"method\": manual}"));
    publishThenSync("not json at all");
    QCOMPARE(m_ethernet->state(), QStringLiteral("Connected"));
    QCOMPARE(m_ethernet->method(), QStringLiteral("auto"));
    QCOMPARE(state.count() + method.count(), 0);
}

void tst_Ethernet::configMessageAlwaysReapplies()
{
    startClient();
    QSignalSpy config(m_ethernet.get(), &Ethernet::configChanged);
    QSignalSpy address(m_ethernet->config(), &IPv4::addressChanged);
    // The message carries "interface" and "method" besides the five
    // addresses, so it never equals the record: re-applied every time, but
    // each field signals only when it changes.
    m_service->publishEthernetConfig();
    m_service->publishEthernetConfig();
    // configChanged fires on both messages even though nothing in them changed.
    QTRY_COMPARE_WITH_TIMEOUT(config.count(), 2, TestTime::signal());
    QCOMPARE(address.count(), 0);
}

void tst_Ethernet::setMethod()
{
    startClient();
    LogCapture log;
    QSignalSpy method(m_ethernet.get(), &Ethernet::methodChanged);

    // Setting the current method is a no-op: no signal and no log line.
    m_ethernet->setMethod(QStringLiteral("auto"));
    QCOMPARE(method.count(), 0);
    QCOMPARE(log.count("Method changed"), 0);

    m_ethernet->setMethod(QStringLiteral("manual"));
    QCOMPARE(method.count(), 1);
    QCOMPARE(log.count("[Network][Ethernet] Method changed : manual"), 1);
    // setMethod only changes the local value; the count stays at the two requests from connect.
    QCOMPARE(m_service->requests().size(), 2); // nothing sent

    // A config message with another method changes it without a log line.
    QJsonObject config = m_service->ethernetConfig();
    config.insert("method", "disabled");
    m_service->setEthernetConfig(config);
    QTRY_COMPARE_WITH_TIMEOUT(m_ethernet->method(), QStringLiteral("disabled"), TestTime::signal());
    QCOMPARE(method.count(), 2);
    QCOMPARE(log.count("Method changed"), 1);
}

void tst_Ethernet::save_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("addressesSent");
    QTest::newRow("manual") << "manual" << true;
    QTest::newRow("auto") << "auto" << false;
    // Only the exact lowercase manual sends addresses; Manual or an empty method sends empty
    // strings for all five.
    QTest::newRow("capital Manual") << "Manual" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_Ethernet::save()
{
    QFETCH(QString, method);
    QFETCH(bool, addressesSent);
    startClient();

    m_ethernet->setMethod(method);
    IPv4* config = m_ethernet->config();
    config->setAddress("10.0.0.5");
    config->setMask("255.255.255.0");
    config->setGateway("10.0.0.1");
    config->setDns0("10.0.0.2");
    config->setDns1("9.9.9.9");
    m_service->clearRequests();

    LogCapture log;
    m_ethernet->save();
    // save logs a fixed block at info level, with the two DNS servers joined by a comma.
    QCOMPARE(log.texts(QtInfoMsg),
        (QStringList { "[Network][Ethernet] Saving configuration",
            "[Network][Ethernet] -------------------------", "[Network][Ethernet] Method  : " + method,
            "[Network][Ethernet] Address : 10.0.0.5", "[Network][Ethernet] Netmask : 255.255.255.0",
            "[Network][Ethernet] Gateway : 10.0.0.1", "[Network][Ethernet] DNS     : 10.0.0.2, 9.9.9.9",
            "[Network][Ethernet] -------------------------" }));

    QTRY_COMPARE_WITH_TIMEOUT(m_service->requests().size(), 1, TestTime::signal());
    const BoardService::Request request = m_service->requests().first();
    QCOMPARE(request.path, QStringLiteral("/ethernet/config/set"));
    QVERIFY2(request.payload.contains('\n'), "indented JSON");
    // interface comes from the current state, and method is sent whatever its value.
    const QJsonObject expected { { "interface", "eth0" }, { "method", method },
        { "address", addressesSent ? "10.0.0.5" : "" }, { "netmask", addressesSent ? "255.255.255.0" : "" },
        { "gateway", addressesSent ? "10.0.0.1" : "" }, { "dns0", addressesSent ? "10.0.0.2" : "" },
        { "dns1", addressesSent ? "9.9.9.9" : "" } };
    QCOMPARE(request.params, expected);

    // The service applies it; the live addresses follow.
    const QString address = addressesSent ? "10.0.0.5" : "192.168.10.50";
    QTRY_COMPARE_WITH_TIMEOUT(m_ethernet->ipv4()->address(), address, TestTime::signal());
}

void tst_Ethernet::saveBeforeAnyState()
{
    // A silent service still records requests but sends no state, so save runs before anything has
    // been received.
    m_service->setSilent(true);
    m_mqtt->connect();
    QTRY_COMPARE_WITH_TIMEOUT(m_service->requests().size(), 2, TestTime::start());
    m_ethernet->save();
    QTRY_COMPARE_WITH_TIMEOUT(m_service->requests().size(), 3, TestTime::signal());
    const QJsonObject sent = m_service->requests().last().params;
    // With no state yet, interface is an empty string, yet all seven keys are present and each one
    // is a string.
    QCOMPARE(sent.value("interface"), QJsonValue(QString()));
    QCOMPARE(sent.size(), 7);
    for (const QJsonValue& value : sent)
        QVERIFY(value.isString());
}

void tst_Ethernet::reRequestsAfterBrokerRestart()
{
    startClient();
    m_service->clearRequests();
    m_mqtt->setRetryMillis(SlowRetryMs);
    QVERIFY(m_broker.restart());
    // After the broker restart the client reconnects and sends both requests again, in the same
    // order.
    QTRY_COMPARE_WITH_TIMEOUT(m_service->requests().size(), 2, TestTime::start());
    QCOMPARE(m_service->requests().at(0).path, QStringLiteral("/ethernet/state/get"));
    QCOMPARE(m_service->requests().at(1).path, QStringLiteral("/ethernet/config/get"));

    // And the subscriptions are back.
    QJsonObject state = m_service->ethernetState();
    state.insert("stateStr", "Reconnected");
    m_service->setEthernetState(state);
    QTRY_COMPARE_WITH_TIMEOUT(m_ethernet->state(), QStringLiteral("Reconnected"), TestTime::signal());
}

QTEST_GUILESS_MAIN(tst_Ethernet)
#include "tst_Ethernet.moc"
