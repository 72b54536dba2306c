/*
 * Tests a manager::RFID client against a simulated reader service that is reached over the MQTT
 * connection of a DeviceRig. The tests cover how the client mirrors the service's info and status
 * topics, reacts to card found, removed and autoread messages, numbers its requests, and settles
 * each Deferred it returns. Before every test except stateNames, init builds a new rig and client
 * and waits until the client is Idle and knows the software version. cleanup destroys the client
 * before the rig. In the checks, an Outcome state of 0 means not yet settled, 1 means resolved and
 * 2 means rejected.
 */
#include "DeviceRig.h"
#include "devices/RFID.h"
#include "devices/ZELKv1Card.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <memory>

using manager::RFID;

namespace {

// Requests time out quickly here so that silence costs little, yet not on a loaded machine.
const int RequestTimeoutMs = TestTime::scaled(600);

QJsonObject parse(const QByteArray& text)
{
    // Text that is not JSON, or JSON that is not an object, gives an empty object here, because
    // QJsonDocument::fromJson returns a null document in both cases.
    return QJsonDocument::fromJson(text).object();
}

// A card that went through the entrance twice, as the reader holds it.
CardMemory visitorCard()
{
    // The usage counter is 2 and the two log entries carry counters 0 and 1, so each entry holds
    // the count from before its own use. exitWalk and autoread depend on customsId 1207, on the
    // status "active" and on the last entry being an exit.
    return CardMemory::fromJson(parse(R"({
        "uid": "04EE0000000001", "type": 256, "template": "ZELKv1",
        "data": {
            "info": {"version": 0, "customsId": 1207, "status": "active"},
            "usageCounter": 2,
            "usageLog": [
                {"timestamp": "2024-03-01T07:05:09", "type": "entry", "usageCounter": 0,
                 "deviceId": "T-01", "locationId": "L-7"},
                {"timestamp": "2024-03-01T09:15:00", "type": "exit", "usageCounter": 1,
                 "deviceId": "T-02", "locationId": "L-8"}
            ]
        }})"));
}

} // namespace

// Each slot runs on its own rig and client, so no test depends on what an earlier one left on the
// reader or the card path.
class tst_RFID : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void stateNames_data();
    void stateNames();

    void infoAndStatusMirrored();
    void serviceOfflineAndBack();
    void statusObjects_data();
    void statusObjects();
    void repeatedStatusEmitsNothing();
    void idleStatusClearsActiveCard_data();
    void idleStatusClearsActiveCard();
    void cardFoundTwice();
    void cardRemoved();
    void garbagePayloads();
    void payloadsReadAsSent();
    void foreignTopicsIgnored();

    void entranceWalk();
    void exitWalk();
    void requestIdsCountFromOne();
    void requestFailures_data();
    void requestFailures();
    void lateReplyIgnored();
    void readerErrorRefusesRequests();
    void completedReplyWithoutDataClearsCard();
    void cardOfAnotherTemplate();
    void writeWithoutCard();
    void clientGoneBeforeReply();
    void notConnected();

    void waitCardFoundRefused_data();
    void waitCardFoundRefused();
    void waitCardFoundSearching();
    void waitCardFoundInCardFoundWithoutCard();
    void foundTagKeptThroughReplies_data();
    void foundTagKeptThroughReplies();
    void foundTagForgotten_data();
    void foundTagForgotten();
    void autoread();
    void beeps();

private:
    // Both helpers go through m_rig, so they may only be used after init has built it; stateNames
    // never gets a rig.
    RfidService& sim() { return m_rig->services.rfid(); }
    CardPath& path() { return m_rig->services.path(); }
    // A message on a reader topic that every test can wait for: everything
    // published before it has been handled once it arrives.
    void sync();
    // Returns the Outcome even if the Deferred never settles; its state then stays 0 and the
    // caller's comparison fails.
    QSharedPointer<Outcome<RFID::Result>> settle(Deferred<RFID::Result> deferred);
    // Resolves with the result of waitCardFound. It rejects with enable's result if enable fails,
    // or with waitCardFound's result if the wait fails.
    Deferred<RFID::Result> enableAndFind();

    // m_rfid is built on m_rig->mqtt, so m_rig must outlive it; cleanup resets them in that order.
    std::unique_ptr<DeviceRig> m_rig;
    std::unique_ptr<RFID> m_rfid;
};

void tst_RFID::init()
{
    // The names need no reader.
    if (QTest::currentTestFunction() == QLatin1String("stateNames"))
        return;
    // A new rig per test gives each test a simulator with default identity, an Idle reader and an
    // empty request log, which is why request ids and counts start fresh.
    m_rig = std::make_unique<DeviceRig>();
    // RequestTimeoutMs is passed as the request timeout, so silent or late replies reject with
    // "Timeout" after about 600 scaled milliseconds.
    m_rfid = std::make_unique<RFID>(m_rig->mqtt, DeviceServices::DefaultRfidBase, nullptr, RequestTimeoutMs);
    QVERIFY(m_rig->start());
    // Waiting for Idle and then for a non-empty software string makes sure both the status and the
    // info topics have arrived. Tests that read identity or count signals then see no late startup
    // messages.
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::Idle, TestTime::signal());
    QTRY_VERIFY_WITH_TIMEOUT(!m_rfid->software().isEmpty(), TestTime::signal());
}

void tst_RFID::cleanup()
{
    // The client goes first because it was constructed on the rig's MQTT connection.
    m_rfid.reset();
    m_rig.reset();
}

void tst_RFID::stateNames_data()
{
    // Each row pairs a raw number with the name stateToStr must give for it.
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");
    QTest::newRow("Init") << int(RFID::Init) << "Init";
    QTest::newRow("Idle") << int(RFID::Idle) << "Idle";
    QTest::newRow("Searching") << int(RFID::Searching) << "Searching";
    QTest::newRow("CardFound") << int(RFID::CardFound) << "CardFound";
    QTest::newRow("Updating") << int(RFID::Updating) << "Updating";
    QTest::newRow("Error") << int(RFID::Error) << "Error";
    // A number the service may send that names no state.
    QTest::newRow("6") << 6 << "Unknown";
    QTest::newRow("-1") << -1 << "Unknown";
}

void tst_RFID::stateNames()
{
    QFETCH(int, value);
    QFETCH(QString, name);
    // The int is cast straight to State, so the test covers numbers the enum does not name.
    QCOMPARE(RFID::stateToStr(RFID::State(value)), name);
}

