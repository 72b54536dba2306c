/*
 * Exercises the lane terminal through a LaneRig fixture, which brings up simulated device
 * services, an MQTT broker and client, id files on disk and a log capture, and then builds the
 * Terminal whose state, engine and session the tests observe. Each data-driven slot pairs a
 * `_data` table with the same-named test that fetches its columns. Most checks poll with QTRY_*
 * bounded by TestTime::step(), because the terminal reacts to broker messages, device replies and
 * file watchers asynchronously. The cases cover state names, mapping the model to a type, the
 * order of readiness checks, start and stop, swapping the engine when the dispenser model changes,
 * storing transactions around a card handover, bounding error text, reading and watching id files,
 * MQTT control topics and update progress.
 */
#include "ExitLane.h"

#include "backend/Transaction.h"
#include "gate/CollectEngine.h"
#include "gate/IssueEngine.h"
#include "gate/TransactionReporter.h"
#include "peers/UpdateService.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

namespace {

// Reads the runtime class name of the terminal's current engine from Qt's meta-object, or returns
// an empty string when there is none. Tests can then tell an IssueEngine from a CollectEngine
// without casting.
QString engineClass(Terminal& terminal)
{
    return terminal.engine() ? QString::fromLatin1(terminal.engine()->metaObject()->className()) : QString();
}

} // namespace

// Qt Test runs each private slot as a test case, and a slot named with `_data` supplies the rows
// for the slot of the same name.
class TestTerminal : public QObject {
    Q_OBJECT

private slots:
    void stateToStr_data();
    void stateToStr();
    void modelToType_data();
    void modelToType();

    void constructionLoadsIdsAndStaysInit();
    void readinessPrecedence_data();
    void readinessPrecedence();
    void startAndStopOnce();

    void typeFromDispenserModel();
    void modelBeforeStartIsKept();
    void modelLostMidSession_data();
    void modelLostMidSession();
    void stopMidSession();
    void handedOverSessionThatNeverClosed();
    void cardOnDiskBeforeItLeaves_data();
    void cardOnDiskBeforeItLeaves();
    void errorDetailsBounded_data();
    void errorDetailsBounded();

    void idFileContent_data();
    void idFileContent();
    void idFileDeletedAndRecreated();
    void idFilePutInPlace_data();
    void idFilePutInPlace();
    void sameIdWrittenAgainChangesNothing();
    void newIdReachesNextTransaction();

    void controlTopics();
    void controlTopicsWithoutEngine();
    void barrierOpenFromControlTopic();
    void cameraTriggerFromControlTopic();
    void updateProgress();
};

// Raw integers stand for the states, so the out-of-range value 5 can check the fallback name. Rows
// 0 to 4 pin the enum's order as the names are expected.
void TestTerminal::stateToStr_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");
    QTest::newRow("Init") << 0 << "Init";
    QTest::newRow("Busy") << 1 << "Busy";
    QTest::newRow("Ready") << 2 << "Ready";
    QTest::newRow("Error") << 3 << "Error";
    QTest::newRow("Stopped") << 4 << "Stopped";
    QTest::newRow("5") << 5 << "Unknown";
}

void TestTerminal::stateToStr()
{
    QFETCH(int, value);
    QFETCH(QString, name);
    // Casts the int to State even for 5, which is not a named enumerator, to reach stateToStr's
    // default case.
    QCOMPARE(Terminal::stateToStr(Terminal::State(value)), name);
}

// Only the two exact model strings map to a type. Lower case, a leading blank, another model and
// an empty string all give an empty type, so the match neither trims nor folds case.
void TestTerminal::modelToType_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("type");
    QTest::newRow("vending") << "QTN40317"
                             << "CARD_VENDING_MACHINE";
    QTest::newRow("collection") << "QTK5521"
                                << "CARD_COLLECTION_MACHINE";
    QTest::newRow("lower case") << "qtn40317"
                                << "";
    QTest::newRow("padded") << " QTK5521"
                            << "";
    QTest::newRow("other") << "K720"
                           << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestTerminal::modelToType()
{
    QFETCH(QString, model);
    QFETCH(QString, type);
    QCOMPARE(Terminal::modelToType(model), type);
}

// A terminal built but not started takes its ids from the rig's id files, stays in Init with no
// type and no engine, and keeps its session stopped.
void TestTerminal::constructionLoadsIdsAndStaysInit()
{
    LaneRig rig;
    Terminal& terminal = rig.makeTerminal();
    QCOMPARE(terminal.serialNum(), QString("GATE-IN-1"));
    QCOMPARE(terminal.customsId(), QString("42"));
    QCOMPARE(terminal.locationId(), QString("7"));
    QCOMPARE(terminal.state(), Terminal::Init);
    QVERIFY(terminal.type().isEmpty());
    QVERIFY(!terminal.engine());
    QCOMPARE(terminal.session()->state(), Session::Stopped);
    // Uptime is already positive straight after construction, before start() is ever called.
    QVERIFY(terminal.uptime() > 0);

    // Names come from the back office's records.
    terminal.database()->setCustoms({ { 42, "Piraeus Port", "c-42" } });
    terminal.database()->setLocations({ { 7, "Gate 7", "l-7" } });
    // The records are set after the terminal was built, and the names still follow them, looked up
    // by the numeric ids 42 and 7.
    QCOMPARE(terminal.customsName(), QString("Piraeus Port"));
    QCOMPARE(terminal.locationName(), QString("Gate 7"));
}

