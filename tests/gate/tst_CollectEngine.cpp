#include "ExitLane.h"

#include "backend/Transaction.h"
#include "support/TestTime.h"

#include <QSignalSpy>
#include <QTest>

using Backend::Transaction;

namespace {

// Answers the engine got to its requests for card acceptance, either way.
int acceptances(const LaneRig& rig)
{
    return rig.log.count("[CollectEngine] Enabled card auto-accept")
        + rig.log.count("[CollectEngine] Failed to enable card auto-accept");
}

} // namespace

class TestCollectEngine : public QObject {
    Q_OBJECT

private slots:
    void exitRoadCardFirst();
    void exitRoadVehicleFirst();
    void wrongCustomsOffice();
    void writeBackFails();
    void vehicleLeavesWithCardInside();
    void cardDuringDataCollect();
    void controlTopics();
    void acceptanceRetried();
    void acceptanceRetriesDoNotPileUp();
    void cameraMissing();
    void cardInsertedDuringTransaction_data();
    void cardInsertedDuringTransaction();
    void cardTakenInWhileBrokerAway();
    void lateAnnouncementReadOnce_data();
    void lateAnnouncementReadOnce();
    void announcementBeforeStatus_data();
    void announcementBeforeStatus();
    void emptyCartridgeStillServes();
};

void TestCollectEngine::exitRoadCardFirst()
{
    LaneRig rig;
    QVERIFY(rig.addCameras({ "alpr1", "ccr1" }));
    QVERIFY(startExit(rig));
    Session* session = rig.session();
    StateLog log(session);
    QSignalSpy started(rig.terminal.get(), &Terminal::sessionStarted);
    QSignalSpy finished(rig.terminal.get(), &Terminal::sessionFinished);

    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE01", 42, 3)));
    QVERIFY(rig.waitState(Session::Exit));
    QCOMPARE(rig.path().mouthCard(), QString("C0FFEE01"));
    QVERIFY(session->card());
    QCOMPARE(session->card()->uid(), QString("C0FFEE01"));
    QCOMPARE(session->card()->customsId(), 42);
    QVERIFY(session->buttonPressed());
    QCOMPARE(session->readings().keys(), (QStringList { "alpr1", "ccr1" }));
    QVERIFY(rig.log.contains("[CollectEngine]   alpr1 : KXB4321"));
    QVERIFY(rig.log.contains("[CollectEngine] Card read successfully : C0FFEE01"));

    QVERIFY(rig.takeCard());
    QVERIFY(rig.waitState(Session::Idle));
    QCOMPARE(started.count(), 1);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(log.states,
        (QList<Session::State> { Session::DataCollect, Session::Permission, Session::CardProcess,
            Session::Exit, Session::PostExit, Session::Idle }));

    // Written back as it was read: no new usage entry, same counter.
    const CardMemory card = rig.path().card("C0FFEE01");
    QCOMPARE(card.usageLog.size(), 1);
    QCOMPARE(card.data.value("usageCounter").toInt(), 3);
    QCOMPARE(card.data.value("info").toObject().value("customsId").toInt(), 42);

    const QList<Transaction::Ptr> queued = rig.transactions();
    QCOMPARE(queued.size(), 1);
    QCOMPARE(queued.first()->type(), Transaction::Collection);
    QCOMPARE(queued.first()->cardUid(), QString("C0FFEE01"));

    // Ready for the next driver.
    QVERIFY(session->card().isNull());
    QVERIFY(!session->buttonPressed());
    QTRY_VERIFY_WITH_TIMEOUT(rig.path().isAcceptEnabled(), TestTime::step());
}

void TestCollectEngine::exitRoadVehicleFirst()
{
    LaneRig rig;
    QVERIFY(startExit(rig));
    StateLog log(rig.session());
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE02", 42)));
    QVERIFY(rig.waitState(Session::Exit));
    QVERIFY(rig.vehicleLeaves());
    QVERIFY(rig.waitState(Session::Idle));
    QCOMPARE(log.states,
        (QList<Session::State> { Session::DataCollect, Session::WaitUser, Session::Permission,
            Session::CardProcess, Session::Exit, Session::PostExit, Session::Idle }));
    QVERIFY(rig.takeCard());
    QCOMPARE(rig.transactions().size(), 1);
}

