/*
 * Single-thread tests of the Deferred promise type, driven through done/fail/progress registration
 * and the resolve, reject, rejectZero and notify calls. Registrations are checked both before
 * settling, where they run inside the settling call, and after it, where they run at once or are
 * only stored. The states are compared as 0 for pending, 1 for resolved and 2 for rejected.
 * Value-less callbacks are reached through a single-input Deferred<>::when join, which the Probe
 * helper keeps alive. Other cases cover settle-once warnings, connection types, callback order,
 * re-entry, empty callbacks, handles that share one state, and the release of captured callbacks.
 */
#include "Common/Deferred.h"
#include "DeferredSettle.h"
#include "support/TestTime.h"

#include <QCoreApplication>
#include <QJsonValue>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <functional>
#include <memory>

// Settling, registration and delivery on one thread.
class tst_Deferred : public QObject {
    Q_OBJECT

private slots:
    void registrationByState_data();
    void registrationByState();
    void progressRunsOnlyWhilePending();
    void settleOnce_data();
    void settleOnce();
    void autoConnectionRunsInsideResolve();
    void queuedConnectionIsPostedToOwnThread();
    void queuedOnSettledStateRunsAtOnce();
    void valueCallbacksRunBeforeValueless();
    void callbacksRunInRegistrationOrder();
    void callbackMayReenterTheState();
    void unknownConnectionTypeIsDropped();
    void emptyCallbacksAreIgnored();
    void stateLivesWhileDeliveryIsPosted();
    void copiesShareOneState();
    void noValueDeferred();
    void handlesReleaseTheirState();
};

namespace {

// Done, Fail and Progress register callbacks that take the int value, while DoneZero and FailZero
// register value-less callbacks on a join.
enum class Kind { Done, Fail, Progress, DoneZero, FailZero };

// Registers one callback of `kind` on `d` and counts its runs. The value-less
// registrations are reached through a single-input join, which uses exactly them.
struct Probe {
    // Counts every run of the registered callback, of any kind.
    int runs = 0;
    // Holds only the arguments of value-taking callbacks, so it stays empty for the zero kinds.
    QList<int> values;
    // Holds the join handle for the zero kinds, so its callbacks are registered on a state the
    // probe keeps.
    Deferred<> join;

    void registerOn(const Deferred<int>& d, Kind kind)
    {
        auto record = [this](int v) {
            ++runs;
            values << v;
        };
        switch (kind) {
        case Kind::Done:
            d.done(record);
            break;
        case Kind::Fail:
            d.fail(record);
            break;
        case Kind::Progress:
            d.progress(record);
            break;
        case Kind::DoneZero:
            // A join over the single input d follows d's outcome but passes no values on.
            join = Deferred<>::when(d);
            join.done([this] { ++runs; });
            break;
        case Kind::FailZero:
            join = Deferred<>::when(d);
            join.fail([this] { ++runs; });
            break;
        }
    }
};

} // namespace

// Needed so that Kind can be a QTest column type.
Q_DECLARE_METATYPE(Kind)

void tst_Deferred::registrationByState_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<Settle>("how");
    QTest::addColumn<bool>("runs");

    // The test crosses these 5 kinds with the 4 states below, giving 20 rows, for example
    // "fail-rejectedZero".
    const struct {
        const char* name;
        Kind kind;
    } kinds[] = { { "done", Kind::Done }, { "fail", Kind::Fail }, { "progress", Kind::Progress },
        { "doneZero", Kind::DoneZero }, { "failZero", Kind::FailZero } };
    const struct {
        const char* name;
        Settle how;
    } states[] = { { "pending", Settle::None }, { "resolved", Settle::Resolve },
        { "rejected", Settle::Reject }, { "rejectedZero", Settle::RejectZero } };
    // Which registration kinds ever run, per final state.
    auto expected = [](Kind kind, Settle how) {
        switch (how) {
        case Settle::None:
            return false;
        case Settle::Resolve:
            return kind == Kind::Done || kind == Kind::DoneZero;
        case Settle::Reject:
            return kind == Kind::Fail || kind == Kind::FailZero;
        case Settle::RejectZero:
            return kind == Kind::FailZero;
        }
        return false;
    };
    for (const auto& k : kinds)
        for (const auto& s : states)
            QTest::addRow("%s-%s", k.name, s.name) << k.kind << s.how << expected(k.kind, s.how);
}

