// All board-service clients on one shared connection, as the program runs
// them, against the simulated board as the standalone lane runs it.
#include "system/GPSManager.h"
#include "system/Inspector.h"
#include "system/Network.h"
#include "system/Update.h"

#include "Common/MqttClient.h"
#include "ServiceRig.h"
#include "peers/BoardServices.h"
#include "support/Broker.h"
#include "support/LogCapture.h"
#include "support/MqttRecorder.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace ServiceRig;

// All test functions share one broker, one simulated board and one MqttClient carrying the four
// service clients. initTestCase builds them all once, so state left by one test function reaches
// the next.
class tst_BoardServices : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void clientsFollowTheBoard();
    void controlTopics_data();
    void controlTopics();
    void payloadsOfEachClient_data();
    void payloadsOfEachClient();

private:
    // Publishes `params` on the board's control topic for `action` and returns the board's JSON
    // reply from the matching result topic.
    QJsonObject control(const QString& action, const QJsonObject& params);

    Broker m_broker;
    std::unique_ptr<BoardServices> m_board;
    std::unique_ptr<MqttRecorder> m_results;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    std::unique_ptr<manager::Network> m_network;
    std::unique_ptr<manager::Inspector> m_inspector;
    std::unique_ptr<manager::Update> m_update;
    std::unique_ptr<manager::GPSManager> m_gps;
};

void tst_BoardServices::initTestCase()
{
    // The broker must be listening before the board and the clients connect to it.
    QVERIFY(m_broker.start());
    m_board = std::make_unique<BoardServices>();
    m_board->enableControl();
    // The spy is created before start(), so a ready emitted at any point during start-up is
    // counted; exactly one is expected.
    QSignalSpy ready(m_board.get(), &BoardServices::ready);
    m_board->start(m_broker.host(), m_broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(m_board->isReady(), TestTime::start());
    QCOMPARE(ready.count(), 1);

    // Records every result topic under the control base; control() reads the replies from here.
    m_results = std::make_unique<MqttRecorder>(BoardServices::DefaultControlBase + "/result/#");
    m_results->start(m_broker.host(), m_broker.port());
    // Must be subscribed before the first control call, or that call's result could be missed.
    QTRY_VERIFY_WITH_TIMEOUT(m_results->isReady(), TestTime::start());

    m_mqtt = std::make_unique<manager::MqttClient>();
    configure(*m_mqtt, m_broker);
    // All four clients are built on the same connection before connect(), as the program runs
    // them.
    m_network = std::make_unique<manager::Network>(*m_mqtt, NetworkService::DefaultBase);
    m_inspector = std::make_unique<manager::Inspector>(*m_mqtt, InspectorService::DefaultBase);
    m_update = std::make_unique<manager::Update>(*m_mqtt, UpdateService::DefaultBase);
    m_gps = std::make_unique<manager::GPSManager>(*m_mqtt, GpsService::DefaultBase);
    // Another part of the program follows topics below no client's base.
    m_mqtt->subscribe("elsewhere/#", 1);
    m_mqtt->connect();
    // The Ethernet interface name comes from the board, so seeing it shows the connection is up
    // and the Network client has board data.
    QTRY_COMPARE_WITH_TIMEOUT(m_network->ethernet()->interface(), QStringLiteral("eth0"), TestTime::start());
}

void tst_BoardServices::cleanupTestCase()
{
    // Clients go before the MqttClient they were built on; the broker member is destroyed last,
    // with the test object.
    m_gps.reset();
    m_update.reset();
    m_inspector.reset();
    m_network.reset();
    m_mqtt.reset();
    m_results.reset();
    m_board.reset();
}

QJsonObject tst_BoardServices::control(const QString& action, const QJsonObject& params)
{
    const QString resultTopic = BoardServices::DefaultControlBase + "/result/" + action;
    // Clearing first keeps a reply from an earlier call of the same action from being read as this
    // one.
    m_results->clear();
    m_mqtt->publish(
        QJsonDocument(params).toJson(), BoardServices::DefaultControlBase + "/control/" + action, 1);
    // On time-out a reply with ok false and error "no result" is returned, so the comparisons in
    // controlTopics fail and show why.
    if (!QTest::qWaitFor([&] { return !m_results->messages(resultTopic).isEmpty(); }, TestTime::signal()))
        return QJsonObject { { "ok", false }, { "error", "no result" } };
    // The first message on the result topic since the clear is taken as the reply.
    return QJsonDocument::fromJson(m_results->messages(resultTopic).first().payload).object();
}

void tst_BoardServices::clientsFollowTheBoard()
{
    QTRY_COMPARE_WITH_TIMEOUT(m_network->hostname(), QStringLiteral("zelk-terminal"), TestTime::signal());
    QTRY_COMPARE_WITH_TIMEOUT(m_inspector->status(), QStringLiteral("online"), TestTime::signal());
    QTRY_COMPARE_WITH_TIMEOUT(m_inspector->audioVolume(), 60, TestTime::signal());
    QTRY_COMPARE_WITH_TIMEOUT(m_update->current(), QStringLiteral("1.0.0"), TestTime::signal());
    QTRY_COMPARE_WITH_TIMEOUT(m_gps->status().fix, 3, TestTime::signal());
    QCOMPARE(m_update->status(), QStringLiteral("Idle"));
    QCOMPARE(m_network->ethernet()->ipv4()->address(), QStringLiteral("192.168.10.50"));

    // Each service heard only its own client's requests.
    QCOMPARE(m_board->network().requests().size(), 2);
    QCOMPARE(m_board->inspector().requests().size(), 4);
    QCOMPARE(m_board->update().requests().size(), 1);
}

void tst_BoardServices::controlTopics_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QJsonObject>("params");
    // An empty error means the board must report ok true; otherwise ok false with exactly this
    // error text.
    QTest::addColumn<QString>("error");

    QTest::newRow("volume") << "volume" << QJsonObject { { "volume", 35 } } << "";
    QTest::newRow("inspector offline")
        << "offline" << QJsonObject { { "service", "inspector" }, { "on", true } } << "";
    QTest::newRow("update manager down") << "update-manager" << QJsonObject { { "running", false } } << "";
    QTest::newRow("gps fix") << "gps-fix" << QJsonObject { { "fix", 0 } } << "";
    QTest::newRow("ethernet state")
        << "ethernet-state"
        << QJsonObject { { "state", QJsonObject { { "interface", "eth0" }, { "stateStr", "Unplugged" } } } }
        << "";
    // Has the board publish "{nope" on the network status topic; the Network client then logs a
    // critical parse error, which controlTopics expects.
    QTest::newRow("raw garbage") << "publish"
                                 << QJsonObject { { "service", "network" }, { "path", "/status" },
                                        { "payload", "{nope" } }
                                 << "";
    QTest::newRow("unknown service") << "silent" << QJsonObject { { "service", "coffee" } }
                                     << "unknown service";
    QTest::newRow("unknown action") << "dance" << QJsonObject() << "unknown action";
}