void TestCollectEngine::wrongCustomsOffice()
{
    LaneRig rig;
    QVERIFY(startExit(rig));
    Session* session = rig.session();
    StateLog log(session);
    QSignalSpy finished(rig.terminal.get(), &Terminal::sessionFinished);
    QSignalSpy errors(session, &Session::errorChanged);

    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("BADC0DE1", 99)));
    QVERIFY(rig.waitState(Session::Error));
    const int accepts = acceptances(rig);
    QCOMPARE(session->error(), QString("Invalid card: wrong customsId"));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(session->result(), false);
    // Handed back unchanged, never written.
    QTRY_COMPARE_WITH_TIMEOUT(rig.path().mouthCard(), QString("BADC0DE1"), TestTime::step());
    QVERIFY(rig.services.rfid().requests("/card/write").isEmpty());
    QCOMPARE(rig.path().card("BADC0DE1").usageLog.size(), 1);

    QVERIFY(rig.waitState(Session::Idle));
    // Idle ends by asking for acceptance again: once that is answered, Idle has done all it does.
    QTRY_VERIFY_WITH_TIMEOUT(acceptances(rig) > accepts, TestTime::step());
    QCOMPARE(rig.state(), Session::Idle);
    QVERIFY(!log.states.contains(Session::Exit));
    QCOMPARE(log.states,
        (QList<Session::State> { Session::DataCollect, Session::Permission, Session::CardProcess,
            Session::Error, Session::Idle }));
    const QList<Transaction::Ptr> queued = rig.transactions();
    QCOMPARE(queued.size(), 1);
    QCOMPARE(queued.first()->type(), Transaction::ErrorReport);
    QCOMPARE(queued.first()->cardUid(), QString("BADC0DE1"));
    QCOMPARE(queued.first()->errorDetails(), QString("Invalid card: wrong customsId"));

    // The lane is free for the next card.
    QVERIFY(rig.takeCard());
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE03", 42)));
    QVERIFY(rig.waitState(Session::Exit));
    QVERIFY(rig.waitState(Session::Idle));
}

void TestCollectEngine::writeBackFails()
{
    LaneRig rig;
    QVERIFY(startExit(rig));
    rig.services.rfid().scriptReply("/card/write", SimService::Reply::error("Write error"));
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE04", 42)));
    QVERIFY(rig.waitState(Session::Error));
    QVERIFY(rig.session()->error().contains("Write error"));
    QVERIFY(rig.log.contains("[CollectEngine] ERROR: " + rig.session()->error()));
    // Not kept inside.
    QTRY_COMPARE_WITH_TIMEOUT(rig.path().mouthCard(), QString("C0FFEE04"), TestTime::step());
    QVERIFY(rig.waitState(Session::Idle));
    QCOMPARE(rig.transactions().size(), 1);
    QCOMPARE(rig.transactions().first()->type(), Transaction::ErrorReport);

    QVERIFY(rig.takeCard());
    QVERIFY(rig.services.insertCard("C0FFEE04"));
    QVERIFY(rig.waitState(Session::Exit));
    QVERIFY(rig.waitState(Session::Idle));
}

