/*
 * Tests the Engine base class on its own. A subclass stubs the lane-facing slots and exposes the
 * protected session steps: openSession, closeSession and resetSession. Each test builds a terminal
 * from a LaneRig and drives one engine against that terminal's session. It then checks the
 * session's fields, the engine's sessionStarted and sessionFinished signals, and the log.
 * closeSession arms a reset that returns the session to Idle after the timing's resetMs, and fast
 * timing keeps these waits short.
 */
#include "LaneRig.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// The base alone, with its transaction steps reachable.
class ProbeEngine : public Engine {
    Q_OBJECT

public:
    using Engine::closeSession;
    using Engine::Engine;
    using Engine::openSession;
    using Engine::resetSession;

public slots:
    // Empty overrides, so only the session steps the tests call change the session.
    void start() override { }
    void stop() override { }
    void simLoopPresent() override { }
    void simButtonPressed() override { }
};

} // namespace

class TestEngine : public QObject {
    Q_OBJECT

private slots:
    void defaultTiming();
    void openSessionStampsAndSignals();
    void closeSessionReturnsToIdleWhateverTheState();
    void twoClosesBothReset();
    void resetTimerDiesWithEngine();
    void resetSessionCopiesTerminal();
    void secondResetChangesOnlyIdAndReadings();
};

void TestEngine::defaultTiming()
{
    // A default-constructed Timing; the values checked below are its defaults in milliseconds.
    const Engine::Timing timing;
    QCOMPARE(timing.permissionMs, 500);
    QCOMPARE(timing.barrierMs, 3000);
    QCOMPARE(timing.resetMs, 3000);
    QCOMPARE(timing.reprepareMs, 1000);
}

void TestEngine::openSessionStampsAndSignals()
{
    LaneRig rig;
    Terminal& terminal = rig.makeTerminal();
    ProbeEngine engine(&terminal);
    QCOMPARE(engine.session(), terminal.session());
    QCOMPARE(engine.terminal(), &terminal);
    QSignalSpy started(&engine, &Engine::sessionStarted);
    QSignalSpy finished(&engine, &Engine::sessionFinished);

    const QDateTime before = QDateTime::currentDateTime();
    engine.openSession();
    QCOMPARE(started.count(), 1);
    QCOMPARE(finished.count(), 0);
    // The start stamp must fall between one second before the call and now, and end stays null
    // until the session closes.
    QVERIFY(terminal.session()->start() >= before.addMSecs(-1000));
    QVERIFY(terminal.session()->start() <= QDateTime::currentDateTime());
    QVERIFY(terminal.session()->end().isNull());
}

void TestEngine::closeSessionReturnsToIdleWhateverTheState()
{
    LaneRig rig;
    Terminal& terminal = rig.makeTerminal();
    ProbeEngine engine(&terminal);
    engine.setTiming(LaneRig::fastTiming());
    Session* session = terminal.session();
    // Setting Error before the close shows that closeSession finishes the session and arms the
    // reset from a state other than PostExit.
    session->setState(Session::Error);
    QSignalSpy finished(&engine, &Engine::sessionFinished);

    engine.closeSession(false);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(session->result(), false);
    QVERIFY(!session->end().isNull());

    // Moved on meanwhile: the reset still comes.
    session->setState(Session::Exit);
    // The reset armed at close does not depend on the state the session holds when it fires: Exit
    // still ends in Idle.
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), Session::Idle, TestTime::signal());
    QVERIFY(rig.log.texts(QtWarningMsg).contains("[Engine] ----- Resetting state machine"));

    // A second close on the same engine again stores its result and signals, so finished counts
    // two.
    engine.closeSession(true);
    QCOMPARE(session->result(), true);
    QCOMPARE(finished.count(), 2);
}

void TestEngine::twoClosesBothReset()
{
    LaneRig rig;
    Terminal& terminal = rig.makeTerminal();
    ProbeEngine engine(&terminal);
    engine.setTiming(LaneRig::fastTiming());
    Session* session = terminal.session();
    session->setState(Session::PostExit);
    QSignalSpy states(session, &Session::stateChanged);

    // Two closes arm two resets, and both are logged. Only the first changes the state from
    // PostExit to Idle, so stateChanged fires once.
    engine.closeSession(true);
    engine.closeSession(true);
    QTRY_COMPARE_WITH_TIMEOUT(rig.log.count("----- Resetting state machine"), 2, TestTime::signal());
    QCOMPARE(session->state(), Session::Idle);
    QCOMPARE(states.count(), 1);
}

