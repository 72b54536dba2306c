/*
 * Checks the card tests that Diagnostics runs. It covers the Test record on its own, requests
 * refused before any card moves, and whole tests run over a simulated card lane. Each test
 * function gets a fresh FakeHost and Diagnostics from init. Functions that move cards call
 * startLane first, which builds a CardLaneFixture and hands its issuer to the host; cleanup
 * destroys Diagnostics before the lane. A Watch records what a test's requester hears through its
 * Deferred, and QSignalSpy records the Diagnostics signals. requestsAfterPause proves that no
 * stray next card asks the services for anything once a test has ended.
 */
#include "devices/CardLaneFixture.h"
#include "support/LogCapture.h"
#include "ui/Diagnostics.h"
#include "ui/Test.h"

#include <QSignalSpy>
#include <QWeakPointer>
#include <QtTest>

#include <memory>

namespace {

// The longest pause a card test takes before its next card.
constexpr int NextCardPauseMs = 1000;

// The gate terminal as the card tests see it.
class FakeHost : public Diagnostics::Host {
public:
    // Stays null until startLane sets it, so cardIssuer() returns null in the tests that build no
    // lane, which noCardIssuer relies on.
    manager::CardIssuer* issuer = nullptr;
    // Read by Diagnostics through sessionState(); the refusal tests set other states before
    // requesting.
    QString state = QStringLiteral("Idle");
    // Counts stop() calls: the tests expect one per accepted test and none for a refused request.
    int stops = 0;

    QString serialNum() const override { return QStringLiteral("SN-1"); }
    manager::Network* network() override { return nullptr; }
    manager::MIOBoard* board() override { return nullptr; }
    manager::CardIssuer* cardIssuer() override { return issuer; }
    QString sessionState() const override { return state; }
    void stop() override { ++stops; }
};

// Everything a test's requester sees of it. Lives while the test runs; keeps
// detached copies, so that it holds no test's result alive.
struct Watch {
    QList<Test> progress;
    QList<Test> done;

    explicit Watch(const Deferred<Test>& deferred)
    {
        // Callbacks for an already settled Deferred fire during this constructor, so a refused
        // request's record is in done as soon as the Watch exists.
        deferred.progress([this](Test test) { progress.append(test.detached()); }).done([this](Test test) {
            done.append(test.detached());
        });
    }
    // The callbacks capture this, so a copied or moved Watch would leave them writing into the old
    // object.
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
};

} // namespace

// Each private slot is a QtTest test function; those with a _data partner run once per row it
// adds.
class TstCardTests : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // The record.
    void createdRecord();
    void percent_data();
    void percent();
    void noCardsCountsAsFinished_data();
    void noCardsCountsAsFinished();
    void passAndFail();
    void copiesShareTheResult();
    void settledRecordIsReleased();

    // Refusals, without a card lane.
    void refused_data();
    void refused();
    void noCardIssuer();
    void refusedWhileACardIsRead();
    void cancelWithoutTest();

    // Over the simulated card lane.
    void dispense();
    void zeroCardsStillRunsOneCard();
    void dispenseFailure();
    void disposalNotReported();
    void acceptDispose_data();
    void acceptDispose();
    void acceptEjectWaitsForCard();
    void acceptEjectTimesOut();
    void acceptEjectIssuerNotReady();
    void secondRequestWhileRunning();
    void cancel();
    void cancelledTestStillBlocks();
    void cancelDuringLastCard();
    void nextTestAfterFinish();

private:
    bool startLane();
    // Only valid after a successful startLane; a test that calls it without one dereferences a
    // null pointer.
    CardLaneFixture& lane() { return *m_lane; }
    QStringList requestsAfterPause(int from);

    // Null until startLane, which the record and refusal tests never call.
    std::unique_ptr<CardLaneFixture> m_lane;
    FakeHost m_host;
    // Built from m_host in init; cleanup resets it before m_lane, so it goes before the lane whose
    // issuer the host points at.
    std::unique_ptr<Diagnostics> m_diagnostics;
};

// The requests the services got from index `from` on, once a stray next card would have started
// and asked them for something: past the pause before a next card, and once each service has
// every request the clients sent until then. The probes that show it are left out.
QStringList TstCardTests::requestsAfterPause(int from)
{
    // Lets the longest pause before a next card pass, so a stray next card would already have
    // started.
    TestTime::afterDeadline(NextCardPauseMs);
    // If either simulated service cannot be shown to have received every request so far, a marker
    // is returned that fails any comparison with an empty list.
    if (!reached(lane().rig.mqtt, lane().rfidSim()) || !reached(lane().rig.mqtt, lane().dispenserSim()))
        return { QStringLiteral("<probe lost>") };
    // from is an index into the recorded requests; callers pass the list's size taken just before,
    // so only later requests count.
    QStringList later = lane().requests.mid(from);
    // Drops the probe requests that reached() sends itself, so they never look like a stray card's
    // requests.
    later.erase(std::remove_if(later.begin(), later.end(),
                    [](const QString& request) { return request.endsWith(QLatin1String("/probe")); }),
        later.end());
    return later;
}

