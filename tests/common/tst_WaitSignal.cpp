/*
 * Tests Utils::waitSignal, which returns a Deferred<> that resolves on the first emission of a
 * given signal and rejects when a single-shot QTimer, created as a direct child of the emitter,
 * times out. Each test locates that timer with waitTimer, drives it with emissions, forced
 * time-outs or queued cross-thread emissions, and then checks the deferred's state (1 resolved, 2
 * rejected). WarningCounter wraps most tests so that any Qt warning raised along the way fails
 * them. After settling, the timer is removed by deferred deletion, which processDeferredDeletes
 * flushes.
 */
#include "Common/Utils.h"
#include "support/TestTime.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSharedPointer>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>
#include <QtTest>

#include <atomic>

namespace {

constexpr int LongTimeoutMs = 60000; // never reached: the tests settle first

// Payload type that gives cardInserted an argument for waitSignal to discard.
struct CardStandIn {
    int id = 0;
};

class Emitter : public QObject {
    Q_OBJECT

signals:
    void changed();
    void cardInserted(QSharedPointer<CardStandIn> card);
};

// Counts every warning while alive; nothing in these tests may warn.
class WarningCounter {
public:
    // Resets the shared count before chaining, so each counter starts at zero even when an earlier
    // one counted warnings.
    WarningCounter()
    {
        s_count.store(0);
        s_previous = qInstallMessageHandler(&WarningCounter::handler);
    }
    ~WarningCounter() { qInstallMessageHandler(s_previous); }
    int count() const { return s_count.load(); }

private:
    // Counts warnings only, then forwards every message to the previous handler so normal test
    // output still appears.
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (type == QtWarningMsg)
            s_count.fetch_add(1);
        if (s_previous)
            s_previous(type, context, text);
    }
    static std::atomic<int> s_count;
    static QtMessageHandler s_previous;
};

std::atomic<int> WarningCounter::s_count { 0 };
QtMessageHandler WarningCounter::s_previous = nullptr;

// The wait's own timer, a child of the emitting object.
QTimer* waitTimer(QObject* emitter)
{
    // Finds the first direct QTimer child, or null if there is none; this relies on the wait
    // adding exactly one timer to the emitter.
    return emitter->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
}

void processDeferredDeletes()
{
    // Runs deleteLater deletions, which a plain processEvents outside a running event loop leaves
    // queued.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Fires the wait's time-out now, through the timer's own event.
void fireTimeout(QTimer* timer)
{
    // A QTimerEvent with the timer's own id makes QTimer emit timeout synchronously, so the 60 s
    // interval never has to elapse.
    QTimerEvent event(timer->timerId());
    QCoreApplication::sendEvent(timer, &event);
}

} // namespace

class tst_WaitSignal : public QObject {
    Q_OBJECT

private slots:
    void signalBeforeTimeoutResolvesOnce();
    void noSignalRejectsAfterTimeout();
    void signalAfterTimeoutDoesNothing();
    void twoSignalsSettleOnce();
    void queuedSignalsFromAnotherThread();
    void lateQueuedSignalAfterTimeout();
    void zeroTimeoutNeverRejects();
    void signalArgumentsAreDropped();
    void emitterDestroyedFirst();
};

void tst_WaitSignal::signalBeforeTimeoutResolvesOnce()
{
    WarningCounter warnings;
    Emitter emitter;
    const Deferred<> wait = Utils::waitSignal(&emitter, &Emitter::changed, LongTimeoutMs);
    int done = 0;
    int failed = 0;
    wait.done([&] { ++done; }).fail([&] { ++failed; });
    // QPointer turns null once the timer is deleted, so its removal can be observed.
    QPointer<QTimer> timer = waitTimer(&emitter);
    QVERIFY(timer);
    QVERIFY(timer->isActive());
    QVERIFY(timer->isSingleShot());
    QCOMPARE(timer->interval(), LongTimeoutMs);

    emit emitter.changed();
    // Same-thread emission is direct, so the wait resolves inside the emit statement itself.
    QCOMPARE(done, 1);
    QCOMPARE(wait.state(), 1);
    // After settling, the timer is either stopped or already gone.
    QVERIFY(!timer || !timer->isActive());
    processDeferredDeletes();
    QVERIFY(!timer);
    QCOMPARE(failed, 0);
    QCOMPARE(warnings.count(), 0);
}

void tst_WaitSignal::noSignalRejectsAfterTimeout()
{
    Emitter emitter;
    const Deferred<> wait = Utils::waitSignal(&emitter, &Emitter::changed, 20);
    int failed = 0;
    wait.fail([&] { ++failed; });
    // The 20 ms timer has to fire through the event loop, which QTRY spins until the rejection
    // arrives.
    QTRY_COMPARE_WITH_TIMEOUT(failed, 1, TestTime::step());
    QCOMPARE(wait.state(), 2);
    processDeferredDeletes();
    QVERIFY(!waitTimer(&emitter));
}

