/*
 * Integration tests for manager::Dispenser against a simulated dispenser service reached over MQTT
 * through DeviceRig. init builds a fresh rig and client for each test and waits until both status
 * and info have been mirrored; cleanup destroys them in reverse order. Tests drive the simulator
 * through sim() for the service and path() for the card-path model. They then observe the client's
 * properties, signals, log lines and the Deferred results of its requests. settle() wraps each
 * result in an Outcome whose state is 0 while pending, 1 when resolved and 2 when rejected.
 * movementTable pairs each movement with its request path and call, and the data-driven tests
 * refer to it by index.
 */
#include "DeviceRig.h"
#include "devices/Dispenser.h"
#include "devices/RFID.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QtTest>

#include <functional>
#include <limits>
#include <memory>

using manager::Dispenser;

namespace {

// Lowered from the 30 s of production so that silence costs little, yet not on a loaded machine.
const int RequestTimeoutMs = TestTime::scaled(600);
// The client's default wait for collection; zero or negative waitCollect arguments fall back to
// this one second.
constexpr int CollectTimeoutSec = 1;

using Operation = std::function<Deferred<Dispenser::Result>(Dispenser&)>;

// name becomes the data-row tag, path is compared with the request the simulator recorded, and run
// issues the call.
struct Movement {
    const char* name;
    const char* path;
    Operation run;
};

// Built once as a function-local static. refusedMovements_data uses its indices (0 accept, 1
// issue, 3 eject, 5 enableAccept), and movements_data matches outcomes to it by position, so
// reordering it breaks both.
const QList<Movement>& movementTable()
{
    static const QList<Movement> list {
        { "accept", "/accept", [](Dispenser& d) { return d.accept(); } },
        { "issue", "/issue", [](Dispenser& d) { return d.issue(); } },
        { "dispose", "/dispose", [](Dispenser& d) { return d.dispose(); } },
        { "eject", "/eject", [](Dispenser& d) { return d.eject(); } },
        { "collect", "/collect", [](Dispenser& d) { return d.collect(); } },
        { "enableAccept", "/accept/enable", [](Dispenser& d) { return d.enableAccept(); } },
        { "disableAccept", "/accept/disable", [](Dispenser& d) { return d.disableAccept(); } },
    };
    return list;
}

} // namespace

class tst_Dispenser : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void infoAndStatusMirrored();
    void serviceOffline();
    void statusObjects_data();
    void statusObjects();
    void repeatedStatusEmitsNothing();
    void membersApplyInOrder();
    void changeLogLines();
    void cardEvents();
    void payloadsReadAsText();

    void movements_data();
    void movements();
    void entranceWalk();
    void exitWalk();
    void retractAndDispose();
    void refusedMovements_data();
    void refusedMovements();
    void replyFailures_data();
    void replyFailures();
    void silenceTimesOut();
    void waitCollect_data();
    void waitCollect();
    void waitCollectForAges();
    void requestIdsPerClient();
    void notConnected();
    void racyOrder();
    void insertionOrder_data();
    void insertionOrder();

private:
    DispenserService& sim() { return m_rig->services.dispenser(); }
    CardPath& path() { return m_rig->services.path(); }
    QSharedPointer<Outcome<Dispenser::Result>> settle(Deferred<Dispenser::Result> deferred);
    QVariantMap sensors() const;

    // The Dispenser is built on m_rig->mqtt, so cleanup resets it before the rig.
    std::unique_ptr<DeviceRig> m_rig;
    std::unique_ptr<Dispenser> m_dispenser;
};

void tst_Dispenser::init()
{
    m_rig = std::make_unique<DeviceRig>();
    // No parent, the shortened request timeout and the one-second collect default.
    m_dispenser = std::make_unique<Dispenser>(
        m_rig->mqtt, DeviceServices::DefaultDispenserBase, nullptr, RequestTimeoutMs, CollectTimeoutSec);
    QVERIFY(m_rig->start());
    // Waiting on active (from status) and software (from info) means each test starts with both
    // messages already applied.
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->active(), TestTime::signal());
    QTRY_VERIFY_WITH_TIMEOUT(!m_dispenser->software().isEmpty(), TestTime::signal());
}

void tst_Dispenser::cleanup()
{
    m_dispenser.reset();
    m_rig.reset();
}

// Waits up to TestTime::signal() for the state to leave 0. On timeout it only warns and returns
// the pending outcome, so the caller's state comparison reports the failure.
QSharedPointer<Outcome<Dispenser::Result>> tst_Dispenser::settle(Deferred<Dispenser::Result> deferred)
{
    auto outcome = Outcome<Dispenser::Result>::watch(deferred);
    if (!QTest::qWaitFor([outcome] { return outcome->state != 0; }, TestTime::signal()))
        qWarning("request did not settle");
    return outcome;
}

