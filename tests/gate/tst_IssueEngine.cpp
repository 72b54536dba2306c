#include "LaneRig.h"

#include "backend/Transaction.h"

#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

using Backend::Transaction;

namespace {

// The lane started and its first vehicle served up to the exit: the next card is about to be
// prepared.
bool firstVehicleAtTheExit(LaneRig& rig)
{
    return rig.start() && rig.pressButton() && rig.waitState(Session::WaitCollect) && rig.takeCard()
        && rig.waitState(Session::Exit);
}

} // namespace

class TestIssueEngine : public QObject {
    Q_OBJECT

private slots:
    void entranceRoad();
    void buttonBeforeVehicle();
    void cardNotCollected();
    void issueFailure();
    void preparationRetried();
    void preparationAfterIssuerRecovers();
    void vehicleLeavesBeforeButton();
    void vehicleLeavesDuringDataCollect();
    void cameraMissingOrBroken();
    void staleReadingsDropped();
    void disposedCardReplaced();
    void pendingPreparationKept();
    void noReplacementIntoAStoppedLane();
    void preparedAgainAfterErrorWithCardOnReader();
    void readerUpdateKeepsCartridge();
    void preparationRetriesDoNotPileUp();
    void cardTakenWhileBeingRetracted();
    void cardTakenWhileBrokerAway();
    void cardJammedWhileBrokerAway();
    void cardReachesMouthAfterSensorTimeout();
};

void TestIssueEngine::entranceRoad()
{
    LaneRig rig;
    QVERIFY(rig.addCameras({ "alpr1", "ccr1" }));
    rig.setCameraText("alpr1", "KXB1234");
    const QString uid = rig.startWithCard();
    QVERIFY(!uid.isEmpty());
    Session* session = rig.session();
    QCOMPARE(rig.path().rfidCard(), uid);
    const int cartridge = rig.path().cartridgeCount();

    StateLog log(session);
    QSignalSpy started(rig.terminal.get(), &Terminal::sessionStarted);
    QSignalSpy finished(rig.terminal.get(), &Terminal::sessionFinished);

    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    QCOMPARE(started.count(), 1);
    QVERIFY(!session->start().isNull());
    const Session::Readings readings = session->readings();
    QCOMPARE(readings.keys(), (QStringList { "alpr1", "ccr1" }));
    QCOMPARE(readings.value("alpr1")->plate(), QString("KXB1234"));
    QCOMPARE(readings.value("ccr1")->containerCode(), QString("MSCU1234565"));
    QVERIFY(rig.log.contains("[IssueEngine] --- DATA COLLECTED -----------------"));
    QVERIFY(rig.log.contains("[IssueEngine] Card UID : " + uid));
    QVERIFY(rig.log.contains("[IssueEngine] Cameras  : 2"));

    QVERIFY(rig.pressButton());
    QVERIFY(rig.waitState(Session::WaitCollect));
    QTRY_COMPARE_WITH_TIMEOUT(rig.path().mouthCard(), uid, TestTime::step());
    QCOMPARE(session->cardId(), uid);
    QVERIFY(session->card());
    QCOMPARE(session->card()->customsId(), 42);
    QCOMPARE(session->card()->status(), QString("active"));

    // A press now changes nothing but is recorded.
    QVERIFY(rig.pressButton());
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.log.contains("[IssueEngine] WARN: Ignoring in current state : Session::WaitCollect"),
        TestTime::step());
    QCOMPARE(session->state(), Session::WaitCollect);

    QVERIFY(rig.takeCard());
    QVERIFY(rig.waitState(Session::Exit));
    QVERIFY(rig.vehicleLeaves());
    QVERIFY(rig.waitState(Session::Idle));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(started.count(), 1);
    QCOMPARE(log.states,
        (QList<Session::State> { Session::DataCollect, Session::WaitUser, Session::Permission,
            Session::CardProcess, Session::WaitCollect, Session::Exit, Session::PostExit, Session::Idle }));

    // What the driver holds: the terminal's office and one entry record.
    QVERIFY(rig.path().hand().contains(uid));
    const CardMemory card = rig.path().card(uid);
    QCOMPARE(card.templateName, QString("ZELKv1"));
    QCOMPARE(card.data.value("info").toObject().value("customsId").toInt(), 42);
    QCOMPARE(card.data.value("info").toObject().value("status").toString(), QString("active"));
    QCOMPARE(card.data.value("usageCounter").toInt(), 1);
    QCOMPARE(card.usageLog.size(), 1);
    const QJsonObject entry = card.usageLog.first().toObject();
    QCOMPARE(entry.value("type").toString(), QString("entry"));
    QCOMPARE(entry.value("deviceId").toString(), QString("GATE-IN-1"));
    QCOMPARE(entry.value("locationId").toString(), QString("7"));
    QCOMPARE(entry.value("usageCounter").toInt(), 0);

    // Reported to the back office.
    const QList<Transaction::Ptr> queued = rig.transactions();
    QCOMPARE(queued.size(), 1);
    QCOMPARE(queued.first()->type(), Transaction::Issuance);
    QCOMPARE(queued.first()->cardUid(), uid);
    QCOMPARE(queued.first()->deviceSerial(), QString("GATE-IN-1"));
    QVERIFY(queued.first()->errorDetails().isEmpty());

    // Ready for the next vehicle: a fresh session and the next card.
    QVERIFY(session->buttonPressed() == false);
    QCOMPARE(session->readings().keys(), (QStringList { "Front", "Rear" }));
    QTRY_VERIFY_WITH_TIMEOUT(!session->cardId().isEmpty() && session->cardId() != uid, TestTime::step());
    QCOMPARE(rig.path().rfidCard(), session->cardId());
    QCOMPARE(rig.path().cartridgeCount(), cartridge - 1);
    QVERIFY(rig.path().bin().isEmpty());
}