void TestEngine::resetTimerDiesWithEngine()
{
    LaneRig rig;
    Terminal& terminal = rig.makeTerminal();
    Session* session = terminal.session();
    session->setState(Session::Error);
    {
        // The engine is scoped so that it is destroyed before the reset deadline; afterwards the
        // session stays in Error and no reset is logged.
        ProbeEngine engine(&terminal);
        engine.setTiming(LaneRig::fastTiming());
        engine.closeSession(false);
    }
    TestTime::afterDeadline(LaneRig::fastTiming().resetMs);
    QCOMPARE(session->state(), Session::Error);
    QVERIFY(!rig.log.contains("Resetting state machine"));
}

void TestEngine::resetSessionCopiesTerminal()
{
    LaneRig rig;
    Terminal& terminal = rig.makeTerminal();
    ProbeEngine engine(&terminal);
    Session* session = terminal.session();
    session->setResult(true);
    session->setError("Card not collected");
    session->setStart(QDateTime::currentDateTime());
    session->setEnd(QDateTime::currentDateTime());
    session->setCardId("04A1B2C3");
    session->setCard(QSharedPointer<ZELKv1Card>::create());
    session->setCardReturned(true);
    session->setButtonPressed(true);
    session->setReadings({ { "alpr1", VAXReading::create() } });
    session->setState(Session::PostExit);

    // resetSession clears the transaction fields but leaves the state as it was, so PostExit
    // remains. The ids come from the terminal in the rig, and the readings become the two keys
    // Front and Rear.
    engine.resetSession();
    QCOMPARE(session->state(), Session::PostExit);
    QCOMPARE(session->result(), false);
    QVERIFY(session->error().isEmpty());
    QVERIFY(session->start().isNull());
    QVERIFY(session->end().isNull());
    // 36 characters: lower-case hex in groups of 8, 4, 4, 4 and 12, joined by hyphens.
    QCOMPARE(session->uuid().size(), 36);
    QVERIFY(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                .match(session->uuid())
                .hasMatch());
    QCOMPARE(session->deviceId(), QString("GATE-IN-1"));
    QCOMPARE(session->customsId(), QString("42"));
    QCOMPARE(session->locationId(), QString("7"));
    QCOMPARE(session->type(), terminal.type());
    QVERIFY(session->cardId().isEmpty());
    QVERIFY(session->card().isNull());
    QCOMPARE(session->cardReturned(), false);
    QCOMPARE(session->buttonPressed(), false);
    QCOMPARE(session->readings().keys(), (QStringList { "Front", "Rear" }));
}

void TestEngine::secondResetChangesOnlyIdAndReadings()
{
    LaneRig rig;
    Terminal& terminal = rig.makeTerminal();
    ProbeEngine engine(&terminal);
    Session* session = terminal.session();
    engine.resetSession();
    const QString first = session->uuid();

    QStringList emitted;
    const QMetaObject* meta = session->metaObject();
    QList<QSignalSpy*> spies;
    // Starting at methodOffset spies only on the signals Session declares itself, skipping those
    // inherited from QObject.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        if (meta->method(i).methodType() == QMetaMethod::Signal)
            spies << new QSignalSpy(session, meta->method(i));
    }
    // Resetting an already reset session emits only for the new id and the rebuilt readings; every
    // other field already holds its reset value.
    engine.resetSession();
    for (QSignalSpy* spy : spies) {
        if (spy->count() > 0)
            emitted << QString::fromLatin1(spy->signal());
    }
    // The spies were allocated with new, so they are deleted by hand.
    qDeleteAll(spies);
    emitted.sort();
    QCOMPARE(emitted, (QStringList { "readingsChanged()", "uuidChanged()" }));
    QVERIFY(session->uuid() != first);
}

QTEST_GUILESS_MAIN(TestEngine)
#include "tst_Engine.moc"