// Gathers the seven mirrored status properties so that one QCOMPARE checks them all; the key
// isDoorOpen comes from the status member isCartridgeDoorOpen.
QVariantMap tst_Dispenser::sensors() const
{
    return QVariantMap {
        { "active", m_dispenser->active() },
        { "isJammed", m_dispenser->isJammed() },
        { "isDoorOpen", m_dispenser->isDoorOpen() },
        { "cardInMouth", m_dispenser->cardInMouth() },
        { "cardInRfid", m_dispenser->cardInRfid() },
        { "cartridge", m_dispenser->cartridge() },
        { "cartridgePercent", m_dispenser->cartridgePercent() },
    };
}

void tst_Dispenser::infoAndStatusMirrored()
{
    QCOMPARE(m_dispenser->manufacturer(), QString("Lane Simulator"));
    QCOMPARE(m_dispenser->model(), QString("QTN40317"));
    QCOMPARE(m_dispenser->firmware(), QString("5.02"));
    QCOMPARE(m_dispenser->software(), QString("2.1.0"));
    QCOMPARE(sensors(),
        (QVariantMap { { "active", true }, { "isJammed", false }, { "isDoorOpen", false },
            { "cardInMouth", false }, { "cardInRfid", false }, { "cartridge", "normal" },
            { "cartridgePercent", 50 } }));

    QSignalSpy model(m_dispenser.get(), &Dispenser::modelChanged);
    QSignalSpy firmware(m_dispenser.get(), &Dispenser::firmwareChanged);
    // Only the model differs, so no firmwareChanged signal is expected: only members whose value
    // changes emit.
    sim().setModel(DispenserService::CollectionModel);
    QVERIFY(model.wait(TestTime::signal()));
    QCOMPARE(m_dispenser->model(), QString("QTK5521"));
    QCOMPARE(firmware.count(), 0);

    // The cartridge level follows the cards in it.
    QSignalSpy cartridge(m_dispenser.get(), &Dispenser::cartridgeChanged);
    sim().setServiceDelayMs(0);
    // With one card left the client reports "reserve" and 1 percent; issuing that card then brings
    // "empty" and 0.
    path().setCartridge(1, 100);
    QTRY_COMPARE_WITH_TIMEOUT(m_dispenser->cartridge(), QString("reserve"), TestTime::signal());
    QCOMPARE(m_dispenser->cartridgePercent(), 1);
    QCOMPARE(settle(m_dispenser->issue())->state, 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_dispenser->cartridge(), QString("empty"), TestTime::signal());
    QCOMPARE(m_dispenser->cartridgePercent(), 0);
    // Two level changes: normal to reserve, then reserve to empty.
    QCOMPARE(cartridge.count(), 2);
}

// Going offline clears active but keeps the last sensor values without emitting for them. A jam
// and a card in the mouth are set first so that there is something to keep.
void tst_Dispenser::serviceOffline()
{
    path().setJammed(true);
    path().placeInMouth(path().newBlankCard());
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->isJammed() && m_dispenser->cardInMouth(), TestTime::signal());
    LogCapture log;
    QSignalSpy jammed(m_dispenser.get(), &Dispenser::isJammedChanged);
    QSignalSpy mouth(m_dispenser.get(), &Dispenser::cardInMouthChanged);
    sim().setOnline(false);
    QTRY_VERIFY_WITH_TIMEOUT(!m_dispenser->active(), TestTime::signal());
    QVERIFY(log.contains("[Dispenser] Active changed : false"));
    QVERIFY(m_dispenser->isJammed());
    QVERIFY(m_dispenser->cardInMouth());
    QCOMPARE(m_dispenser->cartridge(), QString("normal"));
    QCOMPARE(jammed.count(), 0);
    QCOMPARE(mouth.count(), 0);

    sim().setOnline(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->active(), TestTime::signal());
    QVERIFY(log.contains("[Dispenser] Active changed : true"));
}

