/*
 * Tests Button and Loop on an MIOBoard backed by a SimulatedBoard whose pin levels the test sets.
 * A monitoring pass of the board reads the levels and emits gpioStateChanged, which each Button or
 * Loop filters for its own pin. record turns their signals into ordered string lists, so tests can
 * compare signal order as well as counts. Further tests cover enable and disable and waitPress,
 * whose Deferred is settled by a press or by a single-shot QTimer child of the button.
 */
#include "devices/Button.h"
#include "devices/Loop.h"
#include "devices/MIOBoard.h"
#include "devices/SusiBoardLibrary.h"
#include "peers/SimulatedBoard.h"
#include "support/TestTime.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using manager::Button;
using manager::Loop;
using manager::MIOBoard;

namespace {

// The button's pin; pin 4, used in ownPinOnly, is an input that neither device watches.
constexpr int ButtonPin = 0;
constexpr int LoopPin = 1;

// Appends each signal's name as it fires, so the list records order as well as count.
void record(Button& button, QStringList& log)
{
    QObject::connect(&button, &Button::isEnabledChanged, [&log] { log << "isEnabledChanged"; });
    QObject::connect(&button, &Button::isPressedChanged, [&log] { log << "isPressedChanged"; });
    QObject::connect(&button, &Button::lastPressChanged, [&log] { log << "lastPressChanged"; });
    QObject::connect(&button, &Button::pressed, [&log] { log << "pressed"; });
    QObject::connect(&button, &Button::released, [&log] { log << "released"; });
}

void record(Loop& loop, QStringList& log)
{
    QObject::connect(&loop, &Loop::isOccupiedChanged, [&log] { log << "isOccupiedChanged"; });
    QObject::connect(&loop, &Loop::lastChangeChanged, [&log] { log << "lastChangeChanged"; });
    QObject::connect(&loop, &Loop::vehiclePresent, [&log] { log << "vehiclePresent"; });
    QObject::connect(&loop, &Loop::vehicleLeft, [&log] { log << "vehicleLeft"; });
}

// Only timers running right now, since a finished wait's timer may still exist until it is
// removed.
QList<QTimer*> activeTimers(QObject& owner)
{
    QList<QTimer*> active;
    const auto timers = owner.findChildren<QTimer*>();
    for (QTimer* timer : timers) {
        if (timer->isActive())
            active << timer;
    }
    return active;
}

} // namespace

class TestButtonLoop : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void setUpTakesLevelWithoutSignal_data();
    void setUpTakesLevelWithoutSignal();
    void inputsInactiveWithoutBoardLibrary();
    void firstPollReportsReleaseAndDeparture();
    void pressAndReleaseOrder();
    void arrivalAndDepartureOrder();
    void ownPinOnly();
    void disabledButtonIgnoresChanges();
    void enableDisableSignalOnce();

    void waitPressResolves();
    void waitPressTimesOut();
    void waitPressWithoutTimeout_data();
    void waitPressWithoutTimeout();
    void waitPressDefaultIsFiveMinutes();
    void waitPressDetachesOnlyItself();
    void timedOutWaitLeavesOthers();
    void waitPressOnDisabledButtonTimesOut();

private:
    // Sets the levels, lets the board see them now and returns what changed.
    void poll();

    // The board shares this simulator, so levels set here are what the board reads.
    QSharedPointer<SimulatedBoard> m_sim;
    MIOBoard* m_board = nullptr;
};

void TestButtonLoop::init()
{
    m_sim.reset(new SimulatedBoard);
    m_sim->setLevel(ButtonPin, 0);
    m_sim->setLevel(LoopPin, 0);
    // Each test's Button and Loop are locals, destroyed before cleanup deletes the board they
    // refer to.
    m_board = new MIOBoard(m_sim);
}

void TestButtonLoop::cleanup()
{
    delete m_board;
    m_board = nullptr;
}

void TestButtonLoop::poll()
{
    // Runs one monitoring pass synchronously instead of waiting for the board's own periodic pass.
    m_board->onGpiosMonitor();
}

void TestButtonLoop::setUpTakesLevelWithoutSignal_data()
{
    QTest::addColumn<bool>("readFails");
    QTest::addColumn<quint32>("level");
    QTest::addColumn<bool>("active");
    QTest::newRow("level 0") << false << 0u << false;
    QTest::newRow("level 1") << false << 1u << true;
    // failNext makes the level reads fail; the row expects that to read as inactive even though
    // the pin is at 1.
    QTest::newRow("failed read counts as 0") << true << 1u << false;
}