void TestTerminal::readinessPrecedence_data()
{
    // Each row breaks everything from its check on, so the first failing
    // check must be the one reported.
    QTest::addColumn<bool>("apiKey");
    // With doorOpen the simulated card issuer reports Error. missingIds lists id files deleted
    // before the terminal is built.
    QTest::addColumn<bool>("doorOpen");
    QTest::addColumn<QStringList>("missingIds");
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");

    // Each row deletes fewer ids as the checks advance. For example, the "customs id" row keeps
    // serialnumber but removes customsId and locationId, so the customs check is the first to
    // fail.
    const QStringList allIds { "serialnumber", "customsId", "locationId" };
    // K720 maps to no type, so every row except the last would also fail the type check. Only the
    // earlier failure may show.
    QTest::newRow("not registered") << false << true << allIds << "K720" << int(Terminal::Error)
                                    << "Terminal not registered";
    QTest::newRow("card issuer") << true << true << allIds << "K720" << int(Terminal::Error)
                                 << "Cartridge door open";
    QTest::newRow("device id") << true << false << allIds << "K720" << int(Terminal::Error)
                               << "Missing Device id";
    QTest::newRow("customs id") << true << false << QStringList { "customsId", "locationId" } << "K720"
                                << int(Terminal::Error) << "Missing Customs id";
    QTest::newRow("location id") << true << false << QStringList { "locationId" } << "K720"
                                 << int(Terminal::Error) << "Missing Location id";
    QTest::newRow("type") << true << false << QStringList() << "K720" << int(Terminal::Error)
                          << "Missing Terminal type";
    // Every check passes only here, with all ids present, the door shut, the key set and a known
    // model.
    QTest::newRow("ready") << true << false << QStringList() << "QTN40317" << int(Terminal::Ready) << "";
}

void TestTerminal::readinessPrecedence()
{
    QFETCH(bool, apiKey);
    QFETCH(bool, doorOpen);
    QFETCH(QStringList, missingIds);
    QFETCH(QString, model);
    QFETCH(int, state);
    QFETCH(QString, reason);

    LaneRig rig;
    // The files are removed before construction, so the terminal loads them as missing. QVERIFY
    // fails the row if a file was not there.
    for (const QString& id : missingIds)
        QVERIFY(QFile::remove(rig.idPath(id)));
    // Set before the services start, so the first information they publish already carries these
    // values.
    rig.services.setModel(model);
    rig.services.setDoorOpen(doorOpen);
    Terminal& terminal = rig.makeTerminal();
    if (apiKey)
        terminal.database()->setParam("apiKey", "lane-key");
    // The broker must run first, because both the simulated services and the rig's MQTT client
    // connect to its host and port.
    QVERIFY(rig.broker.start());
    rig.services.start(rig.broker.host(), rig.broker.port());
    rig.mqtt.setHostname(rig.broker.host());
    rig.mqtt.setPort(rig.broker.port());
    rig.mqtt.connect();
    // Waits until the terminal has seen the model and the card issuer state. Otherwise start()
    // could run its checks before that information arrives and report the wrong reason.
    QTRY_VERIFY_WITH_TIMEOUT(terminal.dispenser()->model() == model, TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(terminal.cardIssuer()->state()
            == (doorOpen ? manager::CardIssuer::Error : manager::CardIssuer::Ready),
        TestTime::step());

    terminal.start();
    // Both the state and the reason are polled, because start() may settle them after further
    // events.
    QTRY_COMPARE_WITH_TIMEOUT(int(terminal.state()), state, TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(terminal.reason(), reason, TestTime::step());
    // And it stays so: nothing later overrides the first failing check, not even the back
    // office's first tick.
    TestTime::afterDeadline(LaneRig::CardBOFirstTickMs);
    QCOMPARE(int(terminal.state()), state);
    QCOMPARE(terminal.reason(), reason);
    // An engine exists only in the Ready row, so a failed check never leaves one running.
    QCOMPARE(terminal.engine() != nullptr, state == Terminal::Ready);
    QVERIFY(rig.log.contains(QStringLiteral("[Terminal]  TERMINAL STATE")));
}

// Calling start() on a terminal that is already running must do nothing, and a second stop() must
// not repeat the first.
void TestTerminal::startAndStopOnce()
{
    LaneRig rig;
    QVERIFY(rig.start());
    Terminal& terminal = *rig.terminal;
    QCOMPARE(terminal.reason(), QString());
    QCOMPARE(engineClass(terminal), QString("IssueEngine"));

    // The spy is attached after rig.start(), so it counts only changes made from here on.
    QSignalSpy state(&terminal, &Terminal::stateChanged);
    rig.log.clear();
    terminal.start();
    QCOMPARE(state.count(), 0);
    QCOMPARE(rig.log.count("Starting Terminal engine"), 0);

    terminal.stop();
    terminal.stop();
    QCOMPARE(terminal.state(), Terminal::Stopped);
    QCOMPARE(terminal.reason(), QString("User request"));
    QCOMPARE(state.count(), 1);
    QCOMPARE(rig.log.count("Stopping Terminal engine"), 1);
    QCOMPARE(terminal.session()->state(), Session::Stopped);
    // Stopping also stops the session and the card back office.
    QCOMPARE(terminal.cardBO()->state(), Backend::CardBO::Stopped);
    // The engine stays, stopped.
    QVERIFY(terminal.engine());

    // Stopped: events do not reach the engine (the loop signals as it turns occupied).
    QVERIFY(rig.vehicleArrives());
    // The session stays Stopped although the loop turned occupied, so the stopped engine ignored
    // the event.
    QCOMPARE(terminal.session()->state(), Session::Stopped);
    QCOMPARE(rig.log.count("Vehicle present"), 0);
    // The vehicle leaves before the restart, so the new start finds a free loop and settles in
    // Idle rather than WaitUser.
    QVERIFY(rig.vehicleLeaves());

    terminal.start();
    QTRY_COMPARE_WITH_TIMEOUT(terminal.state(), Terminal::Ready, TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(terminal.session()->state(), Session::Idle, TestTime::step());
}

// Changing the dispenser model while the terminal is running swaps the engine for the one matching
// the new type.
void TestTerminal::typeFromDispenserModel()
{
    LaneRig rig;
    QVERIFY(rig.start());
    Terminal& terminal = *rig.terminal;
    QCOMPARE(terminal.type(), QString("CARD_VENDING_MACHINE"));
    QCOMPARE(engineClass(terminal), QString("IssueEngine"));
    // A QPointer clears itself when its QObject is destroyed. isNull() later proves the old engine
    // was deleted, not just detached.
    const QPointer<Engine> entrance = terminal.engine();

    QSignalSpy sessionChanged(&terminal, &Terminal::sessionChanged);
    QSignalSpy typeChanged(&terminal, &Terminal::typeChanged);
    rig.services.setModel("QTK5521");
    QTRY_COMPARE_WITH_TIMEOUT(terminal.type(), QString("CARD_COLLECTION_MACHINE"), TestTime::step());
    // One typeChanged and one sessionChanged for one model change. The state stays Ready
    // throughout the swap.
    QCOMPARE(typeChanged.count(), 1);
    QVERIFY(entrance.isNull());
    QCOMPARE(engineClass(terminal), QString("CollectEngine"));
    QCOMPARE(sessionChanged.count(), 1);
    QCOMPARE(terminal.state(), Terminal::Ready);
    QTRY_COMPARE_WITH_TIMEOUT(terminal.session()->state(), Session::Idle, TestTime::step());
    // The collection engine shows it is ready by enabling the rig's card path to accept cards.
    QTRY_VERIFY_WITH_TIMEOUT(rig.path().isAcceptEnabled(), TestTime::step());
    QCOMPARE(terminal.session()->type(), QString("CARD_COLLECTION_MACHINE"));

    // An unknown model: no engine, nothing left driving the session.
    rig.services.setModel("K720");
    QTRY_COMPARE_WITH_TIMEOUT(terminal.reason(), QString("Missing Terminal type"), TestTime::step());
    QCOMPARE(terminal.state(), Terminal::Error);
    QVERIFY(!terminal.engine());
    QCOMPARE(terminal.session()->state(), Session::Stopped);

    // Restoring a known model clears the error and builds a fresh IssueEngine.
    rig.services.setModel("QTN40317");
    QTRY_COMPARE_WITH_TIMEOUT(terminal.state(), Terminal::Ready, TestTime::step());
    QCOMPARE(engineClass(terminal), QString("IssueEngine"));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.session()->state(), Session::Idle, TestTime::step());
}

void TestTerminal::modelBeforeStartIsKept()
{
    // The dispenser's information arrives before the terminal is started.
    LaneRig rig;
    rig.makeTerminal();
    rig.terminal->database()->setParam("apiKey", "lane-key");
    // startLane() brings the services and broker up without starting the terminal, so the model
    // arrives while the terminal is still in Init.
    QVERIFY(rig.startLane());
    QCOMPARE(rig.terminal->dispenser()->model(), QString("QTN40317"));
    // The model is stored on arrival, but the type is derived only at start().
    QVERIFY(rig.terminal->type().isEmpty());
    rig.terminal->start();
    QTRY_COMPARE_WITH_TIMEOUT(rig.terminal->state(), Terminal::Ready, TestTime::step());
    QCOMPARE(rig.terminal->type(), QString("CARD_VENDING_MACHINE"));
    // One engine, started once.
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), Session::Idle, TestTime::step());
    // Exactly one engine start is logged, so the model received earlier and the later start() do
    // not build two engines.
    QCOMPARE(rig.log.count("[IssueEngine] Starting engine"), 1);
}