void tst_Dispenser::statusObjects_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QVariantMap>("expected");
    // With service true, each device member that is missing or of the wrong type reads as false,
    // "" or 0, so active is cleared as well.
    const QVariantMap cleared { { "active", false }, { "isJammed", false }, { "isDoorOpen", false },
        { "cardInMouth", false }, { "cardInRfid", false }, { "cartridge", "" }, { "cartridgePercent", 0 } };
    QTest::newRow("empty device") << QByteArray(R"({"service":true,"device":{}})") << cleared;
    QTest::newRow("device missing") << QByteArray(R"({"service":true})") << cleared;
    // A string for a bool, a number for a bool, a number for a string and a string for an int are
    // all treated as absent, not converted.
    QTest::newRow("wrong member types") << QByteArray(
        R"({"service":true,"device":{"active":"yes","isJammed":1,"cartridge":5,"cartridgePercent":"50"}})")
                                        << cleared;
    QVariantMap partial = cleared;
    partial.insert("active", true);
    partial.insert("cardInRfid", true);
    partial.insert("cartridge", "full");
    QTest::newRow("partial") << QByteArray(
        R"({"service":true,"device":{"active":true,"cardInRfid":true,"cartridge":"full"}})")
                             << partial;
    QVariantMap all { { "active", true }, { "isJammed", true }, { "isDoorOpen", true },
        { "cardInMouth", true }, { "cardInRfid", true }, { "cartridge", "reserve" },
        { "cartridgePercent", 7 } };
    QTest::newRow("everything set") << QByteArray(
        R"({"service":true,"device":{"active":true,"isJammed":true,"isCartridgeDoorOpen":true,)"
        R"("cardInMouth":true,"cardInRfid":true,"cartridge":"reserve","cartridgePercent":7}})")
                                    << all;
    // Without a service member, or for a payload that is not an object, the values mirrored in
    // init stay, and only active reads false; the isJammed true in the first such row is ignored.
    QVariantMap offline { { "active", false }, { "isJammed", false }, { "isDoorOpen", false },
        { "cardInMouth", false }, { "cardInRfid", false }, { "cartridge", "normal" },
        { "cartridgePercent", 50 } };
    QTest::newRow("service missing") << QByteArray(R"({"device":{"isJammed":true}})") << offline;
    QTest::newRow("an array") << QByteArray("[true]") << offline;
}

void tst_Dispenser::statusObjects()
{
    QFETCH(QByteArray, payload);
    QFETCH(QVariantMap, expected);
    // publishRaw sends the bytes as they are, independent of the simulator's own state; sync()
    // must succeed before the properties are read.
    sim().publishRaw("/status", payload);
    QVERIFY(m_rig->sync());
    QCOMPARE(sensors(), expected);
}

// Spies on every signal declared from Dispenser's own class onward, because methodOffset skips
// QObject's. The count check keeps the loop from passing with no spies. Two status messages
// matching the state init already applied must emit nothing.
void tst_Dispenser::repeatedStatusEmitsNothing()
{
    QList<std::shared_ptr<QSignalSpy>> spies;
    const QMetaObject* meta = m_dispenser->metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal)
            spies.append(std::make_shared<QSignalSpy>(m_dispenser.get(), method));
    }
    QVERIFY(spies.size() >= 15);
    sim().publishStatus();
    sim().publishStatus();
    QVERIFY(m_rig->sync());
    for (const auto& spy : spies)
        QCOMPARE(spy->count(), 0);
}

void tst_Dispenser::membersApplyInOrder()
{
    // A listener of one member sees those before it updated, those after not yet.
    QVariantMap seen;
    // Takes a full snapshot at the moment isJammed changes. active was already true, so it emits
    // nothing. The snapshot shows active and isJammed applied, and the door, mouth and cartridge
    // still at their old values.
    connect(m_dispenser.get(), &Dispenser::isJammedChanged, this, [this, &seen] { seen = sensors(); });
    sim().publishRaw("/status",
        R"({"service":true,"device":{"active":true,"isJammed":true,"isCartridgeDoorOpen":true,)"
        R"("cardInMouth":true,"cartridge":"full","cartridgePercent":99}})");
    QVERIFY(m_rig->sync());
    QCOMPARE(seen.value("active").toBool(), true);
    QCOMPARE(seen.value("isJammed").toBool(), true);
    QCOMPARE(seen.value("isDoorOpen").toBool(), false);
    QCOMPARE(seen.value("cardInMouth").toBool(), false);
    QCOMPARE(seen.value("cartridge").toString(), QString("normal"));
    // Afterwards the whole message, up to its last member, has been applied.
    QCOMPARE(m_dispenser->cartridgePercent(), 99);
}