void TestButtonLoop::setUpTakesLevelWithoutSignal()
{
    QFETCH(bool, readFails);
    QFETCH(quint32, level);
    QFETCH(bool, active);
    m_sim->setLevel(ButtonPin, level);
    m_sim->setLevel(LoopPin, level);
    if (readFails)
        m_sim->failNext(SimulatedBoard::GetLevel, 7, 2);

    QStringList buttonLog;
    QStringList loopLog;
    // Construction takes the current level directly and sets the pin's direction to 1, emitting
    // nothing, as the empty logs below confirm.
    Button button(*m_board, ButtonPin);
    Loop loop(*m_board, LoopPin);
    QCOMPARE(button.isPressed(), active);
    QCOMPARE(loop.isOccupied(), active);
    QVERIFY(button.isEnabled());
    QVERIFY(button.lastPress().isNull());
    QVERIFY(loop.lastChange().isNull());
    QCOMPARE(m_sim->direction(ButtonPin), 1u);
    QCOMPARE(m_sim->direction(LoopPin), 1u);
    record(button, buttonLog);
    record(loop, loopLog);
    QCOMPARE(buttonLog, QStringList());
    QCOMPARE(loopLog, QStringList());
}

void TestButtonLoop::inputsInactiveWithoutBoardLibrary()
{
    // The library name does not exist, so the board has nothing to read from; its passes must then
    // report nothing.
    MIOBoard board(QSharedPointer<manager::BoardLibrary>(
        new manager::SusiBoardLibrary(QStringLiteral("libzelk-no-such-board-library.so.1"))));
    Button button(board, ButtonPin);
    Loop loop(board, LoopPin);
    QStringList buttonLog;
    QStringList loopLog;
    record(button, buttonLog);
    record(loop, loopLog);
    board.onGpiosMonitor();
    board.onGpiosMonitor();
    QVERIFY(!button.isPressed());
    QVERIFY(!loop.isOccupied());
    QCOMPARE(buttonLog, QStringList());
    QCOMPARE(loopLog, QStringList());

    // The production default runs here too, where the vendor's library is absent.
    MIOBoard defaultBoard;
    QCOMPARE(defaultBoard.manufacturer(), QStringLiteral("Advantech"));
}

void TestButtonLoop::firstPollReportsReleaseAndDeparture()
{
    Button button(*m_board, ButtonPin);
    Loop loop(*m_board, LoopPin);
    QStringList buttonLog;
    QStringList loopLog;
    record(button, buttonLog);
    record(loop, loopLog);
    // The board's monitors start at level 1, so inputs at 0 are reported once.
    QTest::ignoreMessage(QtInfoMsg, "[Button] User Button state changed : not pressed");
    QTest::ignoreMessage(QtInfoMsg, "[Loop] Magnetic Loop state changed : not-occupied");
    // No poll() here: the board's own periodic pass is expected to deliver these within
    // TestTime::signal().
    QTRY_COMPARE_WITH_TIMEOUT(
        loopLog, (QStringList { "isOccupiedChanged", "vehicleLeft" }), TestTime::signal());
    QCOMPARE(buttonLog, (QStringList{"isPressedChanged", "released"}));
    // A second pass finds the same levels, so nothing more is logged.
    poll();
    QCOMPARE(loopLog.size(), 2);
    QCOMPARE(buttonLog.size(), 2);
}

void TestButtonLoop::pressAndReleaseOrder()
{
    Button button(*m_board, ButtonPin);
    // Clears the initial release report before the log attaches.
    poll();
    QStringList log;
    record(button, log);

    const QDateTime before = QDateTime::currentDateTime();
    m_sim->setLevel(ButtonPin, 1);
    QTest::ignoreMessage(QtInfoMsg, "[Button] User Button state changed : pressed");
    QTRY_COMPARE_WITH_TIMEOUT(
        log, (QStringList { "lastPressChanged", "isPressedChanged", "pressed" }), TestTime::signal());
    QVERIFY(button.isPressed());
    QVERIFY(button.lastPress() >= before);
    QVERIFY(button.lastPress() <= QDateTime::currentDateTime());
    // lastPress is stamped in local time.
    QCOMPARE(button.lastPress().timeSpec(), Qt::LocalTime);
    const QDateTime pressedAt = button.lastPress();

    log.clear();
    m_sim->setLevel(ButtonPin, 0);
    poll();
    QCOMPARE(log, (QStringList{"isPressedChanged", "released"}));
    QVERIFY(!button.isPressed());
    // A release leaves lastPress at the time of the press.
    QCOMPARE(button.lastPress(), pressedAt);
}