// Each kind x state, registered before settling (runs inside the settling call)
// and after it (runs at once inside the registration, or never).
void tst_Deferred::registrationByState()
{
    QFETCH(Kind, kind);
    QFETCH(Settle, how);
    QFETCH(bool, runs);
    // Only Resolve and Reject carry the value, so argument lists are checked only in those rows.
    const bool withValue = how == Settle::Resolve || how == Settle::Reject;

    Deferred<int> before;
    Probe early;
    early.registerOn(before, kind);
    QCOMPARE(early.runs, 0);
    // Different values, 7 here and 9 below, show which settling each probe saw.
    settle(before, how, 7);
    QCOMPARE(early.runs, runs ? 1 : 0);
    if (runs && withValue && kind != Kind::DoneZero && kind != Kind::FailZero)
        QCOMPARE(early.values, QList<int> { 7 });

    Deferred<int> after;
    settle(after, how, 9);
    Probe late;
    late.registerOn(after, kind);
    QCOMPARE(late.runs, runs ? 1 : 0);
    if (runs && withValue && kind != Kind::DoneZero && kind != Kind::FailZero)
        QCOMPARE(late.values, QList<int> { 9 });

    // Nothing runs later either (no posted delivery for a same-thread callback).
    QCoreApplication::processEvents();
    QCOMPARE(early.runs, runs ? 1 : 0);
    QCOMPARE(late.runs, runs ? 1 : 0);
    // Both deferreds were settled the same way, so they must report the same state.
    QCOMPARE(before.state(), after.state());
    QCOMPARE(before.isPending(), how == Settle::None);
}

void tst_Deferred::progressRunsOnlyWhilePending()
{
    Deferred<int, QString> d;
    QStringList seen;
    // With two value types, a progress callback receives both arguments of each notify.
    d.progress([&](int p, QString text) { seen << QString::number(p) + text; });
    d.notify(10, QStringLiteral("a"));
    d.notify(20, QStringLiteral("b"));
    QCOMPARE(seen, (QStringList { "10a", "20b" }));

    // Registered while pending after earlier progress: sees only later notices.
    QStringList late;
    d.progress([&](int p, QString) { late << QString::number(p); });
    d.notify(30, QString());
    QCOMPARE(late, QStringList { "30" });

    d.resolve(100, QStringLiteral("done"));
    // The warning is expected: QTest fails the test if an ignored message is never logged.
    QTest::ignoreMessage(QtWarningMsg, "Cannot notify already processed deferred object.");
    d.notify(40, QStringLiteral("late"));
    // The first callback saw "10a", "20b" and "30", which makes 3 entries, and nothing after the
    // resolve.
    QCOMPARE(seen.size(), 3);
    QCOMPARE(late.size(), 1);

    // Progress registered on a settled state is stored and never runs.
    int never = 0;
    d.progress([&](int, QString) { ++never; });
    // Processing events shows that no delivery was posted for later either.
    QCoreApplication::processEvents();
    QCOMPARE(never, 0);
}

void tst_Deferred::settleOnce_data()
{
    QTest::addColumn<Settle>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("warning");
    // The expected state after the first settling: 1 for resolved, 2 for either rejection.
    QTest::addColumn<int>("state");

    const QString resolveWarning = QStringLiteral("Cannot resolve already processed deferred object.");
    const QString rejectWarning = QStringLiteral("Cannot reject already processed deferred object.");
    const QString notifyWarning = QStringLiteral("Cannot notify already processed deferred object.");
    const struct {
        const char* name;
        Settle how;
        int state;
    } firsts[] = { { "resolved", Settle::Resolve, 1 }, { "rejected", Settle::Reject, 2 },
        { "rejectedZero", Settle::RejectZero, 2 } };
    for (const auto& f : firsts) {
        QTest::addRow("%s-resolve", f.name) << f.how << "resolve" << resolveWarning << f.state;
        QTest::addRow("%s-reject", f.name) << f.how << "reject" << rejectWarning << f.state;
        QTest::addRow("%s-rejectZero", f.name) << f.how << "rejectZero" << rejectWarning << f.state;
        QTest::addRow("%s-notify", f.name) << f.how << "notify" << notifyWarning << f.state;
    }
}

