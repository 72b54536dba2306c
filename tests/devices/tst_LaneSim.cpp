/*
 * Tests the lane simulator as a separate process, seen through the Dispenser and RFID clients.
 * Each test starts a broker and the simulator with fixed command-line settings. It then connects
 * both clients over one MqttClient and waits until they report ready. Actions are published to
 * lane-sim/control/<action>, and the answer comes back on lane-sim/result/<action>. controlRaw
 * arms the wait for that answer before it publishes. settles turns any Deferred into a bounded
 * event-loop wait. cleanup tears down the clients first, then the process, then the broker.
 */
#include "Common/MqttClient.h"
#include "devices/Dispenser.h"
#include "devices/RFID.h"
#include "devices/ZELKv1Card.h"
#include "support/Broker.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

#include <memory>

using manager::Dispenser;
using manager::RFID;

// The standalone simulated lane, run as its own process against a broker and
// driven through its control topics, seen through the real clients.
class tst_LaneSim : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void commandLineSettings();
    void badCommandLine();
    void controlResults();
    void exitCardThroughControlTopics();
    void modelSwitchTakesBackTheReadyBlankCard();
    void scriptedFaults();
    void stopAnnouncesOffline();
    void crashLeavesTheWill();

private:
    // Serialises params as compact JSON and sends them through controlRaw; with no params the
    // payload is an empty object.
    QJsonObject control(const QString& action, const QJsonObject& params = QJsonObject());
    QJsonObject controlRaw(const QString& action, const QByteArray& payload);
    // A message on `topic` published after the lane was asked to publish its statuses again.
    QJsonObject afterStatus(const QString& topic);
    // Returns whether the deferred finished within TestTime::signal(). *resolved tells the done
    // branch from the fail branch, and *value receives the argument of whichever branch ran.
    template <typename R> static bool settles(Deferred<R> deferred, R* value, bool* resolved);

    // Declared in dependency order: the lane and the clients need the broker, and both device
    // clients share m_mqtt.
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<QProcess> m_lane;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    std::unique_ptr<RFID> m_rfid;
    std::unique_ptr<Dispenser> m_dispenser;
};

void tst_LaneSim::init()
{
    m_broker = std::make_unique<Broker>();
    QVERIFY(m_broker->start());
    m_lane = std::make_unique<QProcess>();
    // Only stderr is forwarded to this process's stderr; the lane's standard output stays readable
    // through the QProcess.
    m_lane->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // With zero cards and model QTK5521, the cartridge starts as "empty" with count 0, as
    // commandLineSettings checks.
    m_lane->start(TestEnvironment::laneSimPath(),
        { "--host", m_broker->host(), "--port", QString::number(m_broker->port()), "--model", "QTK5521",
            "--cards", "0", "--sensor-delay", "100", "--found-delay", "100" });
    QVERIFY2(m_lane->waitForStarted(TestTime::start()), qPrintable(m_lane->errorString()));
    QVERIFY(TestEnvironment::laneSimReady(*m_lane, TestTime::start()));

    m_mqtt = std::make_unique<manager::MqttClient>();
    m_mqtt->setClientId("lane-sim-test");
    m_mqtt->setHostname(m_broker->host());
    m_mqtt->setPort(m_broker->port());
    m_rfid = std::make_unique<RFID>(*m_mqtt, "oruv/rfid");
    m_dispenser = std::make_unique<Dispenser>(*m_mqtt, "oruv/dispenser", nullptr, 3000);
    m_mqtt->connect();
    // Every test starts from this point: the dispenser is active and the reader is idle.
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->active() && m_rfid->state() == RFID::Idle, TestTime::signal());
}

void tst_LaneSim::cleanup()
{
    // The clients go first while the lane is still up. The lane is killed only if still running,
    // because stopAnnouncesOffline and crashLeavesTheWill end it themselves.
    m_dispenser.reset();
    m_rfid.reset();
    m_mqtt.reset();
    if (m_lane && m_lane->state() != QProcess::NotRunning) {
        m_lane->kill();
        m_lane->waitForFinished(TestTime::signal());
    }
    m_lane.reset();
    m_broker.reset();
}

template <typename R> bool tst_LaneSim::settles(Deferred<R> deferred, R* value, bool* resolved)
{
    // 0 = pending, 1 = done, 2 = failed.
    int state = 0;
    deferred
        .done([&state, value](R v) {
            state = 1;
            *value = v;
        })
        .fail([&state, value](R v) {
            state = 2;
            *value = v;
        });
    // qWaitFor runs the event loop, so MQTT messages are delivered while waiting.
    const bool settled = QTest::qWaitFor([&state] { return state != 0; }, TestTime::signal());
    *resolved = state == 1;
    // On timeout, state is still 0, so both the return value and *resolved are false.
    return settled;
}