void TstCardTests::init()
{
    // Resets the issuer to null, the state to Idle and stops to 0 for each test function.
    m_host = FakeHost();
    // A new Diagnostics per test, so no earlier test can still be current.
    m_diagnostics = std::make_unique<Diagnostics>(m_host);
}

void TstCardTests::cleanup()
{
    // Diagnostics goes first, while the lane and its issuer still exist.
    m_diagnostics.reset();
    m_lane.reset();
}

bool TstCardTests::startLane()
{
    // Any lane of an earlier test function was already reset by cleanup.
    m_lane = std::make_unique<CardLaneFixture>();
    // On failure the host's issuer stays null, and the caller's QVERIFY stops the test.
    if (!m_lane->start())
        return false;
    // Only from here does the host hand Diagnostics an issuer.
    m_host.issuer = &m_lane->issuer;
    return true;
}

// ---------------------------------------------------------------------------
// The record

void TstCardTests::createdRecord()
{
    // The arguments are the name, the number of cards and the id, in that order.
    const Test test = Test::create(QStringLiteral("dispense"), 3, QStringLiteral("42"));
    QCOMPARE(test.name(), QStringLiteral("dispense"));
    QCOMPARE(test.id(), QStringLiteral("42"));
    QCOMPARE(test.numberOfCards(), 3);
    QCOMPARE(test.currCardIndex(), 0);
    QVERIFY(test.error().isEmpty());
    QVERIFY(!test.result());
    QVERIFY(!test.tag());
    QCOMPARE(test.cardId(), QStringLiteral("<none>"));
    // A new record has a pending result and is in progress because it is neither finished nor
    // cancelled.
    QVERIFY(test.deferred().isPending());
    QVERIFY(!test.isFinished());
    QVERIFY(!test.isCancelled());
    QVERIFY(test.inProgress());

    // The gadget's properties.
    const QMetaObject& meta = Test::staticMetaObject;
    // Test is a gadget: cardId, inProgress and cancel() are also reachable through its
    // meta-object, not only through C++ calls.
    QCOMPARE(meta.property(meta.indexOfProperty("cardId")).readOnGadget(&test).toString(),
        QStringLiteral("<none>"));
    QCOMPARE(meta.property(meta.indexOfProperty("inProgress")).readOnGadget(&test).toBool(), true);
    QVERIFY(meta.indexOfMethod("cancel()") >= 0);

    // A default-constructed Test counts as finished and not in progress.
    const Test empty;
    QVERIFY(!empty.inProgress());
    QVERIFY(empty.isFinished());
}

void TstCardTests::percent_data()
{
    QTest::addColumn<int>("cards");
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("percent");

    QTest::newRow("no cards") << 0 << 0 << 0;
    QTest::newRow("fewer than none") << -2 << 0 << 0;
    QTest::newRow("none done") << 3 << 0 << 0;
    // The percentage is truncated: 1 of 3 gives 33 and 2 of 3 gives 66. A negative card count acts
    // as zero, and the index stops at the card count, so 5 steps of 3 cards still give 100.
    QTest::newRow("one of three") << 3 << 1 << 33;
    QTest::newRow("two of three") << 3 << 2 << 66;
    QTest::newRow("all") << 3 << 3 << 100;
    QTest::newRow("beyond") << 3 << 5 << 100;
}

void TstCardTests::percent()
{
    QFETCH(int, cards);
    QFETCH(int, done);
    QFETCH(int, percent);

    Test test = Test::create(QStringLiteral("dispense"), cards, QString());
    for (int i = 0; i < done; ++i)
        test.incrCardIndex();
    QCOMPARE(test.percent(), percent);
    // The expected index clamps done into 0..max(cards, 0): 3 cards with 5 steps give 3, and -2
    // cards with 0 steps give 0.
    QCOMPARE(test.currCardIndex(), qBound(0, done, qMax(cards, 0)));
}

void TstCardTests::noCardsCountsAsFinished_data()
{
    QTest::addColumn<int>("cards");
    QTest::newRow("zero") << 0;
    QTest::newRow("negative") << -4;
}

