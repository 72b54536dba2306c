#include "Common/MosquittoClient.h"
#include "Common/MosquittoSubscription.h"

#include "support/Broker.h"
#include "support/FakeMqttServer.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

using State = MosquittoClient::ClientState;
using SubState = MosquittoSubscription::SubscriptionState;

std::unique_ptr<MosquittoClient> makeClient(quint16 port, const QString& id = QString())
{
    auto client = std::make_unique<MosquittoClient>();
    client->setHostname(QStringLiteral("127.0.0.1"));
    client->setPort(port);
    client->setClientId(id);
    client->setKeepAlive(5);
    return client;
}

bool connectAndWait(MosquittoClient& client)
{
    client.connectToHost();
    return QTest::qWaitFor([&] { return client.state() == MosquittoClient::Connected; }, TestTime::signal());
}

MosquittoSubscription* subscribeAndWait(MosquittoClient& client, const QString& filter, quint8 qos = 0)
{
    QPointer<MosquittoSubscription> sub = client.subscribe(filter, qos);
    if (!sub)
        return nullptr;
    (void)QTest::qWaitFor([&] { return !sub || sub->state() != MosquittoSubscription::SubscriptionPending; },
        TestTime::signal());
    return sub && sub->state() == MosquittoSubscription::Subscribed ? sub.data() : nullptr;
}

// A port nothing listens on.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
} // namespace

class tst_MosquittoClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void connectsWithOneSignalPerChange();
    void refusedConnectionFailsFromTheEventLoop();
    void connectsByHostName();
    void connackRefusal_data();
    void connackRefusal();
    void garbageFromServerEndsConnection();
    void abortEndsSilentAttempt();
    void brokerVanishingEndsConnection();
    void refusesWorkWhileDisconnected();
    void subscriptionsDeliverTheirMessages();
    void unsubscribedFilterGetsNothing();
    void payloadsArriveIntact_data();
    void payloadsArriveIntact();
    void payloadOverLimitDropped();
    void connectOptions_data();
    void connectOptions();
    void willIsPublishedOnLoss();
    void requestOfALostConnectionIsNotSentAgain();
    void slotsMayReenterAndDelete();
    void reconnectFromDisconnectedSlot();

private:
    Broker m_broker;
};

void tst_MosquittoClient::initTestCase()
{
    qRegisterMetaType<MosquittoClient::ClientState>();
    qRegisterMetaType<MosquittoClient::ClientError>();
    qRegisterMetaType<MosquittoSubscription::SubscriptionState>();
    QVERIFY(m_broker.start());
}

void tst_MosquittoClient::connectsWithOneSignalPerChange()
{
    auto client = makeClient(m_broker.port());
    QSignalSpy states(client.get(), &MosquittoClient::stateChanged);
    QSignalSpy errors(client.get(), &MosquittoClient::errorChanged);
    QSignalSpy connected(client.get(), &MosquittoClient::connected);
    QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);

    client->connectToHost();
    QCOMPARE(client->state(), MosquittoClient::Connecting);
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, TestTime::signal());
    QCOMPARE(states.count(), 2);
    QCOMPARE(states.at(0).at(0).value<State>(), MosquittoClient::Connecting);
    QCOMPARE(states.at(1).at(0).value<State>(), MosquittoClient::Connected);

    // Asking again while connected changes nothing.
    client->connectToHost();
    QCOMPARE(states.count(), 2);

    client->disconnectFromHost();
    QCOMPARE(client->state(), MosquittoClient::Disconnected);
    QCOMPARE(states.count(), 3);
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(client->error(), MosquittoClient::NoError);
}

void tst_MosquittoClient::refusedConnectionFailsFromTheEventLoop()
{
    auto client = makeClient(closedPort());
    QSignalSpy states(client.get(), &MosquittoClient::stateChanged);
    QSignalSpy errors(client.get(), &MosquittoClient::errorChanged);
    QSignalSpy connected(client.get(), &MosquittoClient::connected);
    QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);

    client->connectToHost();
    QCOMPARE(states.count(), 1);
    QCOMPARE(client->state(), MosquittoClient::Connecting);
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), MosquittoClient::Disconnected, TestTime::signal());
    QCOMPARE(states.count(), 2);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).value<MosquittoClient::ClientError>(), MosquittoClient::TransportInvalid);

    // A second failure with the same cause is no new change of the error.
    client->connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(states.count(), 4, TestTime::signal());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(connected.count(), 0);
    QCOMPARE(disconnected.count(), 0);
}

