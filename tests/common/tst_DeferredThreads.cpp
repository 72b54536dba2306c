#include "Common/Deferred.h"
#include "support/TestTime.h"

#include <QCoreApplication>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// Delivery of callbacks to the thread that registered them, across real threads.
class tst_DeferredThreads : public QObject {
    Q_OBJECT

private slots:
    void deliveredOnRegisteringThread_data();
    void deliveredOnRegisteringThread();
    void settledOnAnotherThreadReachesMainThread();
    void directConnectionRunsOnSettlingThread();
    void progressCrossesThreads();
    void finishedThreadCallbacksNeverRun();
    void settlingWhileThreadFinishes();
    void postedDeliveryDroppedWhenThreadEnds();
    void laterThreadAtSameAddressGetsOnlyItsOwn();
    void stateDestroyedBeforeItsThread();
    void proxyAndStateDestroyedConcurrently();
    void settleOnceUnderContention();
};

namespace {

// A thread running an event loop, with a context object to run code in it.
class EventThread {
public:
    EventThread()
    {
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
        m_thread.start();
    }

    ~EventThread() { stop(); }

    void run(const std::function<void()>& function)
    {
        QMetaObject::invokeMethod(m_context, function, Qt::BlockingQueuedConnection);
    }

    void post(const std::function<void()>& function)
    {
        QMetaObject::invokeMethod(m_context, function, Qt::QueuedConnection);
    }

    void stop()
    {
        m_thread.quit();
        m_thread.wait();
    }

    QThread* thread() { return &m_thread; }

private:
    QThread m_thread;
    QObject* m_context = nullptr;
};

// Counts the deferred results' second-settling warnings (from any thread).
class WarningCounter {
public:
    WarningCounter()
    {
        s_count.store(0);
        m_previous = qInstallMessageHandler(&WarningCounter::handler);
    }
    ~WarningCounter() { qInstallMessageHandler(m_previous); }
    int count() const { return s_count.load(); }

private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        if (type == QtWarningMsg && text.contains(QLatin1String("already processed deferred object")))
            s_count.fetch_add(1);
    }
    static std::atomic<int> s_count;
    QtMessageHandler m_previous = nullptr;
};

std::atomic<int> WarningCounter::s_count { 0 };

} // namespace

void tst_DeferredThreads::deliveredOnRegisteringThread_data()
{
    QTest::addColumn<bool>("resolve");
    QTest::newRow("resolve") << true;
    QTest::newRow("reject") << false;
}

// Registered on T with Qt::AutoConnection, settled on the main thread: runs on
// T through its event loop, after the settling call, with the settled values,
// value callbacks before value-less ones.
void tst_DeferredThreads::deliveredOnRegisteringThread()
{
    QFETCH(bool, resolve);
    EventThread worker;
    Deferred<int, QString> d;

    QMutex mutex;
    QStringList order;
    QThread* ranOn = nullptr;
    QString gotText;
    auto record = [&](const QString& what) {
        QMutexLocker locker(&mutex);
        order << what;
        ranOn = QThread::currentThread();
    };
    worker.run([&] {
        auto cb = [&](int v, QString text) {
            record(QStringLiteral("value") + QString::number(v));
            QMutexLocker locker(&mutex);
            gotText = text;
        };
        if (resolve)
            d.done(cb);
        else
            d.fail(cb);
        const Deferred<> join = Deferred<>::when(d);
        join.done([&] { record(QStringLiteral("join")); }).fail([&] { record(QStringLiteral("join")); });
        auto second = [&](int, QString) { record(QStringLiteral("second")); };
        if (resolve)
            d.done(second);
        else
            d.fail(second);
        QVERIFY(DeferredDataBase::hasObjectForThread(QThread::currentThread()));
    });

    if (resolve)
        d.resolve(42, QStringLiteral("text"));
    else
        d.reject(42, QStringLiteral("text"));
    {
        QMutexLocker locker(&mutex);
        QVERIFY(order.isEmpty() || ranOn == worker.thread());
    }
    QTRY_COMPARE_WITH_TIMEOUT(
        [&] {
            QMutexLocker locker(&mutex);
            return order.size();
        }(),
        3, TestTime::step());
    QMutexLocker locker(&mutex);
    QCOMPARE(order, (QStringList { "value42", "second", "join" }));
    QCOMPARE(ranOn, worker.thread());
    QCOMPARE(gotText, QStringLiteral("text"));
}