void TstCardTests::noCardsCountsAsFinished()
{
    QFETCH(int, cards);
    Test test = Test::create(QStringLiteral("dispense"), cards, QString());
    // With zero or fewer cards a record is finished from creation, and incrCardIndex leaves its
    // index at 0.
    QVERIFY(test.isFinished());
    QVERIFY(!test.inProgress());
    test.incrCardIndex();
    QCOMPARE(test.currCardIndex(), 0);
    QCOMPARE(test.percent(), 0);
}

void TstCardTests::passAndFail()
{
    Test test = Test::create(QStringLiteral("acceptEject"), 2, QString());
    const Tag::Ptr tag = Tag::Ptr::create(QStringLiteral("04A1B2C3"), Tag::MifareClassic4K);
    // setFail stores the error and the tag, whose id becomes cardId, and the record then counts as
    // finished.
    test.setFail(QStringLiteral("Jammed"), tag);
    QVERIFY(!test.result());
    QCOMPARE(test.error(), QStringLiteral("Jammed"));
    QCOMPARE(test.cardId(), QStringLiteral("04A1B2C3"));
    QVERIFY(test.isFinished());
    QVERIFY(!test.inProgress());

    // A later setPass clears the earlier error.
    test.setPass();
    QVERIFY(test.result());
    QVERIFY(test.error().isEmpty());
    QVERIFY(test.isFinished());

    Test cancelled = Test::create(QStringLiteral("dispense"), 2, QString());
    // A cancelled record is neither finished nor in progress; only isCancelled tells it apart.
    cancelled.cancel();
    QVERIFY(cancelled.isCancelled());
    QVERIFY(!cancelled.inProgress());
    QVERIFY(!cancelled.isFinished());
}

void TstCardTests::copiesShareTheResult()
{
    const Test test = Test::create(QStringLiteral("dispense"), 1, QString());
    // A plain copy shares the Deferred, so resolving it through the copy settles the original too.
    const Test copy = test;
    copy.deferred().resolve(copy.detached());
    QVERIFY(test.deferred().isResolved());

    // A detached copy has a result of its own.
    const Test other = Test::create(QStringLiteral("dispense"), 1, QString());
    // A detached copy gets its own Deferred but keeps the record's fields.
    const Test detached = other.detached();
    detached.deferred().resolve(Test());
    QVERIFY(other.deferred().isPending());
    QCOMPARE(detached.name(), other.name());
}

// A settled result keeps its record for late listeners; that record must not
// keep the result (and with it the card's tag) alive for ever.
void TstCardTests::settledRecordIsReleased()
{
    // The weak pointer lets the end check whether the tag was freed, without keeping it alive.
    QWeakPointer<Tag> weakTag;
    {
        Test test = Test::create(QStringLiteral("dispense"), 1, QString());
        const Tag::Ptr tag = Tag::Ptr::create(QStringLiteral("0102"), Tag::MifareClassic1K);
        weakTag = tag;
        test.setTag(tag);
        test.incrCardIndex();
        test.setPass();
        test.deferred().notify(test);
        // The result is a detached record, which carries the tag but not the Deferred it settles.
        test.deferred().resolve(test.detached());
        QString seen;
        // A done callback added after resolution still runs at once with the stored record.
        test.deferred().done([&seen](Test result) { seen = result.cardId(); });
        QCOMPARE(seen, QStringLiteral("0102"));
    }
    // With the Test and the tag pointer out of scope, the freed tag shows the settled result held
    // nothing that kept it.
    QVERIFY(weakTag.isNull());

    // The same through a whole refused request.
    FakeHost host;
    // WaitUser makes the request settle at once without a test starting.
    host.state = QStringLiteral("WaitUser");
    {
        Diagnostics diagnostics(host);
        const Deferred<Test> result = diagnostics.performTest(QStringLiteral("dispense"), 1, QString());
        QVERIFY(result.isResolved());
    }
}

// ---------------------------------------------------------------------------
// Refusals

void TstCardTests::refused_data()
{
    QTest::addColumn<QString>("sessionState");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("error");

    // DataCollect and Error are refused as a running session; Idle and Stopped pass that check and
    // are then refused for the mode.
    QTest::newRow("vehicle collecting data") << "DataCollect"
                                             << "dispense"
                                             << "A session is in progress";
    QTest::newRow("session error") << "Error"
                                   << "acceptEject"
                                   << "A session is in progress";
    QTest::newRow("unknown mode") << "Idle"
                                  << "shuffle"
                                  << "Unknown test mode : shuffle";
    QTest::newRow("empty mode, stopped") << "Stopped"
                                         << ""
                                         << "Unknown test mode : ";
    // Modes are matched case-sensitively, so "Dispense" is unknown.
    QTest::newRow("mode in capitals") << "Idle"
                                      << "Dispense"
                                      << "Unknown test mode : Dispense";
}