void TestIssueEngine::buttonBeforeVehicle()
{
    LaneRig rig;
    QVERIFY(rig.start());
    StateLog log(rig.session());
    QVERIFY(rig.pressButton());
    QVERIFY(rig.waitState(Session::WaitCollect));
    QVERIFY(rig.takeCard());
    QVERIFY(rig.waitState(Session::Idle));
    QCOMPARE(log.states,
        (QList<Session::State> { Session::DataCollect, Session::Permission, Session::CardProcess,
            Session::WaitCollect, Session::Exit, Session::PostExit, Session::Idle }));
    QCOMPARE(rig.transactions().size(), 1);
}

void TestIssueEngine::cardNotCollected()
{
    LaneRig rig;
    const QString uid = rig.startWithCard();
    QVERIFY(!uid.isEmpty());
    Session* session = rig.session();
    QSignalSpy finished(rig.terminal.get(), &Terminal::sessionFinished);
    QSignalSpy started(rig.terminal.get(), &Terminal::sessionStarted);
    StateLog log(session);

    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    QVERIFY(rig.pressButton());
    QVERIFY(rig.waitState(Session::WaitCollect));
    // The driver never takes it.
    QVERIFY(rig.waitState(Session::Error, LaneRig::CollectTimeoutSec * 1000 + TestTime::step()));
    QCOMPARE(session->error(), QString("Card not collected"));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(session->result(), false);

    // Taken back in, not lost: it serves the next vehicle.
    QTRY_COMPARE_WITH_TIMEOUT(rig.path().rfidCard(), uid, TestTime::step());
    QVERIFY(!rig.path().hand().contains(uid));
    QVERIFY(rig.path().bin().isEmpty());

    const QList<Transaction::Ptr> queued = rig.transactions();
    QCOMPARE(queued.size(), 1);
    QCOMPARE(queued.first()->type(), Transaction::ErrorReport);
    QCOMPARE(queued.first()->errorDetails(), QString("Card not collected"));
    QCOMPARE(queued.first()->cardUid(), uid);

    // The vehicle is still on the loop: the next transaction begins at once.
    QVERIFY(rig.waitState(Session::WaitUser));
    QCOMPARE(started.count(), 2);
    QCOMPARE(session->cardId(), uid);
    QCOMPARE(log.states.mid(0, 8),
        (QList<Session::State> { Session::DataCollect, Session::WaitUser, Session::Permission,
            Session::CardProcess, Session::WaitCollect, Session::Error, Session::Idle,
            Session::DataCollect }));
    QVERIFY(!log.states.contains(Session::Exit));
}