void TestTerminal::modelLostMidSession_data()
{
    // exit chooses the collection model instead of the vending one. reached is the session state
    // the test drives to before the model goes.
    QTest::addColumn<bool>("exit");
    QTest::addColumn<int>("reached");
    // -1: nothing queued.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("details");

    using Backend::Transaction;
    // An idle session has nothing in progress, so nothing is finished or queued.
    QTest::newRow("entrance idle") << false << int(Session::Idle) << -1 << "";
    // The session is open but no card has changed hands, so its close records an ErrorReport with
    // the reason for losing the engine.
    QTest::newRow("entrance waiting for the button")
        << false << int(Session::WaitUser) << int(Transaction::ErrorReport) << "Terminal type changed";
    // The card has already changed hands, so the row stored at the handover is kept as an Issuance
    // with no error text.
    QTest::newRow("entrance card taken") << false << int(Session::Exit) << int(Transaction::Issuance) << "";
    QTest::newRow("exit waiting for a card")
        << true << int(Session::WaitUser) << int(Transaction::ErrorReport) << "Terminal type changed";
    QTest::newRow("exit card taken in") << true << int(Session::Exit) << int(Transaction::Collection) << "";
}

void TestTerminal::modelLostMidSession()
{
    // The dispenser service restarts while a vehicle is served: its information lacks the model
    // for a moment, so the engine goes, and a new one comes with the model back.
    QFETCH(bool, exit);
    QFETCH(int, reached);
    QFETCH(int, kind);
    QFETCH(QString, details);

    LaneRig rig;
    // The same model is restored at the end, so the replacement engine is of the same kind.
    const QString model = exit ? "QTK5521" : "QTN40317";
    rig.services.setModel(model);
    // The vehicle stays at the barrier while the model goes.
    rig.environment.engineTiming.barrierMs = TestTime::step();
    QVERIFY(rig.start());
    // An entrance is ready once a card is prepared, since its cardId is set. An exit is ready once
    // the card path accepts cards.
    QTRY_VERIFY_WITH_TIMEOUT(
        exit ? rig.path().isAcceptEnabled() : !rig.session()->cardId().isEmpty(), TestTime::step());
    Terminal& terminal = *rig.terminal;

    QString uid;
    // This relies on WaitUser ordering below Exit, so both the waiting rows and the card rows send
    // a vehicle.
    if (reached >= Session::WaitUser) {
        QVERIFY(rig.vehicleArrives());
        QVERIFY(rig.waitState(Session::WaitUser));
        uid = rig.session()->cardId();
    }
    if (reached == Session::Exit) {
        if (exit) {
            // At the exit the card comes from the driver, so its uid is the one inserted here and
            // not one the session prepared.
            uid = "C0FFEE01";
            QVERIFY(rig.services.insertCard(LaneRig::zelkCard(uid, 42)));
        } else {
            QVERIFY(rig.pressButton());
            QVERIFY(rig.waitState(Session::WaitCollect));
            QVERIFY(rig.takeCard());
        }
        QVERIFY(rig.waitState(Session::Exit));
    }
    QCOMPARE(int(rig.state()), reached);

    QSignalSpy finished(&terminal, &Terminal::sessionFinished);
    // An empty model stands for the moment the dispenser's information lacks it. The terminal must
    // drop the engine and stop the session.
    rig.services.setModel("");
    QTRY_COMPARE_WITH_TIMEOUT(terminal.reason(), QString("Missing Terminal type"), TestTime::step());
    QVERIFY(!terminal.engine());
    QCOMPARE(rig.state(), Session::Stopped);

    const QList<Backend::Transaction::Ptr> queued = rig.transactions();
    // A session that was under way closes once, giving one sessionFinished and one queued row. An
    // idle one gives neither.
    QCOMPARE(finished.count(), kind < 0 ? 0 : 1);
    QCOMPARE(queued.size(), kind < 0 ? 0 : 1);
    if (kind >= 0) {
        QCOMPARE(int(queued.first()->type()), kind);
        QCOMPARE(queued.first()->errorDetails(), details);
        QCOMPARE(queued.first()->cardUid(), uid);
    }

    // The next vehicle is served by the new engine.
    if (exit && reached == Session::Exit)
        QVERIFY(rig.takeCard());
    if (reached >= Session::WaitUser)
        QVERIFY(rig.vehicleLeaves());
    // Restoring the model brings a new engine and returns the terminal to Ready.
    rig.services.setModel(model);
    QTRY_COMPARE_WITH_TIMEOUT(terminal.state(), Terminal::Ready, TestTime::step());
    QVERIFY(rig.waitState(Session::Idle));
    if (exit) {
        QTRY_VERIFY_WITH_TIMEOUT(rig.path().isAcceptEnabled(), TestTime::step());
        QVERIFY(rig.services.insertCard(LaneRig::zelkCard("C0FFEE02", 42)));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!rig.session()->cardId().isEmpty(), TestTime::step());
        QVERIFY(rig.vehicleArrives());
        QVERIFY(rig.waitState(Session::WaitUser));
        QVERIFY(rig.pressButton());
        QVERIFY(rig.waitState(Session::WaitCollect));
        QVERIFY(rig.takeCard());
    }
    QVERIFY(rig.waitState(Session::Exit));
    // The new session has reached Exit but not closed, so no further sessionFinished has been
    // emitted.
    QCOMPARE(finished.count(), kind < 0 ? 0 : 1);
    // Only the new vehicle's card, stored as it changed hands.
    QCOMPARE(rig.transactions().size(), queued.size() + 1);
}

