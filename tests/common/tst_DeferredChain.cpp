/*
 * Tests of thenAlias chaining and of Deferred<>::when joins. thenAlias calls a step with the
 * source's values, and the returned result follows the inner deferred that the step gives back. A
 * join resolves once every listed input has resolved and rejects at the first failure, both
 * without values. A message handler installed in init and removed in cleanup counts warnings in a
 * shared atomic, so cases can assert how many warnings were logged. Two cases use worker threads
 * to show which thread the step and the join's callbacks run on.
 */
#include "Common/Deferred.h"
#include "support/TestTime.h"

#include <QCoreApplication>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>
#include <QtTest>

#include <atomic>
#include <functional>

// Chaining (thenAlias) and joining (when).
class tst_DeferredChain : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void thenAliasFollowsInnerResolution();
    void thenAliasOnResolvedSourceRunsStepAtOnce();
    void thenAliasSourceFailureRejectsWithoutValues_data();
    void thenAliasSourceFailureRejectsWithoutValues();
    void thenAliasInnerFailureCarriesValues();
    void thenAliasInnerRejectedWithoutValuesStaysPending();
    void thenAliasForwardsInnerProgressOnly();
    void thenAliasToNoValues();
    void chainReportsOneFailure();
    void thenAliasStepRunsOnCallingThread();
    void thenAliasResultSettledElsewhere();

    void whenResolvesAfterAllInputs();
    void whenRejectsAtFirstFailure_data();
    void whenRejectsAtFirstFailure();
    void whenOverSettledInputs();
    void whenCountsRepeatedInput();
    void whenMixesValueTypes();
    void whenListForm();
    void whenEmptyListResolvesAtOnce();
    void whenInputsSettledOnOtherThreads();

private:
    // A static function, because qInstallMessageHandler takes a plain function pointer.
    static void countWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text);
    // Atomic, because warnings may be logged from other threads.
    static std::atomic<int> s_warnings;
    // The handler that was installed before, restored in cleanup.
    static QtMessageHandler s_previous;
};

std::atomic<int> tst_DeferredChain::s_warnings { 0 };
QtMessageHandler tst_DeferredChain::s_previous = nullptr;

namespace {
}

void tst_DeferredChain::countWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Counting happens before forwarding, so warnings that QTest::ignoreMessage swallows are still
    // counted.
    if (type == QtWarningMsg)
        s_warnings.fetch_add(1);
    if (s_previous)
        s_previous(type, context, text);
}

// Warnings reach the test's handler as usual; each test also asserts how many.
void tst_DeferredChain::init()
{
    s_warnings.store(0);
    // init runs before every test function and every data row, so each count starts at zero.
    s_previous = qInstallMessageHandler(&tst_DeferredChain::countWarnings);
}

void tst_DeferredChain::cleanup()
{
    // Restores the earlier handler after each test so that the installs do not stack.
    qInstallMessageHandler(s_previous);
    s_previous = nullptr;
}

void tst_DeferredChain::thenAliasFollowsInnerResolution()
{
    Deferred<int> source;
    Deferred<QString, int> inner;
    QList<int> stepArgs;
    // The step receives the source's value and returns inner, and the result then follows inner's
    // outcome and values.
    const Deferred<QString, int> result = source.thenAlias<QString, int>([&](int v) {
        stepArgs << v;
        return inner;
    });
    QString got;
    int gotNumber = 0;
    result.done([&](QString text, int n) {
        got = text;
        gotNumber = n;
    });
    // The step does not run until the source resolves.
    QVERIFY(stepArgs.isEmpty());
    source.resolve(3);
    QCOMPARE(stepArgs, QList<int> { 3 });
    // The source has resolved but inner is still pending, so the result waits.
    QVERIFY(result.isPending());
    inner.resolve(QStringLiteral("three"), 33);
    QCOMPARE(got, QStringLiteral("three"));
    QCOMPARE(gotNumber, 33);
    QCOMPARE(result.state(), 1);
    QCOMPARE(s_warnings.load(), 0);
}

void tst_DeferredChain::thenAliasOnResolvedSourceRunsStepAtOnce()
{
    Deferred<QString> source;
    source.resolve(QStringLiteral("ready"));
    QString seen;
    Deferred<int> inner;
    inner.resolve(5);
    // Same call written with the template keyword, as dependent code must.
    const Deferred<int> result = source.template thenAlias<int>([&](QString v) {
        seen = v;
        return inner;
    });
    // The source was already resolved, so the step ran inside the thenAlias call. inner was
    // resolved too, so the result is settled before thenAlias returns.
    QCOMPARE(seen, QStringLiteral("ready"));
    QCOMPARE(result.state(), 1);
    int got = 0;
    result.done([&](int v) { got = v; });
    QCOMPARE(got, 5);
}

