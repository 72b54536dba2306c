#include "Common/MosquittoClient.h"
#include "Common/MosquittoSubscription.h"
#include "Common/MqttClient.h"

#include "support/Broker.h"
#include "support/FakeMqttServer.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using manager::MqttClient;

namespace {
const int ShortRetryMs = 200;

// Another client on the broker: records what it receives and, when given answers, plays a
// device service that answers each request on the matching response topic.
class Peer {
public:
    explicit Peer(quint16 port)
    {
        m_client.setHostname(QStringLiteral("127.0.0.1"));
        m_client.setPort(port);
        m_client.setKeepAlive(5);
        QObject::connect(&m_client, &MosquittoClient::messageReceived, &m_client,
            [this](const QByteArray& payload, const QByteArray& topic) { onMessage(payload, topic); });
    }

    bool start()
    {
        m_client.connectToHost();
        return QTest::qWaitFor(
            [this] { return m_client.state() == MosquittoClient::Connected; }, TestTime::signal());
    }

    bool listen(const QString& filter)
    {
        QPointer<MosquittoSubscription> sub = m_client.subscribe(filter, 1);
        return sub
            && QTest::qWaitFor(
                [&] { return !sub || sub->state() == MosquittoSubscription::Subscribed; }, TestTime::signal())
            && sub;
    }

    bool send(const QString& topic, const QByteArray& payload, bool retain = false)
    {
        return m_client.publish(topic, payload, 1, retain) >= 0;
    }

    // Topics received, in order.
    QStringList topics() const
    {
        QStringList result;
        for (const auto& message : m_messages)
            result << QString::fromUtf8(message.first);
        return result;
    }
    QByteArray payloadOf(const QString& topic) const
    {
        for (const auto& message : m_messages) {
            if (message.first == topic.toUtf8())
                return message.second;
        }
        return QByteArray();
    }

    QList<QByteArray> answers;
    int answerDelayMs = 0;

private:
    void onMessage(const QByteArray& payload, const QByteArray& topic)
    {
        m_messages.append({ topic, payload });
        const int at = topic.indexOf("/request/");
        if (at < 0 || answers.isEmpty())
            return;
        const QString responseTopic = QString::fromUtf8(topic.left(at) + "/response/" + topic.mid(at + 9));
        const QList<QByteArray> script = answers;
        QTimer::singleShot(answerDelayMs, &m_client, [this, responseTopic, script] {
            for (const QByteArray& answer : script)
                m_client.publish(responseTopic, answer, 1);
        });
    }

    MosquittoClient m_client;
    QVector<QPair<QByteArray, QByteArray>> m_messages;
};

int uniqueNumber()
{
    static int next = 0;
    return ++next;
}

std::unique_ptr<MqttClient> makeClient(quint16 port, quint32 retryMillis = 3000)
{
    auto client = std::make_unique<MqttClient>();
    client->setHostname(QStringLiteral("127.0.0.1"));
    client->setPort(port);
    client->setClientId(QStringLiteral("ui-test-%1").arg(uniqueNumber()));
    client->setRetryMillis(retryMillis);
    return client;
}

bool connectAndWait(MqttClient& client)
{
    QSignalSpy connected(&client, &MqttClient::connected);
    client.connect();
    return client.isConnected() || connected.wait(TestTime::signal());
}

// A message the broker keeps on `topic` for as long as this object lives, also when the test fails.
class KeptMessage {
public:
    KeptMessage(Peer& service, const QString& topic)
        : m_service(service)
        , m_topic(topic)
    {
    }
    ~KeptMessage() { m_service.send(m_topic, QByteArray(), true); }

    // Leaves `payload` with the broker, and waits until the broker hands it out.
    bool keep(const QByteArray& payload)
    {
        if (!m_service.send(m_topic, payload, true) || !m_service.listen(m_topic))
            return false;
        return QTest::qWaitFor([this] { return m_service.topics().contains(m_topic); }, TestTime::signal());
    }

private:
    Peer& m_service;
    const QString m_topic;
};

// A connected client that also follows "kept/marker": a marker sent after a subscription reaches
// it after whatever the broker sent for that subscription.
std::unique_ptr<MqttClient> markedClient(quint16 port)
{
    auto client = makeClient(port);
    client->subscribe(QStringLiteral("kept/marker"));
    return connectAndWait(*client) ? std::move(client) : nullptr;
}

bool markerArrived(const QSignalSpy& received)
{
    return QTest::qWaitFor(
        [&received] { return !received.isEmpty() && received.last().at(1).toByteArray() == "kept/marker"; },
        TestTime::signal());
}

// Counts the callbacks a deferred result makes and keeps the last value.
struct Outcome {
    int done = 0;
    int failed = 0;
    QJsonValue value;

    void watch(const Deferred<QJsonValue>& result)
    {
        result.done([this](QJsonValue v) {
            ++done;
            value = v;
        });
        result.fail([this](QJsonValue v) {
            ++failed;
            value = v;
        });
    }
    int calls() const { return done + failed; }
};

} // namespace