QJsonObject tst_LaneSim::controlRaw(const QString& action, const QByteArray& payload)
{
    // The wait subscribes before the publish on the same connection, so the result is not missed.
    QJsonValue value;
    bool resolved = false;
    Deferred<QJsonValue> result = m_mqtt->waitTopic("lane-sim/result/" + action, TestTime::signal());
    m_mqtt->publish(payload, "lane-sim/control/" + action, 1);
    // A timeout and a rejected wait both become a failure object, so callers that check "ok" see
    // false.
    if (!settles(result, &value, &resolved) || !resolved)
        return QJsonObject { { "ok", false }, { "error", "no result" } };
    return value.toObject();
}

QJsonObject tst_LaneSim::control(const QString& action, const QJsonObject& params)
{
    return controlRaw(action, QJsonDocument(params).toJson(QJsonDocument::Compact));
}

QJsonObject tst_LaneSim::afterStatus(const QString& topic)
{
    QJsonValue value;
    bool resolved = false;
    // Armed before the status request goes out, so the republished message cannot arrive before
    // the wait exists.
    Deferred<QJsonValue> message = m_mqtt->waitTopic(topic, TestTime::signal());
    // Returns an empty object if the status action fails, the wait times out or the wait is
    // rejected.
    if (control("status").value("ok").toBool() && settles(message, &value, &resolved) && resolved)
        return value.toObject();
    return QJsonObject();
}

void tst_LaneSim::commandLineSettings()
{
    QCOMPARE(m_dispenser->model(), QString("QTK5521"));
    QCOMPARE(m_dispenser->cartridge(), QString("empty"));
    QCOMPARE(m_rfid->uid(), QString("RDR-5A3C-0001"));
    // The retained state shows the card path.
    QJsonValue state;
    bool resolved = false;
    QVERIFY(settles(m_mqtt->waitTopic("lane-sim/state", TestTime::signal(), true), &state, &resolved));
    QVERIFY(resolved);
    QCOMPARE(state.toObject().value("cartridge").toObject().value("count").toInt(), 0);
    QCOMPARE(state.toObject().value("dispenser").toObject().value("model").toString(), QString("QTK5521"));
}

void tst_LaneSim::badCommandLine()
{
    QProcess lane;
    // 70000 is outside the 16-bit port range. The lane must refuse it and exit normally with code
    // 2 instead of connecting.
    lane.start(TestEnvironment::laneSimPath(), { "--port", "70000" });
    QVERIFY(lane.waitForFinished(TestTime::start()));
    QCOMPARE(lane.exitStatus(), QProcess::NormalExit);
    QCOMPARE(lane.exitCode(), 2);
    QVERIFY(lane.readAllStandardError().contains("invalid number"));
}