void tst_RFID::sync()
{
    // A failing QVERIFY here returns only from sync, not from the calling test, which then fails
    // on its own next check.
    QVERIFY(m_rig->sync());
}

QSharedPointer<Outcome<RFID::Result>> tst_RFID::settle(Deferred<RFID::Result> deferred)
{
    // watch records how the Deferred settles; state stays 0 until it resolves or rejects.
    auto outcome = Outcome<RFID::Result>::watch(deferred);
    // The wait is capped at TestTime::signal(). On a timeout only a warning is logged, and the
    // caller's checks on state report the failure.
    if (!QTest::qWaitFor([outcome] { return outcome->state != 0; }, TestTime::signal()))
        qWarning("request did not settle");
    return outcome;
}

Deferred<RFID::Result> tst_RFID::enableAndFind()
{
    // Each step from the one before, as the card issuer does: the search
    // starts at once when the reader answers.
    Deferred<RFID::Result> result;
    // The raw pointer is captured so the lambda can call the client later; the client must still
    // exist when the enable reply comes.
    RFID* rfid = m_rfid.get();
    rfid->enable(false)
        .done([rfid, result](RFID::Result) {
            // waitCardFound is called from inside the done handler, so the wait starts in the same
            // event-loop turn as the enable reply, as a real caller would chain it.
            rfid->waitCardFound(1000)
                .done([result](RFID::Result found) { result.resolve(found); })
                .fail([result](RFID::Result found) { result.reject(found); });
        })
        .fail([result](RFID::Result failed) { result.reject(failed); });
    return result;
}

void tst_RFID::infoAndStatusMirrored()
{
    // These values are the simulator's default identity; init already waited for them to arrive.
    QCOMPARE(m_rfid->uid(), QString("RDR-5A3C-0001"));
    QCOMPARE(m_rfid->manufacturer(), QString("Lane Simulator"));
    QCOMPARE(m_rfid->model(), QString("SIM-RF-13"));
    QCOMPARE(m_rfid->firmware(), QString("2.4.1"));
    QCOMPARE(m_rfid->software(), QString("1.3.0"));
    QCOMPARE(m_rfid->state(), RFID::Idle);
    QVERIFY(m_rfid->active());
    QVERIFY(m_rfid->error().isEmpty());
    QVERIFY(!m_rfid->activeCard());

    // A new identity reaches each property once; unchanged ones stay quiet.
    QSignalSpy uid(m_rfid.get(), &RFID::uidChanged);
    QSignalSpy model(m_rfid.get(), &RFID::modelChanged);
    QSignalSpy software(m_rfid.get(), &RFID::softwareChanged);
    // Only the model inside the "device" object is changed; the rest of info is republished as it
    // was.
    QJsonObject info = sim().info();
    QJsonObject device = info.value("device").toObject();
    device.insert("model", "SIM-RF-14");
    info.insert("device", device);
    sim().setInfo(info);
    // Waiting for modelChanged alone is not enough to count the other spies; sync makes sure any
    // stray uidChanged or softwareChanged would already have been delivered.
    QVERIFY(model.wait(TestTime::signal()));
    sync();
    QCOMPARE(m_rfid->model(), QString("SIM-RF-14"));
    // Each changed property emits exactly one signal, and unchanged properties emit none, even
    // though the whole info object was published again.
    QCOMPARE(model.count(), 1);
    QCOMPARE(uid.count(), 0);
    QCOMPARE(software.count(), 0);
}

void tst_RFID::serviceOfflineAndBack()
{
    QSignalSpy state(m_rfid.get(), &RFID::stateChanged);
    QSignalSpy error(m_rfid.get(), &RFID::errorChanged);
    // Going offline gives exactly one stateChanged to Error and one errorChanged with the offline
    // text, and active turns false.
    sim().setOnline(false);
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::Error, TestTime::signal());
    QCOMPARE(m_rfid->error(), QString("Service is offline"));
    QVERIFY(!m_rfid->active());
    QCOMPARE(state.count(), 1);
    QCOMPARE(error.count(), 1);

    // An offline service answers nothing.
    auto outcome = settle(m_rfid->enable(false));
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->value.error, QString("Timeout"));

    // Once back online, the client returns to Idle, clears the error and is active again, with no
    // request needed.
    sim().setOnline(true);
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::Idle, TestTime::signal());
    QVERIFY(m_rfid->error().isEmpty());
    QVERIFY(m_rfid->active());
}

void tst_RFID::statusObjects_data()
{
    // Every row expects exactly one stateChanged, because the client starts in Idle (1) and no row
    // leads to state 1.
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("active");
    // Any payload whose "service" is not the boolean true, including a missing key, a string or a
    // non-object, leads to Error (5) with the offline text.
    QTest::newRow("service false") << QByteArray(R"({"service":false})") << 5 << "Service is offline"
                                   << false;
    QTest::newRow("service missing") << QByteArray("{}") << 5 << "Service is offline" << false;
    QTest::newRow("service not a bool")
        << QByteArray(R"({"service":"yes","device":{"state":1}})") << 5 << "Service is offline" << false;
    QTest::newRow("an array") << QByteArray("[1,2]") << 5 << "Service is offline" << false;
    // With service true but no "device" object, the state becomes Init (0) with no error.
    QTest::newRow("device missing") << QByteArray(R"({"service":true})") << 0 << "" << false;
    // In these rows active is true only for states 2 and 3; Updating (4), Error (5) and unknown
    // states are inactive.
    QTest::newRow("searching, error null")
        << QByteArray(R"({"service":true,"device":{"state":2,"error":null}})") << 2 << "" << true;
    QTest::newRow("card found, no error")
        << QByteArray(R"({"service":true,"device":{"state":3}})") << 3 << "" << true;
    QTest::newRow("updating") << QByteArray(
        R"({"service":true,"device":{"state":4,"error":"Updating firmware"}})")
                              << 4 << "Updating firmware" << false;
    QTest::newRow("error") << QByteArray(R"({"service":true,"device":{"state":5,"error":"Antenna fault"}})")
                           << 5 << "Antenna fault" << false;
    // An unknown state such as 9 is kept as the raw number, and an error that is not a string is
    // read as empty.
    QTest::newRow("unknown state, error a number")
        << QByteArray(R"({"service":true,"device":{"state":9,"error":7}})") << 9 << "" << false;
}