// A stop() during WaitUser closes the open session with an ErrorReport for the prepared card.
void TestTerminal::stopMidSession()
{
    LaneRig rig;
    const QString uid = rig.startWithCard();
    QVERIFY(!uid.isEmpty());
    Terminal& terminal = *rig.terminal;
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    // The spy is attached after the vehicle arrived, so only the close caused by stop() is counted
    // at first.
    QSignalSpy finished(&terminal, &Terminal::sessionFinished);

    terminal.stop();
    // No QTRY here: stop() closes the session and queues its row before it returns.
    QCOMPARE(rig.state(), Session::Stopped);
    QCOMPARE(finished.count(), 1);
    const QList<Backend::Transaction::Ptr> queued = rig.transactions();
    QCOMPARE(queued.size(), 1);
    QCOMPARE(queued.first()->type(), Backend::Transaction::ErrorReport);
    QCOMPARE(queued.first()->errorDetails(), QString("Terminal stopped"));
    QCOMPARE(queued.first()->cardUid(), uid);
    // The closed session waits for the engine's next start, not for its reset.
    TestTime::afterDeadline(LaneRig::fastTiming().resetMs);
    QCOMPARE(rig.state(), Session::Stopped);

    // Started again: the vehicle still on the loop is served anew.
    terminal.start();
    QTRY_COMPARE_WITH_TIMEOUT(terminal.state(), Terminal::Ready, TestTime::step());
    // The vehicle never left, so the restarted engine goes straight to WaitUser without a new
    // arrival.
    QVERIFY(rig.waitState(Session::WaitUser));
    QVERIFY(rig.pressButton());
    QVERIFY(rig.waitState(Session::WaitCollect));
    QVERIFY(rig.takeCard());
    QVERIFY(rig.waitState(Session::Idle));
    // The second vehicle's session closes normally, adding one finish and one row to the earlier
    // pair.
    QCOMPARE(finished.count(), 2);
    QCOMPARE(rig.transactions().size(), 2);
}

