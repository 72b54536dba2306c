/*
 * Carries out the card issuer's exit-side work on the shared CardSteps helpers and the dispenser:
 * it switches acceptance on and off, waits for a card on the reader, reads inserted cards, writes
 * cards and disposes of collected ones. Two flags, updated by the dispenser's cardInRfid and
 * cardInMouth signals, decide whether a cardInserted announcement starts a read or is ignored as a
 * repeat. m_insertedReads counts the inserted-card reads under way, for isReadingInserted().
 * Results are settled through the CardSteps resolve, reject and disableAndResolve calls, which
 * also keep the current card.
 */
#include "devices/CardAcceptor.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "devices/CardSteps.h"
#include "devices/SensorWatch.h"

namespace manager {

namespace {

// The log name is "CardIssuer", so these lines appear under the issuer's name.
const Log s_log(QStringLiteral("CardIssuer"));

} // namespace

CardAcceptor::CardAcceptor(CardSteps& steps)
    : m_steps(steps)
    , m_dispenser(steps.dispenser())
{
}

CardAcceptor::~CardAcceptor() = default;

void CardAcceptor::connectSignals()
{
    // A card that reaches the reader is a new insertion. A read one is forgotten once it has left,
    // so that the next card's announcement, which may come before its status, is read.
    connect(&m_dispenser, &Dispenser::cardInRfidChanged, this, [this] {
        // A card arriving on the reader clears both flags at once. Leaving it goes through
        // forgetLeftCard(), which may keep them.
        if (m_dispenser.cardInRfid()) {
            m_insertionRead = false;
            m_announcementDue = false;
        } else {
            forgetLeftCard();
        }
    });
    connect(&m_dispenser, &Dispenser::cardInMouthChanged, this, &CardAcceptor::forgetLeftCard);
}

void CardAcceptor::forgetLeftCard()
{
    // While a card is still on the reader, its read and its pending announcement stay recorded.
    if (m_dispenser.cardInRfid())
        return;
    // A card read before its announcement came may still get it while it lies in the mouth.
    if (m_announcementDue && m_dispenser.cardInMouth())
        return;
    m_insertionRead = false;
    m_announcementDue = false;
}

Deferred<CardAcceptor::Result> CardAcceptor::enableAccept()
{
    s_log.info(QStringLiteral("Enabling automatic card acceptance"));
    return m_steps.relay(m_dispenser.enableAccept());
}

Deferred<CardAcceptor::Result> CardAcceptor::disableAccept()
{
    s_log.info(QStringLiteral("Disabling automatic card acceptance"));
    return m_steps.relay(m_dispenser.disableAccept());
}

Deferred<CardAcceptor::Result> CardAcceptor::acceptCard(int seconds)
{
    // A card drawn in while acceptance is being enabled may be reported
    // before the reply; it must not be missed.
    const SensorWatch watch(m_dispenser, &Dispenser::cardInRfidChanged, &Dispenser::cardInRfid);
    // The same watch goes on to the wait. On a failed enable it is stopped here, and no wait is
    // started.
    return enableAccept().fail([watch](Result) { watch.stop(); }).then(this, [this, seconds, watch](Result) {
        return waitCardInRfidWatched(seconds, watch);
    });
}

Deferred<CardAcceptor::Result> CardAcceptor::waitCardInRfid(int seconds)
{
    // Nothing watched before: only a change from now on counts.
    return waitCardInRfidWatched(seconds, SensorWatch(m_dispenser, &Dispenser::cardInRfidChanged));
}

Deferred<CardAcceptor::Result> CardAcceptor::waitCardInRfidWatched(int seconds, const SensorWatch& watch)
{
    s_log.info(QStringLiteral("Waiting for card to be placed on Rfid : timeout=%1 sec").arg(seconds));
    Deferred<Result> d;
    // A card already in the mouth ends the wait at once with the current card, without the watch.
    if (m_dispenser.cardInMouth()) {
        watch.stop();
        m_steps.resolve(d, m_steps.currCard());
        return d;
    }
    // Resolves with the current card when the watched sensor reports in time, and rejects with
    // "Timeout" otherwise.
    watch.await(CardSteps::secondsToMs(seconds))
        .done(this, [this, d]() { m_steps.resolve(d, m_steps.currCard()); })
        .fail(this, [this, d]() { m_steps.reject(d, QStringLiteral("Timeout")); });
    return d;
}

void CardAcceptor::onCardInserted()
{
    s_log.info(QStringLiteral("Card inserted"));
    // Example: a card is read through readUnannouncedCard(), and its announcement comes
    // afterwards. The announcement then only clears m_announcementDue, and the flags are dropped
    // if the card has left the reader.
    if (m_insertionRead) {
        s_log.warning(QStringLiteral("Card already read since it reached the reader : not read again"));
        m_announcementDue = false;
        forgetLeftCard();
        return;
    }
    readInserted();
}

void CardAcceptor::readUnannouncedCard()
{
    s_log.info(QStringLiteral("Reading a card that was not announced"));
    // Marks the announcement as still to come, so that forgetLeftCard() keeps the flags while this
    // card lies in the mouth.
    m_announcementDue = true;
    readInserted();
}

void CardAcceptor::readInserted()
{
    // Set before the read starts, so that an announcement arriving during the read does not start
    // a second one.
    m_insertionRead = true;
    // Both handlers below decrement the counter again, so isReadingInserted() stays true only
    // while a read is pending.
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
            // A tag that is not a Card, or no tag at all, is reported as unusable instead of
            // inserted.
            const Card::Ptr card = result.tag.dynamicCast<Card>();
            if (!card) {
                const QString reason = "Invalid card : uid=" + Tag::uidOrNone(result.tag);
                s_log.error(reason);
                emit cardUnusable(reason);
                return;
            }
            s_log.info(QStringLiteral("Card read successfully : uid=%1 name=%2")
                           .arg(logQuote(card->uid()), logQuote(card->name())));
            // The current card is stored before cardInserted is emitted, so listeners already find
            // it as the card on the reader.
            m_steps.setCurrCard(card);
            emit cardInserted(card);
        });
}