void tst_Dispenser::changeLogLines()
{
    LogCapture log;
    // The door is waited on while open; the closing, the unjam and the deactivation are then sent
    // without waits, and each change must still log exactly one line.
    path().setJammed(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->isJammed(), TestTime::signal());
    path().setDoorOpen(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->isDoorOpen(), TestTime::signal());
    path().setDoorOpen(false);
    path().setJammed(false);
    path().setActive(false);
    QTRY_VERIFY_WITH_TIMEOUT(!m_dispenser->active(), TestTime::signal());
    QVERIFY(!m_dispenser->isJammed());
    QCOMPARE(log.count("[Dispenser] Jammed changed : true"), 1);
    QCOMPARE(log.count("[Dispenser] Jammed changed : false"), 1);
    QCOMPARE(log.count("[Dispenser] Door state changed : Open"), 1);
    QCOMPARE(log.count("[Dispenser] Door state changed : Closed"), 1);
    QCOMPARE(log.count("[Dispenser] Active changed : false"), 1);
}

void tst_Dispenser::cardEvents()
{
    QSignalSpy inserted(m_dispenser.get(), &Dispenser::cardInserted);
    QSignalSpy removed(m_dispenser.get(), &Dispenser::cardRemoved);
    QSignalSpy disposed(m_dispenser.get(), &Dispenser::cardDisposed);
    LogCapture log;
    // An empty removed payload and a disposed payload that holds a NUL after "{}" both count as
    // events. "garbage" on inserted fails to parse, so it logs one error and emits nothing. The
    // extra level under inserted is not an inserted event.
    sim().publishRaw("/card/removed", "");
    sim().publishRaw("/card/disposed", QByteArray("{}\0trailing bytes", 17));
    sim().publishRaw("/card/inserted", "garbage");
    sim().publishRaw("/card/inserted/extra", "{}");
    QVERIFY(m_rig->sync());
    QCOMPARE(removed.count(), 1);
    QCOMPARE(disposed.count(), 1);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(log.count("[Dispenser] ERROR: Failed to parse JSON message (topic=oruv/dispenser/card/inserted) "
                       ":garbage )"),
        1);

    // The service's own events.
    QCOMPARE(settle(m_dispenser->enableAccept())->state, 1);
    // Acceptance is enabled first, so the simulator announces the inserted card itself.
    QVERIFY(path().insertCard(path().newBlankCard()));
    QVERIFY(inserted.wait(TestTime::signal()));
    QCOMPARE(inserted.count(), 1);
}

// The dispenser service sends C strings: the text ends at the first NUL byte and bytes that are
// not UTF-8 read as replacement characters. Garbage below no client's base is none of ours.
void tst_Dispenser::payloadsReadAsText()
{
    LogCapture log;
    // \xff is not valid UTF-8 and reads as a single replacement character.
    sim().publishRaw("/status", "{\"service\":true,\"device\":{\"active\":true,\"cartridge\":\"\xff\"}}");
    QVERIFY(m_rig->sync());
    QCOMPARE(m_dispenser->cartridge(), QString(QChar::ReplacementCharacter));
    sim().publishRaw("/status",
        QByteArray(R"({"service":true,"device":{"active":true,"cartridge":"low"}})") + QByteArray("\0{", 2));
    // Only "nope" is read, so this info message fails to parse and is the only critical line
    // expected.
    sim().publishRaw("/info", QByteArray("nope\0{}", 7));
    QVERIFY(m_rig->mqtt.publish("garbage", "device-rig/sync/garbage", 1));
    QVERIFY(m_rig->sync());
    QCOMPARE(m_dispenser->cartridge(), QString("low"));
    QCOMPARE(log.texts(QtCriticalMsg),
        QStringList {
            "[Dispenser] ERROR: Failed to parse JSON message (topic=oruv/dispenser/info) :nope )" });
}

void tst_Dispenser::movements_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<int>("code");
    // With an empty card path.
    const QList<QPair<bool, int>> outcomes {
        { false, CardPath::NoCardInMouth },
        { true, 0 },
        { false, CardPath::NoCardAtRfid },
        { false, CardPath::NoCardAtRfid },
        { false, CardPath::NoCardAtRfid },
        { true, 0 },
        { true, 0 },
    };
    for (int i = 0; i < movementTable().size(); ++i)
        QTest::newRow(movementTable().at(i).name) << i << outcomes.at(i).first << outcomes.at(i).second;
}

