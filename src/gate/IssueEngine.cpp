/*
 * Keeps a prepared card on the issuer's reader whenever the lane is Idle or collecting data. A
 * transaction leaves DataCollect only when both the current transaction's camera readings and that
 * card are in. m_prepared is the shared record of the preparation: prepareCard makes it pending
 * and its callbacks resolve or reject it. Card disposal and enterIdle reset a finished one to
 * rejected, and a rejected one is retried through m_retryTimer or an issuer state change. After
 * the driver's go-ahead, processCard writes the card and the base presents it.
 */
#include "gate/IssueEngine.h"

#include "Common/LogQuote.h"
#include "devices/Button.h"
#include "devices/Loop.h"
#include "devices/ZELKv1Card.h"
#include "gate/VAXReading.h"

#include <QTimer>

namespace {

// A rejected Deferred is the "no card ready" value, which preparationWanted takes as a reason to
// prepare.
Deferred<> noPreparation()
{
    Deferred<> none;
    none.reject();
    return none;
}

} // namespace

IssueEngine::IssueEngine(Host* terminal, QObject* parent)
    : Engine(terminal, parent)
    , m_prepared(noPreparation())
{
    // Single-shot, and prepareCard starts it only when inactive, so a run of failures queues just
    // one retry.
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &IssueEngine::retryPreparation);
}

IssueEngine::~IssueEngine() = default;

Deferred<> IssueEngine::cardMovementDone() const
{
    const Deferred<> done;
    // Follows the preparation held at the time of the call; a preparation started later is not
    // waited for.
    m_prepared.done(this, [done] { done.resolve(); }).fail(this, [done] { done.resolve(); });
    return done;
}

void IssueEngine::start()
{
    connectCommon();
    connect(terminal()->loop(), &manager::Loop::vehicleLeft, this, &IssueEngine::onVehicleLeft);
    connect(terminal()->button(), &manager::Button::pressed, this, &IssueEngine::onButtonPressed);
    connect(terminal()->cardIssuer(), &manager::CardIssuer::cardDisposed, this, &IssueEngine::onCardDisposed);
    connect(terminal()->cardIssuer(), &manager::CardIssuer::cardRemoved, this, &IssueEngine::onCardCollected);
    connect(terminal()->cardIssuer(), &manager::CardIssuer::stateChanged, this,
        &IssueEngine::onIssuerStateChanged);
    // Set after every connection, so enterIdle's first preparation and any issuer event it causes
    // find their handlers in place.
    session()->setState(Session::Idle);
}

void IssueEngine::simButtonPressed()
{
    onButtonPressed();
}

// ---------------------------------------------------------------------------
// Events

void IssueEngine::onVehicleLeft()
{
    log().info(QStringLiteral("Vehicle left"));
    const Session::State state = session()->state();
    // A vehicle that leaves before its card is written sends the lane back to Idle, which resets
    // the session and keeps a card ready.
    if (state == Session::WaitUser || state == Session::DataCollect)
        session()->setState(Session::Idle);
    else
        logIgnored();
}

void IssueEngine::onButtonPressed()
{
    log().info(QStringLiteral("Button pressed"));
    // Stored before driverActed, so a press during DataCollect, which driverActed ignores, still
    // leads to Permission in checkDataCollected.
    session()->setButtonPressed(true);
    driverActed(session()->state());
}

void IssueEngine::onCardDisposed(Tag::Ptr tag)
{
    log().info(QStringLiteral("Card disposed : uid=") + Tag::uidOrNone(tag));
    // Outside Idle and DataCollect no card is kept ready, so a disposal prompts nothing.
    if (!keepsCardReady()) {
        logIgnored();
        return;
    }
    // The card that was ready is gone: a waiting vehicle waits for its
    // replacement, not for the old preparation.
    if (m_prepared.isResolved())
        m_prepared = noPreparation();
    // Not into a lane stopped meanwhile: a card test may be moving cards.
    QTimer::singleShot(m_timing.reprepareMs, this, [this] {
        // Checked again after reprepareMs (1000 by default), since the state may have changed
        // meanwhile.
        if (keepsCardReady())
            prepareCard();
    });
}

void IssueEngine::onCardCollected(Tag::Ptr tag)
{
    // A null tag logs an empty uid; nothing else happens here.
    log().info(QStringLiteral("Card collected : ") + (tag ? logQuote(tag->uid()) : QString()));
}

void IssueEngine::enterIdle()
{
    // A preparation still under way keeps going: a second one would move
    // another card towards the reader.
    if (m_prepared.isResolved())
        m_prepared = noPreparation();
    // resetSession runs before prepareCard, so a card id set by the preparation is not wiped by
    // the reset.
    resetSession();
    prepareCard();
    // Deferred through moveOn because this runs inside the announcement of Idle. onVehiclePresent
    // ignored the arrival while the lane was busy, so a vehicle already on the loop is served now.
    if (terminal()->loop()->isOccupied())
        moveOn(Session::Idle, Session::DataCollect);
}

