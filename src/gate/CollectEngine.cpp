#include "gate/CollectEngine.h"

#include "Common/Config.h"
#include "Common/ConfigKeys.h"
#include "Common/LogQuote.h"
#include "devices/Dispenser.h"
#include "devices/Loop.h"
#include "devices/ZELKv1Card.h"
#include "gate/VAXReading.h"

#include <QDebug>
#include <QTimer>

CollectEngine::CollectEngine(Host* terminal, QObject* parent)
    : Engine(terminal, parent)
{
    m_acceptRetry.setSingleShot(true);
    // Without acceptance no driver can insert a card: tried again while the lane still waits
    // for one.
    connect(&m_acceptRetry, &QTimer::timeout, this, [this] {
        const Session::State state = session()->state();
        if (!session()->buttonPressed()
            && (state == Session::Idle || state == Session::DataCollect || state == Session::WaitUser))
            enableAccept();
    });
    m_readerCheck.setSingleShot(true);
    connect(&m_readerCheck, &QTimer::timeout, this, &CollectEngine::checkReaderFree);
}

CollectEngine::~CollectEngine() = default;

void CollectEngine::start()
{
    connectCommon();
    connect(terminal()->loop(), &manager::Loop::vehicleLeft, this, &CollectEngine::onVehicleLeft);
    connect(
        terminal()->cardIssuer(), &manager::CardIssuer::cardInserted, this, &CollectEngine::onCardInserted);
    connect(
        terminal()->cardIssuer(), &manager::CardIssuer::cardUnusable, this, &CollectEngine::onCardUnusable);
    // A card reported on the reader only after the lane became idle (left there while the
    // engine was stopped, or never announced) is looked at too.
    connect(terminal()->dispenser(), &manager::Dispenser::cardInRfidChanged, this, [this] {
        if (!terminal()->dispenser()->cardInRfid())
            m_handBackFailed = false;
        else if (session()->state() == Session::Idle || waitingForCard())
            scheduleReaderCheck();
    });
    // A hand-back the jam or a card in the mouth stopped goes out as soon as the path is clear,
    // while the refused driver may still be waiting for the card.
    connect(terminal()->dispenser(), &manager::Dispenser::isJammedChanged, this,
        [this] { retryHandBack(QStringLiteral("jam cleared")); });
    connect(terminal()->dispenser(), &manager::Dispenser::cardInMouthChanged, this,
        [this] { retryHandBack(QStringLiteral("mouth cleared")); });
    session()->setState(Session::Idle);
}

void CollectEngine::stop()
{
    Engine::stop();
    disconnect(terminal()->dispenser(), nullptr, this, nullptr);
    // Whatever lies on the reader now is looked at again when the engine starts.
    m_waitingCard.reset();
    m_handBackFailed = false;
}

void CollectEngine::simButtonPressed() { }

// ---------------------------------------------------------------------------
// Events

void CollectEngine::onVehicleLeft()
{
    log().info(QStringLiteral("Vehicle left"));
    const Session::State state = session()->state();
    if (state != Session::DataCollect && state != Session::WaitUser) {
        logIgnored();
        return;
    }
    // A card inserted for this vehicle is still in the card path; the reset
    // forgets it, and no later card could be inserted past it.
    if (session()->buttonPressed())
        handBack(QStringLiteral("vehicle left"));
    session()->setState(Session::Idle);
}

void CollectEngine::onCardInserted(Card::Ptr card)
{
    log().info(QStringLiteral("Card inserted"));
    const Session::State state = session()->state();
    if (state != Session::Idle && state != Session::WaitUser && state != Session::DataCollect) {
        // This transaction has its card (or has ended); the card processed or refused must not
        // be swapped under it, and the reset must not forget the new one on the reader.
        logIgnored();
        log().warning(QStringLiteral("Card kept for the next transaction : uid=") + card->uid());
        m_waitingCard = card;
        return;
    }
    session()->setButtonPressed(true);
    // Null for a card of another template: refused in CardProcess.
    session()->setCard(card.dynamicCast<ZELKv1Card>());
    driverActed(state);
}

void CollectEngine::onCardUnusable(const QString& reason)
{
    log().error(QStringLiteral("Unusable card handed back : ") + reason);
    ejectToMouth();
}

void CollectEngine::enterIdle()
{
    resetSession();
    enableAccept();
    const Card::Ptr waiting = m_waitingCard;
    m_waitingCard.reset();
    if (waiting) {
        log().info(
            QStringLiteral("Serving card inserted during the last transaction : uid=") + waiting->uid());
        session()->setButtonPressed(true);
        session()->setCard(waiting.dynamicCast<ZELKv1Card>());
        moveOn(Session::Idle, Session::DataCollect);
        return;
    }
    // Only a card already there now: one the dispenser takes in later is announced and read.
    if (terminal()->dispenser()->cardInRfid())
        scheduleReaderCheck();
}