void tst_Dispenser::movements()
{
    QFETCH(int, index);
    QFETCH(bool, resolved);
    QFETCH(int, code);
    const Movement& movement = movementTable().at(index);
    // The description must equal CardPath::errorText(code) for successes with code 0 as well as
    // for refusals.
    auto outcome = settle(movement.run(*m_dispenser));
    QCOMPARE(outcome->state, resolved ? 1 : 2);
    QCOMPARE(outcome->value.code, code);
    QCOMPARE(outcome->value.description, CardPath::errorText(code));
    const QList<SimService::Request> requests = sim().requests();
    // Exactly one request, with id "1", because each test starts with a new client; the payload is
    // an empty JSON object.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).path, QString(movement.path));
    QCOMPARE(requests.at(0).id, QString("1"));
    QCOMPARE(requests.at(0).payload, QByteArray("{}"));
}

void tst_Dispenser::entranceWalk()
{
    // The reply stands for the movement: the card is on the RFID position when it comes.
    bool inRfidAtReply = false;
    auto issue = settle(m_dispenser->issue().done(
        [this, &inRfidAtReply](Dispenser::Result) { inRfidAtReply = m_dispenser->cardInRfid(); }));
    QCOMPARE(issue->state, 1);
    QCOMPARE(issue->value.code, 0);
    QVERIFY(issue->value.description.isEmpty());
    QVERIFY(inRfidAtReply);
    // Kept so the test can check the same card ends in the driver's hand.
    const QString uid = path().rfidCard();

    // The mouth sensor changes after the eject reply, as the card issuer expects.
    QStringList order;
    connect(m_dispenser.get(), &Dispenser::cardInMouthChanged, this, [&order] { order << "mouth"; });
    auto eject = settle(m_dispenser->eject().done([&order](Dispenser::Result) { order << "reply"; }));
    QCOMPARE(eject->state, 1);
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->cardInMouth(), TestTime::signal());
    QVERIFY(!m_dispenser->cardInRfid());
    QCOMPARE(order, QStringList({ "reply", "mouth" }));

    // The driver takes the card.
    QSignalSpy removed(m_dispenser.get(), &Dispenser::cardRemoved);
    // watch without settle, so the test can confirm it stays pending until the card is taken.
    auto collected = Outcome<Dispenser::Result>::watch(m_dispenser->waitCollect(5));
    QVERIFY(m_rig->sync());
    QCOMPARE(collected->state, 0);
    QVERIFY(m_rig->services.takeCard());
    QTRY_COMPARE_WITH_TIMEOUT(collected->state, 1, TestTime::signal());
    QCOMPARE(collected->value.code, 0);
    QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, TestTime::signal());
    QVERIFY(!m_dispenser->cardInMouth());
    QCOMPARE(path().hand(), QStringList { uid });

    const QList<SimService::Request> requests = sim().requests();
    // Two requests in total, so waitCollect sends none of its own; eject gets id "2" from the
    // client's counter.
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).path, QString("/issue"));
    QCOMPARE(requests.at(1).path, QString("/eject"));
    QCOMPARE(requests.at(1).id, QString("2"));
}

void tst_Dispenser::exitWalk()
{
    // path().insertCard is refused for this "unknown" card here.
    QVERIFY(!path().insertCard(QString("unknown")));
    QCOMPARE(settle(m_dispenser->enableAccept())->state, 1);

    // The card is drawn onto the RFID position before it is reported.
    bool inRfidAtEvent = false;
    connect(m_dispenser.get(), &Dispenser::cardInserted, this,
        [this, &inRfidAtEvent] { inRfidAtEvent = m_dispenser->cardInRfid(); });
    QSignalSpy inserted(m_dispenser.get(), &Dispenser::cardInserted);
    CardMemory card;
    card.uid = "04EE0000000001";
    card.format(CardMemory::ZelkTemplate);
    // Inserted through services, which return success once the card has been handed in.
    QVERIFY(m_rig->services.insertCard(card));
    QVERIFY(inserted.wait(TestTime::signal()));
    QVERIFY(inRfidAtEvent);
    QCOMPARE(path().rfidCard(), card.uid);

    QCOMPARE(settle(m_dispenser->eject())->state, 1);
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->cardInMouth(), TestTime::signal());
    auto collected = Outcome<Dispenser::Result>::watch(m_dispenser->waitCollect(5));
    QVERIFY(m_rig->sync());
    QVERIFY(m_rig->services.takeCard());
    QTRY_COMPARE_WITH_TIMEOUT(collected->state, 1, TestTime::signal());
    QCOMPARE(settle(m_dispenser->disableAccept())->state, 1);
    QVERIFY(!path().isAcceptEnabled());

    // With acceptance off, an inserted card stays in the mouth, unreported.
    QVERIFY(m_rig->services.insertCard(card.uid));
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->cardInMouth(), TestTime::signal());
    QVERIFY(m_rig->sync());
    // Still one: the second insertion raised no cardInserted.
    QCOMPARE(inserted.count(), 1);
    QVERIFY(!m_dispenser->cardInRfid());
}