// Refused at once through the same end as a real test; the terminal is not
// stopped and the current test stays.
void TstCardTests::refused()
{
    QFETCH(QString, sessionState);
    QFETCH(QString, mode);
    QFETCH(QString, error);

    m_host.state = sessionState;
    QSignalSpy started(m_diagnostics.get(), &Diagnostics::testStarted);
    QSignalSpy finished(m_diagnostics.get(), &Diagnostics::testFinished);
    LogCapture log;

    // requestTest reports acceptance beside the result; performTest gives only the result.
    const Diagnostics::TestRequest request = m_diagnostics->requestTest(mode, 2, QStringLiteral("7"));
    const Deferred<Test> result = request.result;

    QVERIFY(!request.accepted);
    // A refused request's result is already resolved when requestTest returns.
    QVERIFY(result.isResolved());
    Watch watch(result);
    QCOMPARE(watch.done.size(), 1);
    const Test record = watch.done.first();
    QVERIFY(!record.result());
    QCOMPARE(record.error(), error);
    // The refused record keeps the name, id and card count of the request.
    QCOMPARE(record.name(), mode);
    QCOMPARE(record.id(), QStringLiteral("7"));
    QCOMPARE(record.numberOfCards(), 2);
    QCOMPARE(m_host.stops, 0);
    QCOMPARE(started.count(), 0);
    // testFinished fires for a refusal even though testStarted never did.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().value<Test>().error(), error);
    QVERIFY(m_diagnostics->currentTest().name().isEmpty());
    // The session state is logged as a warning on every row, also for the Idle rows refused only
    // for their mode.
    QVERIFY(
        log.texts(QtWarningMsg).contains(QStringLiteral("[Diagnostics] Session state is : ") + sessionState));
    // cards=0/2 is the record's current index over the requested count.
    QCOMPARE(log.texts(QtCriticalMsg),
        QStringList {
            QStringLiteral("[Diagnostics] Test failed : name=%1 cards=0/2 id=7 error=%2").arg(mode, error) });
}

void TstCardTests::noCardIssuer()
{
    QSignalSpy started(m_diagnostics.get(), &Diagnostics::testStarted);
    QSignalSpy finished(m_diagnostics.get(), &Diagnostics::testFinished);
    LogCapture log;

    // No startLane here, so the host has no card issuer.
    const Diagnostics::TestRequest request
        = m_diagnostics->requestTest(QStringLiteral("acceptDispose"), 1, QStringLiteral("x"));
    Watch watch(request.result);

    // Accepted, though it ended before the request returned: its requester restarts the lane.
    QVERIFY(request.accepted);
    QVERIFY(!request.result.isPending());
    // The host is stopped even though the test ends before the request returns.
    QCOMPARE(m_host.stops, 1);
    QCOMPARE(started.count(), 1);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(watch.done.size(), 1);
    QCOMPARE(watch.done.first().error(), QStringLiteral("No cardIssuer instance"));
    QVERIFY(!m_diagnostics->currentTest().inProgress());
    QVERIFY(log.texts(QtInfoMsg).contains(
        QStringLiteral("[Diagnostics] Test started : mode=acceptDispose cards=1 id=x")));
}

// A card drawn in at the exit is read while the session is still idle: a test then would move the
// driver's card under the read, or bin it.
void TstCardTests::refusedWhileACardIsRead()
{
    QVERIFY(startLane());
    // With accept enabled the lane draws the inserted card in.
    lane().path().setAcceptEnabled(true);
    // Delaying the reader's reply to "/enable" keeps the read under way while the request is made.
    lane().rfidSim().scriptReply("/enable", SimService::Reply::delayed(TestTime::scaled(500)));
    const QString uid = lane().path().newBlankCard();
    QVERIFY(lane().rig.services.insertCard(uid));
    // Waits until the issuer reports that it is reading the inserted card.
    QTRY_VERIFY_WITH_TIMEOUT(lane().issuer.isReadingInserted(), TestTime::step());

    const Diagnostics::TestRequest request
        = m_diagnostics->requestTest(QStringLiteral("acceptDispose"), 1, QStringLiteral("r"));
    QVERIFY(!request.accepted);
    Watch watch(request.result);
    QCOMPARE(watch.done.size(), 1);
    QCOMPARE(watch.done.first().error(), QStringLiteral("A card is being read"));
    QCOMPARE(m_host.stops, 0);
    // After the read the card sits on the reader and the bin is empty, so the refused test moved
    // nothing.
    QTRY_VERIFY_WITH_TIMEOUT(!lane().issuer.isReadingInserted(), TestTime::step());
    QCOMPARE(lane().path().rfidCard(), uid);
    QVERIFY(lane().path().bin().isEmpty());
}

