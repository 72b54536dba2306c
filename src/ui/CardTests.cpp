/*
 * Runs card tests on the terminal's card issuer, one card at a time, for the dispense,
 * accept-eject and two accept-and-dispose modes. request() refuses while a session, a card read or
 * another test is active, or for an unknown mode. Otherwise it opens a new test, bumps the serial,
 * stops the terminal and starts the first step once any card under way has settled. Every
 * asynchronous callback carries the serial it was created with and does nothing unless isCurrent
 * accepts it, so late answers from an ended test cannot touch the next one. Each finished card
 * announces progress and then schedules the next step, or passes, cancels or fails the test
 * through finishCurrent, which resolves the test's deferred.
 */
#include "ui/CardTests.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/Utils.h"

namespace {

const QString ModeDispense = QStringLiteral("dispense");
const QString ModeAcceptEject = QStringLiteral("acceptEject");
const QString ModeAcceptDiscard = QStringLiteral("acceptDiscard");
const QString ModeAcceptDispose = QStringLiteral("acceptDispose");

// Between cards: after a disposal report, after an accepted card is ejected,
// and after an operation that did not wait for the technician.
constexpr int DisposedDelayMs = 500;
constexpr int AcceptedDelayMs = 500;
constexpr int DirectDelayMs = 1000;

bool isKnownMode(const QString& name)
{
    return name == ModeDispense || name == ModeAcceptEject || name == ModeAcceptDiscard
        || name == ModeAcceptDispose;
}

} // namespace

Deferred<> CardTests::Host::cardMovementDone() const
{
    // The default reports no card movement under way, so a host that does not override this lets
    // the first step proceed without waiting.
    return Utils::resolved();
}

CardTests::CardTests(Host& terminal, const Log& log, QObject* parent)
    : QObject(parent)
    , m_terminal(terminal)
    , m_log(log)
{
    qRegisterMetaType<Test>();
    m_disposalWait.setSingleShot(true);
    // The time a dispensed card may wait for its disposal report before the test fails.
    m_disposalWait.setInterval(DefaultDisposalWaitMs);
    connect(&m_disposalWait, &QTimer::timeout, this, &CardTests::onDisposalNotReported);
}

CardTests::~CardTests() = default;

CardTests::Request CardTests::request(const QString& name, int numberOfCards, const QString& id)
{
    // Mode and id come from the request's payload and topic.
    m_log.info(QStringLiteral("Received perform test request : mode=%1, cards=%2, id=%3")
                   .arg(logQuote(name))
                   .arg(numberOfCards)
                   .arg(logQuote(id)));
    const QString sessionState = m_terminal.sessionState();
    m_log.line(QtWarningMsg, QStringLiteral("Session state is : ") + sessionState);

    // Only "Idle" and "Stopped" sessions allow a test; any other state, including an empty one, is
    // refused.
    if (sessionState != QLatin1String("Idle") && sessionState != QLatin1String("Stopped"))
        return refuse(name, numberOfCards, id, QStringLiteral("A session is in progress"));
    // A card drawn in at the exit is read while the session is still idle: a test would move the
    // driver's card under the read, or bin it.
    const manager::CardIssuer* issuer = m_terminal.cardIssuer();
    if (issuer && issuer->isReadingInserted())
        return refuse(name, numberOfCards, id, QStringLiteral("A card is being read"));
    // Until the current test has ended, also when it is cancelled or counts
    // no cards, its card is still under way: a second test would move cards
    // under it.
    if (m_testOpen)
        return refuse(name, numberOfCards, id, QStringLiteral("Another test is already in progress"));
    // Refused before the terminal is stopped: no step would ever end it.
    if (!isKnownMode(name))
        return refuse(name, numberOfCards, id, QStringLiteral("Unknown test mode : ") + name);

    m_test = Test::create(name, numberOfCards, id);
    // Bumping the serial makes every callback still pending from an earlier test stale.
    ++m_testSerial;
    // Marked open before the terminal is stopped and listeners hear of the start, so a request
    // made from either of them is refused.
    m_testOpen = true;
    const Deferred<Test> result = m_test.deferred();
    m_terminal.stop();
    announceStart();
    // The stopped lane may still be bringing its next card onto the reader; a test card moved
    // meanwhile would follow it into the card path.
    const Deferred<> moved = m_terminal.cardMovementDone();
    if (moved.isPending())
        m_log.info(QStringLiteral("Waiting for the card under way"));
    const int serial = m_testSerial;
    // If the test was cancelled or replaced while the card was settling, the serial check skips
    // the step.
    moved.done(this, [this, serial] {
        if (isCurrent(serial))
            runStep();
    });
    return { true, result };
}