class tst_MqttClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void publishWhileDisconnectedSendsNothing();
    void subscriptionsAreStoredAndSentPerEntry();
    void brokerRestartRetriesEveryThreeSeconds();
    void connectTimeoutAbandonsSilentAttempt();
    void disconnectIsFollowedByReconnect();
    void executeRpc_data();
    void executeRpc();
    void lateAnswerIsIgnored();
    void retainedAnswerIsNoAnswer();
    void retainedEventIsNoNews();
    void notConnectedRejectsAndSendsNothingLater();
    void refusedRequestsRejectAtOnce();
    void waitOnStandingFilterLeavesItWorking();
    void overlappingWaitsKeepTheirFilter();
    void wildcardStandingAndWaitDeliverOnce();
    void waitSurvivesReconnect();
    void willIsRetainedWithQos2();
    void encryptedWarnsAndConnectsPlain();
    void brokerErrorsAreReported_data();
    void brokerErrorsAreReported();
    void badTopicsAreReported();
    void refusedSubscriptionsAreReported();
    void receivedCarriesAnyPayload_data();
    void receivedCarriesAnyPayload();
    void payloadSecretsStayOutOfTheLog();
    void logLinesOfAConnectionAndItsExchanges();

private:
    Broker m_broker;
};

void tst_MqttClient::initTestCase()
{
    QVERIFY(m_broker.start());
}

void tst_MqttClient::publishWhileDisconnectedSendsNothing()
{
    auto client = makeClient(m_broker.port());
    QSignalSpy errors(client.get(), &MqttClient::error);
    QVERIFY(!client->isConnected());
    QVERIFY(!client->publish("x", QStringLiteral("idle/topic")));
    QCOMPARE(errors.count(), 0);

    Peer peer(m_broker.port());
    QVERIFY(peer.start());
    QVERIFY(peer.listen(QStringLiteral("idle/#")));
    QVERIFY(connectAndWait(*client));
    QVERIFY(client->publish("marker", QStringLiteral("idle/marker")));
    QTRY_VERIFY_WITH_TIMEOUT(peer.topics().contains(QStringLiteral("idle/marker")), TestTime::signal());
    QCOMPARE(peer.topics(), QStringList { "idle/marker" });
}

// Stored before connecting, duplicates kept: each entry is sent at the connection, which the
// retained message shows by arriving once per entry.
void tst_MqttClient::subscriptionsAreStoredAndSentPerEntry()
{
    Peer peer(m_broker.port());
    QVERIFY(peer.start());
    QVERIFY(peer.send(QStringLiteral("stored/state"), "retained", true));
    QVERIFY(peer.listen(QStringLiteral("stored/state"))); // its own retained copy confirms the broker has it
    QTRY_COMPARE_WITH_TIMEOUT(peer.topics().size(), 1, TestTime::signal());

    auto client = makeClient(m_broker.port());
    QSignalSpy received(client.get(), &MqttClient::received);
    client->subscribe(QStringLiteral("stored/state"));
    client->subscribe(QStringLiteral("stored/state"));
    QCOMPARE(received.count(), 0);
    QVERIFY(connectAndWait(*client));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, TestTime::signal());
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("retained"));
    QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("stored/state"));

    QVERIFY(peer.send(QStringLiteral("stored/state"), QByteArray(), true));
}

void tst_MqttClient::brokerRestartRetriesEveryThreeSeconds()
{
    Broker broker;
    QVERIFY(broker.start());
    auto client = makeClient(broker.port()); // default retry interval
    client->subscribe(QStringLiteral("back/state"));
    QVERIFY(connectAndWait(*client));
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);

    broker.stop();
    QVERIFY(disconnected.wait(TestTime::signal()));
    QElapsedTimer sinceLoss;
    sinceLoss.start();
    QVERIFY(!client->isConnected());

    // Something that takes the connection and drops it at once stands in for the broker,
    // so that each attempt can be seen and timed.
    FakeMqttServer stand;
    stand.setMode(FakeMqttServer::CloseAtOnce);
    QVERIFY(stand.listen(broker.port()));
    QTRY_COMPARE_WITH_TIMEOUT(stand.connectionCount(), 2, TestTime::step());
    // The retry is timed from the loss, which the client took in before the test did; the
    // attempts are timed where the stand takes them, each up to jitter() late.
    QVERIFY2(sinceLoss.elapsed() >= TestTime::earliest(3000) - TestTime::jitter(),
        qPrintable(QString::number(sinceLoss.elapsed())));
    const qint64 interval = stand.connectionTimes().at(1) - stand.connectionTimes().at(0);
    QVERIFY2(interval >= TestTime::earliest(3000) - TestTime::jitter()
            && interval <= TestTime::latest(3000) + TestTime::jitter(),
        qPrintable(QString::number(interval)));
    QCOMPARE(disconnected.count(), 1); // attempts that never connected are no losses
    QCOMPARE(connected.count(), 0);
    stand.close();
    stand.dropConnections();

    QVERIFY(broker.start());
    QVERIFY(connected.wait(TestTime::step()));
    Peer peer(broker.port());
    QVERIFY(peer.start());
    QSignalSpy received(client.get(), &MqttClient::received);
    QVERIFY(peer.send(QStringLiteral("back/state"), "{\"up\":true}"));
    QVERIFY(received.wait(TestTime::signal()));
    QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("back/state"));
}