// ---------------------------------------------------------------------------
// Steps

void CollectEngine::enableAccept()
{
    terminal()
        ->cardIssuer()
        ->enableAccept()
        .done(this,
            [this](manager::CardIssuer::Result) { log().info(QStringLiteral("Enabled card auto-accept")); })
        .fail(this, [this](manager::CardIssuer::Result) {
            log().line(QtCriticalMsg, QStringLiteral("Failed to enable card auto-accept"));
            if (!m_acceptRetry.isActive())
                m_acceptRetry.start(m_timing.retryMs);
        });
}

void CollectEngine::readingsCollected()
{
    logDataCollected([](const QSharedPointer<VAXReading>& reading) {
        return reading ? reading->plate() : QStringLiteral("<null>");
    });
    if (session()->state() == Session::DataCollect)
        session()->setState(session()->buttonPressed() ? Session::Permission : Session::WaitUser);
}

void CollectEngine::processCard()
{
    const int seconds = terminal()->config().get(ConfigKeys::TerminalCollectTimeoutSec).toInt();
    log().info(QStringLiteral("Ejecting card for collection (collectTimeout=%1 sec)").arg(seconds));

    const QSharedPointer<ZELKv1Card> card = session()->card();
    if (!card) {
        session()->setError(QStringLiteral("Invalid card: unknown card template"));
        handBack(session()->error());
        moveOn(Session::CardProcess, Session::Error);
        return;
    }
    if (card->customsId() != terminal()->customsId().toInt(nullptr, 10)) {
        session()->setError(QStringLiteral("Invalid card: wrong customsId"));
        // The refused card goes back to the driver unchanged.
        handBack(session()->error());
        moveOn(Session::CardProcess, Session::Error);
        return;
    }

    emit cardOffered();
    terminal()
        ->cardIssuer()
        ->returnCard(card)
        .done(this,
            [this](manager::CardIssuer::Result result) {
                log().info(QStringLiteral("Card read successfully : ")
                    + (result.tag ? result.tag->uid() : QStringLiteral("<null>")));
                if (stillIn(Session::CardProcess)) {
                    session()->setState(Session::Exit);
                    emit cardHandedOver();
                }
            })
        .fail(this, [this](manager::CardIssuer::Result result) {
            log().error(logQuote(result.error));
            if (!stillIn(Session::CardProcess))
                return;
            session()->setError(result.error);
            // A card that could not be written back must not stay inside.
            if (terminal()->dispenser()->cardInRfid())
                handBack(result.error);
            session()->setState(Session::Error);
        });
}

void CollectEngine::handBack(const QString& why)
{
    log().warning(QStringLiteral("Handing card back to driver : ") + why);
    ejectToMouth();
}

void CollectEngine::ejectToMouth()
{
    ++m_handBacks;
    terminal()
        ->cardIssuer()
        ->eject()
        .done(this,
            [this](manager::CardIssuer::Result) {
                --m_handBacks;
                m_handBackFailed = false;
            })
        .fail(this, [this](manager::CardIssuer::Result result) {
            --m_handBacks;
            m_handBackFailed = true;
            log().error(QStringLiteral("Failed to hand card back : ") + logQuote(result.error));
            // Tried again while the card still blocks an idle lane.
            scheduleReaderCheck();
        });
}

void CollectEngine::scheduleReaderCheck()
{
    m_readerCheck.start(m_timing.retryMs);
}

void CollectEngine::retryHandBack(const QString& why)
{
    const manager::Dispenser* dispenser = terminal()->dispenser();
    if (!m_handBackFailed || !unclaimedCardOnReader() || dispenser->isJammed() || dispenser->cardInMouth())
        return;
    const Session::State state = session()->state();
    const bool idle = state == Session::Idle && !session()->buttonPressed();
    if (state == Session::Error || idle || waitingForCard())
        handBack(why);
}

bool CollectEngine::unclaimedCardOnReader() const
{
    return terminal()->dispenser()->cardInRfid() && !terminal()->cardIssuer()->isReadingInserted()
        && m_handBacks == 0 && !m_waitingCard;
}

bool CollectEngine::waitingForCard() const
{
    const Session::State state = session()->state();
    return (state == Session::DataCollect || state == Session::WaitUser) && !session()->buttonPressed();
}

void CollectEngine::checkReaderFree()
{
    const bool waiting = waitingForCard();
    if ((session()->state() != Session::Idle && !waiting) || session()->buttonPressed()
        || !unclaimedCardOnReader())
        return;
    if (waiting && !m_handBackFailed) {
        // The driver's card, taken in while its insertion could not reach us.
        log().warning(QStringLiteral("Card on the reader was never announced : reading it"));
        terminal()->cardIssuer()->readUnannouncedCard();
        return;
    }
    log().error(QStringLiteral("Card left on the reader without a transaction"));
    handBack(QStringLiteral("card left on the reader"));
}