void TstCardTests::cancelWithoutTest()
{
    LogCapture log;
    // cancelTest returns false when nothing runs; both log lines are compared exactly as written.
    QVERIFY(!m_diagnostics->cancelTest());
    QCOMPARE(log.texts(QtInfoMsg), QStringList { "[Diagnostics] Received cancel test request" });
    QCOMPARE(log.texts(QtCriticalMsg),
        QStringList { "[Diagnostics] ERROR: Cancel test failed: No test in proress" });
}

// ---------------------------------------------------------------------------
// Over the card lane

// Exactly the cards asked for leave the cartridge, also when the dispenser
// reports a disposal before it answers the request.
void TstCardTests::dispense()
{
    QVERIFY(startLane());
    const int cartridge = lane().path().cartridgeCount();
    QSignalSpy started(m_diagnostics.get(), &Diagnostics::testStarted);
    QSignalSpy progress(m_diagnostics.get(), &Diagnostics::testProgress);
    QSignalSpy finished(m_diagnostics.get(), &Diagnostics::testFinished);
    LogCapture& log = lane().log;

    // The test starts inside performTest: the host is stopped and testStarted emitted before any
    // event is processed.
    Watch watch(m_diagnostics->performTest(QStringLiteral("dispense"), 2, QStringLiteral("42")));

    QCOMPARE(m_host.stops, 1);
    QCOMPARE(started.count(), 1);
    QCOMPARE(started.first().first().value<Test>().numberOfCards(), 2);
    QVERIFY(m_diagnostics->currentTest().inProgress());
    QTRY_COMPARE_WITH_TIMEOUT(watch.done.size(), 1, TestTime::start());
    const Test record = watch.done.first();
    QVERIFY(record.result());
    QVERIFY(record.error().isEmpty());
    QCOMPARE(record.currCardIndex(), 2);
    QCOMPARE(record.percent(), 100);
    QCOMPARE(finished.count(), 1);
    // One testProgress per card, matching the progress the Watch heard.
    QCOMPARE(progress.count(), 2);
    QCOMPARE(watch.progress.size(), 2);
    QCOMPARE(watch.progress.at(0).currCardIndex(), 1);
    QCOMPARE(watch.progress.at(1).currCardIndex(), 2);
    // After 1 of 2 cards the percentage is 50.
    QCOMPARE(watch.progress.at(0).percent(), 50);

    // Made after the end, this spy counts only disposals reported once the test was over.
    QSignalSpy disposed(&lane().issuer, &manager::CardIssuer::cardDisposed);
    QCOMPARE(requestsAfterPause(lane().requests.size()), QStringList());
    QCOMPARE(disposed.count(), 0);
    // Exactly two cards left the cartridge, and both are in the bin.
    QCOMPARE(lane().path().cartridgeCount(), cartridge - 2);
    QCOMPARE(lane().path().bin().size(), 2);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(m_host.stops, 1);

    const QStringList info = log.texts(QtInfoMsg);
    QVERIFY(info.contains(QStringLiteral("[Diagnostics] Test started : mode=dispense cards=2 id=42")));
    QVERIFY(
        info.contains(QStringLiteral("[Diagnostics] Test progress : name=dispense card=1/2 cardId=<none>")));
    QVERIFY(info.contains(QStringLiteral("[Diagnostics] Test success : name=dispense cards=2/2 id=42")));
    // No warning that the result was already resolved, so the test settled only once.
    QCOMPARE(log.count(QStringLiteral("WARN: Test defer has already been resolved")), 0);
}

void TstCardTests::zeroCardsStillRunsOneCard()
{
    QVERIFY(startLane());
    // A zero-card record is not in progress even from the start, yet one card is still dispensed,
    // as the bin shows below.
    Watch watch(m_diagnostics->performTest(QStringLiteral("dispense"), 0, QString()));
    QVERIFY(!m_diagnostics->currentTest().inProgress());

    QTRY_COMPARE_WITH_TIMEOUT(watch.done.size(), 1, TestTime::start());
    QVERIFY(watch.done.first().result());
    // The index stays 0 and the percentage 0, because incrCardIndex never moves a zero-card
    // record.
    QCOMPARE(watch.done.first().currCardIndex(), 0);
    QCOMPARE(watch.done.first().percent(), 0);
    QCOMPARE(lane().path().bin().size(), 1);
}