void tst_MqttClient::connectTimeoutAbandonsSilentAttempt()
{
    FakeMqttServer silent;
    silent.setMode(FakeMqttServer::Silent);
    QVERIFY(silent.listen());
    auto client = makeClient(silent.port(), 400);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy closed(&silent, &FakeMqttServer::connectionClosed);

    // The attempt's time-out starts with it; the clock starts before.
    QElapsedTimer sinceAttempt;
    sinceAttempt.start();
    client->connect();
    QTRY_COMPARE_WITH_TIMEOUT(silent.connectionCount(), 1, TestTime::signal());
    QVERIFY(closed.wait(TestTime::signal()));
    QVERIFY2(sinceAttempt.elapsed() >= TestTime::earliest(400),
        qPrintable(QString::number(sinceAttempt.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(silent.connectionCount(), 2, TestTime::signal());
    // Time-out and retry: two periods between the attempts, timed where the server takes them.
    const qint64 interval = silent.connectionTimes().at(1) - silent.connectionTimes().at(0);
    QVERIFY2(interval >= 2 * TestTime::earliest(400) - TestTime::jitter()
            && interval <= TestTime::latest(800) + TestTime::jitter(),
        qPrintable(QString::number(interval)));
    QCOMPARE(connected.count(), 0);
}

void tst_MqttClient::disconnectIsFollowedByReconnect()
{
    auto client = makeClient(m_broker.port(), ShortRetryMs);
    QVERIFY(connectAndWait(*client));
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    QTest::ignoreMessage(QtInfoMsg, "[MqttClient] Disconnecting from host");
    client->disconnect();
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(!client->isConnected());
    QVERIFY(connected.wait(TestTime::signal()));
    QVERIFY(client->isConnected());
}

void tst_MqttClient::executeRpc_data()
{
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<int>("msec");
    QTest::addColumn<int>("state");
    QTest::addColumn<QJsonValue>("value");

    const QJsonValue invalid(QStringLiteral("Invalid response"));
    const QJsonObject card { { "completed", true },
        { "data", QJsonObject { { "uid", "04A1B2" }, { "type", 3 } } } };
    const QJsonObject big { { "blob", QString(1024 * 1024, QLatin1Char('z')) } };
    const auto compact = [](const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };

    QTest::newRow("empty object") << QList<QByteArray> { "{}" } << 3000 << 1 << QJsonValue(QJsonObject());
    QTest::newRow("empty payload") << QList<QByteArray> { "" } << 3000 << 1 << QJsonValue(QJsonObject());
    QTest::newRow("object") << QList<QByteArray> { compact(card) } << 3000 << 1 << QJsonValue(card);
    QTest::newRow("1 MiB object") << QList<QByteArray> { compact(big) } << 3000 << 1 << QJsonValue(big);
    QTest::newRow("text after NUL") << QList<QByteArray> { QByteArray("{\"a\":1}\0junk", 12) } << 3000 << 1
                                    << QJsonValue(QJsonObject { { "a", 1 } });
    QTest::newRow("array") << QList<QByteArray> { "[1,2]" } << 3000 << 2 << invalid;
    QTest::newRow("number") << QList<QByteArray> { "42" } << 3000 << 2 << invalid;
    QTest::newRow("string") << QList<QByteArray> { "\"ok\"" } << 3000 << 2 << invalid;
    QTest::newRow("garbage") << QList<QByteArray> { "{not json" } << 3000 << 2 << invalid;
    QTest::newRow("not utf-8") << QList<QByteArray> { "\xff\xfe{}" } << 3000 << 2 << invalid;
    QTest::newRow("second answer ignored") << QList<QByteArray> { "{\"n\":1}", "{\"n\":2}" } << 3000 << 1
                                           << QJsonValue(QJsonObject { { "n", 1 } });
    QTest::newRow("garbage then object") << QList<QByteArray> { "nope", "{\"n\":2}" } << 3000 << 2 << invalid;
    QTest::newRow("no answer") << QList<QByteArray> {} << 300 << 2 << QJsonValue(QStringLiteral("Timeout"));
}

void tst_MqttClient::executeRpc()
{
    QFETCH(QList<QByteArray>, answers);
    QFETCH(int, msec);
    QFETCH(int, state);
    QFETCH(QJsonValue, value);

    Peer service(m_broker.port());
    QVERIFY(service.start());
    QVERIFY(service.listen(QStringLiteral("rpc/+/request/+")));
    service.answers = answers;
    auto client = makeClient(m_broker.port());
    client->subscribe(QStringLiteral("rpc/sentinel"));
    QVERIFY(connectAndWait(*client));
    QSignalSpy received(client.get(), &MqttClient::received);

    const QJsonObject request { { "template", "auto" }, { "usageLogs", 1 } };
    Outcome outcome;
    outcome.watch(client->executeRpc(
        QStringLiteral("rpc/card"), QStringLiteral("17"), request, TestTime::scaled(msec)));
    QTRY_COMPARE_WITH_TIMEOUT(outcome.calls(), 1, TestTime::signal());
    QCOMPARE(outcome.done + 2 * outcome.failed, state);
    QCOMPARE(outcome.value, value);

    QCOMPARE(service.topics(), QStringList { "rpc/card/request/17" });
    QCOMPARE(service.payloadOf(QStringLiteral("rpc/card/request/17")),
        QByteArray("{\"template\":\"auto\",\"usageLogs\":1}"));
    // The service has sent all its answers by now; once the sentinel is through, so are they.
    QVERIFY(service.send(QStringLiteral("rpc/sentinel"), "{}"));
    QTRY_VERIFY_WITH_TIMEOUT(
        !received.isEmpty() && received.last().at(1).toByteArray() == "rpc/sentinel", TestTime::signal());
    QVERIFY(received.count() - 1 <= answers.size());
    if (!answers.isEmpty())
        QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("rpc/card/response/17"));
    QCOMPARE(outcome.calls(), 1);
}

void tst_MqttClient::lateAnswerIsIgnored()
{
    Peer service(m_broker.port());
    QVERIFY(service.start());
    QVERIFY(service.listen(QStringLiteral("late/+/request/+")));
    QVERIFY(service.listen(QStringLiteral("late/+/response/+")));
    service.answers = { "{\"completed\":true}" };
    service.answerDelayMs = 600;
    auto client = makeClient(m_broker.port());
    client->subscribe(QStringLiteral("late/sentinel"));
    QVERIFY(connectAndWait(*client));
    QSignalSpy received(client.get(), &MqttClient::received);

    Outcome outcome;
    outcome.watch(client->executeRpc(QStringLiteral("late/op"), QStringLiteral("1"), QJsonObject(), 200));
    QTRY_COMPARE_WITH_TIMEOUT(outcome.calls(), 1, TestTime::signal());
    QCOMPARE(outcome.value, QJsonValue(QStringLiteral("Timeout")));

    QTRY_VERIFY_WITH_TIMEOUT(
        service.topics().contains(QStringLiteral("late/op/response/1")), TestTime::signal());
    QVERIFY(service.send(QStringLiteral("late/sentinel"), "{}"));
    QVERIFY(received.wait(TestTime::signal()));
    // The answer came after the wait had ended and its subscription with it.
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("late/sentinel"));
    QCOMPARE(outcome.calls(), 1);
    QCOMPARE(outcome.failed, 1);
}

// An answer the broker kept from before (of an earlier run, whose ids start over, or sent by
// anyone) was not given to this request: taking it would report a dispense that never happened.
void tst_MqttClient::retainedAnswerIsNoAnswer()
{
    Peer service(m_broker.port());
    QVERIFY(service.start());
    QVERIFY(service.listen(QStringLiteral("kept/+/request/+")));
    KeptMessage kept(service, QStringLiteral("kept/op/response/1"));
    QVERIFY(kept.keep("{\"completed\":true,\"n\":0}"));
    const auto client = markedClient(m_broker.port());
    QVERIFY(client);
    QSignalSpy received(client.get(), &MqttClient::received);

    Outcome rpc;
    rpc.watch(client->executeRpc(QStringLiteral("kept/op"), QStringLiteral("1"), QJsonObject(), 0));
    QTRY_VERIFY_WITH_TIMEOUT(
        service.topics().contains(QStringLiteral("kept/op/request/1")), TestTime::signal());
    // The broker sent the retained copy when it took the subscription, before the request and so
    // before this marker.
    QVERIFY(service.send(QStringLiteral("kept/marker"), "{}"));
    QVERIFY(markerArrived(received));
    QCOMPARE(received.first().at(1).toByteArray(), QByteArray("kept/op/response/1"));
    QCOMPARE(rpc.calls(), 0);

    // The answer given now settles it.
    QVERIFY(service.send(QStringLiteral("kept/op/response/1"), "{\"completed\":true,\"n\":1}"));
    QTRY_COMPARE_WITH_TIMEOUT(rpc.calls(), 1, TestTime::signal());
    QCOMPARE(rpc.value, QJsonValue(QJsonObject { { "completed", true }, { "n", 1 } }));
}

// A card event the broker kept from earlier says nothing of the card waited for now.
void tst_MqttClient::retainedEventIsNoNews()
{
    Peer service(m_broker.port());
    QVERIFY(service.start());
    KeptMessage kept(service, QStringLiteral("kept/card/removed"));
    QVERIFY(kept.keep("{\"n\":0}"));
    const auto client = markedClient(m_broker.port());
    QVERIFY(client);
    QSignalSpy received(client.get(), &MqttClient::received);

    Outcome event;
    event.watch(client->waitTopic(QStringLiteral("kept/card/removed"), 0));
    Outcome state;
    state.watch(client->waitTopic(QStringLiteral("kept/card/removed"), 0, true));
    // The broker sends its retained copy when it takes the subscription, before it takes this
    // marker sent after it on the same connection.
    QVERIFY(client->publish("{}", QStringLiteral("kept/marker")));
    QVERIFY(markerArrived(received));
    QCOMPARE(received.first().at(1).toByteArray(), QByteArray("kept/card/removed"));
    QCOMPARE(event.calls(), 0);
    QCOMPARE(state.calls(), 1);
    QCOMPARE(state.value, QJsonValue(QJsonObject { { "n", 0 } }));

    QVERIFY(service.send(QStringLiteral("kept/card/removed"), "{\"n\":1}"));
    QTRY_COMPARE_WITH_TIMEOUT(event.calls(), 1, TestTime::signal());
    QCOMPARE(event.value, QJsonValue(QJsonObject { { "n", 1 } }));
}

// A request is never kept for later: a stale dispense or dispose command would move a card.
void tst_MqttClient::notConnectedRejectsAndSendsNothingLater()
{
    Broker broker;
    QVERIFY(broker.start());
    auto client = makeClient(broker.port(), 1500);

    Outcome beforeConnect;
    beforeConnect.watch(
        client->executeRpc(QStringLiteral("nc/dispenser/issue"), QStringLiteral("1"), QJsonObject()));
    QCOMPARE(beforeConnect.failed, 1); // settled before executeRpc returned
    QCOMPARE(beforeConnect.value, QJsonValue(QStringLiteral("Not connected")));
    Outcome waitBefore;
    waitBefore.watch(client->waitTopic(QStringLiteral("nc/dispenser/card/removed")));
    QCOMPARE(waitBefore.value, QJsonValue(QStringLiteral("Not connected")));

    QVERIFY(connectAndWait(*client));
    QSignalSpy connected(client.get(), &MqttClient::connected);
    broker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!client->isConnected(), TestTime::signal());
    Outcome whileDown;
    whileDown.watch(
        client->executeRpc(QStringLiteral("nc/dispenser/dispose"), QStringLiteral("2"), QJsonObject()));
    QCOMPARE(whileDown.failed, 1);
    QCOMPARE(whileDown.value, QJsonValue(QStringLiteral("Not connected")));

    QVERIFY(broker.start());
    Peer peer(broker.port());
    QVERIFY(peer.start());
    QVERIFY(peer.listen(QStringLiteral("nc/#")));
    QVERIFY(connected.wait(TestTime::step()));
    QVERIFY(client->publish("{}", QStringLiteral("nc/marker"), 1));
    QTRY_VERIFY_WITH_TIMEOUT(peer.topics().contains(QStringLiteral("nc/marker")), TestTime::signal());
    QCOMPARE(peer.topics(), QStringList { "nc/marker" });
    QCOMPARE(beforeConnect.calls() + whileDown.calls() + waitBefore.calls(), 3);
}

