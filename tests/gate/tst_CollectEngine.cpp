#include "LaneRig.h"

#include "backend/Transaction.h"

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

// An exit lane: the dispenser reports the collection model.
bool startExit(LaneRig& rig)
{
    rig.services.setModel(QStringLiteral("QTK5521"));
    if (!rig.start())
        return false;
    return QTest::qWaitFor([&rig] { return rig.path().isAcceptEnabled(); }, TestTime::step());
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
    void cameraMissing();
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
        rig.log.contains("[CollectEngine] WARN: Dropping camera readings of an earlier transaction"), TestTime::step());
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
        rig.log.contains("[CollectEngine] WARN: Ignoring in current state : Session::DataCollect"), TestTime::step());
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
    // The dispenser enables acceptance before its answer reaches the engine.
    QTRY_COMPARE_WITH_TIMEOUT(rig.log.count("[CollectEngine] Enabled card auto-accept"), 1, TestTime::step());
    QCOMPARE(rig.log.count("[CollectEngine] Failed to enable card auto-accept"), 2);
    QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE07", 42)));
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

QTEST_GUILESS_MAIN(TestCollectEngine)
#include "tst_CollectEngine.moc"
