/*
 * Exercises Deferred<int> through the step forms: callbacks tied to a receiver QObject, then()
 * chains that pass each link's value to a step returning the next deferred, follow(), and the
 * isPending/isResolved/isRejected queries. Two helpers drive the tests. settle() settles a
 * deferred according to an Outcome row, and record() writes every callback of a result as text in
 * the order it ran. Each test can then compare one QStringList against the expected sequence. Data
 * functions feed outcomes and registration kinds into the slots, and LogCapture checks which Qt
 * warnings the settling produced.
 */
#include "Common/Deferred.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"

#include <QCoreApplication>
#include <QObject>
#include <QScopedPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

// The shapes asynchronous steps are written in: callbacks tied to a receiver, then/follow,
// and the settled-state queries.
class tst_DeferredSteps : public QObject {
    Q_OBJECT

private slots:
    void settledStateQueries_data();
    void settledStateQueries();

    void tiedCallbackRunsOnlyWhileReceiverLives_data();
    void tiedCallbackRunsOnlyWhileReceiverLives();
    void tiedCallbackPostedFromOtherThreadDroppedWithReceiver();

    void thenReportsFailureOfTheLinkThatFailed_data();
    void thenReportsFailureOfTheLinkThatFailed();
    void thenValueLessFailureStaysValueLess_data();
    void thenValueLessFailureStaysValueLess();
    void thenOnSettledSource_data();
    void thenOnSettledSource();
    void thenPassesStepProgressOn();
    void thenDoesNothingOnceReceiverIsGone_data();
    void thenDoesNothingOnceReceiverIsGone();

    void followKeepsOutcomeSettledElsewhere();
};

namespace {

// Pending leaves the deferred unsettled; RejectedZero selects rejection without values through
// rejectZero().
enum class Outcome { Pending, Resolved, Rejected, RejectedZero };

// Settles d at most once per call; value is ignored for Pending and RejectedZero. The calls go
// through a const reference, so the settling methods are usable on const handles.
void settle(const Deferred<int>& d, Outcome outcome, int value)
{
    switch (outcome) {
    case Outcome::Pending:
        break;
    case Outcome::Resolved:
        d.resolve(value);
        break;
    case Outcome::Rejected:
        d.reject(value);
        break;
    case Outcome::RejectedZero:
        d.rejectZero();
        break;
    }
}

// Every callback of a result, as text in the order they ran; a join over it stands for the
// value-less fail callbacks.
void record(const Deferred<int>& d, QStringList* seen)
{
    d.done([seen](int v) { *seen << QStringLiteral("done %1").arg(v); })
        .fail([seen](int v) { *seen << QStringLiteral("fail %1").arg(v); })
        .progress([seen](int v) { *seen << QStringLiteral("progress %1").arg(v); });
    // The join from when(d) is registered after the callbacks above. For a valued rejection,
    // "failZero" therefore follows "fail N" in seen, and for a value-less rejection it appears
    // alone.
    Deferred<>::when(d).fail([seen]() { *seen << QStringLiteral("failZero"); });
}

} // namespace

// Registers Outcome with the meta-type system so that QTest::addColumn<Outcome> and QFETCH can
// carry it.
Q_DECLARE_METATYPE(Outcome)

void tst_DeferredSteps::settledStateQueries_data()
{
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<bool>("rejected");
    // In each row exactly one of the three queries is expected to be true; both kinds of rejection
    // count as rejected.
    QTest::newRow("pending") << Outcome::Pending << true << false << false;
    QTest::newRow("resolved") << Outcome::Resolved << false << true << false;
    QTest::newRow("rejected with a value") << Outcome::Rejected << false << false << true;
    QTest::newRow("rejected without values") << Outcome::RejectedZero << false << false << true;
}

void tst_DeferredSteps::settledStateQueries()
{
    QFETCH(Outcome, outcome);
    const Deferred<int> d;
    settle(d, outcome, 1);
    // The queries are read through a copy to check that a copied handle reports the same settled
    // state.
    const Deferred<int> copy = d;
    QTEST(copy.isPending(), "pending");
    QTEST(copy.isResolved(), "resolved");
    QTEST(copy.isRejected(), "rejected");
}