void tst_RFID::statusObjects()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, state);
    QFETCH(QString, error);
    QFETCH(bool, active);
    LogCapture log;
    QSignalSpy stateSpy(m_rfid.get(), &RFID::stateChanged);
    sim().publishRaw("/status", payload);
    sync();
    QCOMPARE(int(m_rfid->state()), state);
    QCOMPARE(m_rfid->error(), error);
    QCOMPARE(m_rfid->active(), active);
    // Example: for the Searching row, state is 2, which is not Idle, so one stateChanged is
    // expected.
    QCOMPARE(stateSpy.count(), state == RFID::Idle ? 0 : 1);
    // States above Error (5) are logged under the name "Unknown".
    if (state > 5)
        QVERIFY(log.contains("[RFID] State changed : Unknown"));
}

void tst_RFID::repeatedStatusEmitsNothing()
{
    QSignalSpy state(m_rfid.get(), &RFID::stateChanged);
    QSignalSpy error(m_rfid.get(), &RFID::errorChanged);
    QSignalSpy card(m_rfid.get(), &RFID::activeCardChanged);
    // publishStatus repeats the simulator's current Idle status. A report identical to what the
    // client already holds changes nothing, so every spy stays at 0.
    sim().publishStatus();
    sim().publishStatus();
    sync();
    QCOMPARE(state.count(), 0);
    QCOMPARE(error.count(), 0);
    QCOMPARE(card.count(), 0);
}

void tst_RFID::idleStatusClearsActiveCard_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("cleared");
    // Columns: the state forced before a card is announced, then the state in the status report
    // that follows. Only a report of Idle (1) clears the card.
    QTest::newRow("idle") << 2 << 1 << true;
    // Before is Idle and the report is Idle again, yet the card is still cleared. So it is the
    // Idle report that clears the card, not a change of state.
    QTest::newRow("idle again") << 1 << 1 << true;
    QTest::newRow("searching") << 1 << 2 << false;
    QTest::newRow("card found") << 1 << 3 << false;
}

void tst_RFID::idleStatusClearsActiveCard()
{
    QFETCH(int, before);
    QFETCH(int, state);
    QFETCH(bool, cleared);
    sim().forceState(before);
    // The client must have mirrored the forced state before the card is announced, or the
    // following status report could be compared against the wrong starting state.
    QTRY_COMPARE_WITH_TIMEOUT(int(m_rfid->state()), before, TestTime::signal());
    sim().announceFound("04AB0000000001", 4);
    QTRY_VERIFY_WITH_TIMEOUT(m_rfid->activeCard(), TestTime::signal());

    LogCapture log;
    QSignalSpy card(m_rfid.get(), &RFID::activeCardChanged);
    sim().publishRaw(
        "/status", QString(R"({"service":true,"device":{"state":%1,"error":null}})").arg(state).toUtf8());
    sync();
    QCOMPARE(int(m_rfid->state()), state);
    QCOMPARE(!m_rfid->activeCard(), cleared);
    QCOMPARE(card.count(), cleared ? 1 : 0);
    QCOMPARE(log.count("[RFID] WARN: RF disabled. Clearing active card"), cleared ? 1 : 0);
    if (cleared)
        QVERIFY(log.contains("[RFID] Active tag changed : old=04AB0000000001 new=<none>"));
}

void tst_RFID::cardFoundTwice()
{
    LogCapture log;
    QSignalSpy found(m_rfid.get(), &RFID::cardFound);
    QSignalSpy changed(m_rfid.get(), &RFID::activeCardChanged);
    sim().announceFound("04AB0000000001", 4);
    QTRY_COMPARE_WITH_TIMEOUT(found.count(), 1, TestTime::signal());
    // The two Tag pointers are kept so the test can show that a repeated announcement replaces the
    // tag object, not just its fields.
    const Tag::Ptr first = m_rfid->activeCard();
    sim().announceFound("04AB0000000001", 4);
    QTRY_COMPARE_WITH_TIMEOUT(found.count(), 2, TestTime::signal());
    const Tag::Ptr second = m_rfid->activeCard();
    QVERIFY(first && second);
    // The same uid announced twice still yields a new Tag. activeCardChanged fires for both
    // announcements, and the second is logged with the same old and new uid.
    QVERIFY(first != second);
    QCOMPARE(second->uid(), QString("04AB0000000001"));
    QCOMPARE(int(second->type()), 4);
    // The cardFound signal carries the new active tag, not the one it replaced.
    QCOMPARE(found.at(1).at(0).value<Tag::Ptr>(), second);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(log.count("[RFID] Active tag changed : old=<none> new=04AB0000000001"), 1);
    QCOMPARE(log.count("[RFID] Active tag changed : old=04AB0000000001 new=04AB0000000001"), 1);
}

void tst_RFID::cardRemoved()
{
    QSignalSpy removed(m_rfid.get(), &RFID::cardRemoved);
    QSignalSpy changed(m_rfid.get(), &RFID::activeCardChanged);
    // No active card: the signal carries none and nothing changes.
    sim().publishRaw("/card/removed", "{}");
    QVERIFY(removed.wait(TestTime::signal()));
    QVERIFY(!removed.at(0).at(0).value<Tag::Ptr>());
    QCOMPARE(changed.count(), 0);

    sim().announceFound("04AB0000000001", 4);
    QTRY_VERIFY_WITH_TIMEOUT(m_rfid->activeCard(), TestTime::signal());
    const Tag::Ptr tag = m_rfid->activeCard();
    // The payload is a JSON array and still counts as a removal; it carries the tag that was
    // active and leaves no active card.
    sim().publishRaw("/card/removed", "[]");
    QVERIFY(removed.wait(TestTime::signal()));
    QCOMPARE(removed.at(1).at(0).value<Tag::Ptr>(), tag);
    QVERIFY(!m_rfid->activeCard());
}

void tst_RFID::garbagePayloads()
{
    sim().announceFound("04AB0000000001", 4);
    QTRY_VERIFY_WITH_TIMEOUT(m_rfid->activeCard(), TestTime::signal());
    LogCapture log;
    QSignalSpy removed(m_rfid.get(), &RFID::cardRemoved);
    QSignalSpy state(m_rfid.get(), &RFID::stateChanged);
    // Each of the four payloads fails to parse and is logged with its text; none reaches the
    // handler of its topic.
    sim().publishRaw("/status", "state=5");
    sim().publishRaw("/card/removed", "");
    sim().publishRaw("/card", "{\"uid\":");
    sim().publishRaw("/info", QByteArray("\xff\xfe{", 3));
    sync();
    QCOMPARE(log.count("[RFID] Failed to parse JSON message: state=5"), 1);
    QCOMPARE(log.count("[RFID] Failed to parse JSON message: {\"uid\":"), 1);
    // count matches by containment, so this bare prefix is found in all four log lines, while each
    // fuller text above is found once.
    QCOMPARE(log.count("[RFID] Failed to parse JSON message: "), 4);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(state.count(), 0);
    // Because nothing was handled, the card stays active, the state keeps still and the model
    // stays at its default.
    QVERIFY(m_rfid->activeCard());
    QCOMPARE(m_rfid->model(), QString("SIM-RF-13"));
}