void tst_WaitSignal::signalAfterTimeoutDoesNothing()
{
    WarningCounter warnings;
    Emitter emitter;
    const Deferred<> wait = Utils::waitSignal(&emitter, &Emitter::changed, LongTimeoutMs);
    fireTimeout(waitTimer(&emitter));
    QCOMPARE(wait.state(), 2);
    emit emitter.changed();
    // Delivers anything queued, so a late settlement would show in the state check that follows.
    QCoreApplication::processEvents();
    QCOMPARE(wait.state(), 2);
    QCOMPARE(warnings.count(), 0);
}

void tst_WaitSignal::twoSignalsSettleOnce()
{
    WarningCounter warnings;
    Emitter emitter;
    const Deferred<> wait = Utils::waitSignal(&emitter, &Emitter::changed, LongTimeoutMs);
    int done = 0;
    wait.done([&] { ++done; });
    emit emitter.changed();
    emit emitter.changed();
    QCoreApplication::processEvents();
    QCOMPARE(done, 1);
    QCOMPARE(warnings.count(), 0);
}

// Emissions from another thread are queued to the emitter's thread; both are
// already queued when the first one settles the wait.
void tst_WaitSignal::queuedSignalsFromAnotherThread()
{
    WarningCounter warnings;
    Emitter emitter;
    const Deferred<> wait = Utils::waitSignal(&emitter, &Emitter::changed, LongTimeoutMs);
    int done = 0;
    wait.done([&] { ++done; });
    QThread* other = QThread::create([&] {
        emit emitter.changed();
        emit emitter.changed();
    });
    other->start();
    // Joining the thread guarantees that both queued emissions exist before the main thread
    // delivers either of them.
    QVERIFY(other->wait(TestTime::step()));
    delete other;
    // Nothing has been delivered yet because the main thread has not processed its queued events.
    QCOMPARE(done, 0);
    QTRY_COMPARE_WITH_TIMEOUT(done, 1, TestTime::step());
    // Delivers the second queued emission, which must not settle the wait a second time.
    QCoreApplication::processEvents();
    QCOMPARE(done, 1);
    QCOMPARE(warnings.count(), 0);
}

// An emission queued before the time-out but delivered after it settles
// nothing, warns nothing, and touches no deleted timer.
void tst_WaitSignal::lateQueuedSignalAfterTimeout()
{
    WarningCounter warnings;
    Emitter emitter;
    const Deferred<> wait = Utils::waitSignal(&emitter, &Emitter::changed, LongTimeoutMs);
    int done = 0;
    wait.done([&] { ++done; });
    QThread* other = QThread::create([&] { emit emitter.changed(); });
    other->start();
    QVERIFY(other->wait(TestTime::step()));
    delete other;

    fireTimeout(waitTimer(&emitter));
    QCOMPARE(wait.state(), 2);
    processDeferredDeletes(); // the timer is gone before the late emission runs
    QCoreApplication::processEvents();
    // A second pass picks up any events that the first pass posted.
    QCoreApplication::processEvents();
    QCOMPARE(wait.state(), 2);
    QCOMPARE(done, 0);
    QCOMPARE(warnings.count(), 0);
}

void tst_WaitSignal::zeroTimeoutNeverRejects()
{
    // Both a zero and a negative timeout leave the timer unstarted, so the wait can settle only
    // through the signal.
    for (int timeout : { 0, -5 }) {
        Emitter emitter;
        const Deferred<> wait = Utils::waitSignal(&emitter, &Emitter::changed, timeout);
        QTimer* timer = waitTimer(&emitter);
        QVERIFY(timer);
        // The timer exists but was never started.
        QVERIFY(!timer->isActive());
        QCoreApplication::processEvents();
        QVERIFY(wait.isPending());
        emit emitter.changed();
        QCOMPARE(wait.state(), 1);
    }
}

void tst_WaitSignal::signalArgumentsAreDropped()
{
    Emitter emitter;
    const Deferred<> wait = Utils::waitSignal(&emitter, &Emitter::cardInserted, LongTimeoutMs);
    int done = 0;
    wait.done([&] { ++done; });
    // The shared-pointer argument is dropped, and the slot-less wait still resolves.
    emit emitter.cardInserted(QSharedPointer<CardStandIn>::create());
    QCOMPARE(done, 1);

    // Explicit template arguments, as the instances in use are written.
    const Deferred<> explicitWait
        = Utils::waitSignal<Emitter, void (Emitter::*)()>(&emitter, &Emitter::changed, LongTimeoutMs);
    emit emitter.changed();
    QCOMPARE(explicitWait.state(), 1);
}

void tst_WaitSignal::emitterDestroyedFirst()
{
    auto* emitter = new Emitter;
    const Deferred<> wait = Utils::waitSignal(emitter, &Emitter::changed, LongTimeoutMs);
    QPointer<QTimer> timer = waitTimer(emitter);
    // Deleting the emitter also deletes its child timer, so no time-out can fire and the wait
    // stays pending.
    delete emitter;
    QVERIFY(!timer);
    QCoreApplication::processEvents();
    QVERIFY(wait.isPending());
}

// Builds a QCoreApplication, which the event processing and QThread queuing in these tests
// require.
QTEST_GUILESS_MAIN(tst_WaitSignal)
#include "tst_WaitSignal.moc"