void tst_DeferredSteps::tiedCallbackRunsOnlyWhileReceiverLives_data()
{
    QTest::addColumn<QString>("registration");
    QTest::addColumn<bool>("receiverAlive");
    // Six rows: done, fail and progress, each with the receiver kept alive and with it destroyed
    // before settling.
    for (const char* registration : { "done", "fail", "progress" }) {
        QTest::addRow("%s, receiver alive", registration) << QString::fromLatin1(registration) << true;
        QTest::addRow("%s, receiver destroyed", registration) << QString::fromLatin1(registration) << false;
    }
}

void tst_DeferredSteps::tiedCallbackRunsOnlyWhileReceiverLives()
{
    QFETCH(QString, registration);
    QFETCH(bool, receiverAlive);
    auto receiver = std::make_unique<QObject>();
    const Deferred<int> d;
    int tied = 0;
    int untied = 0;
    const auto tiedCallback = [&tied](int v) { tied += v; };
    const auto untiedCallback = [&untied](int v) { untied += v; };
    // Each kind pairs a tied callback with an untied one on the same chain; the matching settle
    // call below is resolve, reject or notify with 7.
    if (registration == QLatin1String("done"))
        d.done(receiver.get(), tiedCallback).done(untiedCallback);
    else if (registration == QLatin1String("fail"))
        d.fail(receiver.get(), tiedCallback).fail(untiedCallback);
    else
        d.progress(receiver.get(), tiedCallback).progress(untiedCallback);
    // Destroying the receiver between registration and settling is what the false rows test.
    if (!receiverAlive)
        receiver.reset();

    if (registration == QLatin1String("done"))
        d.resolve(7);
    else if (registration == QLatin1String("fail"))
        d.reject(7);
    else
        d.notify(7);

    // The untied callback, registered after the tied one, has run: so has the tied one, if at all.
    QCOMPARE(untied, 7);
    // 7 only if the receiver outlived the settling; otherwise the tied callback was dropped and
    // tied stays 0.
    QCOMPARE(tied, receiverAlive ? 7 : 0);
}

void tst_DeferredSteps::tiedCallbackPostedFromOtherThreadDroppedWithReceiver()
{
    auto receiver = std::make_unique<QObject>();
    auto survivor = std::make_unique<QObject>();
    const Deferred<int> d;
    int tiedRuns = 0;
    int laterRuns = 0;
    // Captured so that the survivor's callback can show it ran on this thread and not on the
    // worker that resolved.
    QThread* const main = QThread::currentThread();
    bool onMainThread = false;
    d.done(receiver.get(), [&tiedRuns](int) {
         ++tiedRuns;
     }).done(survivor.get(), [&laterRuns, &onMainThread, main](int) {
        ++laterRuns;
        onMainThread = QThread::currentThread() == main;
    });

    // The worker resolves a copy of d captured by value, which shares the state of d, so the
    // callbacks registered here are delivered from another thread.
    QScopedPointer<QThread> worker(QThread::create([d] { d.resolve(1); }));
    worker->start();
    // Waiting for the worker ensures resolve has returned before the receiver is destroyed.
    QVERIFY(worker->wait(TestTime::signal()));
    // Both deliveries are posted to this thread by now; the receiver goes before they arrive.
    receiver.reset();
    // QTRY processes this thread's events until the survivor's callback runs; by then the tied
    // delivery has had its chance and must have been dropped.
    QTRY_COMPARE_WITH_TIMEOUT(laterRuns, 1, TestTime::signal());
    QVERIFY(onMainThread);
    QCOMPARE(tiedRuns, 0);
}