// The reader service sends its JSON as it is: bytes after a NUL, or bytes that are not UTF-8 in
// a string, make a message that is no JSON. Garbage below no client's base is none of ours.
void tst_RFID::payloadsReadAsSent()
{
    LogCapture log;
    QSignalSpy state(m_rfid.get(), &RFID::stateChanged);
    QSignalSpy uid(m_rfid.get(), &RFID::uidChanged);
    // The 18 bytes are the 17-byte JSON object followed by a NUL. With the NUL the message is
    // rejected, and the logged text leaves the NUL out.
    sim().publishRaw("/status", QByteArray("{\"service\":false}\0", 18));
    // A byte that is not valid UTF-8 inside a JSON string makes the whole message fail to parse,
    // so uid never changes.
    sim().publishRaw("/info", "{\"device\":{\"uid\":\"\xff\"}}");
    // The "garbage" topic lies outside the client's base, so it is not logged at all; the two
    // critical lines expected below are the only ones.
    QVERIFY(m_rig->mqtt.publish("garbage", "device-rig/sync/garbage", 1));
    sync();
    const QStringList expected { "[RFID] Failed to parse JSON message: {\"service\":false}",
        "[RFID] Failed to parse JSON message: " + QString::fromUtf8("{\"device\":{\"uid\":\"\xff\"}}") };
    QCOMPARE(log.texts(QtCriticalMsg), expected);
    QCOMPARE(state.count(), 0);
    QCOMPARE(uid.count(), 0);
}

void tst_RFID::foreignTopicsIgnored()
{
    QSignalSpy found(m_rfid.get(), &RFID::cardFound);
    QSignalSpy uid(m_rfid.get(), &RFID::uidChanged);
    // A topic one level deeper than "/info", the bare "/card", a subtopic of "/card/found" and the
    // found topic under another base must all be ignored.
    sim().publishRaw("/info/extra", R"({"device":{"uid":"OTHER"}})");
    sim().publishRaw("/card", R"({"uid":"04AB","type":4})");
    sim().publishRaw("/card/found/x", R"({"uid":"04AB","type":4})");
    m_rig->mqtt.publish(R"({"uid":"04AB","type":4})", "oruv/rfid2/card/found", 0);
    sync();
    QCOMPARE(found.count(), 0);
    QCOMPARE(uid.count(), 0);
    QVERIFY(!m_rfid->activeCard());
}

void tst_RFID::entranceWalk()
{
    // issue moves a blank card to the reader position; rfidCard gives its uid for the checks
    // below.
    QCOMPARE(path().issue(), int(CardPath::NoError));
    const QString uid = path().rfidCard();

    // The reader reports Searching before it answers, and the card after.
    QStringList order;
    // order records stateChanged, the enable reply and cardFound as they happen, to prove the
    // sequence in which they arrive.
    connect(m_rfid.get(), &RFID::stateChanged, this,
        [&order, this] { order << RFID::stateToStr(m_rfid->state()); });
    connect(m_rfid.get(), &RFID::cardFound, this, [&order] { order << "found"; });
    const Deferred<RFID::Result> enable = m_rfid->enable(false);
    enable.done([&order](RFID::Result) { order << "reply"; });
    auto enabled = Outcome<RFID::Result>::watch(enable);
    Deferred<RFID::Result> search;
    RFID* rfid = m_rfid.get();
    // This second done handler runs after the one above, so "reply" is recorded before the wait
    // starts.
    enable.done([rfid, search](RFID::Result) {
        rfid->waitCardFound(1000)
            .done([search](RFID::Result found) { search.resolve(found); })
            .fail([search](RFID::Result found) { search.reject(found); });
    });
    auto found = Outcome<RFID::Result>::watch(search);
    QTRY_COMPARE_WITH_TIMEOUT(found->state, 1, TestTime::signal());
    QCOMPARE(enabled->state, 1);
    // The enable reply carries no card; the card arrives only through the found announcement.
    QVERIFY(!enabled->value.tag);
    QVERIFY(found->value.tag);
    QCOMPARE(found->value.tag->uid(), uid);
    QCOMPARE(int(found->value.tag->type()), CardMemory::DefaultType);
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::CardFound, TestTime::signal());
    // The client shows Searching before the enable reply, then the card is found, and only then
    // the state becomes CardFound.
    QCOMPARE(order, QStringList({ "Searching", "reply", "found", "CardFound" }));

    // createCard formats the card with the template. Its reply is a ZELKv1Card with status
    // "available", and that reply becomes the active card.
    auto created = settle(m_rfid->createCard("ZELKv1"));
    QCOMPARE(created->state, 1);
    auto blank = created->value.tag.dynamicCast<ZELKv1Card>();
    QVERIFY(blank);
    QCOMPARE(blank->uid(), uid);
    QCOMPARE(blank->status(), QString("available"));
    QCOMPARE(m_rfid->activeCard(), created->value.tag);

    // The card to write takes its uid and type from the tag found, not from the card created.
    auto card = QSharedPointer<ZELKv1Card>::create();
    card->setUid(found->value.tag->uid());
    card->setType(found->value.tag->type());
    card->setCustomsId(1207);
    card->setStatus("active");
    // The entry is added before the counter is raised, so it records counter 0 while the card's
    // counter becomes 1; both are checked in the write params below.
    card->addUsageLog("entry", "T-01", "L-7");
    card->incrUsageCounter(1);
    auto written = settle(m_rfid->writeCard(card));
    QCOMPARE(written->state, 1);
    auto writtenCard = written->value.tag.dynamicCast<ZELKv1Card>();
    QVERIFY(writtenCard);
    QCOMPARE(writtenCard->customsId(), 1207);
    QCOMPARE(writtenCard->usageLogs().size(), 1);

    // A completed disable clears the active card; the state returns to Idle from the reader's own
    // status report.
    auto disabled = settle(m_rfid->disable());
    QCOMPARE(disabled->state, 1);
    QVERIFY(!m_rfid->activeCard());
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::Idle, TestTime::signal());

    // What went over the wire, in order, with ids counted from 1.
    const QList<SimService::Request> requests = sim().requests();
    QCOMPARE(requests.size(), 4);
    const QStringList paths { "/enable", "/card/create", "/card/write", "/disable" };
    // Expected params in request order: autoread false for enable, the template for create, the
    // card's full JSON for write, and an empty object for disable.
    const QList<QJsonObject> params {
        QJsonObject { { "autoread", false } },
        QJsonObject { { "template", "ZELKv1" } },
        static_cast<Card::Ptr>(card)->toJson(),
        QJsonObject(),
    };
    for (int i = 0; i < requests.size(); ++i) {
        QCOMPARE(requests.at(i).path, paths.at(i));
        // Example: the third request, the write, has i equal to 2, so its id must be "3".
        QCOMPARE(requests.at(i).id, QString::number(i + 1));
        QCOMPARE(requests.at(i).params, params.at(i));
    }
    const QJsonObject data = requests.at(2).params.value("data").toObject();
    QCOMPARE(data.value("usageCounter").toInt(), 1);
    QCOMPARE(data.value("usageLog").toArray().size(), 1);
    QCOMPARE(data.value("usageLog").toArray().at(0).toObject().value("usageCounter").toInt(), 0);

    // The card now holds what was written.
    const CardMemory memory = path().card(uid);
    QCOMPARE(memory.templateName, QString("ZELKv1"));
    QCOMPARE(memory.data.value("info").toObject().value("customsId").toInt(), 1207);
    QCOMPARE(memory.usageLog.size(), 1);
}