void tst_MqttClient::refusedRequestsRejectAtOnce()
{
    Peer peer(m_broker.port());
    QVERIFY(peer.start());
    QVERIFY(peer.listen(QStringLiteral("#")));
    auto client = makeClient(m_broker.port());
    QVERIFY(connectAndWait(*client));
    QSignalSpy errors(client.get(), &MqttClient::error);

    Outcome badFilter;
    badFilter.watch(client->executeRpc(QStringLiteral("svc/#"), QStringLiteral("1"), QJsonObject()));
    QCOMPARE(badFilter.value, QJsonValue(QStringLiteral("Subscription failed")));
    Outcome badTopic;
    badTopic.watch(client->executeRpc(QStringLiteral("svc/+"), QStringLiteral("2"), QJsonObject()));
    QCOMPARE(badTopic.value, QJsonValue(QStringLiteral("Publish failed")));
    Outcome badWait;
    badWait.watch(client->waitTopic(QStringLiteral("a/#/b")));
    QCOMPARE(badWait.value, QJsonValue(QStringLiteral("Subscription failed")));
    QCOMPARE(errors.count(), 0); // the deferred operations report through their result only

    QVERIFY(client->publish("{}", QStringLiteral("refused/marker")));
    QTRY_VERIFY_WITH_TIMEOUT(peer.topics().contains(QStringLiteral("refused/marker")), TestTime::signal());
    QCOMPARE(peer.topics(), QStringList { "refused/marker" });
    QVERIFY(client->isConnected());
}