void tst_Dispenser::retractAndDispose()
{
    QCOMPARE(settle(m_dispenser->issue())->state, 1);
    const QString uid = path().rfidCard();
    QCOMPARE(settle(m_dispenser->eject())->state, 1);
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->cardInMouth(), TestTime::signal());

    // Not taken in time.
    auto collected = settle(m_dispenser->waitCollect(1));
    QCOMPARE(collected->state, 2);
    QCOMPARE(collected->value.code, -1);
    QCOMPARE(collected->value.description, QString("Timeout"));

    // Pulled back: the RFID sensor changes after the reply.
    bool inRfidAtReply = true;
    auto accepted = settle(m_dispenser->accept().done(
        [this, &inRfidAtReply](Dispenser::Result) { inRfidAtReply = m_dispenser->cardInRfid(); }));
    QCOMPARE(accepted->state, 1);
    QVERIFY(!inRfidAtReply);
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->cardInRfid(), TestTime::signal());
    QVERIFY(!m_dispenser->cardInMouth());

    QSignalSpy disposed(m_dispenser.get(), &Dispenser::cardDisposed);
    // Disposing moves the card from the RFID position into the bin, emits cardDisposed and clears
    // the RFID sensor.
    QCOMPARE(settle(m_dispenser->dispose())->state, 1);
    QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, TestTime::signal());
    QTRY_VERIFY_WITH_TIMEOUT(!m_dispenser->cardInRfid(), TestTime::signal());
    QCOMPARE(path().bin(), QStringList { uid });
}

void tst_Dispenser::refusedMovements_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("code");
    // The index column picks a movement from movementTable, and the setup text picks the
    // conditions that refusedMovements builds.
    QTest::newRow("issue onto a card") << "card at rfid" << 1 << int(CardPath::CardAtRfid);
    QTest::newRow("issue from an empty cartridge") << "cartridge empty" << 1 << int(CardPath::CartridgeEmpty);
    QTest::newRow("issue jammed") << "jammed" << 1 << int(CardPath::Jammed);
    QTest::newRow("issue with the door open") << "door open" << 1 << int(CardPath::DoorOpen);
    QTest::newRow("issue inactive") << "inactive" << 1 << int(CardPath::NotActive);
    QTest::newRow("eject onto a card in the mouth")
        << "cards at rfid and mouth" << 3 << int(CardPath::MouthOccupied);
    QTest::newRow("accept onto a card") << "cards at rfid and mouth" << 0 << int(CardPath::CardAtRfid);
    QTest::newRow("enable acceptance jammed") << "jammed" << 5 << int(CardPath::Jammed);
}

void tst_Dispenser::refusedMovements()
{
    QFETCH(QString, setup);
    QFETCH(int, index);
    QFETCH(int, code);
    // Both card setups issue a card straight on the path model, with no client request, so it lies
    // on the RFID position.
    if (setup.contains("card at rfid") || setup.contains("cards at rfid"))
        QCOMPARE(path().issue(), int(CardPath::NoError));
    // Covers "cards at rfid and mouth", which adds a blank card in the mouth as well.
    if (setup.contains("mouth"))
        path().placeInMouth(path().newBlankCard());
    if (setup == "cartridge empty")
        path().setCartridge(0);
    if (setup == "jammed")
        path().setJammed(true);
    if (setup == "door open")
        path().setDoorOpen(true);
    if (setup == "inactive")
        path().setActive(false);
    // The path state is saved before the request so the test can show that a refused movement
    // changes nothing.
    const QJsonObject before = path().toJson();
    auto outcome = settle(movementTable().at(index).run(*m_dispenser));
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->value.code, code);
    QCOMPARE(outcome->value.description, CardPath::errorText(code));
    // Nothing moved.
    QCOMPARE(path().toJson(), before);
}