void tst_LaneSim::controlResults()
{
    // A successful result still carries an "error" key, as an empty string.
    QCOMPARE(control("jam", { { "on", true } }), (QJsonObject { { "ok", true }, { "error", "" } }));
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->isJammed(), TestTime::signal());
    QCOMPARE(control("jam", { { "on", false } }).value("ok").toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(!m_dispenser->isJammed(), TestTime::signal());

    QCOMPARE(control("door").value("ok").toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->isDoorOpen(), TestTime::signal());
    // 95 of a capacity of 100 is reported as "full" and as 95 percent.
    QCOMPARE(control("cartridge", { { "count", 95 }, { "capacity", 100 } }).value("ok").toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(m_dispenser->cartridge(), QString("full"), TestTime::signal());
    QCOMPARE(m_dispenser->cartridgePercent(), 95);

    // Unknown actions, malformed JSON and bad parameters are all still answered on the result
    // topic, with ok false and a reason.
    QCOMPARE(control("fly"), (QJsonObject { { "ok", false }, { "error", "Unknown action" } }));
    QCOMPARE(controlRaw("jam", "{on"),
        (QJsonObject { { "ok", false }, { "error", "Payload is not a JSON object" } }));
    QCOMPARE(control("take-card").value("error").toString(), QString("No card in mouth"));
    QCOMPARE(control("cartridge", { { "count", "many" } }).value("ok").toBool(), false);
    QCOMPARE(control("offline", { { "service", "coffee" } }).value("error").toString(),
        QString("Unknown service"));
    QCOMPARE(
        control("reply", { { "mode", "sometimes" } }).value("error").toString(), QString("Bad reply script"));
}

void tst_LaneSim::exitCardThroughControlTopics()
{
    Dispenser::Result dispenserResult;
    bool resolved = false;
    // Accepting is enabled first so that the inserted card is taken in.
    QVERIFY(settles(m_dispenser->enableAccept(), &dispenserResult, &resolved));
    QVERIFY(resolved);

    QSignalSpy inserted(m_dispenser.get(), &Dispenser::cardInserted);
    const QJsonObject card = QJsonDocument::fromJson(R"({
        "uid": "04EE0000000042", "type": 256, "template": "ZELKv1",
        "data": {"info": {"version": 0, "customsId": 31, "status": "active"}, "usageCounter": 1,
                 "usageLog": [{"timestamp": "2024-03-01T07:05:09", "type": "entry", "usageCounter": 0,
                               "deviceId": "T-01", "locationId": "L-7"}]}})")
                                 .object();
    QCOMPARE(control("insert-card", { { "card", card } }).value("ok").toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(inserted.count(), 1, TestTime::signal());
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->cardInRfid(), TestTime::signal());

    // Read as the card issuer does: the search starts when the reader answers.
    Deferred<RFID::Result> found;
    RFID* rfid = m_rfid.get();
    // found is captured by value in the callbacks and settled from inside them; settles below
    // waits on the local copy.
    rfid->enable(false).done([rfid, found](RFID::Result) {
        rfid->waitCardFound(1000)
            .done([found](RFID::Result r) { found.resolve(r); })
            .fail([found](RFID::Result r) { found.reject(r); });
    });
    RFID::Result rfidResult;
    QVERIFY(settles(found, &rfidResult, &resolved));
    QVERIFY2(resolved, qPrintable(rfidResult.error));
    QVERIFY(settles(m_rfid->readCard("auto", 1), &rfidResult, &resolved));
    QVERIFY(resolved);
    // The "template" field of the inserted card decides the tag type, so the read must come back
    // as a ZELKv1Card.
    auto read = rfidResult.tag.dynamicCast<ZELKv1Card>();
    QVERIFY(read);
    QCOMPARE(read->uid(), QString("04EE0000000042"));
    QCOMPARE(read->customsId(), 31);

    QVERIFY(settles(m_dispenser->eject(), &dispenserResult, &resolved));
    QVERIFY(resolved);
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->cardInMouth(), TestTime::signal());
    // The collect wait is armed before the card is taken, so the collection cannot be missed.
    Deferred<Dispenser::Result> collected = m_dispenser->waitCollect(10);
    QCOMPARE(control("take-card").value("ok").toBool(), true);
    QVERIFY(settles(collected, &dispenserResult, &resolved));
    QVERIFY(resolved);

    QJsonValue state;
    QVERIFY(settles(m_mqtt->waitTopic("lane-sim/state", TestTime::signal(), true), &state, &resolved));
    // After take-card, the ejected card is listed as held in the hand.
    QCOMPARE(state.toObject().value("hand").toArray(), QJsonArray { "04EE0000000042" });
}