void tst_BoardServices::controlTopics()
{
    QFETCH(QString, action);
    QFETCH(QJsonObject, params);
    QFETCH(QString, error);

    // The ignore is registered before the call, because the critical message may arrive while
    // control() waits; the pattern accepts any parser detail.
    if (action == "publish")
        QTest::ignoreMessage(
            QtCriticalMsg, QRegularExpression("^\\[Network\\] Failed to parse JSON message: "));
    // Captures log output from here on, so the "publish" row can wait for the parse error in it.
    LogCapture log;
    const QJsonObject result = control(action, params);
    QCOMPARE(result.value("error").toString(), error);
    // ok must be true exactly when no error is expected.
    QCOMPARE(result.value("ok").toBool(), error.isEmpty());

    // Each action with a visible effect is checked through its client; the error rows only check
    // the reply.
    if (action == "volume")
        QTRY_COMPARE_WITH_TIMEOUT(m_inspector->audioVolume(), 35, TestTime::signal());
    else if (action == "offline")
        QTRY_COMPARE_WITH_TIMEOUT(m_inspector->status(), QStringLiteral("offline"), TestTime::signal());
    else if (action == "update-manager")
        QTRY_COMPARE_WITH_TIMEOUT(
            m_update->status(), QStringLiteral("Service not running"), TestTime::signal());
    else if (action == "gps-fix")
        QTRY_COMPARE_WITH_TIMEOUT(m_gps->status().fix, 0, TestTime::signal());
    else if (action == "ethernet-state")
        QTRY_COMPARE_WITH_TIMEOUT(
            m_network->ethernet()->state(), QStringLiteral("Unplugged"), TestTime::signal());
    else if (action == "publish")
        QTRY_VERIFY_WITH_TIMEOUT(
            log.contains("[Network] Failed to parse JSON message: "), TestTime::signal());
}