// The dispenser holds its card-removed topic for good and waits on it for each collection.
void tst_MqttClient::waitOnStandingFilterLeavesItWorking()
{
    Peer service(m_broker.port());
    QVERIFY(service.start());
    auto client = makeClient(m_broker.port());
    client->subscribe(QStringLiteral("disp/card/removed"));
    QVERIFY(connectAndWait(*client));
    QSignalSpy received(client.get(), &MqttClient::received);

    Outcome wait;
    wait.watch(client->waitTopic(QStringLiteral("disp/card/removed"), TestTime::scaled(3000)));
    QVERIFY(service.send(QStringLiteral("disp/card/removed"), QByteArray()));
    QTRY_COMPARE_WITH_TIMEOUT(wait.done, 1, TestTime::signal());
    QCOMPARE(wait.value, QJsonValue(QJsonObject()));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, TestTime::signal());

    QVERIFY(service.send(QStringLiteral("disp/card/removed"), "{}"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, TestTime::signal());

    // Same after a wait that timed out.
    Outcome expired;
    expired.watch(client->waitTopic(QStringLiteral("disp/card/removed"), 100));
    QTRY_COMPARE_WITH_TIMEOUT(expired.failed, 1, TestTime::signal());
    QVERIFY(service.send(QStringLiteral("disp/card/removed"), "{}"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, TestTime::signal());
    QCOMPARE(wait.calls(), 1);
    QCOMPARE(expired.calls(), 1);
}

void tst_MqttClient::overlappingWaitsKeepTheirFilter()
{
    Peer service(m_broker.port());
    QVERIFY(service.start());
    auto client = makeClient(m_broker.port());
    QVERIFY(connectAndWait(*client));

    Outcome shortWait;
    Outcome longWait;
    shortWait.watch(client->waitTopic(QStringLiteral("overlap/found"), 100));
    longWait.watch(client->waitTopic(QStringLiteral("overlap/found"), TestTime::scaled(5000)));
    QTRY_COMPARE_WITH_TIMEOUT(shortWait.failed, 1, TestTime::signal());
    QVERIFY(service.send(QStringLiteral("overlap/found"), "{\"uid\":\"01\"}"));
    QTRY_COMPARE_WITH_TIMEOUT(longWait.done, 1, TestTime::signal());
    QCOMPARE(longWait.value, QJsonValue(QJsonObject { { "uid", "01" } }));

    // Two live waits on one topic both take the same message.
    Outcome first;
    Outcome second;
    first.watch(client->waitTopic(QStringLiteral("overlap/found"), 0));
    second.watch(client->waitTopic(QStringLiteral("overlap/found"), 0));
    QVERIFY(service.send(QStringLiteral("overlap/found"), "{\"uid\":\"02\"}"));
    QTRY_COMPARE_WITH_TIMEOUT(first.done + second.done, 2, TestTime::signal());
    QCOMPARE(second.value, QJsonValue(QJsonObject { { "uid", "02" } }));
}

// The RFID reader client holds base + "/#" and waits on base + "/card/found".
void tst_MqttClient::wildcardStandingAndWaitDeliverOnce()
{
    Peer service(m_broker.port());
    QVERIFY(service.start());
    auto client = makeClient(m_broker.port());
    client->subscribe(QStringLiteral("wild/#"));
    QVERIFY(connectAndWait(*client));
    QSignalSpy received(client.get(), &MqttClient::received);

    Outcome wait;
    wait.watch(client->waitTopic(QStringLiteral("wild/card/found"), TestTime::scaled(3000)));
    QVERIFY(service.send(QStringLiteral("wild/card/found"), "{\"uid\":\"0A\"}"));
    QVERIFY(service.send(QStringLiteral("wild/sentinel"), "{}"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, TestTime::signal());
    QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("wild/card/found"));
    QCOMPARE(received.at(1).at(1).toByteArray(), QByteArray("wild/sentinel"));
    QCOMPARE(wait.done, 1);

    QVERIFY(service.send(QStringLiteral("wild/card/found"), "{\"uid\":\"0B\"}"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, TestTime::signal());
    QCOMPARE(wait.calls(), 1);
}

void tst_MqttClient::waitSurvivesReconnect()
{
    Broker broker;
    QVERIFY(broker.start());
    auto client = makeClient(broker.port(), ShortRetryMs);
    QVERIFY(connectAndWait(*client));
    QSignalSpy connected(client.get(), &MqttClient::connected);

    Outcome wait;
    wait.watch(client->waitTopic(QStringLiteral("survive/state"), 0)); // no time limit
    QVERIFY(broker.restart());
    QVERIFY(connected.wait(TestTime::step()));
    QCOMPARE(wait.calls(), 0);

    Peer service(broker.port());
    QVERIFY(service.start());
    QVERIFY(service.send(QStringLiteral("survive/state"), "{\"v\":1}"));
    QTRY_COMPARE_WITH_TIMEOUT(wait.done, 1, TestTime::signal());
    QCOMPARE(wait.value, QJsonValue(QJsonObject { { "v", 1 } }));
}

// The default will: QoS 2 and retained, as a subscriber that arrives later sees it.
void tst_MqttClient::willIsRetainedWithQos2()
{
    auto client = makeClient(m_broker.port(), 60000);
    const QString id = QStringLiteral("ui-will-%1").arg(uniqueNumber());
    client->setClientId(id);
    client->setWillTopic(QStringLiteral("will/ui/state"));
    client->setWillMessage("offline");
    QVERIFY(connectAndWait(*client));
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);

    // Another connection with the same id makes the broker drop ours without a DISCONNECT.
    MosquittoClient usurper;
    usurper.setPort(m_broker.port());
    usurper.setClientId(id);
    usurper.connectToHost();
    QVERIFY(disconnected.wait(TestTime::signal()));

    QProcess sub;
    sub.start(QStringLiteral("mosquitto_sub"),
        { "-h", "127.0.0.1", "-p", QString::number(m_broker.port()), "-t", "will/ui/state", "-q", "2", "-C",
            "1", "-W", "5", "-F", "%q %r %p" });
    QVERIFY(sub.waitForFinished(TestTime::step()));
    QCOMPARE(sub.readAllStandardOutput().trimmed(), QByteArray("2 1 offline"));

    Peer cleaner(m_broker.port());
    QVERIFY(cleaner.start());
    QVERIFY(cleaner.send(QStringLiteral("will/ui/state"), QByteArray(), true));
}

void tst_MqttClient::encryptedWarnsAndConnectsPlain()
{
    auto client = makeClient(m_broker.port());
    client->setEncrypted(true);
    QTest::ignoreMessage(QtWarningMsg, "[MqttClient] Encryption not yet supported");
    QVERIFY(connectAndWait(*client));
}

void tst_MqttClient::brokerErrorsAreReported_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("warning");
    QTest::newRow("protocol")
        << 1
        << "^\\[MqttClient\\] Invalid protocol version: 4\\. Broker does not accept a connection "
           "using the specified protocol version\\.$";
    QTest::newRow("id")
        << 2
        << "^\\[MqttClient\\] Id rejected: ui-test-\\d+\\. The client ID is malformed\\. This might "
           "be related to its length\\.$";
    QTest::newRow("unavailable")
        << 3
        << "^\\[MqttClient\\] Server unavailable: 127\\.0\\.0\\.1:\\d+\\. The network "
           "connection has been established, but the service is unavailable on the "
           "broker side\\.$";
    QTest::newRow("credentials")
        << 4
        << "^\\[MqttClient\\] Bad username or password\\. The data in the username or "
           "password is malformed\\.$";
    QTest::newRow("authorization")
        << 5
        << "^\\[MqttClient\\] Not authorized: ui-test-\\d+\\. The client is not authorized "
           "to connect\\.$";
    QTest::newRow("transport")
        << -1
        << "^\\[MqttClient\\] Transport invalid: The underlying transport caused an error\\. "
           "For example, the connection might have been interrupted unexpectedly\\.$";
}