Deferred<CardAcceptor::Result> CardAcceptor::readCard()
{
    s_log.info(QStringLiteral("Reading card"));
    Deferred<Result> d;
    // If no card is found, d is rejected with "Failed to find card". Otherwise the found card is
    // read, and d settles with the outcome of that read.
    m_steps.enableAndFind(d, QStringLiteral("Failed to find card"), [this, d](Tag::Ptr) {
        m_steps.rfid()
            .readCard(QStringLiteral("auto"), 1)
            .fail(this,
                [this, d](
                    RFID::Result result) { m_steps.reject(d, "Failed to read card : " + result.error); })
            .done(this, [this, d](RFID::Result read) {
                s_log.info(QStringLiteral("Card read successfully"));
                // d is resolved with the card stored in CardSteps, not with the read result
                // directly.
                m_steps.setCurrCard(read.tag);
                m_steps.resolve(d, m_steps.currCard());
            });
    });
    return d;
}

Deferred<CardAcceptor::Result> CardAcceptor::writeCard(Card::Ptr card)
{
    s_log.info(
        QStringLiteral("Writing card : uid=%1 name=%2").arg(Tag::uidOrNone(card), Card::nameOrNone(card)));
    Deferred<Result> d;
    m_steps.rfid()
        .writeCard(card)
        .fail(this,
            [this, d](RFID::Result result) { m_steps.reject(d, "Write card failed : " + result.error); })
        .done(this, [this, d](RFID::Result written) {
            s_log.info("Card written successfully : " + Tag::uidOrNone(written.tag));
            m_steps.setCurrCard(written.tag);
            // After a successful write, the reader is disabled and d resolves with the written
            // card, logged after the resolve.
            m_steps.disableAndResolve(
                d, [this] { return m_steps.currCard(); }, CardSteps::DisableLog::AfterResolve);
        });
    return d;
}

Deferred<CardAcceptor::Result> CardAcceptor::collectCard()
{
    s_log.info("Collecting card : uid=" + Tag::uidOrNone(m_steps.currCard()));
    Deferred<Result> d;
    // Collecting a card means disposing of it. On success d resolves with a null tag, and a
    // dispenser failure rejects d with the dispenser's description.
    m_dispenser.dispose()
        .fail(this, [this, d](Dispenser::Result result) { m_steps.reject(d, result.description); })
        .done(this, [this, d](Dispenser::Result) {
            m_steps.disableAndResolve(
                d, [] { return Tag::Ptr(); }, CardSteps::DisableLog::None);
        });
    return d;
}

} // namespace manager
