/*
 * Coordinates the RFID reader and the card dispenser for issuing and taking back cards. It owns
 * the shared CardSteps helpers, which hold the current card, plus a CardAcceptor for the exit-side
 * operations it forwards and CardSelfTests for its tests. Readiness is judged anew by
 * CardReadiness on each reader or dispenser signal that can change it, and a failure count raised
 * by counted disposals feeds that judgement. Issuing runs prepareCard (moveCardOnRfid then
 * readCardUid), then createCard; presentCard ejects the card and waits for its removal, drawing it
 * back through retract when it is not taken.
 */
#include "devices/CardIssuer.h"

#include "Common/Log.h"
#include "Common/Utils.h"
#include "devices/CardAcceptor.h"
#include "devices/CardSteps.h"
#include "devices/SensorWatch.h"

namespace manager {

namespace {

const Log s_log(QStringLiteral("CardIssuer"));

QString boolToStr(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The dispenser's answer to an issue request while a card already lies on the
// RFID position: the card needed is there, so it counts as success.
constexpr int CardAlreadyAtRfid = 14;

// The failures of an eject answered as done and of a retraction answered as done whose sensor
// did not follow.
QString mouthSensorTimeout()
{
    // The same string is passed to awaitMovement and later compared with result.error in
    // presentCard and waitRemoved. Both sides call this function, so the texts match.
    return QStringLiteral("Timeout waiting for mouth sensor");
}

QString retractTimeout()
{
    return QStringLiteral("Retract timeout");
}

} // namespace

CardIssuer::CardIssuer(RFID& rfid, Dispenser& dispenser, QObject* parent, int sensorTimeoutMs,
    int cardSearchTimeoutMs, int selfTestInsertTimeoutSec)
    : QObject(parent)
    , m_rfid(rfid)
    , m_dispenser(dispenser)
    , m_steps(std::make_unique<CardSteps>(rfid, dispenser, sensorTimeoutMs, cardSearchTimeoutMs))
    , m_acceptor(std::make_unique<CardAcceptor>(*m_steps))
    , m_selfTests(std::make_unique<CardSelfTests>(
          static_cast<CardSelfTests::Host&>(*this), *m_steps, selfTestInsertTimeoutSec))
{
    qRegisterMetaType<Tag::Ptr>("Tag::Ptr");
    qRegisterMetaType<Card::Ptr>("Card::Ptr");
    qRegisterMetaType<manager::CardIssuer::Result>("manager::CardIssuer::Result");
    // The acceptor's signals are re-emitted as the issuer's own signals.
    connect(m_acceptor.get(), &CardAcceptor::cardInserted, this, &CardIssuer::cardInserted);
    connect(m_acceptor.get(), &CardAcceptor::cardUnusable, this, &CardIssuer::cardUnusable);
    connectSignals();
}

CardIssuer::~CardIssuer() = default;

Tag::Ptr CardIssuer::currCard() const
{
    return m_steps->currCard();
}

bool CardIssuer::isReadingInserted() const
{
    return m_acceptor->isReadingInserted();
}

void CardIssuer::connectSignals()
{
    // Each of these reader and dispenser changes re-runs the readiness judgement.
    connect(&m_rfid, &RFID::stateChanged, this, &CardIssuer::checkState);
    connect(&m_rfid, &RFID::cardFound, this, &CardIssuer::onCardFound);
    connect(&m_dispenser, &Dispenser::activeChanged, this, &CardIssuer::checkState);
    connect(&m_dispenser, &Dispenser::isJammedChanged, this, &CardIssuer::checkState);
    connect(&m_dispenser, &Dispenser::isDoorOpenChanged, this, &CardIssuer::checkState);
    connect(&m_dispenser, &Dispenser::cardInMouthChanged, this, &CardIssuer::checkState);
    connect(&m_dispenser, &Dispenser::cardInRfidChanged, this, &CardIssuer::checkState);
    connect(&m_dispenser, &Dispenser::cardRemoved, this, &CardIssuer::onCardRemoved);
    connect(&m_dispenser, &Dispenser::cardDisposed, this, &CardIssuer::onCardDisposed);
    connect(&m_dispenser, &Dispenser::cardInserted, this, &CardIssuer::onCardInserted);
    // A refill may be reported after the door has closed, or in the same report after the door:
    // no further signal would then end "No more cards".
    connect(&m_dispenser, &Dispenser::cartridgeChanged, this, [this] {
        // Only a "No more cards" error is re-judged on a cartridge change, since no other signal
        // would end it.
        if (m_state == Error && m_reason == CardReadiness::noMoreCards())
            checkState();
    });
    // Made last, so the acceptor's handlers run after checkState for the same dispenser signals,
    // because Qt calls slots in connection order.
    m_acceptor->connectSignals();
}

QString CardIssuer::cardLevel() const
{
    const QString model = m_dispenser.model();
    // The vending model reports the dispenser's cartridge. The collection model always reports
    // "empty", and any other model, including none, reports "missing".
    if (model == Dispenser::VendingModel)
        return m_dispenser.cartridge();
    if (model == Dispenser::CollectionModel)
        return QStringLiteral("empty");
    return QStringLiteral("missing");
}

// ---------------------------------------------------------------------------
// Readiness

void CardIssuer::checkState()
{
    const RFID::State rfidState = m_rfid.state();
    s_log.debug(QStringLiteral("checkState() :") + " Dispenser(" + boolToStr(m_dispenser.active()) + ")"
        + " RFID(" + RFID::stateToStr(rfidState) + ")" + " cardInRfid(" + boolToStr(m_dispenser.cardInRfid())
        + ")" + " cardInMouth(" + boolToStr(m_dispenser.cardInMouth()) + ")");

    const CardReadiness::Verdict verdict
        = CardReadiness::judge(CardReadiness::readingsOf(m_rfid, m_dispenser, m_failCount));
    // resetFailCount() calls checkState() again only when the count was not yet zero, so this
    // recursion goes one level deep at most.
    setState(verdict.state, verdict.reason);
    if (verdict.resetFailCount)
        resetFailCount();

    // A card found by the reader while none is stored becomes the current card.
    if (rfidState == RFID::CardFound && !m_steps->currCard())
        m_steps->setCurrCard(m_rfid.activeCard());
}

void CardIssuer::setState(State state, const QString& reason)
{
    // An unchanged state and reason emit nothing, so repeated checks cause no signal.
    if (state == m_state && reason == m_reason)
        return;
    const QString detail = reason.isEmpty() ? QString() : "(reason=" + reason + ")";
    s_log.info(QStringLiteral("State changed : (%1) %2 %3").arg(int(state)).arg(stateToStr(state), detail));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void CardIssuer::incrFailCount()
{
    // The count stops at 4. Example: at 4, a further counted disposal neither increments it nor
    // re-judges the state.
    if (m_failCount >= 4)
        return;
    ++m_failCount;
    s_log.info("Incremented fail counter : " + QString::number(m_failCount));
    checkState();
}

void CardIssuer::resetFailCount()
{
    if (m_failCount == 0)
        return;
    m_failCount = 0;
    s_log.info("Reset fail counter : " + QString::number(m_failCount));
    checkState();
}

void CardIssuer::onCardFound(Tag::Ptr tag)
{
    m_steps->setCurrCard(tag);
}

void CardIssuer::onCardRemoved()
{
    // The card is emitted before it is cleared, so listeners receive the card that left.
    emit cardRemoved(m_steps->currCard());
    m_steps->setCurrCard(Tag::Ptr());
}

void CardIssuer::onCardDisposed()
{
    emit cardDisposed(m_steps->currCard());
    m_steps->setCurrCard(Tag::Ptr());
}

// ---------------------------------------------------------------------------
// Dispensing

Deferred<CardIssuer::Result> CardIssuer::prepareCard()
{
    s_log.info(QStringLiteral("Preparing card"));
    // An updating reader refuses to read: a card moved now would only end in the bin.
    if (m_state == Error || m_rfid.state() == RFID::Updating) {
        Deferred<Result> refused;
        refused.reject(Result { Tag::Ptr(), m_reason });
        return refused;
    }
    // The UID is read only once the card has been moved. If the read fails, the card is disposed
    // of (counted as a failure) and d is rejected with the read failure through rejectAfter.
    return moveCardOnRfid().then(this, [this](Result) {
        Deferred<Result> d;
        readCardUid()
            .done(this,
                [this, d](Result result) {
                    d.resolve(result);
                    // d is resolved before cardPrepared is emitted.
                    emit cardPrepared(result.tag);
                })
            .fail(this,
                [this, d](Result readFailure) { CardSteps::rejectAfter(dispose(false), d, readFailure); });
        return d;
    });
}

Deferred<CardIssuer::Result> CardIssuer::moveCardOnRfid()
{
    s_log.info(QStringLiteral("Moving card on RFID"));
    Deferred<Result> d;
    // A card on the reader needs no move. A card in the mouth is drawn in with accept(), and only
    // with neither is a new card issued.
    if (m_dispenser.cardInRfid()) {
        s_log.warning(QStringLiteral("Card already present. Skipping."));
        m_steps->resolve(d, Tag::Ptr());
    } else if (m_dispenser.cardInMouth()) {
        s_log.warning(QStringLiteral("Card in mouth. Retracting."));
        d.follow(m_steps->relay(m_dispenser.accept(), QStringLiteral("Accept failed : ")));
    } else {
        m_dispenser.issue()
            .done(this, [this, d](Dispenser::Result) { m_steps->resolve(d, Tag::Ptr()); })
            .fail(this, [this, d](Dispenser::Result result) {
                // Answer code 14 means a card already lies on the RFID position, so the move
                // counts as done.
                if (result.code == CardAlreadyAtRfid)
                    m_steps->resolve(d, Tag::Ptr());
                else
                    m_steps->reject(d, "Issue failed : " + result.description);
            });
    }
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::readCardUid()
{
    s_log.info(QStringLiteral("Reading card UID"));
    Deferred<Result> d;
    // When the reader already holds a card, it is used without a new search.
    if (m_rfid.state() == RFID::CardFound) {
        const Tag::Ptr tag = m_rfid.activeCard();
        s_log.info("Card already present : " + Tag::uidOrNone(tag));
        m_steps->disableAndResolve(
            d, [tag] { return tag; }, CardSteps::DisableLog::BeforeResolve);
        return d;
    }
    m_steps->enableAndFind(d, QStringLiteral("Failed to find card"), [this, d](Tag::Ptr tag) {
        m_steps->setCurrCard(tag);
        m_steps->disableAndResolve(
            d, [this] { return m_steps->currCard(); }, CardSteps::DisableLog::BeforeResolve);
    });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::createCard(Card::Ptr card)
{
    s_log.info("Creating card : " + Card::nameOrNone(card));
    Deferred<Result> d;
    // Without a card there is nothing to write, and the reader is not touched.
    if (!card) {
        m_steps->reject(d, QStringLiteral("Create card failed : No card to write"));
        return d;
    }
    // The order is: find the card, create it under the template name, write it, store it as the
    // current card, reset the failure count, then disable the reader and resolve. Any failed step
    // rejects d with its own prefix.
    m_steps->enableAndFind(d, QStringLiteral("Card search failed"), [this, d, card](Tag::Ptr) {
        m_rfid.createCard(card->name())
            .fail(this,
                [this, d](
                    RFID::Result result) { m_steps->reject(d, "Create card failed : " + result.error); })
            .done(this, [this, d, card](RFID::Result created) {
                s_log.info("Writing card : " + Tag::uidOrNone(created.tag));
                m_rfid.writeCard(card)
                    .fail(this,
                        [this, d](RFID::Result result) {
                            m_steps->reject(d, "Write card failed : " + result.error);
                        })
                    .done(this, [this, d](RFID::Result written) {
                        s_log.info("Card written successfully : " + Tag::uidOrNone(written.tag));
                        m_steps->setCurrCard(written.tag);
                        // Only a fully written card clears the failure count.
                        resetFailCount();
                        m_steps->disableAndResolve(
                            d, [this] { return m_steps->currCard(); }, CardSteps::DisableLog::AfterResolve);
                    });
            });
    });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::issueCard(Card::Ptr card)
{
    Deferred<Result> d;
    // Registered first, so the card is on its way to the bin and counted
    // before any caller's callback hears of the failure.
    d.fail(this, [this](Result) { dispose(false); });
    // With a current card already stored, preparation is skipped and the card is written straight
    // away.
    if (m_steps->currCard()) {
        s_log.info(QStringLiteral("Card present. Creating."));
        return d.follow(createCard(card));
    }
    s_log.warning(QStringLiteral("Card not present. Preparing."));
    return d.follow(prepareCard().then(this, [this, card](Result) { return createCard(card); }));
}

Deferred<CardIssuer::Result> CardIssuer::presentCard(int seconds)
{
    s_log.info(QStringLiteral("Waiting for card to be collected (timeout=%1 sec)").arg(seconds));
    Deferred<Result> d;
    // A driver at the slot may take the card before the eject is answered; its removal is
    // reported then and would be missed by a wait started after the answer.
    const auto takenEarly = QSharedPointer<bool>::create(false);
    // The connection is dropped inside collectedEarly, which runs on either outcome of the eject.
    const QMetaObject::Connection removal
        = connect(&m_dispenser, &Dispenser::cardRemoved, this, [takenEarly] { *takenEarly = true; });
    // Returns true after resolving d when the card was taken before the eject was answered, and
    // false otherwise.
    const auto collectedEarly = [this, d, takenEarly, removal] {
        disconnect(removal);
        if (!*takenEarly)
            return false;
        s_log.info(QStringLiteral("Card collected successfully"));
        m_steps->resolve(d, Tag::Ptr());
        return true;
    };
    // A card handed out is awaited, and drawn back when not taken; `failure` is the outcome then.
    const auto awaitCollection = [this, d, seconds](const QString& failure) {
        // Once taken, d resolves with waitRemoved's result. Otherwise d is rejected with the
        // failure text given by the caller.
        waitRemoved(seconds)
            .done([d](Result result) { d.resolve(result); })
            .fail(this, [this, d, failure](Result) { m_steps->reject(d, failure); });
    };
    eject()
        .fail(this,
            [this, d, collectedEarly, awaitCollection](Result result) {
                // An early removal overrides any eject failure, since the card is with the driver.
                if (collectedEarly())
                    return;
                // A failure other than the mouth-sensor timeout means the card was not handed out,
                // so there is nothing to wait for.
                if (result.error != mouthSensorTimeout()) {
                    m_steps->reject(d, "Eject failed: " + result.error);
                    return;
                }
                // The dispenser answered the eject as done: the card may still reach the mouth
                // and be taken, so it is awaited (and drawn back) as any card handed out.
                s_log.warning(
                    QStringLiteral("Card may still reach the mouth : waiting for it to be collected"));
                awaitCollection("Eject failed: " + result.error);
            })
        .done(this, [collectedEarly, awaitCollection](Result) {
            // After a successful eject, the wait starts unless the removal was already seen.
            if (!collectedEarly())
                awaitCollection(QStringLiteral("Card not collected"));
        });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::waitRemoved(int seconds)
{
    s_log.info(QStringLiteral("Waiting for card to be collected (timeout=%1 sec)").arg(seconds));
    Deferred<Result> d;
    // The driver may take the card as the time runs out, while it is being drawn back in: the
    // retraction then fails, and the card is with the driver all the same.
    const auto taken = QSharedPointer<bool>::create(false);
    const QMetaObject::Connection removal
        = connect(&m_dispenser, &Dispenser::cardRemoved, this, [taken] { *taken = true; });
    // The report of the removal is lost when the broker is away as the driver takes the card.
    // The retraction then finds nothing, and the card counts as collected when it was seen in
    // the mouth and the dispenser, as last heard (its status comes again on every reconnection),
    // is up and shows no card in the mouth or on the reader and no jam. Not when the retraction
    // was answered as done: the card was drawn in then, even if it never reached the reader.
    const auto seenInMouth = QSharedPointer<bool>::create(m_dispenser.cardInMouth());
    const QMetaObject::Connection mouth = connect(&m_dispenser, &Dispenser::cardInMouthChanged, this,
        [this, seenInMouth] { *seenInMouth = *seenInMouth || m_dispenser.cardInMouth(); });
    const auto stopWatching = [removal, mouth] {
        disconnect(removal);
        disconnect(mouth);
    };
    // On a timely collection d resolves with a null tag. On a timeout the card is retracted, and a
    // successful retraction rejects d with "Card not collected".
    m_dispenser.waitCollect(seconds)
        .done(this,
            [this, d, stopWatching](Dispenser::Result) {
                stopWatching();
                s_log.info(QStringLiteral("Card collected successfully"));
                m_steps->resolve(d, Tag::Ptr());
            })
        .fail(this, [this, d, taken, seenInMouth, stopWatching](Dispenser::Result) {
            retract()
                .done(this,
                    [this, d, stopWatching](Result) {
                        stopWatching();
                        m_steps->reject(d, QStringLiteral("Card not collected"));
                    })
                .fail(this, [this, d, taken, seenInMouth, stopWatching](Result result) {
                    stopWatching();
                    // A removal reported at any time during the wait or the retraction wins over
                    // the retraction's failure.
                    if (*taken) {
                        s_log.info(QStringLiteral("Card collected while being retracted"));
                        m_steps->resolve(d, Tag::Ptr());
                        return;
                    }
                    // Example: the card was seen in the mouth, the retraction failed with an error
                    // other than "Retract timeout", and the dispenser is active, not jammed and
                    // shows no card at either sensor. The card then counts as collected. A
                    // "Retract timeout" error is never counted this way.
                    if (*seenInMouth && result.error != retractTimeout() && m_dispenser.active()
                        && !m_dispenser.isJammed() && !m_dispenser.cardInMouth()
                        && !m_dispenser.cardInRfid()) {
                        s_log.warning(
                            QStringLiteral("Card no longer in the dispenser : counted as collected"));
                        m_steps->resolve(d, Tag::Ptr());
                        return;
                    }
                    m_steps->reject(d, QStringLiteral("Card not collected and card retract failed"));
                });
        });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::eject()
{
    s_log.info(QStringLiteral("Ejecting card"));
    Deferred<Result> d;
    // The watch exists before the eject request is made, so a mouth-sensor change reported before
    // the answer is seen.
    const SensorWatch watch(m_dispenser, &Dispenser::cardInMouthChanged, &Dispenser::cardInMouth);
    m_steps
        ->awaitMovement(
            d, watch, m_dispenser.eject(), QStringLiteral("Failed to eject card : "), mouthSensorTimeout())
        .done(this, [this, d]() {
            s_log.info(QStringLiteral("Card ejected successfully"));
            const Tag::Ptr card = m_steps->currCard();
            m_steps->resolve(d, card);
            // cardEjected is emitted after d has resolved, with the same card.
            emit cardEjected(card);
        });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::retract()
{
    s_log.info("Retracting card : " + Tag::uidOrNone(m_steps->currCard()));
    Deferred<Result> d;
    // A retraction is judged by the card reaching the reader's position, not by the mouth sensor.
    const SensorWatch watch(m_dispenser, &Dispenser::cardInRfidChanged, &Dispenser::cardInRfid);
    m_steps
        ->awaitMovement(d, watch, m_dispenser.accept(), QStringLiteral("Accept failed : "), retractTimeout())
        .done(this, [this, d]() {
            s_log.info("Retracted card : " + Tag::uidOrNone(m_steps->currCard()));
            // A successful retraction resolves with a null tag, not with the current card.
            m_steps->resolve(d, Tag::Ptr());
        });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::dispose(bool noCount)
{
    s_log.info("Disposing card : " + Tag::uidOrNone(m_steps->currCard()));
    // The failure is counted before the dispose request is sent, so readiness is re-judged at
    // once, whatever the dispose's outcome. noCount=true skips the count.
    if (!noCount)
        incrFailCount();
    return m_steps->relay(m_dispenser.dispose(), QStringLiteral("Dispose failed : "))
        .done(this, [this](Result) { s_log.info("Card disposed : " + Tag::uidOrNone(m_steps->currCard())); });
}

// ---------------------------------------------------------------------------
// Accepting

Deferred<CardIssuer::Result> CardIssuer::enableAccept()
{
    // The accepting operations below are passed straight to the acceptor, which shares this
    // issuer's CardSteps.
    return m_acceptor->enableAccept();
}

Deferred<CardIssuer::Result> CardIssuer::disableAccept()
{
    return m_acceptor->disableAccept();
}

Deferred<CardIssuer::Result> CardIssuer::acceptCard(int seconds)
{
    return m_acceptor->acceptCard(seconds);
}

Deferred<CardIssuer::Result> CardIssuer::waitCardInRfid(int seconds)
{
    return m_acceptor->waitCardInRfid(seconds);
}

Deferred<CardIssuer::Result> CardIssuer::waitInserted(int seconds)
{
    s_log.info(QStringLiteral("Waiting for card to be inserted : timeout=%1 sec").arg(seconds));
    Deferred<Result> d;
    // Waits for the issuer's own cardInserted, which comes from the acceptor only after a
    // successful read. By then the current card is already that card.
    Utils::waitSignal(this, &CardIssuer::cardInserted, CardSteps::secondsToMs(seconds))
        .done(this, [this, d]() { m_steps->resolve(d, m_steps->currCard()); })
        .fail(this, [this, d]() { m_steps->reject(d, QStringLiteral("Timeout")); });
    return d;
}

void CardIssuer::onCardInserted()
{
    // Whether the announcement starts a read is decided by the acceptor's flags.
    m_acceptor->onCardInserted();
}

void CardIssuer::readUnannouncedCard()
{
    m_acceptor->readUnannouncedCard();
}

Deferred<CardIssuer::Result> CardIssuer::readCard()
{
    return m_acceptor->readCard();
}

Deferred<CardIssuer::Result> CardIssuer::writeCard(Card::Ptr card)
{
    return m_acceptor->writeCard(card);
}

Deferred<CardIssuer::Result> CardIssuer::returnCard(Card::Ptr card)
{
    // The eject starts only after a successful write. A failed write rejects without an eject.
    return writeCard(card).then(this, [this](Result) { return eject(); });
}

Deferred<CardIssuer::Result> CardIssuer::collectCard()
{
    return m_acceptor->collectCard();
}

// ---------------------------------------------------------------------------
// Self-tests

Deferred<CardIssuer::Result> CardIssuer::testDispense()
{
    // The self-tests run through this issuer as their host and through the shared CardSteps.
    return m_selfTests->testDispense();
}

Deferred<CardIssuer::Result> CardIssuer::testAcceptEject()
{
    return m_selfTests->testAcceptEject();
}

Deferred<CardIssuer::Result> CardIssuer::testAcceptDispose()
{
    return m_selfTests->testAcceptDispose();
}

} // namespace manager