void TestButtonLoop::arrivalAndDepartureOrder()
{
    Loop loop(*m_board, LoopPin);
    poll();
    QStringList log;
    record(loop, log);

    m_sim->setLevel(LoopPin, 1);
    QTest::ignoreMessage(QtInfoMsg, "[Loop] Magnetic Loop state changed : occupied");
    // Same order as the button: the time changes first, then occupancy, then vehiclePresent.
    QTRY_COMPARE_WITH_TIMEOUT(log,
        (QStringList { "lastChangeChanged", "isOccupiedChanged", "vehiclePresent" }), TestTime::signal());
    QVERIFY(loop.isOccupied());
    QVERIFY(!loop.lastChange().isNull());
    const QDateTime arrival = loop.lastChange();

    log.clear();
    m_sim->setLevel(LoopPin, 0);
    poll();
    QCOMPARE(log, (QStringList{"isOccupiedChanged", "vehicleLeft"}));
    QVERIFY(!loop.isOccupied());
    // The last change is the time of the arrival.
    QCOMPARE(loop.lastChange(), arrival);
}

void TestButtonLoop::ownPinOnly()
{
    Button button(*m_board, ButtonPin);
    Loop loop(*m_board, LoopPin);
    // Pin 4 is made an input so the board reports it; neither device should react.
    m_board->setGpioDir(4, 1);
    poll();
    QStringList buttonLog;
    QStringList loopLog;
    record(button, buttonLog);
    record(loop, loopLog);

    QSignalSpy board(m_board, &MIOBoard::gpioStateChanged);
    m_sim->setLevel(4, 1);
    poll();
    QCOMPARE(board.count(), 1);
    // Calling the slots directly with each other's pin must also be ignored.
    button.onGpioStateChanged(LoopPin, 1);
    loop.onGpioStateChanged(ButtonPin, 1);
    QCOMPARE(buttonLog, QStringList());
    QCOMPARE(loopLog, QStringList());
    QVERIFY(!button.isPressed());
    QVERIFY(!loop.isOccupied());

    // The loop's arrival is not a press, and the reverse.
    m_sim->setLevel(LoopPin, 1);
    poll();
    QCOMPARE(buttonLog, QStringList());
    // The loop logs its three signals; the button logs none.
    QCOMPARE(loopLog.size(), 3);
}

void TestButtonLoop::disabledButtonIgnoresChanges()
{
    Button button(*m_board, ButtonPin);
    poll();
    QStringList log;
    record(button, log);

    QTest::ignoreMessage(QtInfoMsg, "[Button] User button disabled");
    button.disable();
    // Disabling emits only isEnabledChanged and leaves isPressed as it was.
    QCOMPARE(log, QStringList{"isEnabledChanged"});
    log.clear();

    m_sim->setLevel(ButtonPin, 1);
    poll();
    QCOMPARE(log, QStringList());
    QVERIFY(!button.isPressed());
    QVERIFY(button.lastPress().isNull());

    // Pressed while disabled: the button learns of it only at the next change.
    button.enable();
    log.clear();
    // Enabling does not re-read the pin: the level it missed produces no change.
    poll();
    QCOMPARE(log, QStringList());
    QVERIFY(!button.isPressed());

    m_sim->setLevel(ButtonPin, 0);
    poll();
    // The next transition is reported as a release, even though isPressed was already false.
    QCOMPARE(log, (QStringList{"isPressedChanged", "released"}));
    m_sim->setLevel(ButtonPin, 1);
    poll();
    QVERIFY(button.isPressed());
}

void TestButtonLoop::enableDisableSignalOnce()
{
    Button button(*m_board, ButtonPin);
    QSignalSpy spy(&button, &Button::isEnabledChanged);
    // Enabling an enabled button emits nothing, and a repeated disable emits only once.
    button.enable();
    QCOMPARE(spy.count(), 0);
    QTest::ignoreMessage(QtInfoMsg, "[Button] User button disabled");
    button.disable();
    button.disable();
    QCOMPARE(spy.count(), 1);
    QVERIFY(!button.isEnabled());
    QTest::ignoreMessage(QtInfoMsg, "[Button] User button enabled");
    // enable must also be invokable by name through the meta-object system.
    QVERIFY(QMetaObject::invokeMethod(&button, "enable"));
    button.enable();
    QCOMPARE(spy.count(), 2);
    QVERIFY(button.isEnabled());
}

void TestButtonLoop::waitPressResolves()
{
    Button button(*m_board, ButtonPin);
    poll();
    bool resolved = false;
    bool rejected = false;
    // The argument is in seconds; one single-shot timer is expected to run for the wait.
    button.waitPress(5).done([&resolved] { resolved = true; }).fail([&rejected] { rejected = true; });
    QCOMPARE(activeTimers(button).size(), 1);

    m_sim->setLevel(ButtonPin, 1);
    QTRY_VERIFY_WITH_TIMEOUT(resolved, TestTime::signal());
    QVERIFY(!rejected);
    // The wait's timer is gone with it.
    QCOMPARE(activeTimers(button).size(), 0);
    // The timer object disappears later rather than immediately, hence the QTRY.
    QTRY_COMPARE_WITH_TIMEOUT(button.findChildren<QTimer*>().size(), 0, TestTime::signal());
}

