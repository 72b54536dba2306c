/*
 * Runs the maintenance self-tests as chains of the issuer's own operations, reached through its
 * Host interface. The dispenser's sensors, read at the start, choose which chain runs, and every
 * disposal passes true so none is counted.
 */
#include "devices/CardSelfTests.h"

#include "Common/Log.h"
#include "devices/CardSteps.h"

namespace manager {

namespace {

const Log s_log(QStringLiteral("CardIssuer"));

} // namespace

CardSelfTests::CardSelfTests(Host& issuer, CardSteps& steps, int insertTimeoutSec)
    : m_issuer(issuer)
    , m_steps(steps)
    , m_dispenser(steps.dispenser())
    , m_insertTimeoutSec(insertTimeoutSec)
{
}

CardSelfTests::~CardSelfTests() = default;

Deferred<CardSelfTests::Result> CardSelfTests::testDispense()
{
    return m_issuer.moveCardOnRfid().then(this, [this](Result) {
        Deferred<Result> d;
        // A failed read still disposes the card, then rejects with the read's failure rather than
        // the disposal's.
        m_issuer.readCardUid()
            .fail(this,
                [this, d](
                    Result readFailure) { CardSteps::rejectAfter(m_issuer.dispose(true), d, readFailure); })
            .done(this, [this, d](Result) {
                // d follows the whole eject, retract and dispose chain, so the first step that
                // fails settles it.
                d.follow(m_issuer.eject()
                             .then(this, [this](Result) { return m_issuer.retract(); })
                             .then(this, [this](Result) { return m_issuer.dispose(true); }));
            });
        return d;
    });
}

Deferred<CardSelfTests::Result> CardSelfTests::testAcceptEject()
{
    // A card in the mouth is checked first; it is retracted and then ejected again.
    if (m_dispenser.cardInMouth()) {
        s_log.info(QStringLiteral("Card in mouth. Retracting."));
        return m_issuer.retract().then(this, [this](Result) { return m_issuer.eject(); });
    }
    if (m_dispenser.cardInRfid()) {
        s_log.info(QStringLiteral("Card in RFID. Ejecting."));
        return m_issuer.eject();
    }
    Deferred<Result> d;
    m_steps.reject(d, QStringLiteral("No card found"));
    return d;
}

Deferred<CardSelfTests::Result> CardSelfTests::testAcceptDispose()
{
    const auto disposeIt = [this](Result) { return m_issuer.dispose(true); };
    if (m_dispenser.cardInMouth()) {
        s_log.info(QStringLiteral("Card in mouth. Retracting and disposing."));
        return m_issuer.retract().then(this, disposeIt);
    }
    if (m_dispenser.cardInRfid()) {
        s_log.info(QStringLiteral("Card in RFID. Disposing."));
        return m_issuer.dispose(true);
    }
    s_log.info(QStringLiteral("No card found. Waiting insert."));
    // Only with no card present does it wait up to the insert time-out for a card, and it disposes
    // the card it accepts.
    return m_issuer.acceptCard(m_insertTimeoutSec).then(this, disposeIt);
}

} // namespace manager