void TestCollectEngine::vehicleLeavesWithCardInside()
{
    LaneRig rig;
    QVERIFY(rig.addCameras({ "alpr1" }));
    rig.makeTerminal({ { "cameras/triggerDelayMsec", 1500 } });
    QVERIFY(startExit(rig));
    QSignalSpy finished(rig.terminal.get(), &Terminal::sessionFinished);

    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::DataCollect));
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE05", 42)));
    QTRY_VERIFY_WITH_TIMEOUT(rig.session()->buttonPressed(), TestTime::step());
    QVERIFY(rig.vehicleLeaves());
    QVERIFY(rig.waitState(Session::Idle));
    // The card is handed back rather than left blocking the card path.
    QTRY_COMPARE_WITH_TIMEOUT(rig.path().mouthCard(), QString("C0FFEE05"), TestTime::step());
    QVERIFY(rig.session()->card().isNull());
    QCOMPARE(finished.count(), 0);
    QVERIFY(rig.transactions().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(rig.path().isAcceptEnabled(), TestTime::step());

    // The readings of that cycle do not start anything.
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.log.contains("[CollectEngine] WARN: Dropping camera readings of an earlier transaction"),
        TestTime::step());
    QCOMPARE(rig.state(), Session::Idle);

    QVERIFY(rig.takeCard());
    QVERIFY(rig.services.insertCard("C0FFEE05"));
    QVERIFY(rig.waitState(Session::Exit, TestTime::step() + 1500));
}

void TestCollectEngine::cardDuringDataCollect()
{
    LaneRig rig;
    QVERIFY(rig.addCameras({ "alpr1" }));
    rig.makeTerminal({ { "cameras/triggerDelayMsec", 800 } });
    QVERIFY(startExit(rig));
    StateLog log(rig.session());
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::DataCollect));
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE06", 42)));
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.log.contains("[CollectEngine] WARN: Ignoring in current state : Session::DataCollect"),
        TestTime::step());
    QCOMPARE(rig.state(), Session::DataCollect);
    QVERIFY(rig.waitState(Session::Exit));
    QVERIFY(!log.states.contains(Session::WaitUser));
}

void TestCollectEngine::controlTopics()
{
    LaneRig rig;
    QVERIFY(startExit(rig));
    // The exit has no button step.
    QVERIFY(rig.publishControl(Terminal::ButtonTopic));
    QTRY_VERIFY_WITH_TIMEOUT(rig.log.contains("[Terminal] On button pressed from MQTT"), TestTime::step());
    // A later message of the same publisher: once it is handled, the button has had its effect.
    QVERIFY(rig.publishControl(Terminal::LoopFreeTopic));
    QTRY_VERIFY_WITH_TIMEOUT(rig.log.contains("[Terminal] On Vehicle Free from MQTT"), TestTime::step());
    QCOMPARE(rig.state(), Session::Idle);
    QVERIFY(!rig.session()->buttonPressed());

    QVERIFY(rig.publishControl(Terminal::LoopPresentTopic));
    QVERIFY(rig.waitState(Session::WaitUser));
}

void TestCollectEngine::acceptanceRetried()
{
    LaneRig rig;
    rig.services.setModel(QStringLiteral("QTK5521"));
    rig.makeTerminal();
    rig.services.dispenser().scriptReply("/accept/enable", SimService::Reply::error(11, "Card jam"), 2);
    QVERIFY(rig.start());
    QTRY_VERIFY_WITH_TIMEOUT(rig.path().isAcceptEnabled(), TestTime::step());
    // The dispenser takes the request before its answer reaches the engine.
    QTRY_COMPARE_WITH_TIMEOUT(rig.log.count("[CollectEngine] Enabled card auto-accept"), 1, TestTime::step());
    QCOMPARE(rig.log.count("[CollectEngine] Failed to enable card auto-accept"), 2);
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE07", 42)));
    QVERIFY(rig.waitState(Session::Exit));
}

// However often the lane went idle while the dispenser refused acceptance, one retry is due at a
// time: the requests do not grow with the traffic.
void TestCollectEngine::acceptanceRetriesDoNotPileUp()
{
    LaneRig rig;
    QVERIFY(startExit(rig));
    rig.services.dispenser().scriptReply("/accept/enable", SimService::Reply::error(11, "Card jam"), 0);
    QVERIFY(rig.comeAndGo(8, Session::WaitUser, "[CollectEngine] Failed to enable card auto-accept"));
    // Every retry due now has fired by the deadline; a fast refusal may bring one more.
    QVERIFY(rig.linesWithinRetry("[CardIssuer] Enabling automatic card acceptance") <= 2);

    rig.services.dispenser().clearScripts();
    QTRY_VERIFY_WITH_TIMEOUT(rig.path().isAcceptEnabled(), TestTime::step());
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE08", 42)));
    QVERIFY(rig.waitState(Session::Exit));
}