void TestTerminal::handedOverSessionThatNeverClosed()
{
    // A card changed hands in a session that then went back to Idle without closing: its stored
    // transaction is held no longer once the next card changes hands, and goes to the back office.
    LaneRig rig;
    const QString first = rig.startWithCard();
    QVERIFY(!first.isEmpty());
    Terminal& terminal = *rig.terminal;
    QSignalSpy finished(&terminal, &Terminal::sessionFinished);
    // The engine's signal is emitted by hand, so the terminal stores an Issuance row for the
    // prepared card while no session is open.
    emit terminal.engine()->cardHandedOver();
    QList<Backend::Transaction::Ptr> queued = rig.transactions();
    QCOMPARE(queued.size(), 1);
    // The uuid identifies the held row in later log lines and in the final rows.
    const QString held = queued.first()->uuid();
    QCOMPARE(queued.first()->type(), Backend::Transaction::Issuance);
    QCOMPARE(queued.first()->cardUid(), first);

    // The vehicle comes and goes: the session is reset, not closed.
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    QVERIFY(rig.vehicleLeaves());
    QVERIFY(rig.waitState(Session::Idle));
    QCOMPARE(finished.count(), 0);
    // While held, the row is not sent, and resetting the session does not release it.
    QCOMPARE(rig.log.count("Sending transaction (remaining="), 0);

    // The next vehicle takes its card.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.session()->cardId().isEmpty(), TestTime::step());
    const QString second = rig.session()->cardId();
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.waitState(Session::WaitUser));
    QVERIFY(rig.pressButton());
    QVERIFY(rig.waitState(Session::WaitCollect));
    QVERIFY(rig.takeCard());
    QVERIFY(rig.waitState(Session::Exit));
    // The second handover releases the held row with a warning naming its uuid.
    QVERIFY(
        rig.log.contains("[Terminal] WARN: Sending transaction of a session that did not close : " + held));
    // Searches every log line for one carrying both the send prefix and the held uuid. The
    // remaining count inside the line varies, so no exact line can be matched.
    const auto sent = [&rig, &held] {
        const QStringList lines = rig.log.texts();
        return std::any_of(lines.cbegin(), lines.cend(), [&held](const QString& line) {
            return line.contains("[Backend::CardBO] Sending transaction (remaining=") && line.contains(held);
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(sent(), TestTime::step());
    QVERIFY(rig.waitState(Session::Idle));
    QCOMPARE(finished.count(), 1);

    queued = rig.transactions();
    QCOMPARE(queued.size(), 2);
    // Each row is matched to its card by uuid: the held row carries the first card, the other row
    // the second.
    for (const Backend::Transaction::Ptr& trans : queued) {
        QCOMPARE(trans->type(), Backend::Transaction::Issuance);
        QCOMPARE(trans->cardUid(), trans->uuid() == held ? first : second);
    }
}

// A written card never reaches the slot without its transaction on disk: stored as failed, held
// back and left out of the pending count while the card lies there, rewritten once the card is
// seen taken, and completed by the close as the one row of the session.
void TestTerminal::cardOnDiskBeforeItLeaves_data()
{
    // exit runs the collection lane, where the driver inserts a card, instead of the issuing lane.
    QTest::addColumn<bool>("exit");
    // What the driver does with the card: takes it, or leaves it in the slot.
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("error");

    // Each row gives the type and error text of the one row after the close, for a card taken, a
    // card left in the slot, and a card read at the exit.
    QTest::newRow("entrance, card taken") << false << true << "ISSUANCE"
                                          << "";
    QTest::newRow("entrance, card not taken") << false << false << "ERROR_REPORT"
                                              << "Card not collected";
    QTest::newRow("exit, card written back") << true << true << "COLLECTION"
                                             << "";
}

void TestTerminal::cardOnDiskBeforeItLeaves()
{
    QFETCH(bool, exit);
    QFETCH(bool, taken);
    QFETCH(QString, type);
    QFETCH(QString, error);
    LaneRig rig;
    QString card;
    if (exit) {
        QVERIFY(startExit(rig));
        // At the exit the test inserts the card itself, so its uid is fixed here.
        card = QStringLiteral("04E0000000C0DE");
    } else {
        card = rig.startWithCard();
        QVERIFY(!card.isEmpty());
    }
    Terminal& terminal = *rig.terminal;

    // What the database holds when the card issuer asks the dispenser to move the card to the slot.
    QList<Backend::Transaction::Ptr> atEject;
    // -1 means nothing has been captured yet. The guard in the handler then keeps only the first
    // /eject request.
    int pendingAtEject = -1;
    QObject::connect(
        &rig.services.dispenser(), &SimService::requestReceived, [&](const SimService::Request& request) {
            // Ignores every other request, and any eject after the first capture.
            if (request.path != QLatin1String("/eject") || pendingAtEject >= 0)
                return;
            atEject = rig.transactions();
            // Reads the count of transactions the back office has pending, captured together with
            // the rows.
            pendingAtEject = terminal.cardBO()->pendingTransactions();
        });

    QVERIFY(rig.vehicleArrives());
    if (exit) {
        QVERIFY(rig.waitState(Session::WaitUser));
        QVERIFY(rig.services.insertCard(LaneRig::zelkCard(card, 42)));
    } else {
        QVERIFY(rig.waitState(Session::WaitUser));
        QVERIFY(rig.pressButton());
    }
    // The handler runs when the dispenser receives the request, so the assertions below see the
    // database exactly as it was at that moment.
    QTRY_VERIFY_WITH_TIMEOUT(pendingAtEject >= 0, TestTime::step());
    QCOMPARE(atEject.size(), 1);
    const QString held = atEject.first()->uuid();
    // Before the card leaves, its row is already stored as an ErrorReport with the NotSeenTaken
    // text, and pending is 0 because the row is held back.
    QCOMPARE(atEject.first()->type(), Backend::Transaction::ErrorReport);
    QCOMPARE(atEject.first()->cardUid(), card);
    QCOMPARE(atEject.first()->errorDetails(), TransactionReporter::NotSeenTaken);
    QCOMPARE(pendingAtEject, 0);

    if (taken) {
        // Taking the card only works once it lies in the slot's mouth.
        QTRY_VERIFY_WITH_TIMEOUT(rig.path().cardInMouth(), TestTime::step());
        QVERIFY(rig.takeCard());
    }
    // An untaken card reaches Error only after the collect timeout, so the wait adds
    // CollectTimeoutSec seconds, as milliseconds, to the usual step.
    QVERIFY(rig.waitState(
        taken ? Session::PostExit : Session::Error, TestTime::step() + 1000 * LaneRig::CollectTimeoutSec));
    if (taken) {
        // Where the card's taking is logged, the lines follow it as they did; the row's rewrite
        // comes after them.
        const QStringList lines = rig.log.texts();
        const QString engine = exit ? QStringLiteral("[CollectEngine] ") : QStringLiteral("[IssueEngine] ");
        const QString takenLine = engine
            + (exit ? QStringLiteral("Card read successfully : ")
                    : QStringLiteral("Card collected successfully : "));
        // The numbered names are the engine states as the log prints them. The taken card moves
        // from these states to Exit.
        const QString fromState = exit ? QStringLiteral("(5)CardProcess") : QStringLiteral("(6)WaitCollect");
        QStringList order { takenLine, engine + "State changed : " + fromState + " -> (7)Exit",
            engine + "Opening barrier",
            "[Terminal] Card handed over, transaction held until the session closes : " + held };
        // Each search starts just after the previous match, so the lines must appear in this
        // order, with others allowed in between. Starting at -1 makes the first search begin at
        // the first line.
        int at = -1;
        for (const QString& line : order) {
            const auto found = std::find_if(lines.cbegin() + at + 1, lines.cend(),
                [&line](const QString& text) { return text.startsWith(line); });
            // Names the line that was not found, in order, when the check fails.
            QVERIFY2(found != lines.cend(), qPrintable(line));
            at = int(found - lines.cbegin());
        }
    }

    // The close completes the one row and releases it.
    QTRY_COMPARE_WITH_TIMEOUT(
        rig.log.count("[Terminal] Queueing transaction : " + held), 1, TestTime::step());
    const QList<Backend::Transaction::Ptr> rows = rig.transactions();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first()->uuid(), held);
    QCOMPARE(Backend::Transaction::typeToStr(rows.first()->type()), type);
    QCOMPARE(rows.first()->cardUid(), card);
    QCOMPARE(rows.first()->errorDetails(), error);
    // After the close, the row counts as pending for the back office.
    QCOMPARE(terminal.cardBO()->pendingTransactions(), 1);
}

void TestTerminal::errorDetailsBounded_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("cut");

    // Short text and text of exactly 1000 'w' characters are kept whole. A 1 MiB text must be cut.
    QTest::newRow("short") << "Write error" << false;
    QTest::newRow("at the bound") << QString(1000, 'w') << false;
    QTest::newRow("huge") << QString(1 << 20, 'w') << true;
    // Characters of two code units: one of the two rows has the cut fall inside one.
    QTest::newRow("wide characters") << "w" + QString("😀").repeated(1000) << true;
    // Shifting by one code unit moves the cut position relative to the surrogate pairs.
    QTest::newRow("wide characters, shifted") << "ww" + QString("😀").repeated(1000) << true;
}