void tst_RFID::exitWalk()
{
    const CardMemory inserted = visitorCard();
    // The card is stored first and then placed at the reader, so enableAndFind finds this uid
    // rather than a blank card.
    path().storeCard(inserted);
    path().placeAtRfid(inserted.uid);

    auto found = settle(enableAndFind());
    QCOMPARE(found->state, 1);
    QCOMPARE(found->value.tag->uid(), inserted.uid);
    // "auto" lets the card's own template pick the card type; 1 asks for one usage entry.
    auto read = settle(m_rfid->readCard("auto", 1));
    QCOMPARE(read->state, 1);
    auto card = read->value.tag.dynamicCast<ZELKv1Card>();
    QVERIFY(card);
    QCOMPARE(card->customsId(), 1207);
    QCOMPARE(card->status(), QString("active"));
    QCOMPARE(card->usageCounter(), 2);
    // One usage entry asked for: the latest.
    QCOMPARE(card->usageLogs().size(), 1);
    QCOMPARE(card->lastUsage()->type, QString("exit"));
    QCOMPARE(m_rfid->activeCard(), static_cast<Tag::Ptr>(card));
    // The request params show the read asks for zero top-up entries when none are requested.
    QCOMPARE(sim().requests("/card/read").at(0).params,
        (QJsonObject { { "template", "auto" }, { "usageLogs", 1 }, { "topupLogs", 0 } }));

    // Written back without enabling the reader again.
    card->addUsageLog("exit", "T-09", "L-9");
    card->incrUsageCounter(1);
    auto written = settle(m_rfid->writeCard(card));
    QCOMPARE(written->state, 1);
    auto disabled = settle(m_rfid->disable());
    QCOMPARE(disabled->state, 1);
    // The write and the disable need no second enable; the reader stays enabled from the first
    // one.
    QCOMPARE(sim().requests("/enable").size(), 1);

    const CardMemory memory = path().card(inserted.uid);
    // The written card held only the entry it had read plus the new one, yet the memory ends with
    // three entries. So the older entry that was never read survives the write.
    QCOMPARE(memory.usageLog.size(), 3);
    QCOMPARE(memory.usageLog.at(2).toObject().value("deviceId").toString(), QString("T-09"));
    QCOMPARE(memory.data.value("usageCounter").toInt(), 3);
}

void tst_RFID::requestIdsCountFromOne()
{
    // A second client on the same connection counts on its own.
    RFID other(m_rig->mqtt, DeviceServices::DefaultRfidBase, nullptr, RequestTimeoutMs);
    // settle is used only to wait here; the outcomes are not checked, only the ids sent.
    settle(m_rfid->disable());
    settle(m_rfid->disable());
    settle(other.disable());
    const QList<SimService::Request> requests = sim().requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests.at(0).id, QString("1"));
    QCOMPARE(requests.at(1).id, QString("2"));
    // Each RFID object keeps its own counter: this client sent 1 and 2, and the other client's
    // first request is again 1.
    QCOMPARE(requests.at(2).id, QString("1"));
}

void tst_RFID::requestFailures_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("error");
    using R = SimService::Reply;
    // reply.text supplies the error for the Error kind only; every row is a rejection, and the
    // expected error is what the Outcome carries.
    QTest::newRow("error with what") << int(R::Error) << QByteArray() << "Antenna fault";
    QTest::newRow("not completed, no error") << int(R::Incomplete) << QByteArray() << "";
    // An empty payload rejects with an empty error, not with "Invalid response" as text that is
    // not JSON or not an object does.
    QTest::newRow("empty payload") << int(R::Empty) << QByteArray() << "";
    QTest::newRow("garbage") << int(R::Garbage) << QByteArray() << "Invalid response";
    QTest::newRow("array") << int(R::Raw) << QByteArray("[1,2]") << "Invalid response";
    // A "completed" that is not a bool counts as not completed. An error that is not an object, or
    // a "what" that is not a string, gives an empty error text.
    QTest::newRow("completed not a bool") << int(R::Raw) << QByteArray(R"({"completed":"yes"})") << "";
    QTest::newRow("error not an object")
        << int(R::Raw) << QByteArray(R"({"completed":false,"error":"boom"})") << "";
    QTest::newRow("what a number") << int(R::Raw) << QByteArray(R"({"completed":false,"error":{"what":5}})")
                                   << "";
    // Silent and Lost replies both end in the client's own "Timeout".
    QTest::newRow("silent") << int(R::Silent) << QByteArray() << "Timeout";
    QTest::newRow("lost") << int(R::Lost) << QByteArray() << "Timeout";
}