// Each client reads its service's payloads as that service writes them, and reports one that is
// no JSON in its own words; a message below no client's base concerns none of them.
void tst_BoardServices::payloadsOfEachClient_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QStringList>("critical");

    const QString network = NetworkService::DefaultBase;
    const QString failed = QStringLiteral("Failed to parse JSON message: ");
    const QByteArray garbage("{nope");
    // The explicit length keeps the trailing NUL byte, which a plain C-string construction would
    // cut off.
    const QByteArray afterNul("{}\0", 3);
    // Contains a byte that is not valid UTF-8 inside a JSON string.
    const QByteArray notUtf8("{\"a\":\"\xff\"}");
    QTest::newRow("network: no JSON")
        << network + "/info" << garbage << QStringList { "[Network] " + failed + "unterminated object" };
    QTest::newRow("network: text after a NUL byte")
        << network + "/info" << afterNul
        << QStringList { "[Network] " + failed + "garbage at the end of the document" };
    QTest::newRow("network: not UTF-8")
        << network + "/info" << notUtf8 << QStringList { "[Network] " + failed + "invalid UTF8 string" };
    QTest::newRow("network: empty") << network + "/info" << QByteArray() << QStringList();
    // This topic lies below the Network base, so both the Ethernet sub-client and the Network
    // client report it, in that order.
    QTest::newRow("ethernet: no JSON")
        << network + "/ethernet/config" << garbage
        << QStringList { "[Network][Ethernet] " + failed + "unterminated object",
               "[Network] " + failed + "unterminated object" };
    QTest::newRow("inspector: no JSON") << InspectorService::DefaultBase + "/stats/cpu" << garbage
                                        << QStringList { "[Inspector] " + failed + "unterminated object" };
    QTest::newRow("inspector: text after a NUL byte")
        << InspectorService::DefaultBase + "/stats/cpu" << afterNul
        << QStringList { "[Inspector] " + failed + "garbage at the end of the document" };
    QTest::newRow("inspector: empty")
        << InspectorService::DefaultBase + "/stats/cpu" << QByteArray() << QStringList();
    QTest::newRow("update: no JSON") << UpdateService::DefaultBase + "/progress" << garbage
                                     << QStringList { "[Update] " + failed + "unterminated object" };
    QTest::newRow("update: text after a NUL byte")
        << UpdateService::DefaultBase + "/progress" << afterNul
        << QStringList { "[Update] " + failed + "garbage at the end of the document" };
    // The GPS client logs the payload text itself rather than the parser's description. It also
    // logs an empty payload, which the other clients accept without a message.
    QTest::newRow("gps: no JSON") << GpsService::DefaultBase + "/satellites" << garbage
                                  << QStringList { "[GPSManager] " + failed + "{nope" };
    QTest::newRow("gps: text after a NUL byte") << GpsService::DefaultBase + "/satellites" << afterNul
                                                << QStringList { "[GPSManager] " + failed + "{}" };
    QTest::newRow("gps: not UTF-8") << GpsService::DefaultBase + "/satellites" << notUtf8
                                    << QStringList { "[GPSManager] " + failed + QString::fromUtf8(notUtf8) };
    QTest::newRow("gps: empty") << GpsService::DefaultBase + "/satellites" << QByteArray()
                                << QStringList { "[GPSManager] " + failed };
    QTest::newRow("nobody's topic") << "elsewhere/status" << garbage << QStringList();
}

void tst_BoardServices::payloadsOfEachClient()
{
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(QStringList, critical);

    // Each expected critical line is ignored once; a line that never comes fails the test.
    for (const QString& line : critical)
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(line));
    LogCapture log;
    // Created before publishing, so the marker's arrival cannot be missed.
    QSignalSpy received(m_mqtt.get(), &manager::MqttClient::received);
    QVERIFY(m_mqtt->publish(payload, topic, 1));
    // Published after the payload by the same connection, the marker arrives after it.
    QVERIFY(m_mqtt->publish("marker", "elsewhere/marker", 1));
    // The client follows "elsewhere/#", so it receives its own marker; the second signal argument
    // is the topic.
    QTRY_VERIFY_WITH_TIMEOUT(
        !received.isEmpty() && received.last().at(1).toByteArray() == "elsewhere/marker", TestTime::signal());
    // Compared as an ordered list, so a missing line, an extra line or a wrong order all fail.
    QCOMPARE(log.texts(QtCriticalMsg), critical);
}

QTEST_GUILESS_MAIN(tst_BoardServices)
#include "tst_BoardServices.moc"