void TstCardTests::dispenseFailure()
{
    QVERIFY(startLane());
    // A jammed dispenser makes the first card fail.
    lane().rig.services.setJammed(true);
    QVERIFY(lane().sync());
    QSignalSpy finished(m_diagnostics.get(), &Diagnostics::testFinished);
    QSignalSpy progress(m_diagnostics.get(), &Diagnostics::testProgress);

    Watch watch(m_diagnostics->performTest(QStringLiteral("dispense"), 3, QStringLiteral("j")));

    QTRY_COMPARE_WITH_TIMEOUT(watch.done.size(), 1, TestTime::start());
    QVERIFY(!watch.done.first().result());
    QVERIFY(!watch.done.first().error().isEmpty());
    // The failure came on the first card: no card counted and no progress.
    QCOMPARE(watch.done.first().currCardIndex(), 0);
    QCOMPARE(progress.count(), 0);

    // Card movements after the end do not reach the finished test.
    lane().rig.services.setJammed(false);
    QVERIFY(lane().sync());
    LogCapture& log = lane().log;
    log.clear();
    QSignalSpy disposed(&lane().issuer, &manager::CardIssuer::cardDisposed);
    // A dispense run straight through the issuer, with no Diagnostics test behind it.
    auto cycle = lane().settle(lane().issuer.testDispense(), TestTime::start());
    QCOMPARE(cycle->state, 1);
    // The card's disposal is reported after the cycle; past it and past the pause a test would
    // take before its next card, the finished test has heard nothing.
    QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, TestTime::step());
    QCOMPARE(requestsAfterPause(lane().requests.size()), QStringList());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(progress.count(), 0);
    // After clear, no Diagnostics line was logged, so the finished test reacted to none of this.
    QCOMPARE(log.count(QStringLiteral("[Diagnostics]")), 0);
}

// A dispenser whose report of the binned card never comes (lost on the way) ends the test with
// an error after a bounded wait, instead of keeping the lane stopped for good.
void TstCardTests::disposalNotReported()
{
    QVERIFY(startLane());
    // The dispenser simulator no longer hears that a card reached the bin.
    QVERIFY(QObject::disconnect(&lane().path(), &CardPath::cardDisposed, &lane().dispenserSim(), nullptr));
    // Shortens the wait for a disposal report so the test ends within the test's timeout.
    m_diagnostics->setDisposalWaitMs(TestTime::scaled(500));
    QSignalSpy progress(m_diagnostics.get(), &Diagnostics::testProgress);

    Watch watch(m_diagnostics->performTest(QStringLiteral("dispense"), 2, QStringLiteral("d")));

    QTRY_COMPARE_WITH_TIMEOUT(watch.done.size(), 1, TestTime::start());
    const Test record = watch.done.first();
    QVERIFY(!record.result());
    QCOMPARE(record.error(), QStringLiteral("Card disposal not reported"));
    // One card was counted and reported as progress before the wait for its disposal ran out; no
    // second card was started.
    QCOMPARE(record.currCardIndex(), 1);
    QCOMPARE(progress.count(), 1);
    QVERIFY(!m_diagnostics->currentTest().inProgress());
    // One card went to the bin, and no second one was started.
    QCOMPARE(requestsAfterPause(lane().requests.size()), QStringList());
    QCOMPARE(lane().path().bin().size(), 1);
    // The failure is logged with cards=1/2, the index reached over the requested count.
    QCOMPARE(lane().log.count(QStringLiteral(
                 "Test failed : name=dispense cards=1/2 id=d error=Card disposal not reported")),
        1);
}

void TstCardTests::acceptDispose_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("where");

    // The card starts either in the mouth or on the reader; the discard mode is tried only from
    // the mouth.
    QTest::newRow("dispose, card in mouth") << "acceptDispose"
                                            << "mouth";
    QTest::newRow("dispose, card on reader") << "acceptDispose"
                                             << "rfid";
    QTest::newRow("discard, card in mouth") << "acceptDiscard"
                                            << "mouth";
}