void tst_MqttClient::brokerErrorsAreReported()
{
    QFETCH(int, code);
    QFETCH(QString, warning);
    FakeMqttServer server;
    server.setMode(code < 0 ? FakeMqttServer::CloseAtOnce : FakeMqttServer::Refuse, code);
    QVERIFY(server.listen());
    auto client = makeClient(server.port(), 60000);
    QSignalSpy errors(client.get(), &MqttClient::error);
    QSignalSpy connected(client.get(), &MqttClient::connected);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    client->connect();
    QVERIFY(errors.wait(TestTime::signal()));
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Mqtt client error"));
    QCOMPARE(connected.count(), 0);
}

void tst_MqttClient::badTopicsAreReported()
{
    auto client = makeClient(m_broker.port());
    QVERIFY(connectAndWait(*client));
    QSignalSpy errors(client.get(), &MqttClient::error);
    QVERIFY(!client->publish("{}", QStringLiteral("bad/#")));
    client->subscribe(QStringLiteral("bad/#/x"));
    QCOMPARE(errors.count(), 2);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Publish to bad/# failed."));
    QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("Subscription to bad/#/x failed."));
    QVERIFY(client->isConnected());
}

void tst_MqttClient::refusedSubscriptionsAreReported()
{
    FakeMqttServer server;
    server.setMode(FakeMqttServer::Accept);
    server.setRefuseSubscriptions(true);
    QVERIFY(server.listen());
    auto client = makeClient(server.port());
    QVERIFY(connectAndWait(*client));
    QSignalSpy errors(client.get(), &MqttClient::error);

    client->subscribe(QStringLiteral("denied/state"));
    QVERIFY(errors.wait(TestTime::signal()));
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Subscription to denied/state failed."));

    Outcome wait;
    QElapsedTimer clock;
    clock.start();
    const int waitMs = TestTime::scaled(10000);
    wait.watch(client->waitTopic(QStringLiteral("denied/answer"), waitMs));
    QTRY_COMPARE_WITH_TIMEOUT(wait.failed, 1, waitMs);
    QCOMPARE(wait.value, QJsonValue(QStringLiteral("Subscription failed")));
    // At once, not when the wait runs out.
    QVERIFY(clock.elapsed() < waitMs / 2);
    QCOMPARE(errors.count(), 1);
}