void tst_DeferredChain::thenAliasSourceFailureRejectsWithoutValues_data()
{
    QTest::addColumn<bool>("before");
    QTest::addColumn<bool>("withValues");
    QTest::newRow("rejected-before") << true << true;
    QTest::newRow("rejectedZero-before") << true << false;
    QTest::newRow("rejected-after") << false << true;
    QTest::newRow("rejectedZero-after") << false << false;
}

// The source's failure reaches the result only without values: value-less fail
// callbacks run, fail callbacks that take values never do, the step is not called.
void tst_DeferredChain::thenAliasSourceFailureRejectsWithoutValues()
{
    QFETCH(bool, before);
    QFETCH(bool, withValues);
    Deferred<int> source;
    auto fail = [&] {
        if (withValues)
            source.reject(-1);
        else
            source.rejectZero();
    };
    if (before)
        fail();
    int stepCalls = 0;
    // In every row the step must never be called, because the source never resolves.
    const Deferred<int> result = source.thenAlias<int>([&](int) {
        ++stepCalls;
        return Deferred<int>();
    });
    int valueFails = 0;
    result.fail([&](int) { ++valueFails; });
    // The join's value-less fail is how the test sees a rejection that carries no values.
    const Deferred<> join = Deferred<>::when(result);
    if (!before)
        fail();
    QCOMPARE(result.state(), 2);
    QCOMPARE(join.state(), 2);
    // A value-taking fail registered after the rejection is also never called, since there are no
    // values to pass.
    result.fail([&](int) { ++valueFails; });
    QCoreApplication::processEvents();
    QCOMPARE(stepCalls, 0);
    QCOMPARE(valueFails, 0);
    QCOMPARE(s_warnings.load(), 0);
}

void tst_DeferredChain::thenAliasInnerFailureCarriesValues()
{
    Deferred<> source;
    Deferred<QString> inner;
    // With a Deferred<> source the step takes no arguments.
    const Deferred<QString> result = source.thenAlias<QString>([&] { return inner; });
    QStringList failures;
    result.fail([&](QString why) { failures << why; });
    const Deferred<> join = Deferred<>::when(result);
    source.resolve();
    // The inner rejection's value reaches the result unchanged.
    inner.reject(QStringLiteral("step : cause"));
    QCOMPARE(failures, QStringList { "step : cause" });
    QCOMPARE(join.state(), 2);
}

void tst_DeferredChain::thenAliasInnerRejectedWithoutValuesStaysPending()
{
    Deferred<> source;
    Deferred<int> inner;
    const Deferred<int> result = source.thenAlias<int>([&] { return inner; });
    int runs = 0;
    result.done([&](int) { ++runs; }).fail([&](int) { ++runs; });
    source.resolve();
    // When inner is rejected without values, the result stays pending and none of its callbacks
    // runs.
    inner.rejectZero();
    QCoreApplication::processEvents();
    QVERIFY(result.isPending());
    QCOMPARE(runs, 0);
}

void tst_DeferredChain::thenAliasForwardsInnerProgressOnly()
{
    Deferred<int> source;
    Deferred<int> inner;
    const Deferred<int> result = source.thenAlias<int>([&](int) {
        inner.notify(-1); // before the forward closures exist: not passed on
        return inner;
    });
    QStringList events;
    result.progress([&](int p) { events << QStringLiteral("p%1").arg(p); }).done([&](int v) {
        events << QStringLiteral("d%1").arg(v);
    });
    source.notify(-2); // progress of the source is not passed on
    source.resolve(0);
    inner.notify(50);
    inner.notify(50);
    inner.resolve(100);
    // Both 50 notices are passed on: repeated progress values are not merged.
    QCOMPARE(events, (QStringList { "p50", "p50", "d100" }));
}

void tst_DeferredChain::thenAliasToNoValues()
{
    Deferred<int, QString> source;
    Deferred<> inner;
    // thenAlias<> with an empty type list yields a value-less Deferred<>.
    const Deferred<> result = source.thenAlias<>([&](int, QString) { return inner; });
    int done = 0;
    result.done([&] { ++done; });
    source.resolve(1, QString());
    QCOMPARE(done, 0);
    inner.resolve();
    QCOMPARE(done, 1);

    // Deferred<> to Deferred<>.
    Deferred<> a;
    const Deferred<> b = a.thenAlias<>([] {
        Deferred<> next;
        next.resolve();
        return next;
    });
    a.resolve();
    QCOMPARE(b.state(), 1);
}