void tst_MosquittoClient::connectsByHostName()
{
    auto client = makeClient(m_broker.port());
    client->setHostname(QStringLiteral("localhost"));
    QSignalSpy states(client.get(), &MosquittoClient::stateChanged);
    QVERIFY(connectAndWait(*client));
    QCOMPARE(states.count(), 2);
}

void tst_MosquittoClient::connackRefusal_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<MosquittoClient::ClientError>("error");
    QTest::newRow("protocol") << 1 << MosquittoClient::InvalidProtocolVersion;
    QTest::newRow("id") << 2 << MosquittoClient::IdRejected;
    QTest::newRow("unavailable") << 3 << MosquittoClient::ServerUnavailable;
    QTest::newRow("credentials") << 4 << MosquittoClient::BadUsernameOrPassword;
    QTest::newRow("authorization") << 5 << MosquittoClient::NotAuthorized;
    QTest::newRow("unknown") << 77 << MosquittoClient::UnknownError;
}

void tst_MosquittoClient::connackRefusal()
{
    QFETCH(int, code);
    QFETCH(MosquittoClient::ClientError, error);
    FakeMqttServer server;
    server.setMode(FakeMqttServer::Refuse, code);
    QVERIFY(server.listen());
    auto client = makeClient(server.port());
    QSignalSpy connected(client.get(), &MosquittoClient::connected);

    client->connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), MosquittoClient::Disconnected, TestTime::signal());
    QCOMPARE(client->error(), error);
    QCOMPARE(connected.count(), 0);
}

void tst_MosquittoClient::garbageFromServerEndsConnection()
{
    FakeMqttServer server;
    server.setMode(FakeMqttServer::Garbage);
    QVERIFY(server.listen());
    auto client = makeClient(server.port());
    QSignalSpy connected(client.get(), &MosquittoClient::connected);

    client->connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), MosquittoClient::Disconnected, TestTime::signal());
    QCOMPARE(client->error(), MosquittoClient::ProtocolViolation);
    QCOMPARE(connected.count(), 0);
}

void tst_MosquittoClient::abortEndsSilentAttempt()
{
    FakeMqttServer server;
    server.setMode(FakeMqttServer::Silent);
    QVERIFY(server.listen());
    auto client = makeClient(server.port());

    client->connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(server.packets().size(), 1, TestTime::signal()); // the CONNECT
    QCOMPARE(server.packets().at(0).type(), 1);
    QCOMPARE(client->state(), MosquittoClient::Connecting);

    client->abortConnection();
    QCOMPARE(client->state(), MosquittoClient::Disconnected);
    QCOMPARE(client->error(), MosquittoClient::TransportInvalid);
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, TestTime::signal());
}

void tst_MosquittoClient::brokerVanishingEndsConnection()
{
    Broker broker;
    QVERIFY(broker.start());
    auto client = makeClient(broker.port());
    QVERIFY(connectAndWait(*client));
    QPointer<MosquittoSubscription> sub = subscribeAndWait(*client, QStringLiteral("gone/#"));
    QVERIFY(sub);
    QSignalSpy subStates(sub.data(), &MosquittoSubscription::stateChanged);
    QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);
    QSignalSpy errors(client.get(), &MosquittoClient::errorChanged);

    broker.stop();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, TestTime::signal());
    QCOMPARE(client->state(), MosquittoClient::Disconnected);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(client->error(), MosquittoClient::TransportInvalid);
    QCOMPARE(subStates.count(), 1);
    QCOMPARE(subStates.at(0).at(0).value<SubState>(), MosquittoSubscription::Unsubscribed);
    QTRY_VERIFY_WITH_TIMEOUT(sub.isNull(), TestTime::signal());
    QCOMPARE(client->subscription(QStringLiteral("gone/#")), nullptr);

    QVERIFY(broker.start());
    QVERIFY(connectAndWait(*client));
    QCOMPARE(client->error(), MosquittoClient::NoError);
    QCOMPARE(disconnected.count(), 1);
}