void tst_MqttClient::receivedCarriesAnyPayload_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("nul bytes") << QByteArray(64, '\0');
    QTest::newRow("not utf-8") << QByteArray("\xc3\x28\xff");
    QTest::newRow("4 MiB") << QByteArray(4 * 1024 * 1024, '{');
}

void tst_MqttClient::receivedCarriesAnyPayload()
{
    QFETCH(QByteArray, payload);
    Peer service(m_broker.port());
    QVERIFY(service.start());
    auto client = makeClient(m_broker.port());
    client->subscribe(QStringLiteral("any/#"));
    QVERIFY(connectAndWait(*client));
    QSignalSpy received(client.get(), &MqttClient::received);

    QVERIFY(service.send(QStringLiteral("any/payload"), payload));
    QVERIFY(received.wait(TestTime::signal()));
    QCOMPARE(received.at(0).at(0).toByteArray(), payload);
    QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("any/payload"));
    QVERIFY(client->isConnected());
}

// A configuration sent over MQTT carries passwords: the debug log shows them masked, while the
// payload itself reaches the subscriber unchanged.
void tst_MqttClient::payloadSecretsStayOutOfTheLog()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=true"));
    const QByteArray payload = R"({"mqtt":{"password":"hunter2"},"cameras":{"alpr1":"https://oruv:plox@127.0.0.11:8000"}})";
    Peer service(m_broker.port());
    QVERIFY(service.start());
    auto client = makeClient(m_broker.port());
    client->subscribe(QStringLiteral("cfg/#"));
    QVERIFY(connectAndWait(*client));
    QSignalSpy received(client.get(), &MqttClient::received);

    LogCapture log;
    QVERIFY(service.send(QStringLiteral("cfg/set"), payload));
    QVERIFY(received.wait(TestTime::signal()));
    QVERIFY(client->publish(payload, QStringLiteral("cfg/echo")));
    QCOMPARE(received.at(0).at(0).toByteArray(), payload);

    const QStringList lines = log.texts();
    QVERIFY(log.contains(QStringLiteral("Received on topic: cfg/set")));
    QVERIFY(log.contains(QStringLiteral("Publishing to topic 'cfg/echo'")));
    QVERIFY(log.contains(QStringLiteral("https://oruv:****@127.0.0.11:8000")));
    for (const QString& line : lines) {
        QVERIFY2(!line.contains(QStringLiteral("hunter2")), qPrintable(line));
        QVERIFY2(!line.contains(QStringLiteral("plox")), qPrintable(line));
    }
}