void tst_RFID::requestFailures()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);
    // Searching plus an announced card gives an active card, so the test can check that a failed
    // read leaves it untouched.
    sim().forceState(RFID::Searching);
    sim().announceFound("04AB0000000001", 4);
    QTRY_VERIFY_WITH_TIMEOUT(m_rfid->activeCard(), TestTime::signal());
    const Tag::Ptr card = m_rfid->activeCard();

    SimService::Reply reply;
    reply.kind = static_cast<SimService::Reply::Kind>(kind);
    reply.text = "Antenna fault";
    reply.payload = payload;
    sim().scriptReply("/card/read", reply);
    QSignalSpy changed(m_rfid.get(), &RFID::activeCardChanged);
    auto outcome = Outcome<RFID::Result>::watch(m_rfid->readCard("auto", 1));
    QTRY_COMPARE_WITH_TIMEOUT(outcome->state, 2, TestTime::signal());
    // settled stays at 1: a failure rejects the Deferred exactly once, even for kinds that are
    // answered and also time out.
    QCOMPARE(outcome->settled, 1);
    QVERIFY(!outcome->value.tag);
    QCOMPARE(outcome->value.error, error);
    // A failed request leaves the active card alone.
    QCOMPARE(m_rfid->activeCard(), card);
    QCOMPARE(changed.count(), 0);
}

void tst_RFID::lateReplyIgnored()
{
    // The reply is delayed 300 ms past the request timeout, so the client has already rejected the
    // Deferred with "Timeout" when it arrives.
    sim().scriptReply("/enable", SimService::Reply::delayed(RequestTimeoutMs + 300));
    QSignalSpy replied(&sim(), &SimService::replied);
    QSignalSpy state(m_rfid.get(), &RFID::stateChanged);
    auto outcome = Outcome<RFID::Result>::watch(m_rfid->enable(false));
    QTRY_COMPARE_WITH_TIMEOUT(outcome->state, 2, TestTime::signal());
    QCOMPARE(outcome->value.error, QString("Timeout"));
    // replied shows the late reply really went out before the checks below run.
    QVERIFY(replied.wait(TestTime::signal()));
    // The reader's Searching state still comes through its status topic, independent of the reply
    // that came too late.
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::Searching, TestTime::signal());
    sync();
    // The late reply is not delivered to the Deferred a second time, so the outcome stays rejected
    // once.
    QCOMPARE(outcome->settled, 1);
    QCOMPARE(outcome->state, 2);
}

void tst_RFID::readerErrorRefusesRequests()
{
    // Once the reader reports an error, the client goes to Error with the reader's text and
    // becomes inactive.
    sim().setReaderError(true, "Antenna fault");
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::Error, TestTime::signal());
    QCOMPARE(m_rfid->error(), QString("Antenna fault"));
    QVERIFY(!m_rfid->active());
    // The enable is rejected with the reader's error text, not with "Timeout".
    auto outcome = settle(m_rfid->enable(false));
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->value.error, QString("Antenna fault"));

    sim().setReaderError(false);
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::Idle, TestTime::signal());
    QVERIFY(m_rfid->error().isEmpty());
    // After the error clears and the client is back in Idle, the same request resolves.
    QCOMPARE(settle(m_rfid->enable(false))->state, 1);
}

void tst_RFID::completedReplyWithoutDataClearsCard()
{
    sim().announceFound("04AB0000000001", 4);
    QTRY_VERIFY_WITH_TIMEOUT(m_rfid->activeCard(), TestTime::signal());
    LogCapture log;
    QSignalSpy changed(m_rfid.get(), &RFID::activeCardChanged);
    // The enable completes without data, and a completed reply without a card clears the card
    // announced before it.
    auto outcome = settle(m_rfid->enable(false));
    QCOMPARE(outcome->state, 1);
    QVERIFY(!outcome->value.tag);
    QVERIFY(!m_rfid->activeCard());
    QCOMPARE(changed.count(), 1);
    QVERIFY(log.contains("[RFID] Active tag changed : old=04AB0000000001 new=<none>"));
}

void tst_RFID::cardOfAnotherTemplate()
{
    // Same card layout, but with its own uid and a template the client has no card type for.
    CardMemory other = visitorCard();
    other.uid = "04EE0000000002";
    other.templateName = "ACMEv2";
    other.data = QJsonObject { { "balance", 12 } };
    path().storeCard(other);
    path().placeAtRfid(other.uid);
    auto found = settle(enableAndFind());
    QCOMPARE(found->state, 1);
    QVERIFY(m_rfid->activeCard());
    // The read completes, carrying a card the client does not know: no card.
    auto read = settle(m_rfid->readCard("auto", 1));
    QCOMPARE(read->state, 1);
    QVERIFY(!read->value.tag);
    QVERIFY(read->value.error.isEmpty());
    QVERIFY(!m_rfid->activeCard());
    QCOMPARE(m_rfid->state(), RFID::CardFound);
}

void tst_RFID::writeWithoutCard()
{
    // A null card is rejected before anything is sent, so the simulator logs no request.
    auto outcome = settle(m_rfid->writeCard(Card::Ptr()));
    QCOMPARE(outcome->state, 2);
    QVERIFY(!outcome->value.error.isEmpty());
    QVERIFY(sim().requests().isEmpty());
}

void tst_RFID::clientGoneBeforeReply()
{
    // The 200 ms delay leaves time to destroy the client while the request is still open.
    sim().scriptReply("/enable", SimService::Reply::delayed(200));
    QSignalSpy replied(&sim(), &SimService::replied);
    auto outcome = Outcome<RFID::Result>::watch(m_rfid->enable(false));
    // The Outcome watches the Deferred itself, so it can still observe the reply after the client
    // that made the request is gone.
    m_rfid.reset();
    QVERIFY(replied.wait(TestTime::signal()));
    QVERIFY(m_rig->sync());
    // The caller still hears the answer; the client that asked is not touched.
    QCOMPARE(outcome->state, 1);
    QCOMPARE(outcome->settled, 1);
}

void tst_RFID::notConnected()
{
    // A default-built MqttClient is never connected. The client is built with the remaining
    // constructor arguments left at their defaults.
    manager::MqttClient offline;
    RFID rfid(offline, DeviceServices::DefaultRfidBase);
    auto outcome = Outcome<RFID::Result>::watch(rfid.enable(false));
    // The rejection happens inside enable, so state is already 2 with no waiting.
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->value.error, QString("Not connected"));
    // Without a connection the beep cannot be published, so beepValid returns false.
    QVERIFY(!rfid.beepValid());
}