void TestIssueEngine::issueFailure()
{
    LaneRig rig;
    const QString uid = rig.startWithCard();
    QVERIFY(!uid.isEmpty());
    Session* session = rig.session();
    rig.services.rfid().scriptReply("/card/write", SimService::Reply::error("Write error"));

    QVERIFY(rig.pressButton());
    QVERIFY(rig.waitState(Session::Error));
    QVERIFY(session->error().contains("Write error"));
    QVERIFY(rig.log.contains("[IssueEngine] ERROR: " + session->error()));
    QTRY_VERIFY_WITH_TIMEOUT(rig.path().bin().contains(uid), TestTime::step());
    QCOMPARE(rig.transactions().size(), 1);
    QCOMPARE(rig.transactions().first()->type(), Transaction::ErrorReport);

    // The lane goes on with the next card.
    QVERIFY(rig.waitState(Session::Idle));
    QTRY_VERIFY_WITH_TIMEOUT(!session->cardId().isEmpty() && session->cardId() != uid, TestTime::step());
    QVERIFY(rig.pressButton());
    QVERIFY(rig.waitState(Session::WaitCollect));
    QVERIFY(rig.takeCard());
    QVERIFY(rig.waitState(Session::Idle));
    QCOMPARE(rig.transactions().size(), 2);
}

void TestIssueEngine::preparedAgainAfterErrorWithCardOnReader()
{
    // The dispenser service drops out while the next card is on its way to the reader: the card
    // gets there, its request is never answered, and the preparation fails. Back from the error
    // the issuer holds that card on the reader (Busy, not Ready); the next vehicle must still be
    // served with it.
    LaneRig rig;
    QVERIFY(firstVehicleAtTheExit(rig));
    const int issues = rig.services.dispenser().requests("/issue").size();
    rig.services.dispenser().scriptReply("/issue", SimService::Reply::lost());
    QVERIFY(rig.waitState(Session::Idle));
    QTRY_VERIFY_WITH_TIMEOUT(rig.services.dispenser().requests("/issue").size() > issues, TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(!rig.path().rfidCard().isEmpty(), TestTime::step());
    const QString card = rig.path().rfidCard();
    rig.services.dispenser().setOnline(false);
    QTRY_COMPARE_WITH_TIMEOUT(
        rig.terminal->cardIssuer()->state(), manager::CardIssuer::Error, TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.log.contains("[IssueEngine] ERROR: Failed to prepare card : "), TestTime::step());
    // Past the retry that finds the issuer still in Error.
    TestTime::afterDeadline(LaneRig::fastTiming().retryMs);
    rig.services.dispenser().setOnline(true);

    QTRY_VERIFY_WITH_TIMEOUT(rig.log.contains("[IssueEngine] Card prepared : " + card), TestTime::step());
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    QCOMPARE(rig.session()->cardId(), card);
}

void TestIssueEngine::preparationRetried()
{
    // The dispenser refuses to move a card a few times; a waiting vehicle is
    // served once it does.
    LaneRig rig;
    rig.makeTerminal();
    rig.services.dispenser().scriptReply("/issue", SimService::Reply::error(11, "Card jam"), 3);
    QVERIFY(rig.start());
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::DataCollect));
    QVERIFY(rig.waitState(Session::WaitUser));
    QCOMPARE(rig.log.count("[IssueEngine] ERROR: Failed to prepare card : "), 3);
    QVERIFY(!rig.session()->cardId().isEmpty());
    QCOMPARE(rig.path().rfidCard(), rig.session()->cardId());
}