void tst_DeferredSteps::thenReportsFailureOfTheLinkThatFailed_data()
{
    // -1 means every link resolves; otherwise the value is the index of the link that is rejected.
    QTest::addColumn<int>("failingLink");
    QTest::newRow("none fails") << -1;
    QTest::newRow("first link") << 0;
    QTest::newRow("middle link") << 1;
    QTest::newRow("last link") << 2;
}

// Three links, each settled by the test; link i fails with 100 + i, resolves with i.
void tst_DeferredSteps::thenReportsFailureOfTheLinkThatFailed()
{
    QFETCH(int, failingLink);
    LogCapture log;
    QObject receiver;
    const Deferred<int> links[3];
    QList<int> stepsRun;
    // Each step records the value it received and returns the next link, so result follows
    // links[2] only after links[0] and links[1] resolve.
    const Deferred<int> result = links[0]
                                     .then(&receiver,
                                         [&](int v) {
                                             stepsRun << v;
                                             return links[1];
                                         })
                                     .then(&receiver, [&](int v) {
                                         stepsRun << v;
                                         return links[2];
                                     });
    QStringList seen;
    record(result, &seen);

    // Links are settled in order and the loop stops at the failing one, leaving later links
    // pending; for example, failingLink 1 resolves links[0] with 0 and rejects links[1] with 101.
    for (int i = 0; i < 3; ++i) {
        settle(links[i], i == failingLink ? Outcome::Rejected : Outcome::Resolved,
            i == failingLink ? 100 + i : i);
        if (i == failingLink)
            break;
    }

    if (failingLink < 0) {
        // With no failure, the steps saw 0 and 1, and result resolved with the 2 of links[2].
        QCOMPARE(seen, QStringList { QStringLiteral("done 2") });
        QCOMPARE(stepsRun, (QList<int> { 0, 1 }));
    } else {
        // The failing link's own value, such as 101 for the middle link, reaches result directly,
        // followed by the value-less join.
        QCOMPARE(seen,
            (QStringList { QStringLiteral("fail %1").arg(100 + failingLink), QStringLiteral("failZero") }));
        // No step after the failed link ran.
        QCOMPARE(stepsRun.size(), failingLink);
    }
    // result is resolved only in the none-fails row; in the other rows it is rejected.
    QVERIFY(result.isResolved() == (failingLink < 0));
    // No warning of any kind may be logged while the chain settles.
    QCOMPARE(log.texts(QtWarningMsg), QStringList());
}

void tst_DeferredSteps::thenValueLessFailureStaysValueLess_data()
{
    QTest::addColumn<bool>("ofStep");
    QTest::newRow("source rejected without values") << false;
    QTest::newRow("step's deferred rejected without values") << true;
}

// Unlike thenAlias, a step rejected without values does not leave the chain pending.
void tst_DeferredSteps::thenValueLessFailureStaysValueLess()
{
    QFETCH(bool, ofStep);
    LogCapture log;
    QObject receiver;
    const Deferred<int> source;
    const Deferred<int> inner;
    // The step ignores its argument and returns inner; the lambda's copy of inner shares the state
    // that the test settles below.
    const Deferred<int> result = source.then(&receiver, [inner](int) { return inner; });
    QStringList seen;
    record(result, &seen);
    // With ofStep, the source resolves and the step's returned deferred is rejected without
    // values; otherwise the source itself is rejected that way and the step never runs.
    if (ofStep) {
        source.resolve(1);
        inner.rejectZero();
    } else {
        source.rejectZero();
    }
    // Only the join's failZero appears, because a value-less rejection gives the int fail callback
    // nothing to receive.
    QCOMPARE(seen, QStringList { QStringLiteral("failZero") });
    QVERIFY(result.isRejected());
    QCOMPARE(log.texts(QtWarningMsg), QStringList());
}

void tst_DeferredSteps::thenOnSettledSource_data()
{
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("resolved") << Outcome::Resolved << QStringList { QStringLiteral("done 4") };
    QTest::newRow("rejected") << Outcome::Rejected
                              << QStringList { QStringLiteral("fail 3"), QStringLiteral("failZero") };
    QTest::newRow("rejected without values")
        << Outcome::RejectedZero << QStringList { QStringLiteral("failZero") };
}