// Each link registers its own fail before the next step is chained on: a
// failure is reported once, by the link that failed.
void tst_DeferredChain::chainReportsOneFailure()
{
    Deferred<int> first;
    Deferred<int> second;
    Deferred<int> third;
    QStringList messages;
    first.fail([&](int code) { messages << QStringLiteral("first %1").arg(code); });
    const Deferred<int> link2 = first.thenAlias<int>([&](int) {
        second.fail([&](int code) { messages << QStringLiteral("second %1").arg(code); });
        return second;
    });
    const Deferred<int> link3 = link2.thenAlias<int>([&](int) {
        third.fail([&](int code) { messages << QStringLiteral("third %1").arg(code); });
        return third;
    });
    link3.fail([&](int code) { messages << QStringLiteral("caller %1").arg(code); });
    int finalZeroFails = 0;
    Deferred<>::when(link3).fail([&] { ++finalZeroFails; });

    // Trace: first resolves with 1, step 2 registers second's fail and returns second, and second
    // rejects with 22, so only "second 22" is logged. link2's failure reaches link3 without
    // values, so the caller's value fail stays silent while the value-less join counts 1. Step 3
    // never runs.
    first.resolve(1);
    second.reject(22);
    QCOMPARE(messages, QStringList { "second 22" });
    QCOMPARE(link3.state(), 2);
    QCOMPARE(finalZeroFails, 1);
    QVERIFY(third.isPending());
}

void tst_DeferredChain::thenAliasStepRunsOnCallingThread()
{
    QThread thread;
    QObject context;
    // The context lives on the worker thread, so invokeMethod runs the lambda there.
    context.moveToThread(&thread);
    thread.start();

    Deferred<int> source;
    std::atomic<QThread*> stepThread { nullptr };
    std::atomic<QThread*> doneThread { nullptr };
    std::atomic<int> got { 0 };
    // Blocking, so the chain is fully registered on the worker before the main thread resolves the
    // source.
    QMetaObject::invokeMethod(
        &context,
        [&] {
            source
                .thenAlias<int>([&](int v) {
                    stepThread.store(QThread::currentThread());
                    Deferred<int> inner;
                    inner.resolve(v * 2);
                    return inner;
                })
                .done([&](int v) {
                    doneThread.store(QThread::currentThread());
                    got.store(v);
                });
        },
        Qt::BlockingQueuedConnection);
    // The source is resolved on the main thread, yet the step and done must run on the worker
    // thread where thenAlias was called.
    source.resolve(21);
    QTRY_COMPARE_WITH_TIMEOUT(got.load(), 42, TestTime::step());
    QCOMPARE(stepThread.load(), &thread);
    QCOMPARE(doneThread.load(), &thread);
    thread.quit();
    thread.wait();
}

void tst_DeferredChain::thenAliasResultSettledElsewhere()
{
    Deferred<> source;
    Deferred<int> inner;
    const Deferred<int> result = source.thenAlias<int>([&] { return inner; });
    source.resolve();
    // The result is a handle like any other, so it can be settled directly before inner finishes.
    result.reject(7); // settled by another holder first
    QTest::ignoreMessage(QtWarningMsg, "Cannot resolve already processed deferred object.");
    // Forwarding inner's resolve to the already rejected result logs this warning and keeps the
    // rejection with 7.
    inner.resolve(1);
    QList<int> seen;
    result.fail([&](int v) { seen << v; });
    QCOMPARE(seen, QList<int> { 7 });
}

void tst_DeferredChain::whenResolvesAfterAllInputs()
{
    Deferred<> a;
    Deferred<> b;
    // The join stays pending until both inputs resolve.
    const Deferred<> join = Deferred<>::when(a, b);
    int done = 0;
    join.done([&] { ++done; });
    a.resolve();
    QCOMPARE(done, 0);
    QVERIFY(join.isPending());
    b.resolve();
    QCOMPARE(done, 1);
    QCOMPARE(s_warnings.load(), 0);
}

void tst_DeferredChain::whenRejectsAtFirstFailure_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("reject-resolve") << "reject"
                                    << "resolve";
    QTest::newRow("resolve-reject") << "resolve"
                                    << "reject";
    QTest::newRow("reject-reject") << "reject"
                                   << "reject";
    QTest::newRow("rejectZero-resolve") << "rejectZero"
                                        << "resolve";
    QTest::newRow("reject-rejectZero") << "reject"
                                       << "rejectZero";
}

// Rejected once, at the first failure, without values; later outcomes change
// nothing and log nothing.
void tst_DeferredChain::whenRejectsAtFirstFailure()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    Deferred<int> a;
    Deferred<int> b;
    const Deferred<> join = Deferred<>::when(a, b);
    int fails = 0;
    int dones = 0;
    join.fail([&] { ++fails; }).done([&] { ++dones; });
    auto apply = [](const Deferred<int>& d, const QString& how) {
        if (how == QLatin1String("resolve"))
            d.resolve(1);
        else if (how == QLatin1String("reject"))
            d.reject(1);
        else
            d.rejectZero();
    };
    apply(a, first);
    const bool failedFirst = first != QLatin1String("resolve");
    // The join is rejected right after a first failure. It stays pending (0) if the first input
    // resolved.
    QCOMPARE(join.state(), failedFirst ? 2 : 0);
    apply(b, second);
    QCOMPARE(join.state(), 2);
    // Two failures still give one fail run, and the second logs no warning.
    QCOMPARE(fails, 1);
    QCOMPARE(dones, 0);
    QCOMPARE(s_warnings.load(), 0);
}