void TestIssueEngine::preparationAfterIssuerRecovers()
{
    // The cartridge door is opened while a card is being handed out: no next
    // card can be prepared. The vehicle that waits meanwhile is served once
    // the door is closed.
    LaneRig rig;
    QVERIFY(firstVehicleAtTheExit(rig));
    rig.services.setDoorOpen(true);
    QTRY_COMPARE_WITH_TIMEOUT(rig.terminal->reason(), QString("Cartridge door open"), TestTime::step());
    QVERIFY(rig.vehicleArrives());

    // The engine serves the vehicle while the terminal shows the error; it
    // waits for a card.
    QVERIFY(rig.waitState(Session::DataCollect));
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.log.contains("[IssueEngine] ERROR: Failed to prepare card : Cartridge door open"),
        TestTime::step());
    const int failures = rig.log.count("Failed to prepare card");
    // Past the retry: the issuer in Error refuses at once, so an attempt would be logged by now.
    TestTime::afterDeadline(LaneRig::fastTiming().retryMs);
    QCOMPARE(rig.state(), Session::DataCollect);
    // No attempt while the issuer is known to refuse.
    QCOMPARE(rig.log.count("Failed to prepare card"), failures);

    rig.services.setDoorOpen(false);
    QVERIFY(rig.waitState(Session::WaitUser));
    QTRY_COMPARE_WITH_TIMEOUT(rig.terminal->state(), Terminal::Ready, TestTime::step());
    QCOMPARE(rig.path().rfidCard(), rig.session()->cardId());
}

void TestIssueEngine::vehicleLeavesBeforeButton()
{
    LaneRig rig;
    const QString uid = rig.startWithCard();
    QVERIFY(!uid.isEmpty());
    Session* session = rig.session();
    const int cartridge = rig.path().cartridgeCount();
    QSignalSpy finished(rig.terminal.get(), &Terminal::sessionFinished);

    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    const QString transaction = session->uuid();
    const int prepared = rig.log.count("[IssueEngine] Card prepared : " + uid);
    const int issued = rig.services.dispenser().requests("/issue").size();
    QVERIFY(rig.vehicleLeaves());
    QVERIFY(rig.waitState(Session::Idle));
    QVERIFY(session->uuid() != transaction);
    // Idle prepares the card again; once that is done and the dispenser has everything the
    // terminal sent until then, Idle has done all it does.
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.log.count("[IssueEngine] Card prepared : " + uid) > prepared, TestTime::step());
    QVERIFY(reached(rig.mqtt, rig.services.dispenser()));
    QCOMPARE(rig.services.dispenser().requests("/issue").size(), issued);
    QCOMPARE(finished.count(), 0);
    QVERIFY(rig.transactions().isEmpty());
    // The card stays ready for the next one; no other card was moved.
    QCOMPARE(session->cardId(), uid);
    QCOMPARE(rig.path().rfidCard(), uid);
    QCOMPARE(rig.path().cartridgeCount(), cartridge);
}

void TestIssueEngine::vehicleLeavesDuringDataCollect()
{
    LaneRig rig;
    QVERIFY(rig.addCameras({ "alpr1" }));
    rig.makeTerminal({ { "cameras/triggerDelayMsec", 1500 } });
    QVERIFY(rig.start());
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::DataCollect));
    QVERIFY(rig.vehicleLeaves());
    QVERIFY(rig.waitState(Session::Idle));
    // The cycle still completes later and is not taken for a new transaction.
    QTRY_COMPARE_WITH_TIMEOUT(rig.camera("alpr1")->triggerCount(), 1, TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.log.contains("[IssueEngine] WARN: Dropping camera readings of an earlier transaction"),
        TestTime::step());
    QCOMPARE(rig.state(), Session::Idle);
    QCOMPARE(rig.session()->readings().keys(), (QStringList { "Front", "Rear" }));
}