void tst_MosquittoClient::refusesWorkWhileDisconnected()
{
    auto client = makeClient(m_broker.port());
    QCOMPARE(client->publish(QStringLiteral("a/b"), "x", 1), -1);
    QCOMPARE(client->subscribe(QStringLiteral("a/b"), 1), nullptr);

    QVERIFY(connectAndWait(*client));
    QCOMPARE(client->publish(QStringLiteral("a/#"), "x"), -1);
    QCOMPARE(client->publish(QString(), "x"), -1);
    QCOMPARE(client->publish(QStringLiteral("a/b"), "x", 3), -1);
    QCOMPARE(client->subscribe(QStringLiteral("a/#/b")), nullptr);
    QCOMPARE(client->subscribe(QString()), nullptr);
    QVERIFY(client->publish(QStringLiteral("a/b"), "x", 1) >= 0);
    QCOMPARE(client->state(), MosquittoClient::Connected);
}

void tst_MosquittoClient::subscriptionsDeliverTheirMessages()
{
    auto client = makeClient(m_broker.port());
    auto peer = makeClient(m_broker.port());
    QVERIFY(connectAndWait(*client));
    QVERIFY(connectAndWait(*peer));

    QPointer<MosquittoSubscription> wide = client->subscribe(QStringLiteral("deliver/#"), 0);
    QVERIFY(wide);
    QCOMPARE(wide->state(), MosquittoSubscription::SubscriptionPending);
    QSignalSpy wideStates(wide.data(), &MosquittoSubscription::stateChanged);
    QPointer<MosquittoSubscription> narrow = subscribeAndWait(*client, QStringLiteral("deliver/b"), 1);
    QVERIFY(narrow);
    QTRY_COMPARE_WITH_TIMEOUT(wide->state(), MosquittoSubscription::Subscribed, TestTime::signal());
    QCOMPARE(wideStates.count(), 1);
    QCOMPARE(client->subscribe(QStringLiteral("deliver/b"), 1), narrow.data());
    QTRY_COMPARE_WITH_TIMEOUT(narrow->state(), MosquittoSubscription::Subscribed, TestTime::signal());

    QStringList log;
    connect(wide.data(), &MosquittoSubscription::messageReceived, this,
        [&](const QByteArray& m, const QByteArray& t) { log << "wide " + t + " " + m; });
    connect(narrow.data(), &MosquittoSubscription::messageReceived, this,
        [&](const QByteArray& m, const QByteArray& t) { log << "narrow " + t + " " + m; });
    connect(client.get(), &MosquittoClient::messageReceived, this,
        [&](const QByteArray& m, const QByteArray& t) { log << "client " + t + " " + m; });

    QVERIFY(peer->publish(QStringLiteral("deliver/b"), "1", 1) >= 0);
    QVERIFY(peer->publish(QStringLiteral("deliver/c"), "2", 1) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("client deliver/c 2")), TestTime::signal());
    // Overlapping filters of one client: one delivery, handed to each subscription, then to all.
    const QStringList expected = { QStringLiteral("wide deliver/b 1"), QStringLiteral("narrow deliver/b 1"),
        QStringLiteral("client deliver/b 1"), QStringLiteral("wide deliver/c 2"),
        QStringLiteral("client deliver/c 2") };
    QCOMPARE(log, expected);
}