void TestTerminal::errorDetailsBounded()
{
    // The error text comes from the reader's service, as long as it wrote it.
    QFETCH(QString, text);
    QFETCH(bool, cut);

    LaneRig rig;
    QVERIFY(!rig.startWithCard().isEmpty());
    // The simulated reader answers the card write with this error text, so the session fails while
    // issuing.
    rig.services.rfid().scriptReply("/card/write", SimService::Reply::error(text));
    QVERIFY(rig.pressButton());
    QVERIFY(rig.waitState(Session::Error));
    const QString error = rig.session()->error();
    // The session's error contains the text, possibly with more around it.
    QVERIFY(error.contains(text));

    const QList<Backend::Transaction::Ptr> queued = rig.transactions();
    QCOMPARE(queued.size(), 1);
    const QString details = queued.first()->errorDetails();
    if (!cut) {
        // Uncut details equal the session error exactly.
        QCOMPARE(details, error);
        return;
    }
    // Cut details keep between 1000 and 1024 code units and end with the ellipsis U+2026. Apart
    // from that mark they are a prefix of the full error.
    QVERIFY(details.size() <= 1024);
    QVERIFY(details.size() >= 1000);
    QVERIFY(details.endsWith(QChar(0x2026)));
    QVERIFY(error.startsWith(details.chopped(1)));
    // Whole characters only: the text survives its way through UTF-8 to the back office.
    QVERIFY(QString::fromUtf8(details.toUtf8()) == details);
    // And so is the queued text sent to the back office.
    QVERIFY(queued.first()->toJsonText().size() < 2048);
}

void TestTerminal::idFileContent_data()
{
    // With file set, content is written to the id file and its path becomes the setting. Otherwise
    // value is given as the setting itself.
    QTest::addColumn<bool>("file");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("errorLogged");

    // Surrounding blanks and the CRLF ending are trimmed away.
    QTest::newRow("blanks and line end") << true << "" << QByteArray("  \t42 \r\n") << "42" << false;
    // The explicit length 4 keeps the embedded nul in the array. Reading stops at the nul, leaving
    // "4".
    QTest::newRow("nul byte") << true << "" << QByteArray("4\0002\n", 4) << "4" << false;
    QTest::newRow("utf-8") << true << "" << QByteArray("Πειραιάς\n") << "Πειραιάς" << false;
    QTest::newRow("empty file") << true << "" << QByteArray() << "" << false;
    // A nul still ends the id when a 1 MiB tail follows it.
    QTest::newRow("nul before a long tail")
        << true << "" << QByteArray("ID-7\0", 5) + QByteArray(1 << 20, 'x') << "ID-7" << false;
    // 1 MiB with no nul is rejected as a whole, giving an empty id and no error line.
    QTest::newRow("far too long for an id") << true << "" << QByteArray(1 << 20, 'A') << "" << false;
    // A value of digits is the id itself and is never opened as a file.
    QTest::newRow("digits are the id") << false << "1234" << QByteArray() << "1234" << false;
    // A name with a dot is taken as a path. It does not exist, so the id is empty and the error is
    // logged.
    QTest::newRow("dotted name is a file") << false << "customs.id" << QByteArray() << "" << true;
    QTest::newRow("missing path") << false << "/nonexistent/customsId" << QByteArray() << "" << true;
}

void TestTerminal::idFileContent()
{
    QFETCH(bool, file);
    QFETCH(QString, value);
    QFETCH(QByteArray, content);
    QFETCH(QString, id);
    QFETCH(bool, errorLogged);

    LaneRig rig;
    if (file) {
        QVERIFY(rig.writeId("customsId", content));
        value = rig.idPath("customsId");
    }
    // The setting overrides the rig's default path for terminal/customsId.
    Terminal& terminal = rig.makeTerminal({ { "terminal/customsId", value } });
    QCOMPARE(terminal.customsId(), id);
    // The error line appears only for the values that name a path that does not exist.
    QCOMPARE(rig.log.contains("[Terminal] ERROR: File does not exist : " + value), errorLogged);
}