void tst_Dispenser::replyFailures_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("description");
    using R = SimService::Reply;
    // The code and description columns are both what the simulator is told to send and what the
    // rejection must carry.
    QTest::newRow("error 13") << int(R::Error) << QByteArray() << 13 << "Cartridge empty";
    QTest::newRow("error 15") << int(R::Error) << QByteArray() << 15 << "No card at RFID position";
    // Without completed true the request is rejected, even with code 0 and no description.
    QTest::newRow("not completed, no error") << int(R::Incomplete) << QByteArray() << 0 << "";
    QTest::newRow("empty payload") << int(R::Empty) << QByteArray() << 0 << "";
    QTest::newRow("error without code")
        << int(R::Raw) << QByteArray(R"({"completed":false,"error":{"description":"x"}})") << 0 << "x";
    // A code given as text and completed given as text are ignored, like absent members.
    QTest::newRow("code as text") << int(R::Raw) << QByteArray(R"({"completed":false,"error":{"code":"14"}})")
                                  << 0 << "";
    QTest::newRow("completed as text") << int(R::Raw) << QByteArray(R"({"completed":"true"})") << 0 << "";
    // An unparsable reply and a scalar reply give -1 with "Invalid response"; a lost reply gives
    // -1 with "Timeout".
    QTest::newRow("garbage") << int(R::Garbage) << QByteArray() << -1 << "Invalid response";
    QTest::newRow("scalar") << int(R::Raw) << QByteArray("42") << -1 << "Invalid response";
    QTest::newRow("lost") << int(R::Lost) << QByteArray() << -1 << "Timeout";
}

void tst_Dispenser::replyFailures()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, payload);
    QFETCH(int, code);
    QFETCH(QString, description);
    SimService::Reply reply;
    reply.kind = static_cast<SimService::Reply::Kind>(kind);
    reply.code = code;
    reply.text = description;
    reply.payload = payload;
    // Scripts only the next reply on /issue.
    sim().scriptReply("/issue", reply);
    auto outcome = settle(m_dispenser->issue());
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->settled, 1);
    QCOMPARE(outcome->value.code, code);
    QCOMPARE(outcome->value.description, description);
    // A second issue shows whether the first one moved a card.
    auto next = settle(m_dispenser->issue());
    if (kind == SimService::Reply::Lost) {
        // Served without an answer: the card lies on the RFID position, so
        // the next issue is refused with the code the card issuer forgives.
        QVERIFY(path().cardInRfid());
        QCOMPARE(next->state, 2);
        QCOMPARE(next->value.code, int(CardPath::CardAtRfid));
    } else {
        // Only that one reply was scripted, and nothing moved: the next issue is served.
        QCOMPARE(next->state, 1);
    }
}

void tst_Dispenser::silenceTimesOut()
{
    // The production default stays 30 s, while this client was built with RequestTimeoutMs.
    QCOMPARE(Dispenser::DefaultRequestTimeoutMs, 30000);
    sim().scriptReply("/eject", SimService::Reply::silent());
    QElapsedTimer timer;
    timer.start();
    auto outcome = settle(m_dispenser->eject());
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->value.code, -1);
    QCOMPARE(outcome->value.description, QString("Timeout"));
    // The elapsed time shows the rejection did not come before the configured timeout.
    QVERIFY(timer.elapsed() >= TestTime::earliest(RequestTimeoutMs));
}

void tst_Dispenser::waitCollect_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<bool>("warned");
    QTest::newRow("one second") << 1 << false;
    // Zero and negative values log the warning and wait the constructor's one second.
    QTest::newRow("zero") << 0 << true;
    QTest::newRow("negative") << -5 << true;
}

void tst_Dispenser::waitCollect()
{
    QFETCH(int, seconds);
    QFETCH(bool, warned);
    // No time given waits the default (1 s here), never forever and never not at all.
    LogCapture log;
    QElapsedTimer timer;
    timer.start();
    auto outcome = Outcome<Dispenser::Result>::watch(m_dispenser->waitCollect(seconds));
    // Still pending right after the call, while the warning is already logged.
    QCOMPARE(outcome->state, 0);
    QCOMPARE(log.contains("[Dispenser] WARN: Invalid collect timeout"), warned);
    QTRY_COMPARE_WITH_TIMEOUT(outcome->state, 2, TestTime::signal());
    QVERIFY(timer.elapsed() >= TestTime::earliest(1000));
    QCOMPARE(outcome->value.code, -1);
    QCOMPARE(outcome->value.description, QString("Timeout"));

    // And a card taken within the time resolves it.
    auto taken = Outcome<Dispenser::Result>::watch(m_dispenser->waitCollect(seconds));
    QVERIFY(m_rig->sync());
    // An empty removed payload is enough to resolve the wait.
    sim().publishRaw("/card/removed", "");
    QTRY_COMPARE_WITH_TIMEOUT(taken->state, 1, TestTime::signal());
}

void tst_Dispenser::waitCollectForAges()
{
    // Seconds beyond what milliseconds can hold wait as long as they can, not not at all.
    auto outcome
        = Outcome<Dispenser::Result>::watch(m_dispenser->waitCollect(std::numeric_limits<int>::max()));
    // After the sync, the wait is still pending, so it did not expire at once.
    QVERIFY(m_rig->sync());
    QCOMPARE(outcome->state, 0);
    sim().publishRaw("/card/removed", "{}");
    QTRY_COMPARE_WITH_TIMEOUT(outcome->state, 1, TestTime::signal());
}