void TestIssueEngine::cameraMissingOrBroken()
{
    LaneRig rig;
    QVERIFY(rig.addCameras({ "alpr1", "alpr2", "ccr1" }, { "ccr1" }));
    QVERIFY(rig.start());
    rig.camera("alpr2")->setPostMode(FakeCamera::PostMode::Malformed);
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    QCOMPARE(rig.session()->readings().keys(), QStringList { "alpr1" });
    QVERIFY(rig.pressButton());
    QVERIFY(rig.waitState(Session::WaitCollect));
}

void TestIssueEngine::staleReadingsDropped()
{
    // A vehicle that leaves and comes back before the first camera cycle is
    // done: the first cycle's readings are not the second transaction's.
    LaneRig rig;
    QVERIFY(rig.addCameras({ "alpr1" }));
    rig.makeTerminal({ { "cameras/triggerDelayMsec", 800 } });
    rig.setCameraText("alpr1", "FIRST");
    QVERIFY(rig.start());
    QString plateAtWaitUser;
    QObject::connect(rig.session(), &Session::stateChanged, [&](Session::State, Session::State curr) {
        if (curr == Session::WaitUser) {
            const auto reading = rig.session()->readings().value("alpr1");
            plateAtWaitUser = reading ? reading->plate() : QStringLiteral("<none>");
        }
    });
    QObject::connect(
        rig.camera("alpr1"), &FakeCamera::posted, [&rig] { rig.setCameraText("alpr1", "SECOND"); });

    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::DataCollect));
    QVERIFY(rig.vehicleLeaves());
    QVERIFY(rig.waitState(Session::Idle));
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::DataCollect));
    QVERIFY(rig.waitState(Session::WaitUser));
    QCOMPARE(rig.camera("alpr1")->triggerCount(), 2);
    QCOMPARE(plateAtWaitUser, QString("SECOND"));
    QVERIFY(rig.log.contains("[IssueEngine] WARN: Dropping camera readings of an earlier transaction"));
}

void TestIssueEngine::disposedCardReplaced()
{
    LaneRig rig;
    const QString uid = rig.startWithCard();
    QVERIFY(!uid.isEmpty());
    Session* session = rig.session();
    rig.terminal->cardIssuer()->dispose(true);
    QTRY_VERIFY_WITH_TIMEOUT(rig.path().bin().contains(uid), TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(rig.log.contains("[IssueEngine] Card disposed : uid="), TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(!session->cardId().isEmpty() && session->cardId() != uid, TestTime::step());
    QCOMPARE(rig.path().rfidCard(), session->cardId());
    QCOMPARE(rig.state(), Session::Idle);
}

void TestIssueEngine::pendingPreparationKept()
{
    // The vehicle comes and goes while the first card is still on its way to
    // the reader: the returning Idle must not send a second one after it.
    LaneRig rig;
    rig.makeTerminal();
    rig.services.dispenser().scriptReply("/issue", SimService::Reply::delayed(800));
    QVERIFY(rig.startLane());
    const int cartridge = rig.path().cartridgeCount();
    rig.terminal->database()->setParam("apiKey", "lane-key");
    rig.terminal->start();
    QVERIFY(rig.waitState(Session::Idle));
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::DataCollect));
    QVERIFY(rig.vehicleLeaves());
    QVERIFY(rig.waitState(Session::Idle));
    QTRY_VERIFY_WITH_TIMEOUT(!rig.session()->cardId().isEmpty(), TestTime::step());
    QVERIFY(reached(rig.mqtt, rig.services.dispenser()));
    QCOMPARE(rig.services.dispenser().requests("/issue").size(), 1);
    QCOMPARE(rig.path().cartridgeCount(), cartridge - 1);
    QVERIFY(!rig.log.contains("Failed to prepare card"));
    QCOMPARE(rig.path().rfidCard(), rig.session()->cardId());
    QVERIFY(rig.log.contains("[IssueEngine] WARN: Card preparation already in progress. Skipping"));
}