// A second settling logs its warning once, changes nothing, runs nothing, and
// callbacks registered afterwards still see the first values.
void tst_Deferred::settleOnce()
{
    QFETCH(Settle, first);
    QFETCH(QString, second);
    QFETCH(QString, warning);
    QFETCH(int, state);

    Deferred<int> d;
    int runs = 0;
    // Chaining works because each registration returns a handle on the same state.
    d.done([&](int) { ++runs; }).fail([&](int) { ++runs; }).progress([&](int) { ++runs; });
    const Deferred<> join = Deferred<>::when(d);
    settle(d, first, 1);
    const int runsAfterFirst = runs;
    // Recorded so the test can show that the second call does not change the join either.
    const int joinState = join.state();

    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    if (second == QLatin1String("resolve"))
        d.resolve(2);
    else if (second == QLatin1String("reject"))
        d.reject(2);
    else if (second == QLatin1String("rejectZero"))
        d.rejectZero();
    else
        d.notify(2);

    QCOMPARE(d.state(), state);
    QCOMPARE(runs, runsAfterFirst);
    QCOMPARE(join.state(), joinState);

    QList<int> seen;
    d.done([&](int v) { seen << v; }).fail([&](int v) { seen << v; });
    // After rejectZero no value-taking callback runs, so nothing is seen. Otherwise the first
    // value, 1, is delivered and not the ignored 2.
    QCOMPARE(seen, first == Settle::RejectZero ? QList<int> {} : QList<int> { 1 });
}

void tst_Deferred::autoConnectionRunsInsideResolve()
{
    Deferred<QString> d;
    bool insideResolve = false;
    QString got;
    QThread* ranOn = nullptr;
    d.done([&](QString v) {
        // The flag is true only during the resolve call, which proves the callback ran
        // synchronously inside it.
        QVERIFY(insideResolve);
        got = v;
        ranOn = QThread::currentThread();
    });
    insideResolve = true;
    d.resolve(QStringLiteral("x"));
    insideResolve = false;
    QCOMPARE(got, QStringLiteral("x"));
    QCOMPARE(ranOn, QThread::currentThread());
}

void tst_Deferred::queuedConnectionIsPostedToOwnThread()
{
    Deferred<int> d;
    QList<int> got;
    // With a queued connection the callback is posted to the event loop instead of running inside
    // resolve.
    d.done([&](int v) { got << v; }, Qt::QueuedConnection);
    d.resolve(5);
    QVERIFY(got.isEmpty());
    // QTRY processes events while polling, which lets the posted delivery run.
    QTRY_COMPARE_WITH_TIMEOUT(got, QList<int> { 5 }, TestTime::signal());
    // A further round of events shows that the delivery was posted exactly once.
    QCoreApplication::processEvents();
    QCOMPARE(got, QList<int> { 5 });
}

void tst_Deferred::queuedOnSettledStateRunsAtOnce()
{
    Deferred<int> d;
    d.reject(3);
    QList<int> got;
    // The state is already rejected, so the queued request does not post anything and the callback
    // runs inside fail.
    d.fail([&](int v) { got << v; }, Qt::QueuedConnection);
    QCOMPARE(got, QList<int> { 3 });
}

void tst_Deferred::valueCallbacksRunBeforeValueless()
{
    QStringList order;
    Deferred<int> ok;
    const Deferred<> okJoin = Deferred<>::when(ok);
    // The value-less callback is registered first, yet the expected order puts it after the
    // value-taking one.
    okJoin.done([&] { order << QStringLiteral("zero"); });
    ok.done([&](int) { order << QStringLiteral("value"); });
    ok.resolve(1);
    QCOMPARE(order, (QStringList { "value", "zero" }));

    order.clear();
    Deferred<int> bad;
    const Deferred<> badJoin = Deferred<>::when(bad);
    badJoin.fail([&] { order << QStringLiteral("zero"); });
    bad.fail([&](int) { order << QStringLiteral("value"); });
    bad.reject(1);
    QCOMPARE(order, (QStringList { "value", "zero" }));
}

void tst_Deferred::callbacksRunInRegistrationOrder()
{
    Deferred<> d;
    QList<int> order;
    // `i` is captured by value so each callback records its own index.
    for (int i = 0; i < 5; ++i)
        d.done([&order, i] { order << i; });
    d.resolve();
    QCOMPARE(order, (QList<int> { 0, 1, 2, 3, 4 }));
}

// A callback may register on the same state (run or stored at once) and try to
// settle it again (only a warning); nothing deadlocks.
void tst_Deferred::callbackMayReenterTheState()
{
    Deferred<int> d;
    QList<int> seen;
    int storedFailRuns = 0;
    d.done([&](int v) {
        seen << v;
        // d is already resolved here, so this registration runs at once with 4 and records 40.
        d.done([&](int w) { seen << w * 10; });
        // A fail callback on a resolved state is only stored, so storedFailRuns stays 0.
        d.fail([&](int) { ++storedFailRuns; });
        QTest::ignoreMessage(QtWarningMsg, "Cannot reject already processed deferred object.");
        d.reject(99);
    });
    d.resolve(4);
    QCOMPARE(seen, (QList<int> { 4, 40 }));
    QCOMPARE(storedFailRuns, 0);
    QCOMPARE(d.state(), 1);
}

