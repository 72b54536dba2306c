#include "devices/CardIssuer.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/Utils.h"
#include "devices/SensorWatch.h"

#include <limits>

namespace manager {

namespace {

const Log s_log(QStringLiteral("CardIssuer"));

QString boolToStr(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString nameOrNone(const Card::Ptr& card)
{
    return card ? card->name() : QStringLiteral("<none>");
}

// Seconds as the milliseconds of a timer, without overflowing.
int secondsToMs(int seconds)
{
    return qMin(seconds, std::numeric_limits<int>::max() / 1000) * 1000;
}

// The dispenser's answer to an issue request while a card already lies on the
// RFID position: the card needed is there, so it counts as success.
constexpr int CardAlreadyAtRfid = 14;

// The failures of an eject answered as done and of a retraction answered as done whose sensor
// did not follow.
QString mouthSensorTimeout()
{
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
    , m_sensorTimeoutMs(sensorTimeoutMs)
    , m_cardSearchTimeoutMs(cardSearchTimeoutMs)
    , m_selfTestInsertTimeoutSec(selfTestInsertTimeoutSec)
{
    qRegisterMetaType<Tag::Ptr>("Tag::Ptr");
    qRegisterMetaType<Card::Ptr>("Card::Ptr");
    qRegisterMetaType<manager::CardIssuer::Result>();
    connectSignals();
}

CardIssuer::~CardIssuer() = default;

void CardIssuer::connectSignals()
{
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
        if (m_state == Error && m_reason == CardReadiness::noMoreCards())
            checkState();
    });
    // A card that reaches the reader is a new insertion. A read one is forgotten once it has left,
    // so that the next card's announcement, which may come before its status, is read.
    connect(&m_dispenser, &Dispenser::cardInRfidChanged, this, [this] {
        if (m_dispenser.cardInRfid()) {
            m_insertionRead = false;
            m_announcementDue = false;
        } else {
            forgetLeftCard();
        }
    });
    connect(&m_dispenser, &Dispenser::cardInMouthChanged, this, &CardIssuer::forgetLeftCard);
}

void CardIssuer::forgetLeftCard()
{
    if (m_dispenser.cardInRfid())
        return;
    // A card read before its announcement came may still get it while it lies in the mouth.
    if (m_announcementDue && m_dispenser.cardInMouth())
        return;
    m_insertionRead = false;
    m_announcementDue = false;
}

QString CardIssuer::cardLevel() const
{
    const QString model = m_dispenser.model();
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
    setState(verdict.state, verdict.reason);
    if (verdict.resetFailCount)
        resetFailCount();

    if (rfidState == RFID::CardFound && !m_currCard)
        setCurrCard(m_rfid.activeCard());
}

void CardIssuer::setState(State state, const QString& reason)
{
    if (state == m_state && reason == m_reason)
        return;
    const QString detail = reason.isEmpty() ? QString() : "(reason=" + reason + ")";
    s_log.info(QStringLiteral("State changed : (%1) %2 %3").arg(int(state)).arg(stateToStr(state), detail));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void CardIssuer::setCurrCard(Tag::Ptr tag)
{
    if (tag != m_currCard)
        m_currCard = tag;
}

void CardIssuer::incrFailCount()
{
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
    setCurrCard(tag);
}

void CardIssuer::onCardRemoved()
{
    emit cardRemoved(m_currCard);
    setCurrCard(Tag::Ptr());
}

void CardIssuer::onCardDisposed()
{
    emit cardDisposed(m_currCard);
    setCurrCard(Tag::Ptr());
}

// ---------------------------------------------------------------------------
// Settling

void CardIssuer::reject(const Deferred<Result>& d, const QString& message)
{
    s_log.error(logQuote(message));
    d.reject(Result { Tag::Ptr(), message });
}

void CardIssuer::resolve(const Deferred<Result>& d, Tag::Ptr tag)
{
    d.resolve(Result { tag, QString() });
}

void CardIssuer::disableAndResolve(Deferred<Result> d, std::function<Tag::Ptr()> tag, DisableLog log)
{
    m_rfid.disable()
        .done(this,
            [this, d, tag, log](RFID::Result) {
                if (log == DisableLog::BeforeResolve)
                    s_log.info(QStringLiteral("RFID disabled"));
                resolve(d, tag());
                if (log == DisableLog::AfterResolve)
                    s_log.info(QStringLiteral("RFID disabled"));
            })
        .fail(this, [this, d, tag](RFID::Result result) {
            // Rejecting here would have a correctly read or written card disposed of.
            s_log.error("RFID disable failed : " + logQuote(result.error));
            resolve(d, tag());
        });
}

void CardIssuer::enableAndFind(
    const Deferred<Result>& d, const QString& searchFailure, const std::function<void(Tag::Ptr)>& found)
{
    m_rfid.enable(false)
        .fail(this, [this, d](RFID::Result result) { reject(d, "RFID enable failed : " + result.error); })
        .done(this, [this, d, searchFailure, found](RFID::Result) {
            s_log.info(QStringLiteral("RFID enabled."));
            m_rfid.waitCardFound(m_cardSearchTimeoutMs)
                .fail(this,
                    [this, d, searchFailure](
                        RFID::Result result) { reject(d, searchFailure + " : " + result.error); })
                .done(this, [found](RFID::Result result) {
                    s_log.info("Card found : " + Tag::uidOrNone(result.tag));
                    found(result.tag);
                });
        });
}

void CardIssuer::disposeAndReject(const Deferred<Result>& d, bool noCount, const Result& failure)
{
    dispose(noCount).done([d, failure](Result) { d.reject(failure); }).fail([d, failure](Result) {
        d.reject(failure);
    });
}

Deferred<CardIssuer::Result> CardIssuer::relay(Deferred<Dispenser::Result> request, const QString& failure)
{
    Deferred<Result> d;
    request
        .fail(this, [this, d, failure](Dispenser::Result result) { reject(d, failure + result.description); })
        .done(this, [this, d](Dispenser::Result) { resolve(d, Tag::Ptr()); });
    return d;
}

Deferred<> CardIssuer::awaitMovement(const Deferred<Result>& d, const SensorWatch& watch,
    Deferred<Dispenser::Result> request, const QString& failure, const QString& timeout)
{
    Deferred<> moved;
    request
        .fail(this,
            [this, d, watch, failure](Dispenser::Result result) {
                watch.stop();
                reject(d, failure + result.description);
            })
        .done(this, [this, d, watch, timeout, moved](Dispenser::Result) {
            watch.await(m_sensorTimeoutMs)
                .done(this, [moved]() { moved.resolve(); })
                .fail(this, [this, d, timeout]() { reject(d, timeout); });
        });
    return moved;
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
    return moveCardOnRfid().then(this, [this](Result) {
        Deferred<Result> d;
        readCardUid()
            .done(this,
                [this, d](Result result) {
                    d.resolve(result);
                    emit cardPrepared(result.tag);
                })
            .fail(this, [this, d](Result readFailure) { disposeAndReject(d, false, readFailure); });
        return d;
    });
}

Deferred<CardIssuer::Result> CardIssuer::moveCardOnRfid()
{
    s_log.info(QStringLiteral("Moving card on RFID"));
    Deferred<Result> d;
    if (m_dispenser.cardInRfid()) {
        s_log.warning(QStringLiteral("Card already present. Skipping."));
        resolve(d, Tag::Ptr());
    } else if (m_dispenser.cardInMouth()) {
        s_log.warning(QStringLiteral("Card in mouth. Retracting."));
        d.follow(relay(m_dispenser.accept(), QStringLiteral("Accept failed : ")));
    } else {
        m_dispenser.issue()
            .done(this, [this, d](Dispenser::Result) { resolve(d, Tag::Ptr()); })
            .fail(this, [this, d](Dispenser::Result result) {
                if (result.code == CardAlreadyAtRfid)
                    resolve(d, Tag::Ptr());
                else
                    reject(d, "Issue failed : " + result.description);
            });
    }
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::readCardUid()
{
    s_log.info(QStringLiteral("Reading card UID"));
    Deferred<Result> d;
    if (m_rfid.state() == RFID::CardFound) {
        const Tag::Ptr tag = m_rfid.activeCard();
        s_log.info("Card already present : " + Tag::uidOrNone(tag));
        disableAndResolve(
            d, [tag] { return tag; }, DisableLog::BeforeResolve);
        return d;
    }
    enableAndFind(d, QStringLiteral("Failed to find card"), [this, d](Tag::Ptr tag) {
        setCurrCard(tag);
        disableAndResolve(
            d, [this] { return m_currCard; }, DisableLog::BeforeResolve);
    });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::createCard(Card::Ptr card)
{
    s_log.info("Creating card : " + nameOrNone(card));
    Deferred<Result> d;
    if (!card) {
        reject(d, QStringLiteral("Create card failed : No card to write"));
        return d;
    }
    enableAndFind(d, QStringLiteral("Card search failed"), [this, d, card](Tag::Ptr) {
        m_rfid.createCard(card->name())
            .fail(this, [this, d](RFID::Result result) { reject(d, "Create card failed : " + result.error); })
            .done(this, [this, d, card](RFID::Result created) {
                s_log.info("Writing card : " + Tag::uidOrNone(created.tag));
                m_rfid.writeCard(card)
                    .fail(this,
                        [this, d](RFID::Result result) { reject(d, "Write card failed : " + result.error); })
                    .done(this, [this, d](RFID::Result written) {
                        s_log.info("Card written successfully : " + Tag::uidOrNone(written.tag));
                        setCurrCard(written.tag);
                        resetFailCount();
                        disableAndResolve(
                            d, [this] { return m_currCard; }, DisableLog::AfterResolve);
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
    if (m_currCard) {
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
    const QMetaObject::Connection removal
        = connect(&m_dispenser, &Dispenser::cardRemoved, this, [takenEarly] { *takenEarly = true; });
    const auto collectedEarly = [this, d, takenEarly, removal] {
        disconnect(removal);
        if (!*takenEarly)
            return false;
        s_log.info(QStringLiteral("Card collected successfully"));
        resolve(d, Tag::Ptr());
        return true;
    };
    // A card handed out is awaited, and drawn back when not taken; `failure` is the outcome then.
    const auto awaitCollection = [this, d, seconds](const QString& failure) {
        waitRemoved(seconds)
            .done([d](Result result) { d.resolve(result); })
            .fail(this, [this, d, failure](Result) { reject(d, failure); });
    };
    eject()
        .fail(this,
            [this, d, collectedEarly, awaitCollection](Result result) {
                if (collectedEarly())
                    return;
                if (result.error != mouthSensorTimeout()) {
                    reject(d, "Eject failed: " + result.error);
                    return;
                }
                // The dispenser answered the eject as done: the card may still reach the mouth
                // and be taken, so it is awaited (and drawn back) as any card handed out.
                s_log.warning(
                    QStringLiteral("Card may still reach the mouth : waiting for it to be collected"));
                awaitCollection("Eject failed: " + result.error);
            })
        .done(this, [collectedEarly, awaitCollection](Result) {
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
    m_dispenser.waitCollect(seconds)
        .done(this,
            [this, d, stopWatching](Dispenser::Result) {
                stopWatching();
                s_log.info(QStringLiteral("Card collected successfully"));
                resolve(d, Tag::Ptr());
            })
        .fail(this, [this, d, taken, seenInMouth, stopWatching](Dispenser::Result) {
            retract()
                .done(this,
                    [this, d, stopWatching](Result) {
                        stopWatching();
                        reject(d, QStringLiteral("Card not collected"));
                    })
                .fail(this, [this, d, taken, seenInMouth, stopWatching](Result result) {
                    stopWatching();
                    if (*taken) {
                        s_log.info(QStringLiteral("Card collected while being retracted"));
                        resolve(d, Tag::Ptr());
                        return;
                    }
                    if (*seenInMouth && result.error != retractTimeout() && m_dispenser.active()
                        && !m_dispenser.isJammed() && !m_dispenser.cardInMouth()
                        && !m_dispenser.cardInRfid()) {
                        s_log.warning(
                            QStringLiteral("Card no longer in the dispenser : counted as collected"));
                        resolve(d, Tag::Ptr());
                        return;
                    }
                    reject(d, QStringLiteral("Card not collected and card retract failed"));
                });
        });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::eject()
{
    s_log.info(QStringLiteral("Ejecting card"));
    Deferred<Result> d;
    const SensorWatch watch(m_dispenser, &Dispenser::cardInMouthChanged, &Dispenser::cardInMouth);
    awaitMovement(
        d, watch, m_dispenser.eject(), QStringLiteral("Failed to eject card : "), mouthSensorTimeout())
        .done(this, [this, d]() {
            s_log.info(QStringLiteral("Card ejected successfully"));
            const Tag::Ptr card = m_currCard;
            resolve(d, card);
            emit cardEjected(card);
        });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::retract()
{
    s_log.info("Retracting card : " + Tag::uidOrNone(m_currCard));
    Deferred<Result> d;
    const SensorWatch watch(m_dispenser, &Dispenser::cardInRfidChanged, &Dispenser::cardInRfid);
    awaitMovement(d, watch, m_dispenser.accept(), QStringLiteral("Accept failed : "), retractTimeout())
        .done(this, [this, d]() {
            s_log.info("Retracted card : " + Tag::uidOrNone(m_currCard));
            resolve(d, Tag::Ptr());
        });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::dispose(bool noCount)
{
    s_log.info("Disposing card : " + Tag::uidOrNone(m_currCard));
    if (!noCount)
        incrFailCount();
    return relay(m_dispenser.dispose(), QStringLiteral("Dispose failed : ")).done(this, [this](Result) {
        s_log.info("Card disposed : " + Tag::uidOrNone(m_currCard));
    });
}

// ---------------------------------------------------------------------------
// Accepting

Deferred<CardIssuer::Result> CardIssuer::enableAccept()
{
    s_log.info(QStringLiteral("Enabling automatic card acceptance"));
    return relay(m_dispenser.enableAccept());
}

Deferred<CardIssuer::Result> CardIssuer::disableAccept()
{
    s_log.info(QStringLiteral("Disabling automatic card acceptance"));
    return relay(m_dispenser.disableAccept());
}

Deferred<CardIssuer::Result> CardIssuer::acceptCard(int seconds)
{
    // A card drawn in while acceptance is being enabled may be reported
    // before the reply; it must not be missed.
    const SensorWatch watch(m_dispenser, &Dispenser::cardInRfidChanged, &Dispenser::cardInRfid);
    return enableAccept().fail([watch](Result) { watch.stop(); }).then(this, [this, seconds, watch](Result) {
        return waitCardInRfidWatched(seconds, watch);
    });
}

Deferred<CardIssuer::Result> CardIssuer::waitCardInRfid(int seconds)
{
    // Nothing watched before: only a change from now on counts.
    return waitCardInRfidWatched(seconds, SensorWatch(m_dispenser, &Dispenser::cardInRfidChanged));
}

Deferred<CardIssuer::Result> CardIssuer::waitCardInRfidWatched(int seconds, const SensorWatch& watch)
{
    s_log.info(QStringLiteral("Waiting for card to be placed on Rfid : timeout=%1 sec").arg(seconds));
    Deferred<Result> d;
    if (m_dispenser.cardInMouth()) {
        watch.stop();
        resolve(d, m_currCard);
        return d;
    }
    watch.await(secondsToMs(seconds))
        .done(this, [this, d]() { resolve(d, m_currCard); })
        .fail(this, [this, d]() { reject(d, QStringLiteral("Timeout")); });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::waitInserted(int seconds)
{
    s_log.info(QStringLiteral("Waiting for card to be inserted : timeout=%1 sec").arg(seconds));
    Deferred<Result> d;
    Utils::waitSignal(this, &CardIssuer::cardInserted, secondsToMs(seconds))
        .done(this, [this, d]() { resolve(d, m_currCard); })
        .fail(this, [this, d]() { reject(d, QStringLiteral("Timeout")); });
    return d;
}

void CardIssuer::onCardInserted()
{
    s_log.info(QStringLiteral("Card inserted"));
    if (m_insertionRead) {
        s_log.warning(QStringLiteral("Card already read since it reached the reader : not read again"));
        m_announcementDue = false;
        forgetLeftCard();
        return;
    }
    readInserted();
}

void CardIssuer::readUnannouncedCard()
{
    s_log.info(QStringLiteral("Reading a card that was not announced"));
    m_announcementDue = true;
    readInserted();
}

void CardIssuer::readInserted()
{
    m_insertionRead = true;
    ++m_insertedReads;
    readCard()
        .fail(this,
            [this](Result result) {
                --m_insertedReads;
                const QString reason = "Read card failed : " + logQuote(result.error);
                s_log.error(reason);
                emit cardUnusable(reason);
            })
        .done(this, [this](Result result) {
            --m_insertedReads;
            const Card::Ptr card = result.tag.dynamicCast<Card>();
            if (!card) {
                const QString reason = "Invalid card : uid=" + Tag::uidOrNone(result.tag);
                s_log.error(reason);
                emit cardUnusable(reason);
                return;
            }
            s_log.info(QStringLiteral("Card read successfully : uid=%1 name=%2")
                           .arg(logQuote(card->uid()), logQuote(card->name())));
            setCurrCard(card);
            emit cardInserted(card);
        });
}

Deferred<CardIssuer::Result> CardIssuer::readCard()
{
    s_log.info(QStringLiteral("Reading card"));
    Deferred<Result> d;
    enableAndFind(d, QStringLiteral("Failed to find card"), [this, d](Tag::Ptr) {
        m_rfid.readCard(QStringLiteral("auto"), 1)
            .fail(
                this, [this, d](RFID::Result result) { reject(d, "Failed to read card : " + result.error); })
            .done(this, [this, d](RFID::Result read) {
                s_log.info(QStringLiteral("Card read successfully"));
                setCurrCard(read.tag);
                resolve(d, m_currCard);
            });
    });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::writeCard(Card::Ptr card)
{
    s_log.info(QStringLiteral("Writing card : uid=%1 name=%2").arg(Tag::uidOrNone(card), nameOrNone(card)));
    Deferred<Result> d;
    m_rfid.writeCard(card)
        .fail(this, [this, d](RFID::Result result) { reject(d, "Write card failed : " + result.error); })
        .done(this, [this, d](RFID::Result written) {
            s_log.info("Card written successfully : " + Tag::uidOrNone(written.tag));
            setCurrCard(written.tag);
            disableAndResolve(
                d, [this] { return m_currCard; }, DisableLog::AfterResolve);
        });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::returnCard(Card::Ptr card)
{
    return writeCard(card).then(this, [this](Result) { return eject(); });
}

Deferred<CardIssuer::Result> CardIssuer::collectCard()
{
    s_log.info("Collecting card : uid=" + Tag::uidOrNone(m_currCard));
    Deferred<Result> d;
    m_dispenser.dispose()
        .fail(this, [this, d](Dispenser::Result result) { reject(d, result.description); })
        .done(this, [this, d](Dispenser::Result) {
            disableAndResolve(
                d, [] { return Tag::Ptr(); }, DisableLog::None);
        });
    return d;
}

// ---------------------------------------------------------------------------
// Self-tests

Deferred<CardIssuer::Result> CardIssuer::testDispense()
{
    return moveCardOnRfid().then(this, [this](Result) {
        Deferred<Result> d;
        readCardUid()
            .fail(this, [this, d](Result readFailure) { disposeAndReject(d, true, readFailure); })
            .done(this, [this, d](Result) {
                d.follow(eject().then(this, [this](Result) { return retract(); }).then(this, [this](Result) {
                    return dispose(true);
                }));
            });
        return d;
    });
}

Deferred<CardIssuer::Result> CardIssuer::testAcceptEject()
{
    if (m_dispenser.cardInMouth()) {
        s_log.info(QStringLiteral("Card in mouth. Retracting."));
        return retract().then(this, [this](Result) { return eject(); });
    }
    if (m_dispenser.cardInRfid()) {
        s_log.info(QStringLiteral("Card in RFID. Ejecting."));
        return eject();
    }
    Deferred<Result> d;
    reject(d, QStringLiteral("No card found"));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::testAcceptDispose()
{
    const auto disposeIt = [this](Result) { return dispose(true); };
    if (m_dispenser.cardInMouth()) {
        s_log.info(QStringLiteral("Card in mouth. Retracting and disposing."));
        return retract().then(this, disposeIt);
    }
    if (m_dispenser.cardInRfid()) {
        s_log.info(QStringLiteral("Card in RFID. Disposing."));
        return dispose(true);
    }
    s_log.info(QStringLiteral("No card found. Waiting insert."));
    return acceptCard(m_selfTestInsertTimeoutSec).then(this, disposeIt);
}

} // namespace manager