void TestIssueEngine::noReplacementIntoAStoppedLane()
{
    // The ready card is disposed of, and the lane is stopped (a card test takes it over) before
    // its replacement is due: no card is moved under the test.
    LaneRig rig;
    QVERIFY(rig.start());
    QTRY_VERIFY_WITH_TIMEOUT(!rig.session()->cardId().isEmpty(), TestTime::step());
    manager::CardIssuer* issuer = rig.terminal->cardIssuer();
    // After the engine's own handler, which schedules the replacement.
    connect(issuer, &manager::CardIssuer::cardDisposed, rig.terminal.get(), [&rig] { rig.terminal->stop(); });
    issuer->dispose(true);
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), Session::Stopped, TestTime::step());
    QVERIFY(rig.log.contains("[IssueEngine] Card disposed : uid="));
    const int issued = rig.services.dispenser().requests("/issue").size();

    TestTime::afterDeadline(LaneRig::fastTiming().reprepareMs);
    QVERIFY(reached(rig.mqtt, rig.services.dispenser()));
    QCOMPARE(rig.services.dispenser().requests("/issue").size(), issued);
    QVERIFY(rig.path().rfidCard().isEmpty());
}

void TestIssueEngine::readerUpdateKeepsCartridge()
{
    // The ready card goes to the bin while the reader updates its firmware: its replacement
    // waits for the reader, retried on the engine's timer, and no vehicle is needed for it.
    LaneRig rig;
    const QString uid = rig.startWithCard();
    QVERIFY(!uid.isEmpty());
    Session* session = rig.session();
    manager::CardIssuer* issuer = rig.terminal->cardIssuer();
    rig.services.rfid().setUpdating(true);
    QTRY_COMPARE_WITH_TIMEOUT(issuer->reason(), QString("RFID updating"), TestTime::step());
    const int cartridge = rig.path().cartridgeCount();
    const int issued = rig.services.dispenser().requests("/issue").size();

    issuer->dispose(true);
    QTRY_VERIFY_WITH_TIMEOUT(rig.path().bin().contains(uid), TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.log.contains("[IssueEngine] ERROR: Failed to prepare card : "), TestTime::step());
    QCOMPARE(rig.path().cartridgeCount(), cartridge);
    const QString refused = QStringLiteral("[IssueEngine] ERROR: Failed to prepare card : RFID updating");
    QCOMPARE(rig.log.count("[IssueEngine] ERROR: Failed to prepare card : "), 1);
    QCOMPARE(rig.log.count(refused), 1);
    for (int period = 0; period < 2; ++period) {
        const int attempts = rig.log.count(refused);
        TestTime::afterDeadline(LaneRig::fastTiming().retryMs);
        // One attempt per retry period, each refused without a card moved.
        QCOMPARE(rig.log.count(refused), attempts + 1);
    }
    QVERIFY(reached(rig.mqtt, rig.services.dispenser()));
    QCOMPARE(rig.services.dispenser().requests("/issue").size(), issued);
    QCOMPARE(rig.path().cartridgeCount(), cartridge);
    QCOMPARE(rig.path().bin(), QStringList { uid });
    QVERIFY(rig.path().rfidCard().isEmpty());
    QCOMPARE(issuer->failCount(), 0);

    // The reader back: the next card is made ready with the lane still idle.
    rig.services.rfid().setUpdating(false);
    QTRY_VERIFY_WITH_TIMEOUT(!session->cardId().isEmpty() && session->cardId() != uid, TestTime::step());
    QCOMPARE(rig.path().rfidCard(), session->cardId());
    QCOMPARE(rig.path().cartridgeCount(), cartridge - 1);
    QCOMPARE(rig.path().bin(), QStringList { uid });
    QCOMPARE(rig.state(), Session::Idle);
    QVERIFY(!rig.terminal->loop()->isOccupied());
}