void IssueEngine::onIssuerStateChanged()
{
    // Any state but Error: an issuer back from an error often holds a card on the reader or in
    // the mouth (Busy), never becoming Ready until a preparation takes that card.
    if (terminal()->cardIssuer()->state() != manager::CardIssuer::Error)
        retryPreparation();
}

// ---------------------------------------------------------------------------
// Steps

void IssueEngine::prepareCard()
{
    log().info(QStringLiteral("Preparing card"));
    // A second request would move another card toward the reader; the pending preparation's result
    // serves both callers.
    if (m_prepared.isPending()) {
        log().warning(QStringLiteral("Card preparation already in progress. Skipping"));
        return;
    }
    const Deferred<> prepared;
    // Assigned before the request, so anything reacting during it sees a pending preparation.
    // Resolving the captured handle settles m_prepared only while it still holds this preparation.
    m_prepared = prepared;
    terminal()
        ->cardIssuer()
        ->prepareCard()
        .done(this,
            [this, prepared](manager::CardIssuer::Result result) {
                const QString uid = result.tag ? result.tag->uid() : QString();
                log().info(QStringLiteral("Card prepared : ") + logQuote(uid));
                // The prepared card's uid is the session's card id until processCard replaces it
                // with the issued one.
                session()->setCardId(uid);
                prepared.resolve();
                // The card may be the second of the two inputs to arrive.
                checkDataCollected();
            })
        .fail(this, [this, prepared](manager::CardIssuer::Result result) {
            log().error(QStringLiteral("Failed to prepare card : ") + logQuote(result.error));
            prepared.reject();
            // A retry already due is not pushed back.
            if (!m_retryTimer.isActive())
                m_retryTimer.start(m_timing.retryMs);
        });
}

bool IssueEngine::keepsCardReady() const
{
    const Session::State state = session()->state();
    return state == Session::Idle || state == Session::DataCollect;
}

bool IssueEngine::preparationWanted() const
{
    if (!keepsCardReady())
        return false;
    // Pending means a preparation is under way and resolved means a card is ready; only a rejected
    // preparation needs a new one.
    if (!m_prepared.isRejected())
        return false;
    // While the issuer is in Error it refuses at once; its leaving Error
    // brings the next attempt.
    return terminal()->cardIssuer()->state() != manager::CardIssuer::Error;
}

void IssueEngine::retryPreparation()
{
    if (preparationWanted())
        prepareCard();
}

void IssueEngine::readingsCollected()
{
    // Tagging with the uuid lets checkDataCollected ignore readings recorded for an earlier
    // transaction.
    m_readingsOf = session()->uuid();
    checkDataCollected();
}

void IssueEngine::checkDataCollected()
{
    // Called from both the readings path and the card callback. Whichever input arrives second
    // passes both checks and moves on; the first returns here.
    if (session()->state() != Session::DataCollect || m_readingsOf != session()->uuid())
        return;
    if (!m_prepared.isResolved())
        return;

    logDataCollected([](const QSharedPointer<VAXReading>& reading) { return Log::debugText(reading); });

    // A driver who pressed during DataCollect goes straight to Permission; otherwise the lane
    // waits in WaitUser for the press.
    session()->setState(session()->buttonPressed() ? Session::Permission : Session::WaitUser);
}

QSharedPointer<ZELKv1Card> IssueEngine::createCard() const
{
    auto card = QSharedPointer<ZELKv1Card>::create();
    // The reader writes onto the card it holds: the new card carries its uid.
    const Tag::Ptr onReader = terminal()->cardIssuer()->currCard();
    if (onReader) {
        card->setUid(onReader->uid());
        card->setType(onReader->type());
    } else {
        card->setUid(session()->cardId());
    }
    // A customs id that is not a decimal number becomes 0.
    card->setCustomsId(terminal()->customsId().toInt(nullptr, 10));
    card->setStatus(QStringLiteral("active"));
    card->addUsageLog(QStringLiteral("entry"), terminal()->serialNum(), terminal()->locationId());
    card->incrUsageCounter(1);
    return card;
}

void IssueEngine::processCard()
{
    log().info(QStringLiteral("Issuing card"));
    const QSharedPointer<ZELKv1Card> card = createCard();
    terminal()
        ->cardIssuer()
        ->issueCard(card)
        .done(this,
            [this, card](manager::CardIssuer::Result result) {
                // A late reply after the lane has left CardProcess is ignored, and the session's
                // card stays unset.
                if (!stillIn(Session::CardProcess))
                    return;
                session()->setCard(card);
                session()->setCardId(result.tag ? result.tag->uid() : QStringLiteral("<null>"));
                log().info(QStringLiteral("Card issued successfully : ") + logQuote(session()->cardId()));
                // Entering WaitCollect runs presentCard, which hands this card out.
                session()->setState(Session::WaitCollect);
            })
        .fail(this, failIn(Session::CardProcess));
}