void TestCollectEngine::cameraMissing()
{
    LaneRig rig;
    QVERIFY(rig.addCameras({ "alpr1", "ccr1" }, { "alpr1" }));
    QVERIFY(startExit(rig));
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    QCOMPARE(rig.session()->readings().keys(), QStringList { "ccr1" });
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE08", 42)));
    QVERIFY(rig.waitState(Session::Exit));
}

void TestCollectEngine::cardInsertedDuringTransaction_data()
{
    QTest::addColumn<int>("moment");
    QTest::addColumn<int>("firstCustoms");
    QTest::addColumn<bool>("reinsertFirst");
    QTest::addColumn<int>("secondOutcome");

    const int exit = Session::Exit;
    // The first driver takes the card from the mouth and the next one inserts theirs at once.
    QTest::newRow("next driver, while the card is written back")
        << int(Session::CardProcess) << 42 << false << exit;
    QTest::newRow("next driver, during Exit") << int(Session::Exit) << 42 << false << exit;
    QTest::newRow("next driver, during PostExit") << int(Session::PostExit) << 42 << false << exit;
    // The refused driver pushes the card straight back in.
    QTest::newRow("refused card re-inserted during Error")
        << int(Session::Error) << 99 << true << int(Session::Error);
}

// A card inserted while the session serves another one is not swapped into
// that transaction nor forgotten on the reader: it starts the next one.
void TestCollectEngine::cardInsertedDuringTransaction()
{
    QFETCH(int, moment);
    QFETCH(int, firstCustoms);
    QFETCH(bool, reinsertFirst);
    QFETCH(int, secondOutcome);

    LaneRig rig;
    // The refused card comes back to the mouth while the session is still in Error.
    if (moment == Session::Error)
        rig.environment.engineTiming.resetMs = TestTime::scaled(2000);
    QVERIFY(startExit(rig));
    Session* session = rig.session();
    Visits visits(session);

    const CardMemory first = LaneRig::zelkCard("C0FFEE11", firstCustoms);
    const CardMemory second = reinsertFirst ? first : LaneRig::zelkCard("C0FFEE12", 42);
    Session::State insertedIn = Session::Stopped;
    const auto insertNext = [&] {
        if (insertedIn != Session::Stopped || rig.state() != Session::State(moment)
            || rig.path().mouthCard() != first.uid)
            return;
        insertedIn = rig.state();
        QVERIFY(rig.path().takeCard());
        QVERIFY(rig.services.insertCard(second));
    };
    QObject::connect(&rig.path(), &CardPath::changed, insertNext);
    QObject::connect(session, &Session::stateChanged, insertNext);

    QVERIFY(rig.services.insertCard(first));
    QTRY_COMPARE_WITH_TIMEOUT(insertedIn, Session::State(moment), TestTime::step());
    const Session::State firstOutcome = firstCustoms == 42 ? Session::Exit : Session::Error;
    QVERIFY(visits.wait(firstOutcome, first.uid));

    // Served as the next transaction, after the first one closed.
    QVERIFY(visits.wait(Session::State(secondOutcome), second.uid));
    QTRY_COMPARE_WITH_TIMEOUT(rig.path().mouthCard(), second.uid, TestTime::step());
    QVERIFY(rig.takeCard());
    QVERIFY(rig.waitState(Session::Idle, TestTime::step()));
    const int closes = visits.list.count(qMakePair(Session::PostExit, first.uid))
        + visits.list.count(qMakePair(Session::Error, first.uid));
    QCOMPARE(closes, reinsertFirst ? 2 : 1);

    // One transaction per insertion, each with its own card.
    const QList<Transaction::Ptr> queued = rig.transactions();
    QCOMPARE(queued.size(), 2);
    QStringList uids { queued.at(0)->cardUid(), queued.at(1)->cardUid() };
    uids.sort();
    QStringList expected { first.uid, second.uid };
    expected.sort();
    QCOMPARE(uids, expected);

    QVERIFY(servesNextCard(rig, "C0FFEE13"));
    QCOMPARE(rig.transactions().size(), 3);
}