bool CardTests::cancel()
{
    m_log.info(QStringLiteral("Received cancel test request"));
    // Cancel only marks the test; the running card completes, and scheduleNext ends the test as
    // failed with "Cancelled".
    if (!m_test.inProgress()) {
        m_log.error(QStringLiteral("Cancel test failed: No test in proress"));
        return false;
    }
    m_test.cancel();
    return true;
}

CardTests::Request CardTests::refuse(
    const QString& name, int numberOfCards, const QString& id, const QString& error)
{
    // A refused request still gets its own failed test, announced through finished and resolved,
    // while the current test is left untouched.
    Test test = Test::create(name, numberOfCards, id);
    test.setFail(error, Tag::Ptr());
    announceFinish(test);
    return { false, test.deferred() };
}

void CardTests::runStep()
{
    const QString& name = m_test.name();
    // The known-mode check in request() leaves only acceptDiscard and acceptDispose for the last
    // branch, and both run the same dispose test.
    if (name == ModeDispense)
        performDispenseTest();
    else if (name == ModeAcceptEject)
        performAcceptEjectTest();
    else
        performAcceptDisposeTest();
}

manager::CardIssuer* CardTests::issuerOrFail(int serial)
{
    manager::CardIssuer* issuer = m_terminal.cardIssuer();
    // With no issuer, the test fails at once and is closed, so callers just return on null.
    if (!issuer)
        onCardFailed(serial, QStringLiteral("No cardIssuer instance"), Tag::Ptr());
    return issuer;
}

void CardTests::watchCard(const Deferred<manager::CardIssuer::Result>& operation, int serial, int nextDelayMs)
{
    operation
        .done(this,
            [this, serial, nextDelayMs](
                manager::CardIssuer::Result result) { onCardDone(serial, result.tag, nextDelayMs); })
        .fail(this, [this, serial](manager::CardIssuer::Result result) {
            onCardFailed(serial, result.error, result.tag);
        });
}

void CardTests::performDispenseTest()
{
    manager::CardIssuer* issuer = issuerOrFail(m_testSerial);
    if (!issuer)
        return;
    // UniqueConnection keeps one connection across the many dispense steps; finishCurrent removes
    // it.
    connect(
        issuer, &manager::CardIssuer::cardDisposed, this, &CardTests::onCardDisposed, Qt::UniqueConnection);
    // Reset for each card, because the operation's completion and the disposal report can arrive
    // in either order.
    m_cardDone = false;
    m_cardDisposed = false;
    // A delay of -1 tells onCardDone to wait for the disposal report instead of a fixed delay.
    watchCard(issuer->testDispense(), m_testSerial, -1);
}

void CardTests::performAcceptEjectTest()
{
    manager::CardIssuer* issuer = issuerOrFail(m_testSerial);
    if (!issuer)
        return;
    const int serial = m_testSerial;
    // An issuer that is not Ready is not asked to accept a card: the eject runs at once, with the
    // longer delay before the next card.
    if (issuer->state() != manager::CardIssuer::Ready) {
        ejectCard(serial, DirectDelayMs);
        return;
    }
    issuer->acceptCard(m_cardWaitSec)
        .done(this, [this, serial](manager::CardIssuer::Result) { ejectCard(serial, AcceptedDelayMs); })
        .fail(this, [this, serial](manager::CardIssuer::Result result) {
            onCardFailed(serial, result.error, result.tag);
        });
}

void CardTests::ejectCard(int serial, int nextDelayMs)
{
    // Reached later from the accept callback, so the test may have ended or been replaced by then.
    if (!isCurrent(serial))
        return;
    if (manager::CardIssuer* issuer = issuerOrFail(serial))
        watchCard(issuer->testAcceptEject(), serial, nextDelayMs);
}

void CardTests::performAcceptDisposeTest()
{
    if (manager::CardIssuer* issuer = issuerOrFail(m_testSerial))
        watchCard(issuer->testAcceptDispose(), m_testSerial, DirectDelayMs);
}