void TstCardTests::acceptDispose()
{
    QFETCH(QString, mode);
    QFETCH(QString, where);

    QVERIFY(startLane());
    // The helpers return the placed card's uid, empty if placing failed.
    const QString uid = where == "mouth" ? lane().placeBlankInMouth() : lane().placeBlankAtRfid();
    QVERIFY(!uid.isEmpty());

    Watch watch(m_diagnostics->performTest(mode, 1, QStringLiteral("d")));

    QTRY_COMPARE_WITH_TIMEOUT(watch.done.size(), 1, TestTime::start());
    QVERIFY2(watch.done.first().result(), qPrintable(watch.done.first().error()));
    QCOMPARE(watch.done.first().name(), mode);
    // Exactly the placed card, and nothing else, ended in the bin.
    QCOMPARE(lane().path().bin(), QStringList { uid });
}

void TstCardTests::acceptEjectWaitsForCard()
{
    QVERIFY(startLane());
    // With the issuer Ready the test waits for a card instead of looking for one at once.
    QCOMPARE(lane().issuer.state(), manager::CardIssuer::Ready);

    Watch watch(m_diagnostics->performTest(QStringLiteral("acceptEject"), 1, QStringLiteral("e")));
    // The test enables accept and then waits, and it does not end while no card comes.
    QTRY_VERIFY_WITH_TIMEOUT(lane().path().isAcceptEnabled(), TestTime::start());
    QVERIFY(watch.done.isEmpty());
    const QString uid = lane().path().newBlankCard();
    QVERIFY(lane().rig.services.insertCard(uid));

    QTRY_COMPARE_WITH_TIMEOUT(watch.done.size(), 1, TestTime::start());
    QVERIFY2(watch.done.first().result(), qPrintable(watch.done.first().error()));
    QCOMPARE(watch.done.first().currCardIndex(), 1);
    // The card ends back in the mouth rather than in the bin.
    QTRY_COMPARE_WITH_TIMEOUT(lane().path().mouthCard(), uid, TestTime::start());
    QVERIFY(lane().path().bin().isEmpty());
}

void TstCardTests::acceptEjectTimesOut()
{
    QVERIFY(startLane());
    // A one-second card wait, so the first of the two cards ends the test with "Timeout".
    m_diagnostics->setCardWaitSec(1);

    Watch watch(m_diagnostics->performTest(QStringLiteral("acceptEject"), 2, QString()));

    QTRY_COMPARE_WITH_TIMEOUT(watch.done.size(), 1, TestTime::start());
    QVERIFY(!watch.done.first().result());
    QCOMPARE(watch.done.first().error(), QStringLiteral("Timeout"));
    QCOMPARE(m_host.stops, 1);
}

// Without a ready issuer the card is looked for at once, with no wait.
void TstCardTests::acceptEjectIssuerNotReady()
{
    QVERIFY(startLane());
    // An open door takes the issuer out of Ready.
    lane().rig.services.setDoorOpen(true);
    QTRY_VERIFY_WITH_TIMEOUT(lane().issuer.state() != manager::CardIssuer::Ready, TestTime::start());

    Watch watch(m_diagnostics->performTest(QStringLiteral("acceptEject"), 1, QString()));

    QTRY_COMPARE_WITH_TIMEOUT(watch.done.size(), 1, TestTime::start());
    QCOMPARE(watch.done.first().error(), QStringLiteral("No card found"));
    // Accept was never enabled, because the test looked for a card without waiting.
    QVERIFY(!lane().path().isAcceptEnabled());
}

void TstCardTests::secondRequestWhileRunning()
{
    QVERIFY(startLane());
    const Diagnostics::TestRequest running
        = m_diagnostics->requestTest(QStringLiteral("dispense"), 2, QStringLiteral("a"));
    Watch first(running.result);
    QVERIFY(running.accepted);

    // The second request is refused without stopping the host again, and the running test "a"
    // stays current.
    const Diagnostics::TestRequest refused
        = m_diagnostics->requestTest(QStringLiteral("acceptDispose"), 1, QStringLiteral("b"));
    Watch second(refused.result);
    QVERIFY(!refused.accepted);
    QCOMPARE(second.done.size(), 1);
    QCOMPARE(second.done.first().error(), QStringLiteral("Another test is already in progress"));
    QCOMPARE(second.done.first().id(), QStringLiteral("b"));
    QCOMPARE(m_host.stops, 1);
    QCOMPARE(m_diagnostics->currentTest().id(), QStringLiteral("a"));

    QTRY_COMPARE_WITH_TIMEOUT(first.done.size(), 1, TestTime::start());
    QVERIFY(first.done.first().result());
    QCOMPARE(first.done.first().currCardIndex(), 2);
}