// A card the dispenser takes in while the terminal is off the broker never announces itself:
// once the terminal is back, it is read as the waiting driver's card and the vehicle served.
void TestCollectEngine::cardTakenInWhileBrokerAway()
{
    LaneRig rig;
    QVERIFY(startExit(rig));
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    rig.broker.stop();
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE61", 42)));
    QCOMPARE(rig.path().rfidCard(), QString("C0FFEE61"));
    QVERIFY(rig.broker.restart());
    QVERIFY(rig.waitState(Session::Exit, 2 * TestTime::step()));
    QCOMPARE(rig.session()->card()->uid(), QString("C0FFEE61"));
    QVERIFY(rig.log.contains("[CollectEngine] WARN: Card on the reader was never announced : reading it"));
    QVERIFY(rig.vehicleLeaves());
    QVERIFY(rig.waitState(Session::Idle));
    QVERIFY(rig.takeCard());
    QVERIFY(servesNextCard(rig, "C0FFEE62"));
}

void TestCollectEngine::lateAnnouncementReadOnce_data()
{
    QTest::addColumn<int>("moment");
    // The lane's own check of the reader is still reading the card.
    QTest::newRow("while the card is read") << int(Session::WaitUser);
    // The card is read and still on the reader, the transaction goes on with it.
    QTest::newRow("during Permission") << int(Session::Permission);
    // The card is written back and lies in the mouth.
    QTest::newRow("during Exit") << int(Session::Exit);
}

