#include "ExitLane.h"

#include "backend/Transaction.h"
#include "support/TestTime.h"

#include <QSignalSpy>
#include <QTest>

// Cards the exit cannot keep go back to the driver: unusable cards, cards left on the reader
// and cards caught by a jam.
class TestCollectEngineHandBack : public QObject {
    Q_OBJECT

private slots:
    void unusableCardHandedBack_data();
    void unusableCardHandedBack();
    void cardLeftOnReader_data();
    void cardLeftOnReader();
    void jamClearedHandsCardBack();
    void handBackWaitsForTheMouth();
    void cardLeftIsNotTheNextDriversCard();
};

void TestCollectEngineHandBack::unusableCardHandedBack_data()
{
    QTest::addColumn<QString>("card");
    QTest::addColumn<bool>("vehicleFirst");
    QTest::addColumn<QString>("reason");

    const QString blank = "Read card failed : Failed to read card : Card is not formatted";
    const QString unreadable = "Read card failed : Failed to read card : Read error";
    const QString foreign = "Invalid card : uid=<none>";
    for (const bool vehicleFirst : { false, true }) {
        const char* where = vehicleFirst ? "WaitUser" : "Idle";
        QTest::addRow("blank card, %s", where) << "blank" << vehicleFirst << blank;
        QTest::addRow("unreadable card, %s", where) << "unreadable" << vehicleFirst << unreadable;
        QTest::addRow("unknown template, %s", where) << "foreign" << vehicleFirst << foreign;
    }
}

// A card that cannot be read goes back to the driver; the lane goes on waiting
// for a card it can use.
void TestCollectEngineHandBack::unusableCardHandedBack()
{
    QFETCH(QString, card);
    QFETCH(bool, vehicleFirst);
    QFETCH(QString, reason);

    LaneRig rig;
    QVERIFY(startExit(rig));
    if (vehicleFirst) {
        QVERIFY(rig.vehicleArrives());
        QVERIFY(rig.waitState(Session::WaitUser, TestTime::step()));
    }
    const Session::State waiting = rig.state();
    StateLog log(rig.session());
    QSignalSpy started(rig.terminal.get(), &Terminal::sessionStarted);

    QString uid;
    if (card == "blank") {
        uid = rig.path().newBlankCard();
        QVERIFY(rig.services.insertCard(uid));
    } else if (card == "unreadable") {
        rig.services.rfid().scriptReply("/card/read", SimService::Reply::error("Read error"));
        uid = "C0FFEE21";
        QVERIFY(rig.services.insertCard(LaneRig::zelkCard(uid, 42)));
    } else {
        uid = "C0FFEE22";
        QVERIFY(rig.services.insertCard(CardMemory::fromJson(QJsonObject { { "uid", uid }, { "type", 0x8 },
            { "template", "TRANSITv2" }, { "data", QJsonObject { { "a", 1 } } } })));
    }

    QTRY_COMPARE_WITH_TIMEOUT(rig.path().mouthCard(), uid, TestTime::step());
    QVERIFY(rig.log.contains("[CollectEngine] ERROR: Unusable card handed back : " + reason));
    // Handed back for what it is, not found later as a card left behind.
    QVERIFY(!rig.log.contains("[CollectEngine] ERROR: Card left on the reader"));
    QVERIFY(rig.path().rfidCard().isEmpty());
    QCOMPARE(rig.state(), waiting);
    QVERIFY(!rig.session()->buttonPressed());

    // The driver takes it back and inserts a card the exit can use: the first
    // thing that happens to the session is that card's transaction.
    QVERIFY(rig.takeCard());
    Visits visits(rig.session());
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE23", 42)));
    QVERIFY(visits.wait(Session::Exit, "C0FFEE23"));
    const Session::State next = vehicleFirst ? Session::Permission : Session::DataCollect;
    QCOMPARE(log.states.first(), next);
    QCOMPARE(started.count(), vehicleFirst ? 0 : 1);
    QVERIFY(rig.takeCard());
    QVERIFY(rig.waitState(Session::Idle, TestTime::step()));
    QCOMPARE(rig.transactions().size(), 1);
    QCOMPARE(rig.transactions().first()->cardUid(), QString("C0FFEE23"));

    if (vehicleFirst)
        QVERIFY(rig.vehicleLeaves());
    QVERIFY(servesNextCard(rig, "C0FFEE24"));
}