// However often the lane went idle while the dispenser refused cards, one retry is due at a
// time: the requests do not grow with the traffic.
void TestIssueEngine::preparationRetriesDoNotPileUp()
{
    LaneRig rig;
    rig.services.dispenser().scriptReply("/issue", SimService::Reply::error(11, "Card jam"), 0);
    QVERIFY(rig.start());
    QVERIFY(rig.comeAndGo(8, Session::DataCollect, "[IssueEngine] ERROR: Failed to prepare card"));
    // Every retry due now has fired by the deadline; a fast refusal may bring one more. Counted
    // where the engine starts them: a request still on its way to the dispenser is no new one.
    QVERIFY(rig.linesWithinRetry("[IssueEngine] Preparing card") <= 2);

    rig.services.dispenser().clearScripts();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.path().rfidCard().isEmpty(), TestTime::step());
}

// The driver takes the card just as the collect time runs out, while the dispenser is asked to
// draw it back in: the card is gone with the driver, so the vehicle is let through and the card
// reported as issued, not as an error.
void TestIssueEngine::cardTakenWhileBeingRetracted()
{
    LaneRig rig;
    const QString uid = rig.startWithCard();
    QVERIFY(!uid.isEmpty());
    Session* session = rig.session();
    CardPath& path = rig.path();
    DispenserService& dispenser = rig.services.dispenser();
    connect(
        &dispenser, &SimService::requestReceived, &dispenser, [&path](const SimService::Request& request) {
            if (request.path == "/accept" && path.cardInMouth())
                path.takeCard();
        });
    StateLog log(session);

    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    QVERIFY(rig.pressButton());
    QVERIFY(rig.waitState(Session::WaitCollect));
    QVERIFY(log.leaves(Session::WaitCollect, LaneRig::CollectTimeoutSec * 1000 + TestTime::step()));
    QVERIFY(path.hand().contains(uid));
    QCOMPARE(dispenser.requests("/accept").size(), 1);
    QCOMPARE(log.states.last(), Session::Exit);
    QVERIFY(rig.waitState(Session::PostExit));

    const QList<Transaction::Ptr> queued = rig.transactions();
    QCOMPARE(queued.size(), 1);
    QCOMPARE(queued.first()->type(), Transaction::Issuance);
    QCOMPARE(queued.first()->cardUid(), uid);
}

namespace {

// The lane serves a vehicle up to the card waiting in the mouth; then the broker goes away,
// `meanwhile` happens and the broker comes back. The terminal is back on the broker and has
// heard the dispenser again well before the collect time runs out. `log` keeps the states the
// session goes through from WaitCollect on; the wait ends at the first one after it.
bool brokerAwayWhileCardInMouth(
    LaneRig& rig, const std::function<void()>& meanwhile, std::unique_ptr<StateLog>& log)
{
    // Long enough for the broker to come back and every client to reconnect.
    const int collectSec = qMax(8, TestTime::scaled(8000) / 1000);
    rig.makeTerminal({ { "terminal/collectTimeoutSec", collectSec } });
    if (!rig.start())
        return false;
    log = std::make_unique<StateLog>(rig.session());
    manager::Dispenser* dispenser = rig.terminal->dispenser();
    if (!rig.vehicleArrives() || !rig.waitState(Session::WaitUser) || !rig.pressButton()
        || !rig.waitState(Session::WaitCollect)
        || !QTest::qWaitFor(
            [&] { return rig.path().cardInMouth() && dispenser->cardInMouth(); }, TestTime::step()))
        return false;
    rig.broker.stop();
    meanwhile();
    if (!rig.broker.restart())
        return false;
    // Connected again, the dispenser's status heard afresh (the broker kept no retained message).
    if (!QTest::qWaitFor(
            [&] {
                return rig.mqtt.isConnected() && rig.services.isReady()
                    && dispenser->cardInMouth() == rig.path().cardInMouth()
                    && dispenser->isJammed() == rig.path().isJammed();
            },
            TestTime::start()))
        return false;
    if (rig.state() != Session::WaitCollect)
        return false;
    if (!log->leaves(Session::WaitCollect, collectSec * 1000 + TestTime::step()))
        return false;
    return true;
}

} // namespace