// The dispenser's announcement of a card it took in comes only after the lane's own check of
// the reader found the card there and started reading it: the card is read once, serves its
// driver once, and is never kept for a transaction of its own.
void TestCollectEngine::lateAnnouncementReadOnce()
{
    QFETCH(int, moment);
    LaneRig rig;
    QVERIFY(startExit(rig));
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    Visits visits(rig.session());

    // The announcement is held back; the card still reaches the reader.
    DispenserService& dispenser = rig.services.dispenser();
    QVERIFY(QObject::disconnect(&rig.path(), &CardPath::cardInserted, &dispenser, nullptr));
    bool announced = false;
    const auto announce = [&] {
        if (announced)
            return;
        announced = true;
        QVERIFY(dispenser.publishJson("/card/inserted", QJsonObject { { "uid", "C0FFEE81" } }));
    };
    manager::CardIssuer* issuer = rig.terminal->cardIssuer();
    QSignalSpy lateAnnouncement(rig.terminal->dispenser(), &manager::Dispenser::cardInserted);
    if (moment == Session::WaitUser) {
        // The read takes a while, so that the announcement comes in the middle of it.
        rig.services.rfid().scriptReply("/enable", SimService::Reply::delayed(TestTime::scaled(500)));
    } else {
        QObject::connect(rig.session(), &Session::stateChanged, [&](Session::State, Session::State curr) {
            if (curr == Session::State(moment))
                announce();
        });
    }
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE81", 42)));
    if (moment == Session::WaitUser) {
        QTRY_VERIFY_WITH_TIMEOUT(issuer->isReadingInserted(), TestTime::step());
        announce();
    }
    QVERIFY(visits.wait(Session::Exit, "C0FFEE81"));
    QTRY_VERIFY_WITH_TIMEOUT(announced, TestTime::step());
    QVERIFY(rig.log.contains("[CollectEngine] WARN: Card on the reader was never announced : reading it"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.path().mouthCard(), QString("C0FFEE81"), TestTime::step());
    QVERIFY(rig.takeCard());
    QVERIFY(rig.vehicleLeaves());
    QVERIFY(rig.waitState(Session::Idle, 2 * TestTime::step()));
    QTRY_COMPARE_WITH_TIMEOUT(lateAnnouncement.count(), 1, TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(!issuer->isReadingInserted(), TestTime::step());

    QCOMPARE(rig.services.rfid().requests("/card/read").size(), 1);
    QVERIFY(!rig.log.contains("Card kept for the next transaction"));
    QVERIFY(!rig.log.contains("Unusable card handed back"));
    QVERIFY(!rig.log.contains("Failed to hand card back"));
    QCOMPARE(visits.list.count(qMakePair(Session::Permission, QString("C0FFEE81"))), 1);
    QCOMPARE(rig.transactions().size(), 1);
    QCOMPARE(rig.transactions().first()->cardUid(), QString("C0FFEE81"));

    QVERIFY(
        QObject::connect(&rig.path(), &CardPath::cardInserted, &dispenser, [&dispenser](const QString& uid) {
            dispenser.publishJson("/card/inserted", QJsonObject { { "uid", uid } });
        }));
    QVERIFY(servesNextCard(rig, "C0FFEE82"));
    QCOMPARE(rig.transactions().size(), 2);
    QCOMPARE(rig.services.rfid().requests("/card/read").size(), 2);
}

void TestCollectEngine::announcementBeforeStatus_data()
{
    QTest::addColumn<bool>("insertedFirst");
    QTest::addColumn<bool>("refusedBefore");
    QTest::addColumn<bool>("vehicleFirst");
    for (const bool insertedFirst : { false, true }) {
        const char* order = insertedFirst ? "announcement first" : "status first";
        for (const bool refusedBefore : { false, true }) {
            const char* before = refusedBefore ? "after a refused card" : "after a served card";
            QTest::addRow("%s, %s, Idle", order, before) << insertedFirst << refusedBefore << false;
            QTest::addRow("%s, %s, WaitUser", order, before) << insertedFirst << refusedBefore << true;
        }
    }
}

// The dispenser reports a card it draws in by its status and its announcement, in either order.
// After a card was read and handed back, the next one is read at once from its announcement, in
// Idle and in WaitUser: not taken for the card before, found on the reader later and handed back
// unread or read late.
void TestCollectEngine::announcementBeforeStatus()
{
    QFETCH(bool, insertedFirst);
    QFETCH(bool, refusedBefore);
    QFETCH(bool, vehicleFirst);
    LaneRig rig;
    QVERIFY(startExit(rig));
    // The card before comes in the usual order: its announcement is read after its status.
    if (refusedBefore) {
        Visits visits(rig.session());
        QVERIFY(rig.services.insertCard(LaneRig::zelkCard("BADC0DE9", 99)));
        QVERIFY(visits.wait(Session::Error, "BADC0DE9"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.path().mouthCard(), QString("BADC0DE9"), TestTime::step());
        QVERIFY(rig.takeCard());
    } else {
        QVERIFY(servesNextCard(rig, "C0FFEE91"));
    }
    QCOMPARE(lateReadLines(rig), 0);
    rig.services.dispenser().setInsertedBeforeStatus(insertedFirst);
    QVERIFY(servesNextCard(rig, "C0FFEE92", vehicleFirst));
    QCOMPARE(rig.transactions().size(), 2);
    QCOMPARE(rig.transactions().last()->cardUid(), QString("C0FFEE92"));
}

// The exit hands out no blank cards: an empty cartridge does not stop it.
void TestCollectEngine::emptyCartridgeStillServes()
{
    LaneRig rig;
    rig.services.setCartridge(0);
    QVERIFY(startExit(rig));
    QSignalSpy terminalStates(rig.terminal.get(), &Terminal::stateChanged);
    QCOMPARE(rig.terminal->dispenser()->cartridge(), QString("empty"));
    QCOMPARE(rig.terminal->cardIssuer()->cardLevel(), QString("empty"));

    QVERIFY(servesNextCard(rig, "C0FFEE31"));
    QCOMPARE(rig.terminal->state(), Terminal::Ready);
    QCOMPARE(terminalStates.count(), 0);
    QVERIFY(!rig.log.contains("No more cards"));
    QCOMPARE(rig.transactions().size(), 1);
}

QTEST_GUILESS_MAIN(TestCollectEngine)
#include "tst_CollectEngine.moc"