// A settled source settles the result before then() returns.
void tst_DeferredSteps::thenOnSettledSource()
{
    QFETCH(Outcome, outcome);
    QFETCH(QStringList, expected);
    QObject receiver;
    const Deferred<int> source;
    settle(source, outcome, 3);
    // The step resolves a fresh deferred with v + 1, so a source resolved with 3 yields "done 4".
    const Deferred<int> result = source.then(&receiver, [](int v) {
        Deferred<int> next;
        next.resolve(v + 1);
        return next;
    });
    QVERIFY(!result.isPending());
    QStringList seen;
    // The callbacks are registered on a result that is already settled, and they run at
    // registration, which fills seen before the comparison.
    record(result, &seen);
    QCOMPARE(seen, expected);
}

void tst_DeferredSteps::thenPassesStepProgressOn()
{
    QObject receiver;
    const Deferred<int> source;
    const Deferred<int> inner;
    const Deferred<int> result = source.then(&receiver, [inner](int) { return inner; });
    QStringList seen;
    record(result, &seen);
    source.notify(1); // progress of the source itself is not the result's
    source.resolve(0);
    // Progress of inner, the deferred the step returned, is forwarded to result until inner
    // resolves.
    inner.notify(2);
    inner.notify(3);
    inner.resolve(4);
    // The source's progress 1 is absent; 2 and 3 arrive before "done 4", in that order.
    QCOMPARE(seen,
        (QStringList {
            QStringLiteral("progress 2"), QStringLiteral("progress 3"), QStringLiteral("done 4") }));
}

void tst_DeferredSteps::thenDoesNothingOnceReceiverIsGone_data()
{
    QTest::addColumn<Outcome>("outcome");
    QTest::newRow("source resolves") << Outcome::Resolved;
    QTest::newRow("source rejected") << Outcome::Rejected;
    QTest::newRow("source rejected without values") << Outcome::RejectedZero;
}

void tst_DeferredSteps::thenDoesNothingOnceReceiverIsGone()
{
    QFETCH(Outcome, outcome);
    auto receiver = std::make_unique<QObject>();
    const Deferred<int> source;
    int steps = 0;
    // The step is tied to receiver, which is destroyed before the source settles, so the step must
    // not run.
    const Deferred<int> result = source.then(receiver.get(), [&steps](int v) {
        ++steps;
        Deferred<int> next;
        next.resolve(v);
        return next;
    });
    QStringList seen;
    record(result, &seen);
    receiver.reset();
    settle(source, outcome, 1);
    // With the step skipped, result stays pending for every outcome, and no callback ran, not even
    // the join's.
    QCOMPARE(steps, 0);
    QVERIFY(result.isPending());
    QCOMPARE(seen, QStringList());
}

void tst_DeferredSteps::followKeepsOutcomeSettledElsewhere()
{
    LogCapture log;
    const Deferred<int> source;
    const Deferred<int> target;
    // target takes the outcome of source unless target is settled first, as it is on the next
    // line.
    target.follow(source);
    target.resolve(1);
    source.rejectZero(); // nothing left to settle, and nothing to warn about
    QVERIFY(target.isResolved());
    QCOMPARE(log.texts(QtWarningMsg), QStringList());

    const Deferred<int> again;
    const Deferred<int> follower;
    follower.follow(again);
    follower.reject(1);
    again.reject(2); // a second settling with values is refused, loudly
    QVERIFY(follower.isRejected());
    // Exactly one warning in total: the earlier value-less rejection produced none, and this one
    // comes from reject(2) on a follower that is already rejected.
    QCOMPARE(log.texts(QtWarningMsg),
        QStringList { QStringLiteral("Cannot reject already processed deferred object.") });
}

// Runs the slots under a QCoreApplication without a GUI; the cross-thread delivery above depends
// on its event loop.
QTEST_GUILESS_MAIN(tst_DeferredSteps)
#include "tst_DeferredSteps.moc"