void tst_MosquittoClient::unsubscribedFilterGetsNothing()
{
    auto client = makeClient(m_broker.port());
    auto peer = makeClient(m_broker.port());
    QVERIFY(connectAndWait(*client));
    QVERIFY(connectAndWait(*peer));
    QPointer<MosquittoSubscription> narrow = subscribeAndWait(*client, QStringLiteral("unsub/a"));
    QPointer<MosquittoSubscription> sentinel = subscribeAndWait(*client, QStringLiteral("unsub/sentinel"));
    QVERIFY(narrow && sentinel);
    QSignalSpy narrowMessages(narrow.data(), &MosquittoSubscription::messageReceived);
    QSignalSpy narrowStates(narrow.data(), &MosquittoSubscription::stateChanged);
    QSignalSpy all(client.get(), &MosquittoClient::messageReceived);

    client->unsubscribe(QStringLiteral("unsub/a"));
    QCOMPARE(narrow->state(), MosquittoSubscription::UnsubscriptionPending);
    QCOMPARE(client->subscription(QStringLiteral("unsub/a")), nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(narrow.isNull(), TestTime::signal());
    QCOMPARE(narrowStates.count(), 2);
    QCOMPARE(narrowStates.at(1).at(0).value<SubState>(), MosquittoSubscription::Unsubscribed);

    QVERIFY(peer->publish(QStringLiteral("unsub/a"), "late", 1) >= 0);
    QVERIFY(peer->publish(QStringLiteral("unsub/sentinel"), "s", 1) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(all.count(), 1, TestTime::signal());
    QCOMPARE(all.at(0).at(1).toByteArray(), QByteArray("unsub/sentinel"));
    QCOMPARE(narrowMessages.count(), 0);
}

void tst_MosquittoClient::payloadsArriveIntact_data()
{
    QTest::addColumn<QByteArray>("payload");
    QByteArray binary;
    for (int i = 0; i < 4096; ++i)
        binary.append(char(i % 256));
    QByteArray huge(8 * 1024 * 1024, 'x');
    for (int i = 0; i < huge.size(); i += 4093)
        huge[i] = char(i % 251);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("nul bytes") << QByteArray(1000, '\0');
    QTest::newRow("not utf-8") << QByteArray("\xff\xfe\xc3\x28{\"a\":");
    QTest::newRow("every byte") << binary;
    QTest::newRow("8 MiB") << huge;
    QTest::newRow("at the limit") << QByteArray(MosquittoClient::MaxPayloadBytes, 'l');
}

void tst_MosquittoClient::payloadsArriveIntact()
{
    QFETCH(QByteArray, payload);
    auto client = makeClient(m_broker.port());
    auto peer = makeClient(m_broker.port());
    QVERIFY(connectAndWait(*client));
    QVERIFY(connectAndWait(*peer));
    QVERIFY(subscribeAndWait(*client, QStringLiteral("payload/#"), 1));
    QSignalSpy all(client.get(), &MosquittoClient::messageReceived);

    QVERIFY(peer->publish(QStringLiteral("payload/x"), payload, 1) >= 0);
    QVERIFY(peer->publish(QStringLiteral("payload/end"), "end", 1) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(all.count(), 2, 4 * TestTime::signal());
    QCOMPARE(all.at(0).at(1).toByteArray(), QByteArray("payload/x"));
    QCOMPARE(all.at(0).at(0).toByteArray(), payload);
    QCOMPARE(client->state(), MosquittoClient::Connected);
}

void tst_MosquittoClient::payloadOverLimitDropped()
{
    auto client = makeClient(m_broker.port());
    auto peer = makeClient(m_broker.port());
    QVERIFY(connectAndWait(*client));
    QVERIFY(connectAndWait(*peer));
    MosquittoSubscription* sub = subscribeAndWait(*client, QStringLiteral("payload/#"), 1);
    QVERIFY(sub);
    QSignalSpy all(client.get(), &MosquittoClient::messageReceived);
    QSignalSpy subscribed(sub, &MosquittoSubscription::messageReceived);
    LogCapture log;

    const QByteArray over(MosquittoClient::MaxPayloadBytes + 1, 'o');
    QVERIFY(peer->publish(QStringLiteral("payload/over"), over, 1) >= 0);
    QVERIFY(peer->publish(QStringLiteral("payload/end"), "end", 1) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(all.count(), 1, 4 * TestTime::signal());
    QCOMPARE(all.at(0).at(1).toByteArray(), QByteArray("payload/end"));
    QCOMPARE(subscribed.count(), 1);
    QVERIFY(log.contains(QStringLiteral("[MosquittoClient] WARN: Message on payload/over of %1 bytes is "
                                        "larger than %2 bytes. Dropped.")
                             .arg(over.size())
                             .arg(MosquittoClient::MaxPayloadBytes)));
    QCOMPARE(client->state(), MosquittoClient::Connected);
}

void tst_MosquittoClient::connectOptions_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<int>("keepAlive");
    QTest::addColumn<QString>("expected");
    QTest::newRow("user") << "bob" << 5 << "(p2, c1, k5, u'bob').";
    QTest::newRow("no user") << "" << 5 << "(p2, c1, k5).";
    QTest::newRow("keep-alive raised") << "" << 2 << "(p2, c1, k5).";
    QTest::newRow("keep-alive off") << "" << 0 << "(p2, c1, k0).";
}

// MQTT 3.1.1, no user name unless one is set, keep-alive as set, as the broker saw them.
void tst_MosquittoClient::connectOptions()
{
    QFETCH(QString, username);
    QFETCH(int, keepAlive);
    QFETCH(QString, expected);
    const QString id = QStringLiteral("options-") + QTest::currentDataTag();
    auto client = makeClient(m_broker.port(), id.simplified().replace(' ', '-'));
    client->setUsername(username);
    client->setPassword(QStringLiteral("secret"));
    client->setKeepAlive(quint16(keepAlive));
    QVERIFY(connectAndWait(*client));
    const QByteArray line = "as " + client->clientId().toUtf8() + " " + expected.toUtf8();
    QTRY_VERIFY2_WITH_TIMEOUT(m_broker.log().contains(line), line.constData(), TestTime::signal());
}

void tst_MosquittoClient::willIsPublishedOnLoss()
{
    auto client = makeClient(m_broker.port(), QStringLiteral("will-owner"));
    client->setWillTopic(QStringLiteral("will/owner"));
    client->setWillMessage("offline");
    client->setWillQoS(2);
    client->setWillRetain(true);
    QVERIFY(connectAndWait(*client));

    client->abortConnection();
    // Retained: a subscriber that comes afterwards still gets it.
    auto later = makeClient(m_broker.port());
    QVERIFY(connectAndWait(*later));
    QSignalSpy all(later.get(), &MosquittoClient::messageReceived);
    QVERIFY(later->subscribe(QStringLiteral("will/owner"), 2));
    QTRY_COMPARE_WITH_TIMEOUT(all.count(), 1, TestTime::signal());
    QCOMPARE(all.at(0).at(0).toByteArray(), QByteArray("offline"));
    QVERIFY(later->publish(QStringLiteral("will/owner"), QByteArray(), 0, true) >= 0); // clear it
}

// A QoS 1 request that the broker never acknowledged must not reappear on the next connection.
void tst_MosquittoClient::requestOfALostConnectionIsNotSentAgain()
{
    FakeMqttServer server;
    server.setMode(FakeMqttServer::Accept);
    QVERIFY(server.listen());
    auto client = makeClient(server.port());
    QVERIFY(connectAndWait(*client));
    QVERIFY(client->publish(QStringLiteral("dispenser/issue/request/1"), "{}", 1) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(
        server.publishedTopics(0), QStringList { "dispenser/issue/request/1" }, TestTime::signal());

    server.dropConnections();
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), MosquittoClient::Disconnected, TestTime::signal());
    QVERIFY(connectAndWait(*client));
    QVERIFY(client->publish(QStringLiteral("marker"), QByteArray(), 0) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        server.publishedTopics(1).contains(QStringLiteral("marker")), TestTime::signal());
    QCOMPARE(server.publishedTopics(1), QStringList { "marker" });
}

void tst_MosquittoClient::slotsMayReenterAndDelete()
{
    auto peer = makeClient(m_broker.port());
    QVERIFY(connectAndWait(*peer));
    QPointer<MosquittoClient> client = makeClient(m_broker.port()).release();
    QVERIFY(connectAndWait(*client));
    QVERIFY(subscribeAndWait(*client, QStringLiteral("reenter/#")));

    // Answer from inside the delivery, then delete the client from inside the next one.
    connect(client.data(), &MosquittoClient::messageReceived, this,
        [&](const QByteArray&, const QByteArray& topic) {
            if (topic == "reenter/ping")
                client->publish(QStringLiteral("reenter/pong"), "pong", 1);
            else if (topic == "reenter/pong")
                delete client.data();
        });
    QVERIFY(peer->publish(QStringLiteral("reenter/ping"), "ping", 1) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), TestTime::signal());
}

// A slot that starts the next attempt while the loss is still being handled gets a sound one.
void tst_MosquittoClient::reconnectFromDisconnectedSlot()
{
    FakeMqttServer server;
    server.setMode(FakeMqttServer::Accept);
    QVERIFY(server.listen());
    auto client = makeClient(server.port());
    QVERIFY(connectAndWait(*client));
    connect(client.get(), &MosquittoClient::disconnected, client.get(), [&] { client->connectToHost(); });
    QSignalSpy connected(client.get(), &MosquittoClient::connected);

    server.dropConnections();
    QVERIFY(connected.wait(TestTime::signal()));
    QCOMPARE(server.connectionCount(), 2);
    QCOMPARE(client->state(), MosquittoClient::Connected);
    QVERIFY(client->publish(QStringLiteral("after/reconnect"), "x") >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(
        server.publishedTopics(1), QStringList { "after/reconnect" }, TestTime::signal());
}

QTEST_GUILESS_MAIN(tst_MosquittoClient)
#include "tst_MosquittoClient.moc"