// A deleted id file puts the terminal into Error. Recreating the file must be noticed and restore
// Ready.
void TestTerminal::idFileDeletedAndRecreated()
{
    LaneRig rig;
    QVERIFY(rig.start());
    Terminal& terminal = *rig.terminal;
    QSignalSpy customs(&terminal, &Terminal::customsIdChanged);

    QVERIFY(QFile::remove(rig.idPath("customsId")));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.customsId(), QString(), TestTime::step());
    QCOMPARE(terminal.state(), Terminal::Error);
    QCOMPARE(terminal.reason(), QString("Missing Customs id"));
    // Once the file is gone, the terminal watches its parent directory so a new file can be
    // detected.
    QVERIFY(rig.log.contains("[Terminal] Watching path for file creation : " + rig.env.filePath("ids")));

    rig.log.clear();
    QVERIFY(rig.writeId("customsId", "43\n"));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.customsId(), QString("43"), TestTime::step());
    QVERIFY(rig.log.contains("[Terminal] File created : " + rig.idPath("customsId")));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.state(), Terminal::Ready, TestTime::step());
    // Two changes: the id emptied on delete, then 43 on recreate.
    QCOMPARE(customs.count(), 2);

    // Watched again: a later edit is seen.
    QVERIFY(rig.writeId("customsId", "44\n"));
    // The recreated file is watched again, so a plain edit is picked up.
    QTRY_COMPARE_WITH_TIMEOUT(terminal.customsId(), QString("44"), TestTime::step());
}

void TestTerminal::idFilePutInPlace_data()
{
    QTest::addColumn<bool>("link");
    QTest::newRow("moved") << false;
    QTest::newRow("linked") << true;
}

// A file created earlier and moved or linked into place must still be seen, so detection cannot
// depend on a fresh creation time.
void TestTerminal::idFilePutInPlace()
{
    QFETCH(bool, link);

    LaneRig rig;
    // Prepared beside the ids, on the same file system, before the lane runs.
    const QString prepared = rig.env.filePath("customsId.prepared");
    QVERIFY(rig.env.writeFile("customsId.prepared", "43\n"));
    // The test relies on birth times to age the file, so it skips where the file system has none.
    if (!QFileInfo(prepared).birthTime().isValid())
        QSKIP("The file system keeps no creation times");
    QVERIFY(rig.start());
    Terminal& terminal = *rig.terminal;

    QVERIFY(QFile::remove(rig.idPath("customsId")));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.reason(), QString("Missing Customs id"), TestTime::step());

    // Put in place once its creation is no longer recent, as a provisioning step would.
    QTRY_VERIFY_WITH_TIMEOUT(
        QFileInfo(prepared).birthTime().msecsTo(QDateTime::currentDateTime()) > 2000, TestTime::step());
    // QFile::link creates a symbolic link to the prepared file. QFile::rename moves the prepared
    // file into the ids directory.
    QVERIFY(link ? QFile::link(prepared, rig.idPath("customsId"))
                 : QFile::rename(prepared, rig.idPath("customsId")));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.customsId(), QString("43"), TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(terminal.state(), Terminal::Ready, TestTime::step());

    // Watched from then on.
    QVERIFY(rig.env.writeFile(link ? "customsId.prepared" : "ids/customsId", "44\n"));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.customsId(), QString("44"), TestTime::step());
}

// Rewriting the same id is noticed but changes nothing: no signal, no state change, no change log.
void TestTerminal::sameIdWrittenAgainChangesNothing()
{
    LaneRig rig;
    QVERIFY(rig.start());
    Terminal& terminal = *rig.terminal;
    QSignalSpy customs(&terminal, &Terminal::customsIdChanged);
    QSignalSpy state(&terminal, &Terminal::stateChanged);
    rig.log.clear();

    QVERIFY(rig.writeId("customsId", "42\n"));
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.log.contains("[Terminal] File changed : " + rig.idPath("customsId")), TestTime::step());
    // The watcher reports in order: once a later write to another id is seen, so is every
    // report of this one.
    QVERIFY(rig.writeId("locationId", "7\n"));
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.log.contains("[Terminal] File changed : " + rig.idPath("locationId")), TestTime::step());
    // No customs signal, no state change and no change log, because the content read back equals
    // the id held.
    QCOMPARE(customs.count(), 0);
    QCOMPARE(state.count(), 0);
    QVERIFY(!rig.log.contains("Customs ID changed"));
}

// A changed location id goes into the terminal at once, but the session takes it only at its next
// reset.
void TestTerminal::newIdReachesNextTransaction()
{
    LaneRig rig;
    QVERIFY(rig.start());
    Terminal& terminal = *rig.terminal;
    QCOMPARE(terminal.session()->customsId(), QString("42"));
    QVERIFY(rig.writeId("locationId", "8"));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.locationId(), QString("8"), TestTime::step());
    QVERIFY(rig.log.contains("[Terminal] Location ID changed : 8"));
    // The session keeps the ids of its transaction until the next reset.
    QCOMPARE(terminal.session()->locationId(), QString("7"));
    // The control topic opens a session with no vehicle event. The vehicle then arrives and
    // leaves, and the session resets to Idle.
    QVERIFY(rig.publishControl(Terminal::LoopPresentTopic));
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), Session::WaitUser, TestTime::step());
    QVERIFY(rig.vehicleArrives());
    QVERIFY(rig.vehicleLeaves());
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), Session::Idle, TestTime::step());
    // After the reset the session carries the new location id.
    QCOMPARE(terminal.session()->locationId(), QString("8"));
}

void TestTerminal::controlTopics()
{
    LaneRig rig;
    QVERIFY(rig.start());
    QSignalSpy started(rig.terminal.get(), &Terminal::sessionStarted);

    QVERIFY(rig.publishControl(Terminal::LoopFreeTopic));
    QVERIFY(rig.publishControl(Terminal::BarrierCloseTopic));
    // A topic that only shares a prefix with the present topic must not count as one, so the
    // session stays Idle.
    QVERIFY(rig.publishControl("oruv/ui/loop/presentx"));
    QTRY_VERIFY_WITH_TIMEOUT(rig.log.contains("[Terminal] On Vehicle Free from MQTT"), TestTime::step());
    // The same publisher again, after them: once it is handled, so are they.
    QVERIFY(rig.publishControl(Terminal::LoopFreeTopic));
    QTRY_COMPARE_WITH_TIMEOUT(rig.log.count("[Terminal] On Vehicle Free from MQTT"), 2, TestTime::step());
    QCOMPARE(rig.state(), Session::Idle);

    QVERIFY(rig.publishControl(Terminal::LoopPresentTopic));
    QTRY_VERIFY_WITH_TIMEOUT(rig.log.contains("[Terminal] On Vehicle Present from MQTT"), TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), Session::WaitUser, TestTime::step());
    // Exactly one sessionStarted for one present event.
    QCOMPARE(started.count(), 1);

    QVERIFY(rig.publishControl(Terminal::ButtonTopic));
    QTRY_VERIFY_WITH_TIMEOUT(rig.log.contains("[Terminal] On button pressed from MQTT"), TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), Session::WaitCollect, TestTime::step());
    // The button topic goes to the engine as a real press, so the session records it.
    QVERIFY(rig.session()->buttonPressed());
}

