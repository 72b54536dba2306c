/*
 * Holds the steps the issuer's operations share and the card believed to lie on the reader. Each
 * step settles the caller's Deferred: reject logs the message and gives a null tag, and resolve
 * gives the tag with no error. relay and awaitMovement turn dispenser requests into results, while
 * enableAndFind and disableAndResolve bracket the reader work.
 */
#include "devices/CardSteps.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "devices/SensorWatch.h"

#include <limits>

namespace manager {

namespace {

const Log s_log(QStringLiteral("CardIssuer"));

} // namespace

CardSteps::CardSteps(RFID& rfid, Dispenser& dispenser, int sensorTimeoutMs, int cardSearchTimeoutMs)
    : m_rfid(rfid)
    , m_dispenser(dispenser)
    , m_sensorTimeoutMs(sensorTimeoutMs)
    , m_cardSearchTimeoutMs(cardSearchTimeoutMs)
{
}

CardSteps::~CardSteps() = default;

void CardSteps::setCurrCard(Tag::Ptr tag)
{
    if (tag != m_currCard)
        m_currCard = tag;
}

void CardSteps::reject(const Deferred<Result>& d, const QString& message) const
{
    s_log.error(logQuote(message));
    d.reject(Result { Tag::Ptr(), message });
}

void CardSteps::resolve(const Deferred<Result>& d, Tag::Ptr tag) const
{
    d.resolve(Result { tag, QString() });
}

// tag is called only when the disable settles, so it yields the card as recorded by then, not as
// it was when the call was made.
void CardSteps::disableAndResolve(Deferred<Result> d, std::function<Tag::Ptr()> tag, DisableLog log)
{
    m_rfid.disable()
        .done(this,
            [this, d, tag, log](RFID::Result) {
                // The option only places the "RFID disabled" line before the resolve, after it, or
                // nowhere.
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

void CardSteps::enableAndFind(
    const Deferred<Result>& d, const QString& searchFailure, const std::function<void(Tag::Ptr)>& found)
{
    // The search starts only once the enable succeeds, so a failed enable never reaches
    // waitCardFound.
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

void CardSteps::rejectAfter(Deferred<Result> step, const Deferred<Result>& d, const Result& failure)
{
    step.done([d, failure](Result) { d.reject(failure); }).fail([d, failure](Result) { d.reject(failure); });
}

int CardSteps::secondsToMs(int seconds)
{
    // Clamped before multiplying: with a 32-bit int, 3000000 s gives 2147483 × 1000 = 2147483000
    // ms instead of overflowing; negative seconds pass through as negative milliseconds.
    return qMin(seconds, std::numeric_limits<int>::max() / 1000) * 1000;
}

Deferred<CardSteps::Result> CardSteps::relay(Deferred<Dispenser::Result> request, const QString& failure)
{
    Deferred<Result> d;
    // The description is appended to failure with no separator, so failure must carry its own.
    request
        .fail(this, [this, d, failure](Dispenser::Result result) { reject(d, failure + result.description); })
        .done(this, [this, d](Dispenser::Result) { resolve(d, Tag::Ptr()); });
    return d;
}

Deferred<> CardSteps::awaitMovement(const Deferred<Result>& d, const SensorWatch& watch,
    Deferred<Dispenser::Result> request, const QString& failure, const QString& timeout)
{
    // moved only ever resolves; every failure lands on d, so a caller continuing from moved never
    // hears of a failure there.
    Deferred<> moved;
    request
        .fail(this,
            [this, d, watch, failure](Dispenser::Result result) {
                watch.stop();
                reject(d, failure + result.description);
            })
        .done(this, [this, d, watch, timeout, moved](Dispenser::Result) {
            // The sensor time-out starts when the dispenser replies, not when the request is sent.
            watch.await(m_sensorTimeoutMs)
                .done(this, [moved]() { moved.resolve(); })
                .fail(this, [this, d, timeout]() { reject(d, timeout); });
        });
    return moved;
}

} // namespace manager