void TestButtonLoop::waitPressTimesOut()
{
    Button button(*m_board, ButtonPin);
    poll();
    bool resolved = false;
    bool rejected = false;
    // After one second the wait is rejected.
    button.waitPress(1).done([&resolved] { resolved = true; }).fail([&rejected] { rejected = true; });
    QTRY_VERIFY_WITH_TIMEOUT(rejected, TestTime::signal());
    QVERIFY(!resolved);

    // A later press does not reach the finished wait.
    m_sim->setLevel(ButtonPin, 1);
    poll();
    QVERIFY(!resolved);
}

void TestButtonLoop::waitPressWithoutTimeout_data()
{
    QTest::addColumn<int>("seconds");
    QTest::newRow("0") << 0;
    // Zero and negative values both mean no timeout.
    QTest::newRow("negative") << -5;
}

void TestButtonLoop::waitPressWithoutTimeout()
{
    QFETCH(int, seconds);
    Button button(*m_board, ButtonPin);
    poll();
    Deferred<> wait = button.waitPress(seconds);
    // No timer runs for it: nothing but a press can end it.
    QCOMPARE(activeTimers(button).size(), 0);
    QVERIFY(wait.isPending());

    m_sim->setLevel(ButtonPin, 1);
    poll();
    QCOMPARE(wait.state(), 1);
}

void TestButtonLoop::waitPressDefaultIsFiveMinutes()
{
    Button button(*m_board, ButtonPin);
    Deferred<> wait = button.waitPress();
    const QList<QTimer*> timers = activeTimers(button);
    QCOMPARE(timers.size(), 1);
    // Without an argument the timeout is 300 seconds, on a single-shot timer.
    QCOMPARE(timers.first()->interval(), 300 * 1000);
    QVERIFY(timers.first()->isSingleShot());
    QVERIFY(wait.isPending());
}

void TestButtonLoop::waitPressDetachesOnlyItself()
{
    Button button(*m_board, ButtonPin);
    poll();
    int listener = 0;
    connect(&button, &Button::pressed, &button, [&listener] { ++listener; });

    // One wait with a timeout and one without, to show that both are settled by a single press.
    Deferred<> first = button.waitPress(10);
    Deferred<> second = button.waitPress(0);
    m_sim->setLevel(ButtonPin, 1);
    poll();
    // One press ends both waits and still reaches every other listener.
    QCOMPARE(first.state(), 1);
    QCOMPARE(second.state(), 1);
    // The waits detach only their own connections, so other listeners of pressed keep receiving
    // later presses.
    QCOMPARE(listener, 1);

    m_sim->setLevel(ButtonPin, 0);
    poll();
    m_sim->setLevel(ButtonPin, 1);
    poll();
    QCOMPARE(listener, 2);
}

void TestButtonLoop::timedOutWaitLeavesOthers()
{
    Button button(*m_board, ButtonPin);
    poll();
    int listener = 0;
    connect(&button, &Button::pressed, &button, [&listener] { ++listener; });
    Deferred<> shortWait = button.waitPress(1);
    Deferred<> openWait = button.waitPress(0);
    // The timed-out wait is rejected while the wait without a timeout stays pending.
    QTRY_COMPARE_WITH_TIMEOUT(shortWait.state(), 2, TestTime::signal());
    QVERIFY(openWait.isPending());

    m_sim->setLevel(ButtonPin, 1);
    poll();
    QCOMPARE(openWait.state(), 1);
    // The listener counts one press, so the rejected wait did not disconnect other listeners.
    QCOMPARE(listener, 1);
}

void TestButtonLoop::waitPressOnDisabledButtonTimesOut()
{
    Button button(*m_board, ButtonPin);
    poll();
    button.disable();
    Deferred<> wait = button.waitPress(1);
    m_sim->setLevel(ButtonPin, 1);
    // A disabled button ignores the press, so the wait stays pending until its timer rejects it.
    poll();
    QVERIFY(wait.isPending());
    QTRY_COMPARE_WITH_TIMEOUT(wait.state(), 2, TestTime::signal());
}

// Runs with only a QCoreApplication, whose event loop drives the board's own passes and the wait
// timers.
QTEST_GUILESS_MAIN(TestButtonLoop)
#include "tst_ButtonLoop.moc"