// What the client writes, line by line with its level, from its connection to its
// disconnection: the settings applied, a subscription, a message each way, an exchange
// answered and one that is not.
void tst_MqttClient::logLinesOfAConnectionAndItsExchanges()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=true"));
    Peer service(m_broker.port());
    QVERIFY(service.start());
    QVERIFY(service.listen(QStringLiteral("lines/answered/request/+")));
    service.answers = { "{\"completed\":true}" };
    // No reconnection within the test.
    auto client = makeClient(m_broker.port(), 60000);
    client->setClientId(QStringLiteral("lines-client"));
    client->setUsername(QStringLiteral("gate"));
    client->setWillTopic(QStringLiteral("lines/will"));
    client->setWillMessage("offline");
    client->subscribe(QStringLiteral("lines/event"));

    LogCapture log;
    QVERIFY(connectAndWait(*client));
    // Its own message comes back: the subscription went out before it.
    QSignalSpy received(client.get(), &MqttClient::received);
    QVERIFY(client->publish("{\"n\":1}", QStringLiteral("lines/event")));
    QVERIFY(received.wait(TestTime::signal()));
    Outcome answered;
    answered.watch(client->executeRpc(QStringLiteral("lines/answered"), QStringLiteral("7"),
        QJsonObject { { "a", 1 } }, TestTime::signal()));
    QTRY_COMPARE_WITH_TIMEOUT(answered.done, 1, TestTime::signal());
    Outcome silent;
    silent.watch(client->executeRpc(QStringLiteral("lines/silent"), QStringLiteral("8"), QJsonObject(), 100));
    QTRY_COMPARE_WITH_TIMEOUT(silent.failed, 1, TestTime::signal());
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    client->disconnect();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, TestTime::signal());

    QStringList lines;
    for (const LogCapture::Line& line : log.lines()) {
        if (line.text.startsWith(QLatin1String("[MqttClient] ")))
            lines << QString::number(line.type) + QLatin1Char(' ') + line.text.mid(13);
    }
    const QString port = QString::number(m_broker.port());
    const QStringList expected {
        "4 Connecting to host",
        "0 Applying client configuration:",
        "0 Retry interval millis: 60000",
        "0 Applying client configuration:",
        "0 Hostname: 127.0.0.1",
        "0 Port    : " + port,
        "0 Username: gate",
        "0 CleanSession: true",
        "0 Client Id   : lines-client",
        "0 Keepalive   : 5",
        "0 Will Message: offline",
        "0 Will QoS    : 2",
        "0 Will Retain : true",
        "0 Will Topic  : lines/will",
        "0 State is Connecting.",
        "0 State is Connected.",
        "4 Connected to broker 127.0.0.1",
        "4 Subscribing to 'lines/event' with QoS = 0",
        "0 Publishing to topic 'lines/event' with Qos = 0 and Retain = false:\n{\"n\":1}",
        "0 Received on topic: lines/event\n{\"n\":1}",
        "0 [RPC] Sending : lines/answered/request/7",
        "0 [RPC] Data    : {\"a\":1}",
        "0 [RPC] Received : lines/answered/response/7",
        "0 [RPC] Data     : {\"completed\":true}",
        "0 Received on topic: lines/answered/response/7\n{\"completed\":true}",
        "0 [RPC] Sending : lines/silent/request/8",
        "0 [RPC] Data    : {}",
        "2 [RPC] ERROR : Timeout",
        "4 Disconnecting from host",
        "0 State is Disconnected.",
        "4 Disconnected from broker 127.0.0.1",
    };
    QCOMPARE(lines, expected);
}

QTEST_GUILESS_MAIN(tst_MqttClient)
#include "tst_MqttClient.moc"