void tst_DeferredChain::whenOverSettledInputs()
{
    Deferred<> a;
    Deferred<> b;
    a.resolve();
    b.resolve();
    // Inputs that are already settled make the join settle before when returns.
    QCOMPARE(Deferred<>::when(a, b).state(), 1);

    Deferred<> c;
    c.reject();
    QCOMPARE(Deferred<>::when(a, c).state(), 2);
}

void tst_DeferredChain::whenCountsRepeatedInput()
{
    Deferred<> a;
    Deferred<> b;
    // a fills two of the three slots and one resolve of a completes both, so the join still waits
    // for b.
    const Deferred<> join = Deferred<>::when(a, a, b);
    a.resolve();
    QVERIFY(join.isPending());
    b.resolve();
    QCOMPARE(join.state(), 1);

    // Given twice, one input fills a join of two.
    Deferred<> c;
    const Deferred<> twice = Deferred<>::when(c, c);
    c.resolve();
    QCOMPARE(twice.state(), 1);
}

void tst_DeferredChain::whenMixesValueTypes()
{
    Deferred<int> a;
    Deferred<QString, QByteArray> b;
    Deferred<> c;
    // Inputs of any value types can be joined, and their values are ignored.
    const Deferred<> join = Deferred<>::when(a, b, c);
    c.resolve();
    b.resolve(QString(), QByteArray());
    QVERIFY(join.isPending());
    a.resolve(1);
    QCOMPARE(join.state(), 1);
}

void tst_DeferredChain::whenListForm()
{
    QList<Deferred<QString>> markers;
    for (int i = 0; i < 3; ++i)
        markers << Deferred<QString>();
    const Deferred<> join = Deferred<>::when(markers);
    int done = 0;
    join.done([&] { ++done; });
    // The order of resolution does not matter, and the join resolves only with the last input.
    markers[2].resolve(QStringLiteral("cam3"));
    markers[0].resolve(QStringLiteral("cam1"));
    QCOMPARE(done, 0);
    markers[1].resolve(QStringLiteral("cam2"));
    QCOMPARE(done, 1);

    // The QVector form behaves the same: one rejection carrying a value fails the join, and the
    // later resolve changes nothing.
    QVector<Deferred<int>> others(2);
    const Deferred<> failed = Deferred<>::when(others);
    others[1].reject(0);
    QCOMPARE(failed.state(), 2);
    others[0].resolve(1);
    QCOMPARE(failed.state(), 2);
    QCOMPARE(s_warnings.load(), 0);
}

// A join over nothing resolves before `when` returns (a cycle without cameras
// must not hang).
void tst_DeferredChain::whenEmptyListResolvesAtOnce()
{
    const Deferred<> join = Deferred<>::when(QList<Deferred<QString>>());
    QCOMPARE(join.state(), 1);
    int done = 0;
    // done on an already resolved join runs at once.
    join.done([&] { ++done; });
    QCOMPARE(done, 1);
}

void tst_DeferredChain::whenInputsSettledOnOtherThreads()
{
    QList<Deferred<QString>> inputs;
    for (int i = 0; i < 4; ++i)
        inputs << Deferred<QString>();
    const Deferred<> join = Deferred<>::when(inputs);
    std::atomic<QThread*> ranOn { nullptr };
    join.done([&] { ranOn.store(QThread::currentThread()); });
    QList<QThread*> threads;
    for (int i = 0; i < inputs.size(); ++i) {
        // Each thread resolves its own copy of the handle, which shares the state with the one in
        // the list.
        Deferred<QString> input = inputs[i];
        threads << QThread::create([input, i] { input.resolve(QString::number(i)); });
        threads.last()->start();
    }
    for (QThread* t : qAsConst(threads))
        QVERIFY(t->wait(TestTime::step()));
    // Deleted only after every thread has finished.
    qDeleteAll(threads);
    // The count runs on this thread, so the join resolves here.
    QTRY_COMPARE_WITH_TIMEOUT(join.state(), 1, TestTime::step());
    // The join's done runs on the test thread even though every input was resolved elsewhere.
    QCOMPARE(ranOn.load(), QThread::currentThread());
}

QTEST_GUILESS_MAIN(tst_DeferredChain)
#include "tst_DeferredChain.moc"
