// Cross-thread delivery of resolved deferreds against plain queued calls.
//
// A worker thread with an event loop registers a done callback on each of N
// pending Deferred<int>. While the worker is held, the main thread resolves
// them all; then the worker is let go, and the time from the first resolve to
// the last callback run on the worker is measured. The same callback body is
// then sent N times with a queued QMetaObject::invokeMethod, measured the same
// way. Holding the worker keeps the two threads from contending on the event
// queue item by item, which otherwise dominates and blurs both figures. Both
// run in one process, alternating, and the best and median rounds are compared.
//
// Usage: bench_deferred [count] [rounds]   (default 1000 items x 300 rounds)
// The default count keeps the pending states in cache, as with the few
// deferreds the system has pending at a time; with 100000 pending states each
// resolve also pays cache misses on its state and callback lists.

#include "Common/Deferred.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QSemaphore>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

struct Sink {
    std::atomic<long long> sum { 0 };
    std::atomic<int> remaining { 0 };
    QSemaphore finished;
    QSemaphore held;
    QSemaphore release;

    // Keeps the worker busy until release(): what is posted meanwhile queues up.
    void hold(QObject* context)
    {
        QMetaObject::invokeMethod(
            context,
            [this] {
                held.release();
                release.acquire();
            },
            Qt::QueuedConnection);
        held.acquire();
    }

    // The work both paths deliver: consume the value, signal the last one.
    void consume(int value)
    {
        sum.fetch_add(value, std::memory_order_relaxed);
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
            finished.release();
    }
};

qint64 deferredRound(QObject* context, Sink& sink, int count, qint64* registerNs)
{
    std::vector<Deferred<int>> deferreds(count);
    sink.remaining.store(count);

    QElapsedTimer registerTimer;
    registerTimer.start();
    QMetaObject::invokeMethod(
        context,
        [&] {
            for (const Deferred<int>& d : deferreds)
                d.done([&sink](int value) { sink.consume(value); });
        },
        Qt::BlockingQueuedConnection);
    *registerNs = registerTimer.nsecsElapsed();

    sink.hold(context);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i)
        deferreds[std::size_t(i)].resolve(i);
    sink.release.release();
    sink.finished.acquire();
    const qint64 elapsed = timer.nsecsElapsed();

    // Released on the worker, where the callbacks were registered.
    QMetaObject::invokeMethod(
        context, [&] { deferreds.clear(); }, Qt::BlockingQueuedConnection);
    return elapsed;
}

qint64 plainRound(QObject* context, Sink& sink, int count)
{
    sink.remaining.store(count);
    sink.hold(context);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i)
        QMetaObject::invokeMethod(
            context, [&sink, i] { sink.consume(i); }, Qt::QueuedConnection);
    sink.release.release();
    sink.finished.acquire();
    return timer.nsecsElapsed();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int count = args.size() > 1 ? std::max(1, args.at(1).toInt()) : 1000;
    const int rounds = args.size() > 2 ? std::max(1, args.at(2).toInt()) : 300;

    QThread worker;
    QObject context;
    context.moveToThread(&worker);
    worker.start();

    Sink sink;
    std::vector<qint64> deferredNs;
    std::vector<qint64> plainNs;
    std::vector<qint64> registerNs;
    for (int round = 0; round < rounds; ++round) {
        qint64 reg = 0;
        deferredNs.push_back(deferredRound(&context, sink, count, &reg));
        registerNs.push_back(reg);
        plainNs.push_back(plainRound(&context, sink, count));
    }

    QMetaObject::invokeMethod(
        &context, [&context] { context.moveToThread(QCoreApplication::instance()->thread()); },
        Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();

    const qint64 bestDeferred = *std::min_element(deferredNs.begin(), deferredNs.end());
    const qint64 bestPlain = *std::min_element(plainNs.begin(), plainNs.end());
    std::sort(deferredNs.begin(), deferredNs.end());
    std::sort(plainNs.begin(), plainNs.end());
    const qint64 medianDeferred = deferredNs[deferredNs.size() / 2];
    const qint64 medianPlain = plainNs[plainNs.size() / 2];
    const qint64 bestRegister = *std::min_element(registerNs.begin(), registerNs.end());

    std::printf("cross-thread delivery, %d items, %d rounds (best / median per item)\n", count, rounds);
    std::printf("  Deferred<int> resolve -> done on worker : %8.1f ns / %8.1f ns\n",
        double(bestDeferred) / count, double(medianDeferred) / count);
    std::printf("  queued QMetaObject::invokeMethod        : %8.1f ns / %8.1f ns\n",
        double(bestPlain) / count, double(medianPlain) / count);
    std::printf("  ratio deferred / plain                  : %8.2f   / %8.2f   (goal <= 1.50)\n",
        double(bestDeferred) / double(bestPlain), double(medianDeferred) / double(medianPlain));
    std::printf("  (not in the ratio) done registration on the worker: %.1f ns per item\n",
        double(bestRegister) / count);
    std::printf("checksum %lld\n", sink.sum.load());
    return 0;
}