void TestCollectEngineHandBack::cardLeftOnReader_data()
{
    QTest::addColumn<bool>("whileStopped");
    QTest::newRow("left while the terminal was stopped") << true;
    QTest::newRow("first hand-back fails") << false;
}

// A card on the reader that no transaction holds goes back to the driver once
// the lane is idle, even when nothing announced it or handing it back failed.
void TestCollectEngineHandBack::cardLeftOnReader()
{
    QFETCH(bool, whileStopped);
    LaneRig rig;
    QVERIFY(startExit(rig));
    QString uid;
    if (whileStopped) {
        rig.terminal->stop();
        uid = rig.path().newBlankCard();
        rig.path().placeAtRfid(uid);
        rig.terminal->start();
    } else {
        rig.services.dispenser().scriptReply("/eject", SimService::Reply::error(11, "Eject fault"));
        uid = rig.path().newBlankCard();
        QVERIFY(rig.services.insertCard(uid));
        QTRY_VERIFY_WITH_TIMEOUT(
            rig.log.contains(
                "[CollectEngine] ERROR: Failed to hand card back : Failed to eject card : Eject fault"),
            TestTime::step());
    }
    QTRY_COMPARE_WITH_TIMEOUT(rig.path().mouthCard(), uid, TestTime::step());
    QCOMPARE(rig.log.count("[CollectEngine] ERROR: Card left on the reader without a transaction"), 1);
    QCOMPARE(rig.state(), Session::Idle);
    QVERIFY(rig.transactions().isEmpty());
    QVERIFY(rig.takeCard());
    QVERIFY(servesNextCard(rig, "C0FFEE41"));
    QCOMPARE(rig.log.count("[CollectEngine] ERROR: Card left on the reader without a transaction"), 1);
}

// A jam that stops both the collection and the hand-back: once the technician clears it,
// the card goes back to the driver who is still at the lane, not a retry period later.
void TestCollectEngineHandBack::jamClearedHandsCardBack()
{
    LaneRig rig;
    // The error screen and the idle lane's own check outlast the hand-back this waits for.
    rig.environment.engineTiming.resetMs = TestTime::step();
    rig.environment.engineTiming.retryMs = TestTime::step();
    QVERIFY(startExit(rig));
    bool jammed = false;
    connect(rig.session(), &Session::stateChanged, this, [&rig, &jammed] {
        if (rig.state() == Session::Permission && !jammed) {
            rig.services.setJammed(true);
            jammed = true;
        }
    });
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE51", 42)));
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.log.contains("[CollectEngine] ERROR: Failed to hand card back : Failed to eject card : Card jam"),
        TestTime::step());
    QCOMPARE(rig.path().rfidCard(), QString("C0FFEE51"));
    QCOMPARE(rig.state(), Session::Error);

    rig.services.setJammed(false);
    QTRY_COMPARE_WITH_TIMEOUT(rig.path().mouthCard(), QString("C0FFEE51"), TestTime::step());
    QCOMPARE(rig.state(), Session::Error);
    QVERIFY(rig.takeCard());
    QVERIFY(rig.waitState(Session::Idle, 2 * TestTime::step()));
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE52", 42)));
    QVERIFY(rig.waitState(Session::Exit));
    QVERIFY(!rig.log.contains("[CollectEngine] ERROR: Card left on the reader without a transaction"));
}

