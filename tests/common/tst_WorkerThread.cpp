#include "Common/WorkerThread.h"
#include "Common/WorkerThreadDataEvent.h"
#include "Common/WorkerThreadObjectData.h"
#include "support/TestTime.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutex>
#include <QPointer>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

class tst_WorkerThread : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void threadIdText();
    void execRunsInWorkerThread();
    void loopIdsStartAtOneAndRefusalsConsumeNone();
    void loopRunsUntilStopped();
    void startThenStopPostedAtOnce();
    void stopUnknownLoopWarnsAndRejects();
    void stopAllLoops();
    void pendingCountSignal();
    void quitThreadFinishesAndRefusesAfterwards();
    void quitWhileFunctionsQueued();
    void quitRaceRepeated();
    void quitFromShortLivedThread();
    void refusesOnceThreadStoppedElsewhere();
    void stopCutOffByThreadEndFails_data();
    void stopCutOffByThreadEndFails();
    void moveQObjectToThread();
    void lastHandleQuitsThread();
    void queuedFunctionsOutliveLastHandle();
};

namespace {

// Waits in the calling thread (delivering its events) for a Deferred<> to
// settle: 1 resolved, 2 rejected, 0 still pending after the time-out.
int waitSettled(const Deferred<>& d)
{
    QEventLoop loop;
    // A delivery may still be queued when this returns (the state settled
    // between registering and testing it): it then finds the loop gone.
    QPointer<QEventLoop> guard(&loop);
    auto quit = [guard] {
        if (guard)
            guard->quit();
    };
    d.done(quit).fail(quit);
    if (d.isPending()) {
        QTimer::singleShot(TestTime::step(), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return d.state();
}

// True once `thread` has been deleted (the QThread deletes itself later).
bool waitDeleted(const QPointer<QThread>& thread)
{
    if (thread.isNull())
        return true;
    QSignalSpy destroyed(thread.data(), &QObject::destroyed);
    return destroyed.wait(TestTime::step()) || thread.isNull();
}

} // namespace

// Deleted QThreads and helper objects are processed here, so nothing is left
// for leak detection at exit.
void tst_WorkerThread::cleanup()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void tst_WorkerThread::threadIdText()
{
    WorkerThread worker;
    const QString expected = QStringLiteral("QThread(0x")
        + QString::number(reinterpret_cast<quintptr>(worker.getThread()), 16) + ")";
    QCOMPARE(worker.getThreadId(), expected);
    QVERIFY(QRegularExpression(QStringLiteral("^QThread\\(0x[1-9a-f][0-9a-f]*\\)$"))
                .match(worker.getThreadId())
                .hasMatch());
    QCOMPARE(waitSettled(worker.quitThread()), 1);
}

void tst_WorkerThread::execRunsInWorkerThread()
{
    WorkerThread worker;
    QVERIFY(worker.getThread()->isRunning());
    std::atomic<QThread*> ranOn { nullptr };
    QSemaphore ran;
    QVERIFY(worker.execInThread([&] {
        ranOn.store(QThread::currentThread());
        ran.release();
    }));
    QVERIFY(ran.tryAcquire(1, TestTime::step()));
    QCOMPARE(ranOn.load(), worker.getThread());

    // A copy of the handle drives the same thread.
    WorkerThread copy = worker;
    QCOMPARE(copy.getThread(), worker.getThread());
    QVERIFY(!worker.execInThread({}));
    QCOMPARE(waitSettled(copy.quitThread()), 1);
}

void tst_WorkerThread::loopIdsStartAtOneAndRefusalsConsumeNone()
{
    WorkerThread worker;
    QCOMPARE(worker.startLoopInThread([] {}, 1000), 1);
    QCOMPARE(worker.startLoopInThread([] {}, 1000), 2);
    QCOMPARE(worker.startLoopInThread({}, 1000), -1);
    QCOMPARE(worker.startLoopInThread([] {}, 1000), 3);
    const Deferred<> quit = worker.quitThread();
    QCOMPARE(worker.startLoopInThread([] {}, 1000), -1);
    QCOMPARE(waitSettled(quit), 1);
    QCOMPARE(worker.startLoopInThread([] {}, 1000), -1);
}

void tst_WorkerThread::loopRunsUntilStopped()
{
    WorkerThread worker;
    std::atomic<int> calls { 0 };
    std::atomic<QThread*> ranOn { nullptr };
    const int id = worker.startLoopInThread(
        [&] {
            ranOn.store(QThread::currentThread());
            calls.fetch_add(1);
        },
        1);
    QCOMPARE(id, 1);
    QTRY_VERIFY_WITH_TIMEOUT(calls.load() >= 3, TestTime::step());
    QCOMPARE(ranOn.load(), worker.getThread());

    QCOMPARE(waitSettled(worker.stopLoopInThread(id)), 1);
    const int stoppedAt = calls.load();
    // Anything posted after the stop runs after it: the loop stays silent.
    QSemaphore barrier;
    QVERIFY(worker.execInThread([&] { barrier.release(); }));
    QVERIFY(barrier.tryAcquire(1, TestTime::step()));
    QCOMPARE(calls.load(), stoppedAt);

    QTest::ignoreMessage(QtWarningMsg, "WorkerThread::stopLoopInThread : Invalid loop Id.");
    QCOMPARE(waitSettled(worker.stopLoopInThread(id)), 2);
    QCOMPARE(waitSettled(worker.quitThread()), 1);
}

void tst_WorkerThread::startThenStopPostedAtOnce()
{
    WorkerThread worker;
    std::atomic<int> calls { 0 };
    const int id = worker.startLoopInThread([&] { calls.fetch_add(1); }, 60000);
    const Deferred<> stopped = worker.stopLoopInThread(id);
    QCOMPARE(waitSettled(stopped), 1);
    QCOMPARE(calls.load(), 0);
    QCOMPARE(waitSettled(worker.quitThread()), 1);
}

void tst_WorkerThread::stopUnknownLoopWarnsAndRejects()
{
    WorkerThread worker;
    QTest::ignoreMessage(QtWarningMsg, "WorkerThread::stopLoopInThread : Invalid loop Id.");
    QCOMPARE(waitSettled(worker.stopLoopInThread(42)), 2);
    QCOMPARE(waitSettled(worker.quitThread()), 1);
    // Refused once quitting: rejected at once, without the warning.
    const Deferred<> refused = worker.stopLoopInThread(1);
    QCOMPARE(refused.state(), 2);
    QCOMPARE(worker.stopAllLoopsInThread().state(), 2);
}

void tst_WorkerThread::stopAllLoops()
{
    WorkerThread worker;
    std::atomic<int> a { 0 };
    std::atomic<int> b { 0 };
    const int idA = worker.startLoopInThread([&] { a.fetch_add(1); }, 1);
    const int idB = worker.startLoopInThread([&] { b.fetch_add(1); }, 1);
    QTRY_VERIFY_WITH_TIMEOUT(a.load() > 0 && b.load() > 0, TestTime::step());
    QCOMPARE(waitSettled(worker.stopAllLoopsInThread()), 1);
    const int stopA = a.load();
    const int stopB = b.load();
    QSemaphore barrier;
    QVERIFY(worker.execInThread([&] { barrier.release(); }));
    QVERIFY(barrier.tryAcquire(1, TestTime::step()));
    QCOMPARE(a.load(), stopA);
    QCOMPARE(b.load(), stopB);

    QTest::ignoreMessage(QtWarningMsg, "WorkerThread::stopLoopInThread : Invalid loop Id.");
    QCOMPARE(waitSettled(worker.stopLoopInThread(idA)), 2);
    QVERIFY(idB > idA);
    // With no loops it still resolves.
    QCOMPARE(waitSettled(worker.stopAllLoopsInThread()), 1);
    QCOMPARE(waitSettled(worker.quitThread()), 1);
}

// The helper object signals each time its last pending function has run.
void tst_WorkerThread::pendingCountSignal()
{
    WorkerThreadObjectData object;
    QSignalSpy idle(&object, &WorkerThreadObjectData::finishedProcessingCallbacks);
    int runs = 0;
    for (int i = 0; i < 2; ++i) {
        auto* event = new WorkerThreadDataEvent;
        event->m_function = [&] { ++runs; };
        QCOMPARE(event->type(), QEvent::Type(1666));
        QCOMPARE(object.incrementCallbackCount(), i + 1);
        QCoreApplication::postEvent(&object, event);
    }
    QCoreApplication::sendPostedEvents(&object);
    QCOMPARE(runs, 2);
    QCOMPARE(idle.count(), 1);
    QCOMPARE(object.callbackCount(), 0);

    auto* again = new WorkerThreadDataEvent;
    object.incrementCallbackCount();
    QCoreApplication::postEvent(&object, again); // no function: only counted down
    QCoreApplication::sendPostedEvents(&object);
    QCOMPARE(idle.count(), 2);
}

void tst_WorkerThread::quitThreadFinishesAndRefusesAfterwards()
{
    WorkerThread worker;
    QPointer<QThread> thread = worker.getThread();
    QSemaphore release;
    QSemaphore started;
    // Keeps the thread busy so that it is still running after quitThread.
    QVERIFY(worker.execInThread([&] {
        started.release();
        release.acquire();
    }));
    QVERIFY(started.tryAcquire(1, TestTime::step()));
    std::atomic<int> loopCalls { 0 };
    QCOMPARE(worker.startLoopInThread([&] { loopCalls.fetch_add(1); }, 1), 1);

    const Deferred<> quit = worker.quitThread();
    QVERIFY(thread->isRunning());
    QVERIFY(!worker.execInThread([] {}));
    QCOMPARE(worker.startLoopInThread([] {}, 1), -1);
    QObject object;
    QVERIFY(!worker.moveQObjectToThread(&object));
    // Again while quitting: resolves at once.
    QCOMPARE(worker.quitThread().state(), 1);
    QVERIFY(quit.isPending());

    release.release();
    QCOMPARE(waitSettled(quit), 1);
    QVERIFY(thread->isFinished());
    QCOMPARE(worker.quitThread().state(), 1);
    QVERIFY(!worker.execInThread([] {}));
    QCOMPARE(worker.stopAllLoopsInThread().state(), 2);
    // The handle still holds the finished thread; it goes with the handle.
    QVERIFY(thread);
}

// Functions posted before quitThread still run; the thread quits after them.
void tst_WorkerThread::quitWhileFunctionsQueued()
{
    WorkerThread worker;
    QSemaphore release;
    std::atomic<int> ran { 0 };
    QVERIFY(worker.execInThread([&] { release.acquire(); }));
    for (int i = 0; i < 10; ++i)
        QVERIFY(worker.execInThread([&] { ran.fetch_add(1); }));
    const Deferred<> quit = worker.quitThread();
    release.release();
    QCOMPARE(waitSettled(quit), 1);
    QCOMPARE(ran.load(), 10);
}

// Stop-all may resolve before quitThread registers its reaction to it; the
// thread must quit either way.
void tst_WorkerThread::quitRaceRepeated()
{
    for (int i = 0; i < 1000; ++i) {
        QPointer<QThread> thread;
        {
            WorkerThread worker;
            thread = worker.getThread();
            if (i % 2)
                QVERIFY(worker.execInThread([] {}));
            if (i % 3 == 0)
                QVERIFY(worker.startLoopInThread([] {}, 1) > 0);
            QCOMPARE(waitSettled(worker.quitThread()), 1);
        }
        QVERIFY(waitDeleted(thread));
    }
}

// The quit does not hang on the thread that asked for it: that thread may be
// gone before the worker has stopped its loops.
void tst_WorkerThread::quitFromShortLivedThread()
{
    for (int i = 0; i < 50; ++i) {
        WorkerThread worker;
        QSemaphore release;
        QVERIFY(worker.execInThread([&] { release.acquire(); }));
        Deferred<> quit;
        std::unique_ptr<QThread> asker(QThread::create([&] { quit = worker.quitThread(); }));
        asker->start();
        QVERIFY(asker->wait(TestTime::step()));
        asker.reset();
        release.release();
        QCOMPARE(waitSettled(quit), 1);
        QVERIFY(worker.getThread()->isFinished());
    }
}

// A thread that stopped without quitThread (quit from outside): every call
// reports failure, and quitThread resolves at once.
void tst_WorkerThread::refusesOnceThreadStoppedElsewhere()
{
    WorkerThread worker;
    QThread* const thread = worker.getThread();
    QSignalSpy finished(thread, &QThread::finished);
    thread->quit();
    QVERIFY(finished.count() == 1 || finished.wait(TestTime::step()));
    QVERIFY(thread->wait(TestTime::step()));
    QVERIFY(!worker.execInThread([] {}));
    QCOMPARE(worker.startLoopInThread([] {}, 1), -1);
    QCOMPARE(worker.stopLoopInThread(1).state(), 2);
    QCOMPARE(worker.stopAllLoopsInThread().state(), 2);
    QObject object;
    QVERIFY(!worker.moveQObjectToThread(&object));
    QCOMPARE(object.thread(), QThread::currentThread());
    QCOMPARE(worker.quitThread().state(), 1);
    QCOMPARE(worker.getThread(), thread);
}

void tst_WorkerThread::stopCutOffByThreadEndFails_data()
{
    QTest::addColumn<bool>("all");
    QTest::newRow("one loop") << false;
    QTest::newRow("all loops") << true;
}

// A stop still queued when the thread is stopped from outside never runs: its
// result fails instead of staying pending for good.
void tst_WorkerThread::stopCutOffByThreadEndFails()
{
    QFETCH(bool, all);
    WorkerThread worker;
    QThread* const thread = worker.getThread();
    const int id = worker.startLoopInThread([] {}, 60000);
    QVERIFY(id > 0);
    QSemaphore started;
    QSemaphore release;
    QVERIFY(worker.execInThread([&] {
        started.release();
        release.acquire();
    }));
    QVERIFY(started.tryAcquire(1, TestTime::step()));
    // Posted behind the busy function; the quit ends the event loop before it.
    const Deferred<> stopped = all ? worker.stopAllLoopsInThread() : worker.stopLoopInThread(id);
    thread->quit();
    release.release();
    QVERIFY(thread->wait(TestTime::step()));
    QCOMPARE(waitSettled(stopped), 2);
}

void tst_WorkerThread::moveQObjectToThread()
{
    WorkerThread worker;
    QObject free;
    QVERIFY(worker.moveQObjectToThread(&free));
    QCOMPARE(free.thread(), worker.getThread());

    QObject parent;
    QObject child(&parent);
    QTest::ignoreMessage(QtWarningMsg, "QObject::moveToThread: Cannot move objects with a parent");
    QVERIFY(!worker.moveQObjectToThread(&child));
    QCOMPARE(child.thread(), QThread::currentThread());

    // Qt moves an object only from the thread it lives in.
    QObject elsewhere;
    QThread other;
    elsewhere.moveToThread(&other);
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(QStringLiteral("^QObject::moveToThread: Current thread")));
    QVERIFY(!worker.moveQObjectToThread(&elsewhere));
    QCOMPARE(elsewhere.thread(), &other);
    QVERIFY(!worker.moveQObjectToThread(nullptr));

    QCOMPARE(waitSettled(worker.quitThread()), 1);
    QObject late;
    QVERIFY(!worker.moveQObjectToThread(&late));
    QCOMPARE(late.thread(), QThread::currentThread());
    // `free` now lives in a finished thread; deleting it from here is safe.
}

void tst_WorkerThread::lastHandleQuitsThread()
{
    QPointer<QThread> thread;
    std::atomic<int> calls { 0 };
    {
        WorkerThread worker;
        thread = worker.getThread();
        QVERIFY(worker.startLoopInThread([&] { calls.fetch_add(1); }, 1) > 0);
        QTRY_VERIFY_WITH_TIMEOUT(calls.load() > 0, TestTime::step());
    }
    QVERIFY(waitDeleted(thread));
}

// Functions still queued when the last handle goes (including those that use
// the worker's own data) run or are dropped without touching freed memory.
void tst_WorkerThread::queuedFunctionsOutliveLastHandle()
{
    QPointer<QThread> thread;
    QSemaphore release;
    std::atomic<int> ran { 0 };
    {
        WorkerThread worker;
        thread = worker.getThread();
        QVERIFY(worker.execInThread([&] { release.acquire(); }));
        const int id = worker.startLoopInThread([] {}, 1);
        QVERIFY(id > 0);
        worker.stopLoopInThread(id);
        worker.stopAllLoopsInThread();
        QVERIFY(worker.execInThread([&] { ran.fetch_add(1); }));
    }
    release.release();
    QVERIFY(waitDeleted(thread));
    QVERIFY(ran.load() <= 1);
}

QTEST_GUILESS_MAIN(tst_WorkerThread)
#include "tst_WorkerThread.moc"