void tst_Deferred::unknownConnectionTypeIsDropped()
{
    Deferred<int> d;
    int runs = 0;
    // These two connection types are not supported for delivery: the callback is dropped and runs
    // neither inside resolve nor from the event loop.
    d.done([&](int) { ++runs; }, Qt::BlockingQueuedConnection);
    d.done([&](int) { ++runs; }, Qt::UniqueConnection);
    d.resolve(1);
    QCoreApplication::processEvents();
    QCOMPARE(runs, 0);
}

// An empty std::function is ignored at registration instead of throwing later
// inside resolve or inside event delivery.
void tst_Deferred::emptyCallbacksAreIgnored()
{
    Deferred<int> d;
    int runs = 0;
    const Deferred<int> same
        = d.done(std::function<void(int)>()).fail(nullptr).progress({}, Qt::QueuedConnection).done([&](int) {
              ++runs;
          });
    d.done(std::function<void(int)>(), Qt::QueuedConnection);
    d.notify(1);
    d.resolve(2);
    QCoreApplication::processEvents();
    QCOMPARE(runs, 1);
    // An empty registration on a settled state must also be ignored, since it would otherwise run
    // at once.
    same.done(nullptr);

    Deferred<> v;
    v.done(std::function<void()>());
    v.fail(nullptr);
    // Rejecting with only an empty fail callback stored still settles the state.
    v.reject();
    QCOMPARE(v.state(), 2);
}

void tst_Deferred::stateLivesWhileDeliveryIsPosted()
{
    QList<QString> got;
    {
        Deferred<QString> d;
        // The queued delivery is posted by resolve while d is still in scope.
        d.done([&](QString v) { got << v; }, Qt::QueuedConnection);
        d.resolve(QStringLiteral("kept"));
    }
    // Every handle of ours is gone; the posted delivery still holds the state.
    QTRY_COMPARE_WITH_TIMEOUT(got, QList<QString> { "kept" }, TestTime::signal());
}

void tst_Deferred::copiesShareOneState()
{
    Deferred<int> a;
    // Both copy construction and copy assignment share the state, so settling through c reaches
    // a's callback.
    Deferred<int> b = a;
    Deferred<int> c;
    c = b;
    int got = 0;
    a.done([&](int v) { got = v; });
    c.resolve(8);
    QCOMPARE(got, 8);
    QCOMPARE(b.state(), 1);
    QVERIFY(!a.isPending());
    // A moved handle is copied: both keep the one state.
    Deferred<int> e;
    Deferred<int> f = std::move(e);
    f.resolve(3);
    // The moved-from handle still refers to the state that f resolved.
    QCOMPARE(e.state(), 1);
    // Registration returns a handle on the same state.
    const Deferred<int> r = b.done([](int) {});
    QCOMPARE(r.state(), 1);
}

void tst_Deferred::noValueDeferred()
{
    Deferred<> d;
    int done = 0;
    int failed = 0;
    // The done and fail are chained on one handle. Resolving runs only the done.
    d.done([&] { ++done; }).fail([&] { ++failed; });
    QVERIFY(d.isPending());
    QCOMPARE(d.state(), 0);
    d.resolve();
    QCOMPARE(done, 1);
    QCOMPARE(failed, 0);

    Deferred<> r;
    r.fail([&] { ++failed; });
    r.reject();
    QCOMPARE(failed, 1);
    QCOMPARE(r.state(), 2);

    // Without values: fail callbacks stay stored, even for Deferred<>.
    Deferred<> z;
    z.fail([&] { ++failed; });
    z.rejectZero();
    QCOMPARE(failed, 1);
    QCOMPARE(z.state(), 2);
}

// Callbacks are destroyed once they can no longer run, or with the state.
void tst_Deferred::handlesReleaseTheirState()
{
    // The token is captured by every callback, and the weak pointer shows when the last copy is
    // gone.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    {
        Deferred<int> d;
        d.done([token](int) {}).fail([token](int) {}).progress([token](int) {});
        d.done([token](int) {}, Qt::QueuedConnection);
        // Drops the test's own reference so that only the stored callbacks keep the token alive.
        token.reset();
        QVERIFY(!watch.expired());
        // After resolve the fail and progress callbacks can never run, but the posted queued
        // delivery still holds a copy of the token.
        d.resolve(1);
    }
    // QTRY processes events, so the posted delivery runs and releases the last copy.
    QTRY_VERIFY_WITH_TIMEOUT(watch.expired(), TestTime::signal());
}

QTEST_GUILESS_MAIN(tst_Deferred)
#include "tst_Deferred.moc"