void tst_RFID::waitCardFoundRefused_data()
{
    QTest::addColumn<int>("state");
    // Every state except Searching and CardFound is expected to refuse a wait; 7 stands for a
    // state number outside the enum.
    QTest::newRow("init") << 0;
    QTest::newRow("idle") << 1;
    QTest::newRow("updating") << 4;
    QTest::newRow("error") << 5;
    QTest::newRow("unknown") << 7;
}

void tst_RFID::waitCardFoundRefused()
{
    QFETCH(int, state);
    // After init the client is already Idle, so that row needs no forced state.
    if (state != RFID::Idle) {
        sim().forceState(state);
        QTRY_COMPARE_WITH_TIMEOUT(int(m_rfid->state()), state, TestTime::signal());
    }
    // The refusal is immediate: the Outcome is rejected before any event-loop turn, and it carries
    // no tag.
    auto outcome = Outcome<RFID::Result>::watch(m_rfid->waitCardFound(1000));
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->value.error, QString("RF is disabled"));
    QVERIFY(!outcome->value.tag);
}

void tst_RFID::waitCardFoundSearching()
{
    QCOMPARE(settle(m_rfid->enable(false))->state, 1);
    // Searching is already set when the enable reply settles, as entranceWalk showed, so no wait
    // is needed here.
    QCOMPARE(m_rfid->state(), RFID::Searching);
    // With no card present, the 200 ms wait ends in "Timeout".
    auto timeout = Outcome<RFID::Result>::watch(m_rfid->waitCardFound(200));
    QTRY_COMPARE_WITH_TIMEOUT(timeout->state, 2, TestTime::signal());
    QCOMPARE(timeout->value.error, QString("Timeout"));

    // A card that arrives under the searching field is found.
    auto found = Outcome<RFID::Result>::watch(m_rfid->waitCardFound(3000));
    // sync makes sure the wait is pending before issue puts a card under the reader, so the card
    // arrives during the wait.
    sync();
    QCOMPARE(path().issue(), int(CardPath::NoError));
    QTRY_COMPARE_WITH_TIMEOUT(found->state, 1, TestTime::signal());
    QCOMPARE(found->value.tag->uid(), path().rfidCard());
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::CardFound, TestTime::signal());

    // Found and known: at once, with the active card itself.
    auto known = Outcome<RFID::Result>::watch(m_rfid->waitCardFound(1000));
    // With the state CardFound and an active card, waitCardFound resolves at once with that very
    // Tag.
    QCOMPARE(known->state, 1);
    QCOMPARE(known->value.tag, m_rfid->activeCard());
}

void tst_RFID::waitCardFoundInCardFoundWithoutCard()
{
    // The reader claims a card that it never announced: CardFound without a
    // known card.
    QCOMPARE(path().issue(), int(CardPath::NoError));
    // Forcing CardFound with no announcement leaves the client in CardFound with no tag.
    sim().forceState(RfidService::CardFound);
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::CardFound, TestTime::signal());
    QVERIFY(!m_rfid->activeCard());

    // Never a null card: it waits for the next report like Searching does.
    auto timeout = Outcome<RFID::Result>::watch(m_rfid->waitCardFound(300));
    // Still 0 right after the call: unlike the refused states, the wait stays pending and only
    // times out after 300 ms.
    QCOMPARE(timeout->state, 0);
    QTRY_COMPARE_WITH_TIMEOUT(timeout->state, 2, TestTime::signal());
    QCOMPARE(timeout->value.error, QString("Timeout"));

    auto found = Outcome<RFID::Result>::watch(m_rfid->waitCardFound(3000));
    QCOMPARE(found->state, 0);
    // sync puts the wait in place before the announcement is published.
    sync();
    sim().announceFound(path().rfidCard(), CardMemory::DefaultType);
    QTRY_COMPARE_WITH_TIMEOUT(found->state, 1, TestTime::signal());
    QVERIFY(found->value.tag);
    QCOMPARE(found->value.tag->uid(), path().rfidCard());
}

void tst_RFID::foundTagKeptThroughReplies_data()
{
    // racy makes the simulator announce the card before it sends the enable reply.
    QTest::addColumn<bool>("racy");
    QTest::newRow("found after the enable reply") << false;
    QTest::newRow("found before the enable reply") << true;
}

void tst_RFID::foundTagKeptThroughReplies()
{
    QFETCH(bool, racy);
    QCOMPARE(path().issue(), int(CardPath::NoError));
    const QString uid = path().rfidCard();
    sim().setRacy(racy);
    // In both orders the wait resolves with the card found, with no error text.
    auto found = settle(enableAndFind());
    QCOMPARE(found->value.error, QString());
    QCOMPARE(found->state, 1);
    QVERIFY(found->value.tag);
    QCOMPARE(found->value.tag->uid(), uid);
    QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::CardFound, TestTime::signal());
    // The enable reply without data still clears a card announced before it.
    QCOMPARE(!m_rfid->activeCard(), racy);

    // A reply with the same card keeps the tag found; one without a card clears
    // the active card, and the tag found still answers at once.
    QCOMPARE(settle(m_rfid->createCard("ZELKv1"))->state, 1);
    QCOMPARE(m_rfid->activeCard()->uid(), uid);
    // A completed read with no data clears the active card, but the state stays CardFound.
    sim().scriptReply("/card/read", SimService::Reply::raw(R"({"completed":true})"));
    QCOMPARE(settle(m_rfid->readCard("auto", 1))->state, 1);
    QVERIFY(!m_rfid->activeCard());
    QCOMPARE(m_rfid->state(), RFID::CardFound);
    auto again = Outcome<RFID::Result>::watch(m_rfid->waitCardFound(1000));
    // The tag found earlier is still remembered, so the wait resolves at once, and no new enable
    // was sent.
    QCOMPARE(again->state, 1);
    QVERIFY(again->value.tag);
    QCOMPARE(again->value.tag->uid(), uid);
    QCOMPARE(sim().requests("/enable").size(), 1);
}

void tst_RFID::foundTagForgotten_data()
{
    QTest::addColumn<QString>("after");
    QTest::newRow("card removed") << "removed";
    QTest::newRow("disabled") << "disabled";
    QTest::newRow("reader idle") << "idle";
    QTest::newRow("another card in a reply") << "other card";
    QTest::newRow("enabled again") << "enabled again";
    QTest::newRow("found without an enable") << "not enabled";
}