// The broker goes away while the card waits in the mouth, and the driver takes it meanwhile: the
// dispenser's report of the removal is lost. When the collect time runs out, drawing the card back
// finds nothing, and the dispenser, heard again, shows no card left in the machine: the card is
// with the driver, so the vehicle is let through and the card reported as issued.
void TestIssueEngine::cardTakenWhileBrokerAway()
{
    // Declared first, so that it outlives the session it listens to.
    std::unique_ptr<StateLog> log;
    LaneRig rig;
    QString uid;
    QVERIFY(brokerAwayWhileCardInMouth(
        rig,
        [&rig, &uid] {
            uid = rig.path().mouthCard();
            rig.path().takeCard();
        },
        log));
    QVERIFY(rig.path().hand().contains(uid));
    QCOMPARE(rig.services.dispenser().requests("/accept").size(), 1);
    QCOMPARE(log->states.last(), Session::Exit);
    QVERIFY(rig.waitState(Session::PostExit));

    const QList<Transaction::Ptr> queued = rig.transactions();
    QCOMPARE(queued.size(), 1);
    QCOMPARE(queued.first()->type(), Transaction::Issuance);
    QCOMPARE(queued.first()->cardUid(), uid);
}

// The same, but the card jams in the mouth while the broker is away and cannot be drawn back: the
// dispenser shows it still inside, so it is not counted as collected.
void TestIssueEngine::cardJammedWhileBrokerAway()
{
    // Declared first, so that it outlives the session it listens to.
    std::unique_ptr<StateLog> log;
    LaneRig rig;
    QString uid;
    QVERIFY(brokerAwayWhileCardInMouth(
        rig,
        [&rig, &uid] {
            uid = rig.path().mouthCard();
            rig.path().setJammed(true);
        },
        log));
    QCOMPARE(rig.path().mouthCard(), uid);
    QCOMPARE(log->states.last(), Session::Error);
    QCOMPARE(rig.session()->error(), QString("Card not collected"));
    QVERIFY(rig.log.contains("Card not collected and card retract failed"));
    QTRY_VERIFY_WITH_TIMEOUT(!rig.transactions().isEmpty(), TestTime::step());
    const QList<Transaction::Ptr> queued = rig.transactions();
    QCOMPARE(queued.size(), 1);
    QCOMPARE(queued.first()->type(), Transaction::ErrorReport);
}

// The dispenser answers the eject as done, but the mouth sensor reports the card only after the
// sensor time-out, and the driver takes it then: the card is with the driver, so the vehicle is let
// through and the card reported as issued.
void TestIssueEngine::cardReachesMouthAfterSensorTimeout()
{
    LaneRig rig;
    // Ends with the driver taking the card; the time is only an upper bound.
    rig.makeTerminal({ { "terminal/collectTimeoutSec", TestTime::step() / 1000 } });
    const QString uid = rig.startWithCard();
    QVERIFY(!uid.isEmpty());
    Session* session = rig.session();
    DispenserService& dispenser = rig.services.dispenser();
    // Answered as done; the card moves only when the test moves it.
    dispenser.scriptReply("/eject", SimService::Reply::raw(R"({"completed":true})"));
    StateLog log(session);

    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    QVERIFY(rig.pressButton());
    QVERIFY(rig.waitState(Session::WaitCollect));
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.log.contains("[CardIssuer] ERROR: Timeout waiting for mouth sensor"), TestTime::step());
    rig.path().placeInMouth(uid);
    QVERIFY(rig.takeCard());
    QVERIFY(log.leaves(Session::WaitCollect, TestTime::step() + TestTime::step()));
    QCOMPARE(log.states.last(), Session::Exit);
    QVERIFY(rig.path().hand().contains(uid));
    QVERIFY(dispenser.requests("/accept").isEmpty());
    QVERIFY(rig.waitState(Session::PostExit));

    const QList<Transaction::Ptr> queued = rig.transactions();
    QCOMPARE(queued.size(), 1);
    QCOMPARE(queued.first()->type(), Transaction::Issuance);
    QCOMPARE(queued.first()->cardUid(), uid);
}

QTEST_GUILESS_MAIN(TestIssueEngine)
#include "tst_IssueEngine.moc"