void TstCardTests::cancel()
{
    QVERIFY(startLane());
    const int cartridge = lane().path().cartridgeCount();
    // Cancelled as the first card is reported, before its scheduling point.
    QList<bool> cancels;
    // Cancels twice when the first card is reported: the first call succeeds and the second is
    // refused, since the cancelled test no longer counts as in progress for cancelTest.
    connect(m_diagnostics.get(), &Diagnostics::testProgress, this, [this, &cancels](const Test& test) {
        if (test.currCardIndex() == 1) {
            cancels << m_diagnostics->cancelTest();
            cancels << m_diagnostics->cancelTest();
        }
    });
    LogCapture& log = lane().log;

    Watch watch(m_diagnostics->performTest(QStringLiteral("dispense"), 3, QStringLiteral("c")));
    QTRY_COMPARE_WITH_TIMEOUT(cancels.size(), 2, TestTime::start());
    QCOMPARE(cancels, (QList<bool> { true, false }));
    QCOMPARE(log.count(QStringLiteral("ERROR: Cancel test failed: No test in proress")), 1);

    QTRY_COMPARE_WITH_TIMEOUT(watch.done.size(), 1, TestTime::start());
    QVERIFY(!watch.done.first().result());
    QCOMPARE(watch.done.first().error(), QStringLiteral("Cancelled"));
    // The first card was counted before the cancellation took effect, and only that one card left
    // the cartridge.
    QCOMPARE(watch.done.first().currCardIndex(), 1);
    QVERIFY(watch.done.first().isCancelled());
    QSignalSpy disposed(&lane().issuer, &manager::CardIssuer::cardDisposed);
    QCOMPARE(requestsAfterPause(lane().requests.size()), QStringList());
    QCOMPARE(disposed.count(), 0);
    QCOMPARE(lane().path().cartridgeCount(), cartridge - 1);
}

// A cancelled test whose card is still under way is not replaced by another:
// two tests would move cards under each other.
void TstCardTests::cancelledTestStillBlocks()
{
    QVERIFY(startLane());
    Watch watch(m_diagnostics->performTest(QStringLiteral("dispense"), 3, QStringLiteral("c")));
    // Cancelled before any event is processed, while the first card is still under way.
    QVERIFY(m_diagnostics->cancelTest());

    Watch other(m_diagnostics->performTest(QStringLiteral("dispense"), 1, QStringLiteral("o")));
    // The new request is refused at once, without stopping the host a second time.
    QCOMPARE(other.done.size(), 1);
    QCOMPARE(other.done.first().error(), QStringLiteral("Another test is already in progress"));
    QCOMPARE(m_host.stops, 1);

    QTRY_COMPARE_WITH_TIMEOUT(watch.done.size(), 1, TestTime::start());
    QCOMPARE(watch.done.first().error(), QStringLiteral("Cancelled"));
    // The card under way completes and is counted before the result reads Cancelled.
    QCOMPARE(watch.done.first().currCardIndex(), 1);
}

// Completion takes precedence over a cancellation during the last card.
void TstCardTests::cancelDuringLastCard()
{
    QVERIFY(startLane());
    Watch watch(m_diagnostics->performTest(QStringLiteral("dispense"), 1, QString()));
    // Cancelling is accepted here, yet the record below passes with its one card counted.
    QVERIFY(m_diagnostics->cancelTest());

    QTRY_COMPARE_WITH_TIMEOUT(watch.done.size(), 1, TestTime::start());
    QVERIFY(watch.done.first().result());
    QCOMPARE(watch.done.first().currCardIndex(), 1);
}

// A listener may start the next test as soon as it hears of the end.
void TstCardTests::nextTestAfterFinish()
{
    QVERIFY(startLane());
    QVERIFY(!lane().placeBlankInMouth().isEmpty());
    std::unique_ptr<Watch> next;
    // The listener starts the next test from inside testFinished, which needs the first test to no
    // longer block new ones by then.
    connect(m_diagnostics.get(), &Diagnostics::testFinished, this, [this, &next](const Test& test) {
        if (test.id() == QLatin1String("first"))
            next = std::make_unique<Watch>(
                m_diagnostics->performTest(QStringLiteral("dispense"), 1, "second"));
    });

    Watch first(m_diagnostics->performTest(QStringLiteral("acceptDispose"), 1, QStringLiteral("first")));

    QTRY_VERIFY_WITH_TIMEOUT(next && next->done.size() == 1, TestTime::start());
    QVERIFY(first.done.first().result());
    QVERIFY2(next->done.first().result(), qPrintable(next->done.first().error()));
    // One host stop per test, two in all.
    QCOMPARE(m_host.stops, 2);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TstCardTests)
#include "tst_CardTests.moc"
