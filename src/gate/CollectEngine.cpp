#include "gate/CollectEngine.h"

#include "Common/Config.h"
#include "Common/LogQuote.h"
#include "devices/ZELKv1Card.h"
#include "gate/Terminal.h"
#include "gate/VAXReading.h"

#include <QDebug>
#include <QTimer>

CollectEngine::CollectEngine(Terminal* terminal, QObject* parent)
    : Engine(terminal, parent)
{
}

CollectEngine::~CollectEngine() = default;

void CollectEngine::start()
{
    connectCommon();
    connect(terminal()->loop(), &manager::Loop::vehicleLeft, this, &CollectEngine::onVehicleLeft);
    connect(
        terminal()->cardIssuer(), &manager::CardIssuer::cardInserted, this, &CollectEngine::onCardInserted);
    session()->setState(Session::Idle);
}

void CollectEngine::simButtonPressed() { }

// ---------------------------------------------------------------------------
// Events

void CollectEngine::onVehicleLeft()
{
    logInfo(QStringLiteral("Vehicle left"));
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
    logInfo(QStringLiteral("Card inserted"));
    session()->setButtonPressed(true);
    // Null for a card of another template: refused in CardProcess.
    session()->setCard(card.dynamicCast<ZELKv1Card>());
    const Session::State state = session()->state();
    if (state == Session::Idle)
        session()->setState(Session::DataCollect);
    else if (state == Session::WaitUser)
        session()->setState(Session::Permission);
    else
        logIgnored();
}

void CollectEngine::enterIdle()
{
    resetSession();
    enableAccept();
}

// ---------------------------------------------------------------------------
// Steps

void CollectEngine::enableAccept()
{
    terminal()
        ->cardIssuer()
        ->enableAccept()
        .done(guard(
            [this](manager::CardIssuer::Result) { logInfo(QStringLiteral("Enabled card auto-accept")); }))
        .fail(guard([this](manager::CardIssuer::Result) {
            logCritical(QStringLiteral("Failed to enable card auto-accept"));
            // Without acceptance no driver can insert a card: try again while
            // the lane still waits for one.
            QTimer::singleShot(m_timing.retryMs, this, [this] {
                const Session::State state = session()->state();
                if (!session()->buttonPressed()
                    && (state == Session::Idle || state == Session::DataCollect
                        || state == Session::WaitUser))
                    enableAccept();
            });
        }));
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
    const int seconds = terminal()->config().get(QStringLiteral("terminal/collectTimeoutSec")).toInt();
    logInfo(QStringLiteral("Ejecting card for collection (collectTimeout=%1 sec)").arg(seconds));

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

    terminal()
        ->cardIssuer()
        ->returnCard(card)
        .done(guard([this](manager::CardIssuer::Result result) {
            logInfo(QStringLiteral("Card read successfully : ")
                + (result.tag ? result.tag->uid() : QStringLiteral("<null>")));
            if (stillIn(Session::CardProcess))
                session()->setState(Session::Exit);
        }))
        .fail(guard([this](manager::CardIssuer::Result result) {
            logCritical(QStringLiteral("ERROR: ") + logQuote(result.error));
            if (!stillIn(Session::CardProcess))
                return;
            session()->setError(result.error);
            // A card that could not be written back must not stay inside.
            if (terminal()->dispenser()->cardInRfid())
                handBack(result.error);
            session()->setState(Session::Error);
        }));
}

void CollectEngine::handBack(const QString& why)
{
    logWarning(QStringLiteral("WARN: Handing card back to driver : ") + why);
    terminal()->cardIssuer()->eject().fail(guard([this](manager::CardIssuer::Result result) {
        logCritical(QStringLiteral("ERROR: Failed to hand card back : ") + logQuote(result.error));
    }));
}