void tst_LaneSim::modelSwitchTakesBackTheReadyBlankCard()
{
    QCOMPARE(control("model", { { "model", "QTN40317" } }).value("ok").toBool(), true);
    // 5 of 100 cards, so each card moved in or out shifts cartridgePercent by one.
    QCOMPARE(control("cartridge", { { "count", 5 }, { "capacity", 100 } }).value("ok").toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(m_dispenser->model(), QString("QTN40317"), TestTime::signal());
    QTRY_COMPARE_WITH_TIMEOUT(m_dispenser->cartridgePercent(), 5, TestTime::signal());
    Dispenser::Result result;
    bool resolved = false;
    QVERIFY(settles(m_dispenser->issue(), &result, &resolved));
    QVERIFY(resolved);
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->cardInRfid(), TestTime::signal());
    // Issuing moved one blank card from the cartridge to the reader: 5 becomes 4 percent.
    QCOMPARE(m_dispenser->cartridgePercent(), 4);

    // The same model again is no other dispenser: the card stays ready.
    QCOMPARE(control("model", { { "model", "QTN40317" } }).value("ok").toBool(), true);
    // Read after a fresh status request, so the value reflects the repeated model action.
    const QJsonObject kept = afterStatus("oruv/dispenser/status").value("device").toObject();
    QCOMPARE(kept.value("cardInRfid"), QJsonValue(true));

    // Swapped for the exit's: the blank card goes back into the cartridge, after the new model is
    // known, so that no entrance engine takes its leaving for a card to replace.
    QStringList order;
    connect(m_dispenser.get(), &Dispenser::modelChanged, this, [&order] { order << "model"; });
    connect(m_dispenser.get(), &Dispenser::cardInRfidChanged, this, [&order] { order << "reader"; });
    QCOMPARE(control("model", { { "model", "QTK5521" } }).value("ok").toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(!m_dispenser->cardInRfid(), TestTime::signal());
    QCOMPARE(order, (QStringList { "model", "reader" }));
    // The blank card went back into the cartridge: 4 returns to 5.
    QTRY_COMPARE_WITH_TIMEOUT(m_dispenser->cartridgePercent(), 5, TestTime::signal());
    const QJsonObject path = afterStatus("lane-sim/state");
    QCOMPARE(path.value("rfid"), QJsonValue(QJsonValue::Null));
    QCOMPARE(path.value("cards").toObject(), QJsonObject());

    // A driver's card on the reader is no card of the dispenser's: it stays for the next one.
    QVERIFY(settles(m_dispenser->enableAccept(), &result, &resolved));
    QVERIFY(resolved);
    const QJsonObject card = QJsonDocument::fromJson(R"({
        "uid": "04EE0000000043", "type": 256, "template": "ZELKv1",
        "data": {"info": {"version": 0, "customsId": 42, "status": "active"}, "usageCounter": 0}})")
                                 .object();
    QCOMPARE(control("insert-card", { { "card", card } }).value("ok").toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->cardInRfid(), TestTime::signal());
    QCOMPARE(control("model", { { "model", "QTN40317" } }).value("ok").toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(m_dispenser->model(), QString("QTN40317"), TestTime::signal());
    const QJsonObject driver = afterStatus("lane-sim/state");
    QCOMPARE(driver.value("rfid").toString(), QString("04EE0000000043"));
    // The count stays 5: the driver's card stays on the reader and is not put into the cartridge.
    QCOMPARE(driver.value("cartridge").toObject().value("count").toInt(), 5);
}

void tst_LaneSim::scriptedFaults()
{
    // Scripts an error reply with code 11 for the dispenser's /accept/enable request.
    QJsonObject script { { "service", "dispenser" }, { "path", "/accept/enable" }, { "mode", "error" },
        { "code", 11 }, { "text", "Shutter blocked" } };
    QCOMPARE(control("reply", script).value("ok").toBool(), true);
    Dispenser::Result result;
    // Starts as true so that the !resolved check below proves the fail branch ran.
    bool resolved = true;
    QVERIFY(settles(m_dispenser->enableAccept(), &result, &resolved));
    QVERIFY(!resolved);
    QCOMPARE(result.code, 11);
    QCOMPARE(result.description, QString("Shutter blocked"));

    QCOMPARE(control("reader-error", { { "text", "Antenna fault" } }).value("ok").toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::Error, TestTime::signal());
    QCOMPARE(m_rfid->error(), QString("Antenna fault"));
    // on false clears the injected error, and the reader returns to Idle.
    QCOMPARE(control("reader-error", { { "on", false } }).value("ok").toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::Idle, TestTime::signal());

    // Only the rfid service goes offline; the dispenser stays active.
    QCOMPARE(control("offline", { { "service", "rfid" } }).value("ok").toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->error(), QString("Service is offline"), TestTime::signal());
    QVERIFY(m_dispenser->active());
}

void tst_LaneSim::stopAnnouncesOffline()
{
    // terminate sends SIGTERM, which lets the lane shut down cleanly with exit code 0 and announce
    // itself offline.
    m_lane->terminate();
    QVERIFY(m_lane->waitForFinished(TestTime::signal()));
    QCOMPARE(m_lane->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_lane->exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_dispenser->active(), TestTime::signal());
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->error(), QString("Service is offline"), TestTime::signal());
}

void tst_LaneSim::crashLeavesTheWill()
{
    // SIGKILL gives the lane no chance to publish anything, so the offline state must come from
    // the last will the broker publishes for it.
    m_lane->kill();
    QVERIFY(m_lane->waitForFinished(TestTime::signal()));
    QTRY_VERIFY_WITH_TIMEOUT(!m_dispenser->active(), TestTime::signal());
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::Error, TestTime::signal());
    QCOMPARE(m_rfid->error(), QString("Service is offline"));

    // A client that comes later still learns it from the retained will.
    manager::MqttClient late;
    late.setClientId("lane-sim-test-late");
    late.setHostname(m_broker->host());
    late.setPort(m_broker->port());
    // This RFID client is connected only after the crash, so it can only learn the lane's state
    // from a retained message.
    RFID lateRfid(late, "oruv/rfid");
    late.connect();
    QTRY_COMPARE_WITH_TIMEOUT(lateRfid.error(), QString("Service is offline"), TestTime::signal());
}

QTEST_GUILESS_MAIN(tst_LaneSim)
#include "tst_LaneSim.moc"