// nextDelayMs < 0: the next card waits for the disposal report.
void CardTests::onCardDone(int serial, const Tag::Ptr& tag, int nextDelayMs)
{
    if (!isCurrent(serial))
        return;
    m_test.setTag(tag);
    m_test.incrCardIndex();
    announceProgress();
    // Listeners of the progress signal or notification may have ended the test, so it is checked
    // again before scheduling.
    if (!isCurrent(serial))
        return;
    if (nextDelayMs >= 0) {
        scheduleNext(nextDelayMs);
        return;
    }
    m_cardDone = true;
    // If the report came first, the next card follows at once after the short delay; otherwise the
    // timer bounds the wait.
    if (m_cardDisposed)
        scheduleNext(DisposedDelayMs);
    else
        m_disposalWait.start();
}

void CardTests::onCardDisposed(Tag::Ptr)
{
    // Reports outside an open dispense test, and repeats for the same card, are ignored.
    if (!m_testOpen || m_test.name() != ModeDispense || m_cardDisposed)
        return;
    m_cardDisposed = true;
    m_disposalWait.stop();
    // If the report arrives before the card operation is done, onCardDone schedules the next card
    // instead.
    if (m_cardDone)
        scheduleNext(DisposedDelayMs);
}

void CardTests::onDisposalNotReported()
{
    // A timeout that fires after the report or after the test closed changes nothing.
    if (!m_testOpen || !m_cardDone || m_cardDisposed)
        return;
    onCardFailed(m_testSerial, QStringLiteral("Card disposal not reported"), m_test.tag());
}

void CardTests::onCardFailed(int serial, const QString& error, const Tag::Ptr& tag)
{
    if (!isCurrent(serial))
        return;
    m_test.setFail(error, tag);
    finishCurrent();
}

void CardTests::scheduleNext(int delayMs)
{
    // Checked only between cards, so a cancel that arrives during the last card still ends in a
    // pass.
    if (m_test.isFinished()) {
        m_test.setPass();
        finishCurrent();
    } else if (m_test.isCancelled()) {
        m_test.setFail(QStringLiteral("Cancelled"), Tag::Ptr());
        finishCurrent();
    } else {
        const int serial = m_testSerial;
        QTimer::singleShot(delayMs, this, [this, serial] {
            if (isCurrent(serial))
                runStep();
        });
    }
}

void CardTests::finishCurrent()
{
    // Closed before anyone hears of the end, so that a listener may start the
    // next test at once.
    m_testOpen = false;
    m_disposalWait.stop();
    // Removes every connection from the issuer to this object, including the cardDisposed one made
    // by the dispense test.
    if (manager::CardIssuer* issuer = m_terminal.cardIssuer())
        disconnect(issuer, nullptr, this, nullptr);
    announceFinish(m_test);
}

void CardTests::announceStart()
{
    m_log.info(QStringLiteral("Test started : mode=%1 cards=%2 id=%3")
                   .arg(logQuote(m_test.name()))
                   .arg(m_test.numberOfCards())
                   .arg(logQuote(m_test.id())));
    emit started(m_test);
}

void CardTests::announceProgress()
{
    // A copy, so listeners see the state as it was when the card finished, for example card=1/2.
    const Test record = m_test;
    m_log.info(QStringLiteral("Test progress : name=%1 card=%2/%3 cardId=%4")
                   .arg(logQuote(record.name()))
                   .arg(record.currCardIndex())
                   .arg(record.numberOfCards())
                   .arg(record.cardId()));
    // Once the deferred has settled, neither the signal nor the notification goes out.
    if (!record.deferred().isPending()) {
        m_log.warning(QStringLiteral("Test defer has already been resolved"));
        return;
    }
    emit progress(record);
    record.deferred().notify(record);
}

void CardTests::announceFinish(const Test& test)
{
    // A copy: a listener may replace the current test meanwhile.
    const Test record = test;
    const QString summary = QStringLiteral("name=%1 cards=%2/%3 id=%4")
                                .arg(logQuote(record.name()))
                                .arg(record.currCardIndex())
                                .arg(record.numberOfCards())
                                .arg(logQuote(record.id()));
    if (record.result())
        m_log.info(QStringLiteral("Test success : ") + summary);
    else
        m_log.line(QtCriticalMsg,
            QStringLiteral("Test failed : ") + summary + QStringLiteral(" error=")
                + logQuote(record.error()));
    if (!record.deferred().isPending()) {
        m_log.warning(QStringLiteral("Test defer has already been resolved"));
        return;
    }
    emit finished(record);
    // The finished signal comes before the deferred resolves; the deferred receives a detached
    // copy of the record.
    record.deferred().resolve(record.detached());
}