void tst_RFID::foundTagForgotten()
{
    // Each case ends in CardFound without an active card: the tag found before
    // must not come back; the next "/card/found" is awaited.
    QFETCH(QString, after);
    // A completed reply with no data, used by several cases to end with no active card while the
    // reader stays in CardFound.
    const QByteArray completed = R"({"completed":true})";
    QCOMPARE(path().issue(), int(CardPath::NoError));
    const QString uid = path().rfidCard();
    // Here the card is announced while the client is Idle and no enable was sent, so the tag found
    // is never remembered. The read without data then leaves CardFound with no card.
    if (after == "not enabled") {
        sim().announceFound(uid, CardMemory::DefaultType);
        sim().forceState(RfidService::CardFound);
        QTRY_COMPARE_WITH_TIMEOUT(m_rfid->state(), RFID::CardFound, TestTime::signal());
        QVERIFY(m_rfid->activeCard());
        sim().scriptReply("/card/read", SimService::Reply::raw(completed));
        QCOMPARE(settle(m_rfid->readCard("auto", 1))->state, 1);
    } else {
        // Found before the enable reply, kept after it.
        sim().setRacy(true);
        QCOMPARE(settle(m_rfid->enable(false))->state, 1);
        QCOMPARE(m_rfid->state(), RFID::CardFound);
        QVERIFY(!m_rfid->activeCard());
    }

    if (after == "removed") {
        // Reported without the reader leaving CardFound.
        sim().publishJson("/card/removed", path().card(uid).tagJson());
        sync();
    } else if (after == "disabled") {
        // Answered without the reader switching its field off.
        sim().scriptReply("/disable", SimService::Reply::raw(completed));
        QCOMPARE(settle(m_rfid->disable())->state, 1);
    } else if (after == "idle") {
        // A report of Idle makes the client forget the tag; publishStatus then repeats the
        // simulator's own CardFound status, so the client returns to CardFound.
        sim().publishRaw("/status", R"({"service":true,"device":{"state":1,"error":null}})");
        sim().publishStatus();
        sync();
    } else if (after == "other card") {
        CardMemory other = visitorCard();
        other.uid = "04EE0000000009";
        // The first read returns a different card and replaces the tag; the second read, without
        // data, clears the active card so the earlier tag cannot come back.
        sim().scriptReply("/card/read",
            SimService::Reply::raw(
                QJsonDocument(QJsonObject { { "completed", true }, { "data", other.toJson(1) } })
                    .toJson(QJsonDocument::Compact)));
        QCOMPARE(settle(m_rfid->readCard("auto", 1))->value.tag->uid(), other.uid);
        sim().scriptReply("/card/read", SimService::Reply::raw(completed));
        QCOMPARE(settle(m_rfid->readCard("auto", 1))->state, 1);
    } else if (after == "enabled again") {
        // Answered without the reader announcing anything.
        sim().scriptReply("/enable", SimService::Reply::raw(completed));
        QCOMPARE(settle(m_rfid->enable(false))->state, 1);
    }
    QCOMPARE(m_rfid->state(), RFID::CardFound);
    QVERIFY(!m_rfid->activeCard());

    // In every case the wait stays pending, proving the old tag was forgotten, until the new uid
    // is announced.
    auto found = Outcome<RFID::Result>::watch(m_rfid->waitCardFound(TestTime::signal()));
    QCOMPARE(found->state, 0);
    // sync puts the wait in place before the new card is announced.
    sync();
    const QString next = QStringLiteral("04BB0000000002");
    sim().announceFound(next, CardMemory::DefaultType);
    QTRY_COMPARE_WITH_TIMEOUT(found->state, 1, TestTime::signal());
    QVERIFY(found->value.tag);
    QCOMPARE(found->value.tag->uid(), next);
}

void tst_RFID::autoread()
{
    QSignalSpy read(m_rfid.get(), &RFID::cardAutoread);
    QSignalSpy failed(m_rfid.get(), &RFID::cardAutoreadFailed);
    QCOMPARE(path().issue(), int(CardPath::NoError));
    // enable(true) sends autoread true. The blank card that issue placed is then read
    // automatically and fails.
    QCOMPARE(settle(m_rfid->enable(true))->state, 1);
    QCOMPARE(sim().requests("/enable").at(0).params, (QJsonObject { { "autoread", true } }));
    QVERIFY(failed.wait(TestTime::signal()));
    // The failure signal carries the reader's reason as a string, and cardAutoread does not fire.
    QCOMPARE(failed.at(0).at(0).toString(), QString("Card is not formatted"));
    QCOMPARE(read.count(), 0);

    // dispose clears the blank card from the path so that the visitor card can be placed at the
    // reader.
    QCOMPARE(path().dispose(), int(CardPath::NoError));
    const CardMemory visitor = visitorCard();
    path().storeCard(visitor);
    path().placeAtRfid(visitor.uid);
    QVERIFY(read.wait(TestTime::signal()));
    // The autoread signal carries a ZELKv1Card built from the stored memory, and that card also
    // becomes the active card.
    const Card::Ptr card = read.at(0).at(0).value<Card::Ptr>();
    QVERIFY(card);
    QCOMPARE(card->uid(), visitor.uid);
    QCOMPARE(card.dynamicCast<ZELKv1Card>()->customsId(), 1207);
    QCOMPARE(m_rfid->activeCard(), static_cast<Tag::Ptr>(card));

    // A card of a template the client does not know reads as none.
    sim().publishRaw("/card/autoread", R"({"uid":"04CC","type":4,"template":"ACMEv2","data":{}})");
    QVERIFY(read.wait(TestTime::signal()));
    QVERIFY(!read.at(1).at(0).value<Card::Ptr>());
    QVERIFY(!m_rfid->activeCard());
}

void tst_RFID::beeps()
{
    // The beep calls return true once they are published; they do not wait for the service.
    QVERIFY(m_rfid->beepValid());
    QVERIFY(m_rfid->beepInvalid());
    QVERIFY(m_rfid->beepInvalid());
    // The simulator counts beeps per kind: two invalid and one valid here.
    QTRY_COMPARE_WITH_TIMEOUT(sim().beeps("invalid"), 2, TestTime::signal());
    QCOMPARE(sim().beeps("valid"), 1);
    // Not requests: nothing answered, no id used.
    QVERIFY(sim().requests().isEmpty());
}

// GUI-less main: the test runs under a QCoreApplication, so the event loop needed by MQTT, signals
// and the QTRY waits works without a display.
QTEST_GUILESS_MAIN(tst_RFID)
#include "tst_RFID.moc"