// Request ids are counted per client: the RFID client's first request and the dispenser's first
// request both get "1".
void tst_Dispenser::requestIdsPerClient()
{
    manager::RFID rfid(m_rig->mqtt, DeviceServices::DefaultRfidBase);
    QSignalSpy done(&m_rig->services.rfid(), &SimService::replied);
    rfid.disable();
    // The RFID reply is awaited first, so its request comes before the dispenser's two.
    QVERIFY(done.wait(TestTime::signal()));
    settle(m_dispenser->issue());
    settle(m_dispenser->eject());
    QCOMPARE(m_rig->services.rfid().requests().at(0).id, QString("1"));
    QCOMPARE(sim().requests().at(0).id, QString("1"));
    QCOMPARE(sim().requests().at(1).id, QString("2"));
}

// Both calls on a client whose MqttClient never connected are rejected at once, as the state is
// checked without waiting, with -1 and "Not connected".
void tst_Dispenser::notConnected()
{
    manager::MqttClient offline;
    Dispenser dispenser(offline, DeviceServices::DefaultDispenserBase);
    auto outcome = Outcome<Dispenser::Result>::watch(dispenser.issue());
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->value.code, -1);
    QCOMPARE(outcome->value.description, QString("Not connected"));
    auto collect = Outcome<Dispenser::Result>::watch(dispenser.waitCollect(60));
    QCOMPARE(collect->state, 2);
    QCOMPARE(collect->value.description, QString("Not connected"));
}

void tst_Dispenser::racyOrder()
{
    // The card is placed on the RFID position through the path model, without a client request.
    QCOMPARE(path().issue(), int(CardPath::NoError));
    QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->cardInRfid(), TestTime::signal());
    sim().setRacy(true);
    // The mouth sensor changes before the reply: a waiter started at the reply misses it.
    bool inMouthAtReply = false;
    auto eject = settle(m_dispenser->eject().done(
        [this, &inMouthAtReply](Dispenser::Result) { inMouthAtReply = m_dispenser->cardInMouth(); }));
    QCOMPARE(eject->state, 1);
    QVERIFY(inMouthAtReply);
}

void tst_Dispenser::insertionOrder_data()
{
    QTest::addColumn<bool>("insertedFirst");
    QTest::newRow("status first, as by default") << false;
    QTest::newRow("announcement first") << true;
}

// The two messages of a card drawn in come in the order the lane is told, card after card.
void tst_Dispenser::insertionOrder()
{
    QFETCH(bool, insertedFirst);
    if (insertedFirst)
        QCOMPARE(m_rig->services.control("inserted-first", QJsonObject { { "on", true } }), QString());
    QCOMPARE(sim().insertedBeforeStatus(), insertedFirst);
    QCOMPARE(settle(m_dispenser->enableAccept())->state, 1);

    QList<bool> inRfidAtEvent;
    connect(m_dispenser.get(), &Dispenser::cardInserted, this,
        [this, &inRfidAtEvent] { inRfidAtEvent << m_dispenser->cardInRfid(); });
    CardMemory card;
    card.uid = "04EE0000000002";
    card.format(CardMemory::ZelkTemplate);
    for (int round = 1; round <= 2; ++round) {
        QVERIFY(m_rig->services.insertCard(card));
        QTRY_COMPARE_WITH_TIMEOUT(inRfidAtEvent.size(), round, TestTime::signal());
        // If status comes first, cardInRfid is already true when cardInserted fires; if the
        // announcement comes first, it is still false.
        QCOMPARE(inRfidAtEvent.last(), !insertedFirst);
        QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->cardInRfid(), TestTime::signal());
        // Each round ejects the card and has it taken, so the second round starts from an empty
        // path.
        QCOMPARE(settle(m_dispenser->eject())->state, 1);
        QTRY_VERIFY_WITH_TIMEOUT(m_dispenser->cardInMouth(), TestTime::signal());
        QVERIFY(m_rig->services.takeCard());
        QTRY_VERIFY_WITH_TIMEOUT(!m_dispenser->cardInMouth(), TestTime::signal());
    }
}

// Runs without a GUI, on a QCoreApplication event loop, which the signal waits and MQTT traffic
// need.
QTEST_GUILESS_MAIN(tst_Dispenser)
#include "tst_Dispenser.moc"