// With no engine, control topics are still received and logged but drive nothing, and the session
// stays Stopped.
void TestTerminal::controlTopicsWithoutEngine()
{
    LaneRig rig;
    rig.services.setModel("K720");
    rig.makeTerminal();
    rig.terminal->database()->setParam("apiKey", "lane-key");
    QVERIFY(rig.startLane());
    rig.terminal->start();
    QTRY_COMPARE_WITH_TIMEOUT(rig.terminal->reason(), QString("Missing Terminal type"), TestTime::step());
    QVERIFY(!rig.terminal->engine());
    QVERIFY(rig.publishControl(Terminal::ButtonTopic));
    QVERIFY(rig.publishControl(Terminal::LoopPresentTopic));
    QTRY_VERIFY_WITH_TIMEOUT(rig.log.contains("[Terminal] On Vehicle Present from MQTT"), TestTime::step());
    QVERIFY(rig.log.contains("[Terminal] On button pressed from MQTT"));
    QCOMPARE(rig.state(), Session::Stopped);
}

void TestTerminal::barrierOpenFromControlTopic()
{
    LaneRig rig;
    QVERIFY(rig.start());
    // Waits for the barrier link to be active, so the open command can be sent.
    QTRY_VERIFY_WITH_TIMEOUT(rig.terminal->barrier()->active(), TestTime::step());
    QVERIFY(rig.publishControl(Terminal::BarrierOpenTopic));
    // The simulated controller counts open commands, which shows the command was sent.
    QTRY_COMPARE_WITH_TIMEOUT(rig.barrier.openCommands(), 1, TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(rig.log.contains("[Terminal] BARRIER Openned"), TestTime::step());
    QVERIFY(rig.log.contains("[Terminal] Openning barrier from MQTT"));

    // Refused by the controller: logged, not retried.
    rig.barrier.setWriteException(4);
    const int writes = rig.barrier.writeRequests();
    QVERIFY(rig.publishControl(Terminal::BarrierOpenTopic));
    QTRY_VERIFY_WITH_TIMEOUT(rig.log.contains("[Terminal] ERROR: Failed to open barrier"), TestTime::step());
    // A status poll sent after the failure reaches the controller after any command sent before.
    const int reads = rig.barrier.readRequests();
    QTRY_VERIFY_WITH_TIMEOUT(rig.barrier.readRequests() > reads, TestTime::step());
    // One write request since the failure and still one open command, so the refused open was not
    // retried.
    QCOMPARE(rig.barrier.writeRequests(), writes + 1);
    QCOMPARE(rig.barrier.openCommands(), 1);
    // Both publishes were handled, the refused one included.
    QCOMPARE(rig.log.count("Openning barrier from MQTT"), 2);
}

void TestTerminal::cameraTriggerFromControlTopic()
{
    LaneRig rig;
    QVERIFY(rig.addCameras({ "alpr1" }));
    QVERIFY(rig.start());
    QVERIFY(rig.publishControl(Terminal::CameraTriggerTopic));
    // The control topic triggers the camera once, and its result is stored under the camera's
    // name.
    QTRY_COMPARE_WITH_TIMEOUT(rig.camera("alpr1")->triggerCount(), 1, TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(rig.terminal->cameras()->results().contains("alpr1"), TestTime::step());
    // The readings are not the session's.
    QCOMPARE(rig.state(), Session::Idle);
    // The session's readings keep the same keys, untouched by the camera result.
    QCOMPARE(rig.session()->readings().keys(), (QStringList { "Front", "Rear" }));
}

void TestTerminal::updateProgress()
{
    LaneRig rig;
    // The setting points the terminal at the topic the update service publishes on.
    rig.makeTerminal({ { "topics/update", "lane/update" } });
    UpdateService service(QStringLiteral("lane/update"));
    QVERIFY(rig.start());
    service.start(rig.broker.host(), rig.broker.port());
    // The service must be connected before the test publishes, and the terminal's status must
    // reach Idle.
    QTRY_VERIFY_WITH_TIMEOUT(service.isReady(), TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(rig.terminal->update()->status(), QString("Idle"), TestTime::step());

    QSignalSpy progress(rig.terminal.get(), &Terminal::updateProgress);
    service.setState("Downloading");
    service.publishProgress("Downloading", 40, 200);
    QTRY_VERIFY_WITH_TIMEOUT(progress.contains(QVariantList({ "Downloading", 40 })), TestTime::step());
    service.setState("Installing");
    // A change of state alone reports that state with 0 percent.
    QTRY_VERIFY_WITH_TIMEOUT(progress.contains(QVariantList({ "Installing", 0 })), TestTime::step());
    service.publishProgress("Installation failed", 100, 103);
    QTRY_VERIFY_WITH_TIMEOUT(
        progress.contains(QVariantList({ "Installation failed", 100 })), TestTime::step());
    service.publishProgress("Installed", 100, 204);
    // A published "Installed" is reported by the terminal as "Updated" at 100 percent.
    QTRY_VERIFY_WITH_TIMEOUT(progress.contains(QVariantList({ "Updated", 100 })), TestTime::step());
}

// Runs the tests under a QCoreApplication with no GUI. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestTerminal)
#include "tst_Terminal.moc"