namespace {

// The jam stops a card's collection and its hand-back; the next driver pushes a card into the
// mouth that the occupied reader cannot draw in; then the technician clears the jam.
bool leftBehindAnEarlyCard(LaneRig& rig, const QString& left, const QString& early)
{
    bool jammed = false;
    QMetaObject::Connection jam = QObject::connect(rig.session(), &Session::stateChanged, [&rig, &jammed] {
        if (rig.state() == Session::Permission && !jammed) {
            rig.services.setJammed(true);
            jammed = true;
        }
    });
    const bool refused = rig.services.insertCard(LaneRig::zelkCard(left, 42))
        && QTest::qWaitFor(
            [&rig] {
                return rig.log.contains(
                    "[CollectEngine] ERROR: Failed to hand card back : Failed to eject card : Card jam");
            },
            TestTime::step());
    QObject::disconnect(jam);
    if (!refused || !rig.services.insertCard(LaneRig::zelkCard(early, 42)) || rig.path().mouthCard() != early)
        return false;
    rig.services.setJammed(false);
    return QTest::qWaitFor([&rig] { return !rig.terminal->dispenser()->isJammed(); }, TestTime::step())
        && rig.path().rfidCard() == left && rig.path().mouthCard() == early;
}

} // namespace

// The card left behind goes back as soon as the mouth is free, not a retry period later.
void TestCollectEngineHandBack::handBackWaitsForTheMouth()
{
    LaneRig rig;
    // The error screen outlasts the jam, so that the idle lane's acceptance is not refused; no
    // periodic check of the reader comes within the test.
    rig.environment.engineTiming.resetMs = TestTime::step();
    rig.environment.engineTiming.retryMs = 100 * TestTime::step();
    QVERIFY(startExit(rig));
    QVERIFY(leftBehindAnEarlyCard(rig, "C0FFEE71", "C0FFEE72"));
    QVERIFY(rig.waitState(Session::Idle, 2 * TestTime::step()));
    QCOMPARE(rig.path().rfidCard(), QString("C0FFEE71"));

    // The next driver pulls the card that was not drawn in.
    QVERIFY(rig.takeCard());
    QTRY_COMPARE_WITH_TIMEOUT(rig.path().mouthCard(), QString("C0FFEE71"), TestTime::step());
    QVERIFY(rig.takeCard());
    Visits visits(rig.session());
    QVERIFY(rig.services.insertCard("C0FFEE72"));
    QVERIFY(visits.wait(Session::Exit, "C0FFEE72"));
}

// A vehicle that comes while the card left behind still waits for the mouth: that card is
// handed back, never read as the new driver's.
void TestCollectEngineHandBack::cardLeftIsNotTheNextDriversCard()
{
    LaneRig rig;
    rig.environment.engineTiming.retryMs = TestTime::step() / 4;
    QVERIFY(startExit(rig));
    QVERIFY(leftBehindAnEarlyCard(rig, "C0FFEE73", "C0FFEE74"));
    QVERIFY(rig.waitState(Session::Idle, 2 * TestTime::step()));
    Visits visits(rig.session());
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    // A check of the reader after the vehicle came.
    const int checks = rig.log.count("[CollectEngine] ERROR: Card left on the reader without a transaction");
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.log.count("[CollectEngine] ERROR: Card left on the reader without a transaction") > checks,
        2 * TestTime::step());
    QCOMPARE(rig.state(), Session::WaitUser);
    QVERIFY(!rig.session()->card());

    QVERIFY(rig.takeCard());
    QTRY_COMPARE_WITH_TIMEOUT(rig.path().mouthCard(), QString("C0FFEE73"), TestTime::step());
    QVERIFY(rig.takeCard());
    QVERIFY(rig.services.insertCard("C0FFEE74"));
    QVERIFY(visits.wait(Session::Exit, "C0FFEE74"));
    QVERIFY(!visits.seen(Session::Permission, "C0FFEE73"));
    QVERIFY(!rig.log.contains("Card on the reader was never announced"));
    QVERIFY(rig.takeCard());
    QVERIFY(rig.vehicleLeaves());
    QVERIFY(rig.waitState(Session::Idle, 2 * TestTime::step()));
}

QTEST_GUILESS_MAIN(TestCollectEngineHandBack)
#include "tst_CollectEngineHandBack.moc"