void tst_DeferredThreads::settledOnAnotherThreadReachesMainThread()
{
    EventThread worker;
    Deferred<QString> d;
    QString got;
    QThread* ranOn = nullptr;
    d.done([&](QString v) {
        got = v;
        ranOn = QThread::currentThread();
    });
    worker.run([&] { d.resolve(QStringLiteral("from worker")); });
    // Not run on the worker: the main thread has not processed events yet.
    QVERIFY(got.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(got, QStringLiteral("from worker"), TestTime::step());
    QCOMPARE(ranOn, QThread::currentThread());
}

void tst_DeferredThreads::directConnectionRunsOnSettlingThread()
{
    EventThread worker;
    Deferred<int> d;
    std::atomic<QThread*> ranOn { nullptr };
    worker.run([&] { d.done([&](int) { ranOn.store(QThread::currentThread()); }, Qt::DirectConnection); });
    d.resolve(1);
    QCOMPARE(ranOn.load(), QThread::currentThread());
}

void tst_DeferredThreads::progressCrossesThreads()
{
    EventThread worker;
    Deferred<int> d;
    QMutex mutex;
    QList<int> seen;
    worker.run([&] {
        d.progress([&](int p) {
             QMutexLocker locker(&mutex);
             seen << p;
         }).done([&](int v) {
            QMutexLocker locker(&mutex);
            seen << v * 100;
        });
    });
    d.notify(1);
    d.notify(2);
    d.resolve(3);
    auto snapshot = [&] {
        QMutexLocker locker(&mutex);
        return seen;
    };
    QTRY_COMPARE_WITH_TIMEOUT(snapshot(), (QList<int> { 1, 2, 300 }), TestTime::step());
}

// Callbacks that a thread registered on a still pending state are freed when
// that thread finishes and never run, whatever the state does afterwards.
void tst_DeferredThreads::finishedThreadCallbacksNeverRun()
{
    Deferred<int> d;
    std::atomic<int> runs { 0 };
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    QThread* finishedThread = nullptr;
    {
        EventThread worker;
        finishedThread = worker.thread();
        worker.run([&, token] {
            d.done([&runs, token](int) { runs.fetch_add(1); });
            d.done([&runs, token](int) { runs.fetch_add(1); }, Qt::DirectConnection);
            d.done([&runs, token](int) { runs.fetch_add(1); }, Qt::QueuedConnection);
            d.progress([&runs, token](int) { runs.fetch_add(1); });
            Deferred<>::when(d).done([&runs, token] { runs.fetch_add(1); });
        });
        token.reset();
        QVERIFY(!watch.expired());
        worker.stop();
        QVERIFY(!DeferredDataBase::hasObjectForThread(finishedThread));
        QVERIFY(watch.expired());
    }
    d.notify(1);
    d.resolve(2);
    QCoreApplication::processEvents();
    QCOMPARE(runs.load(), 0);

    // The main thread's own registrations are unaffected.
    int mine = 0;
    d.done([&](int v) { mine = v; });
    QCOMPARE(mine, 2);
}

// While a thread is finishing (after its proxy is gone): a settling elsewhere
// makes no proxy for it and delivers nothing, and what the finishing thread
// registers itself is not kept.
void tst_DeferredThreads::settlingWhileThreadFinishes()
{
    Deferred<int> early;
    Deferred<int> late;
    std::atomic<int> runs { 0 };
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    QSemaphore finishing;
    QSemaphore settled;
    std::unique_ptr<QThread> thread(QThread::create([&, token] {
        early.done([&runs, token](int) { runs.fetch_add(1); });
        // Connected after the first registration: runs after the proxy is gone.
        connect(
            QThread::currentThread(), &QThread::finished, QThread::currentThread(),
            [&, token] {
                late.done([&runs, token](int) { runs.fetch_add(1); });
                late.done([&runs, token](int) { runs.fetch_add(1); }, Qt::DirectConnection);
                finishing.release();
                settled.acquire();
            },
            Qt::DirectConnection);
    }));
    token.reset();
    thread->start();
    QVERIFY(finishing.tryAcquire(1, TestTime::step()));
    QVERIFY(!DeferredDataBase::hasObjectForThread(thread.get()));
    early.resolve(1);
    late.resolve(2);
    QVERIFY(!DeferredDataBase::hasObjectForThread(thread.get()));
    settled.release();
    QVERIFY(thread->wait(TestTime::step()));
    QCoreApplication::processEvents();
    QCOMPARE(runs.load(), 0);
    thread.reset();
    QVERIFY(watch.expired());
}

// A delivery posted to a thread that ends before running it is dropped, and
// the state and callback it held are released.
void tst_DeferredThreads::postedDeliveryDroppedWhenThreadEnds()
{
    std::atomic<int> runs { 0 };
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::weak_ptr<int> stateWatch;
    QSemaphore registered;
    QSemaphore settled;
    {
        Deferred<QString> d;
        auto stateToken = std::make_shared<int>(0);
        stateWatch = stateToken;
        d.progress([stateToken](QString) {});
        // A thread without an event loop: what is posted to it never runs.
        std::unique_ptr<QThread> thread(QThread::create([&, token] {
            d.done([&runs, token](QString) { runs.fetch_add(1); });
            registered.release();
            settled.acquire();
        }));
        token.reset();
        thread->start();
        registered.acquire();
        d.resolve(QStringLiteral("posted"));
        settled.release();
        QVERIFY(thread->wait(TestTime::step()));
        QVERIFY(!DeferredDataBase::hasObjectForThread(thread.get()));
    }
    QVERIFY(watch.expired());
    QVERIFY(stateWatch.expired());
    QCoreApplication::processEvents();
    QCOMPARE(runs.load(), 0);
}

// Threads that registered on one pending state come and go (a later QThread
// may get the address of an earlier one); only the live thread's callback runs.
void tst_DeferredThreads::laterThreadAtSameAddressGetsOnlyItsOwn()
{
    Deferred<int> d;
    std::atomic<int> staleRuns { 0 };
    for (int i = 0; i < 20; ++i) {
        EventThread gone;
        gone.run([&] { d.done([&](int) { staleRuns.fetch_add(1); }); });
    }
    EventThread live;
    std::atomic<int> liveRuns { 0 };
    std::atomic<QThread*> ranOn { nullptr };
    live.run([&] {
        d.done([&](int) {
            liveRuns.fetch_add(1);
            ranOn.store(QThread::currentThread());
        });
    });
    d.resolve(5);
    QTRY_COMPARE_WITH_TIMEOUT(liveRuns.load(), 1, TestTime::step());
    live.run([] {}); // anything further queued to it has run by now
    QCOMPARE(liveRuns.load(), 1);
    QCOMPARE(staleRuns.load(), 0);
    QCOMPARE(ranOn.load(), live.thread());
}

void tst_DeferredThreads::stateDestroyedBeforeItsThread()
{
    EventThread worker;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    {
        Deferred<int> d;
        worker.run([&, token] { d.done([token](int) {}); });
        token.reset();
    }
    // The state freed the worker's lists itself.
    QVERIFY(watch.expired());
    worker.stop();
    QVERIFY(!DeferredDataBase::hasObjectForThread(worker.thread()));
}

// The thread's proxy is deleted (detaching the thread's lists) while another
// thread releases the last handle of the state: neither touches freed memory.
void tst_DeferredThreads::proxyAndStateDestroyedConcurrently()
{
    for (int i = 0; i < 300; ++i) {
        auto d = std::make_unique<Deferred<int>>();
        // Lists of this thread too, so that destroying the state takes a while.
        for (int k = 0; k < 20; ++k)
            d->done([](int) {});
        std::atomic<bool> finishing { false };
        std::atomic<bool> go { false };
        std::unique_ptr<QThread> thread(QThread::create([&] {
            d->done([](int) {});
            Deferred<QString> other;
            other.done([](QString) {});
        }));
        // Connected before the thread first registers, so it runs just before
        // the thread's proxy is deleted: both sides then start together.
        connect(
            thread.get(), &QThread::finished, thread.get(),
            [&] {
                finishing.store(true);
                while (!go.load())
                    QThread::yieldCurrentThread();
            },
            Qt::DirectConnection);
        thread->start();
        while (!finishing.load())
            QThread::yieldCurrentThread();
        go.store(true);
        d.reset();
        QVERIFY(thread->wait(TestTime::step()));
    }
}

// Many threads settle one state while others register on it: one outcome, and
// every callback runs exactly once with the winning values.
void tst_DeferredThreads::settleOnceUnderContention()
{
    constexpr int Settlers = 4;
    constexpr int Registrars = 4;
    constexpr int PerRegistrar = 200;
    constexpr int Callbacks = Registrars * PerRegistrar;

    WarningCounter warnings;
    Deferred<int> d;
    std::vector<std::atomic<int>> doneRuns(Callbacks);
    std::vector<std::atomic<int>> failRuns(Callbacks);
    std::vector<std::atomic<int>> seenValue(Callbacks);
    for (int i = 0; i < Callbacks; ++i) {
        doneRuns[i].store(0);
        failRuns[i].store(0);
        seenValue[i].store(-1);
    }
    std::atomic<int> directRuns { 0 };

    std::vector<std::unique_ptr<EventThread>> registrars;
    for (int r = 0; r < Registrars; ++r)
        registrars.push_back(std::make_unique<EventThread>());

    std::atomic<bool> start { false };
    std::vector<std::unique_ptr<QThread>> settlers;
    for (int s = 0; s < Settlers; ++s) {
        settlers.emplace_back(QThread::create([&, s] {
            while (!start.load())
                QThread::yieldCurrentThread();
            if (s % 2 == 0)
                d.resolve(1000 + s);
            else
                d.reject(1000 + s);
        }));
    }
    QSemaphore registeredAll;
    for (auto& s : settlers)
        s->start();
    for (int r = 0; r < Registrars; ++r) {
        // Registration runs in each registrar thread while the settlers race.
        registrars[r]->post([&, r] {
            while (!start.load())
                QThread::yieldCurrentThread();
            for (int k = 0; k < PerRegistrar; ++k) {
                const int index = r * PerRegistrar + k;
                d.done([&, index](int v) {
                    doneRuns[index].fetch_add(1);
                    seenValue[index].store(v);
                });
                d.fail([&, index](int v) {
                    failRuns[index].fetch_add(1);
                    seenValue[index].store(v);
                });
                if (k % 50 == 0)
                    d.done([&](int) { directRuns.fetch_add(1); }, Qt::DirectConnection);
            }
            registeredAll.release();
        });
    }
    start.store(true);
    for (auto& s : settlers)
        QVERIFY(s->wait(TestTime::step()));
    QVERIFY(registeredAll.tryAcquire(Registrars, TestTime::step()));

    QVERIFY(!d.isPending());
    const bool resolved = d.state() == 1;
    auto allRan = [&] {
        for (int i = 0; i < Callbacks; ++i) {
            if ((resolved ? doneRuns[i] : failRuns[i]).load() != 1)
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allRan(), TestTime::step());
    for (auto& r : registrars)
        r->run([] {}); // drain anything still queued
    int winner = -1;
    for (int i = 0; i < Callbacks; ++i) {
        QCOMPARE((resolved ? failRuns[i] : doneRuns[i]).load(), 0);
        QCOMPARE((resolved ? doneRuns[i] : failRuns[i]).load(), 1);
        if (winner < 0)
            winner = seenValue[i].load();
        QCOMPARE(seenValue[i].load(), winner);
    }
    QCOMPARE(winner % 2 == 0, resolved);
    QCOMPARE(directRuns.load(), resolved ? Registrars * (PerRegistrar / 50) : 0);
    QCOMPARE(warnings.count(), Settlers - 1);
    for (auto& r : registrars)
        r->stop();
}

QTEST_GUILESS_MAIN(tst_DeferredThreads)
#include "tst_DeferredThreads.moc"
