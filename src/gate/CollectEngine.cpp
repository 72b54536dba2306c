#include "gate/CollectEngine.h"

#include "Common/Config.h"
#include "devices/ZELKv1Card.h"
#include "gate/Terminal.h"
#include "gate/VAXReading.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

template <typename F> auto CollectEngine::guard(F f)
{
    QPointer<CollectEngine> self(this);
    return [self, f](auto... args) {
        if (self)
            f(args...);
    };
}

CollectEngine::CollectEngine(Terminal* terminal, QObject* parent)
    : Engine(terminal, parent)
{
}

CollectEngine::~CollectEngine() = default;

void CollectEngine::start()
{
    if (session()->state() != Session::Stopped)
        stop();
    logInfo(QStringLiteral("Starting engine"));
    connect(terminal()->loop(), &manager::Loop::vehiclePresent, this, &CollectEngine::onVehiclePresent);
    connect(terminal()->loop(), &manager::Loop::vehicleLeft, this, &CollectEngine::onVehicleLeft);
    connect(
        terminal()->cardIssuer(), &manager::CardIssuer::cardInserted, this, &CollectEngine::onCardInserted);
    connect(session(), &Session::stateChanged, this, &CollectEngine::onStateChanged);
    session()->setState(Session::Idle);
}

void CollectEngine::stop()
{
    session()->setState(Session::Stopped);
    disconnect(terminal()->loop(), nullptr, this, nullptr);
    disconnect(terminal()->cardIssuer(), nullptr, this, nullptr);
    disconnect(session(), nullptr, this, nullptr);
}

void CollectEngine::simLoopPresent()
{
    onVehiclePresent();
}

void CollectEngine::simButtonPressed() { }

// ---------------------------------------------------------------------------
// Events

void CollectEngine::onVehiclePresent()
{
    logInfo(QStringLiteral("Vehicle present"));
    if (session()->state() == Session::Idle)
        session()->setState(Session::DataCollect);
    else
        logIgnored();
}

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

void CollectEngine::onStateChanged(Session::State prev, Session::State curr)
{
    logStateChange(prev, curr);
    switch (curr) {
    case Session::Idle:
        resetSession();
        enableAccept();
        break;
    case Session::DataCollect:
        openSession();
        collectData();
        break;
    case Session::Permission:
        requestEntry();
        break;
    case Session::CardProcess:
        processCard();
        break;
    case Session::WaitCollect:
        presentCard();
        break;
    case Session::Exit:
        openBarrier();
        break;
    case Session::PostExit:
        closeSession(true);
        break;
    case Session::Error:
        closeSession(false);
        break;
    default:
        break;
    }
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

void CollectEngine::collectData()
{
    const QString transaction = session()->uuid();
    terminal()->cameras()->cameraProcess(QString()).done(
        guard([this, transaction](QMap<QString, QSharedPointer<VAXReading>> readings) {
            if (session()->uuid() != transaction) {
                logWarning(QStringLiteral("WARN: Dropping camera readings of an earlier transaction"));
                return;
            }
            session()->setReadings(readings);
            logInfo(QStringLiteral("--- DATA COLLECTED -----------------"));
            logInfo(QStringLiteral("Card UID : ") + session()->cardId());
            logInfo(QStringLiteral("Cameras  : ") + QString::number(readings.size()));
            for (auto it = readings.constBegin(); it != readings.constEnd(); ++it) {
                const QString plate = it.value() ? it.value()->plate() : QStringLiteral("<null>");
                logInfo(QStringLiteral("  ") + it.key() + QStringLiteral(" : ") + plate);
            }
            logInfo(QStringLiteral("------------------------------------"));
            if (session()->state() == Session::DataCollect)
                session()->setState(session()->buttonPressed() ? Session::Permission : Session::WaitUser);
        }));
}

void CollectEngine::requestEntry()
{
    logInfo(QStringLiteral("Requesting permission for entry"));
    QTimer::singleShot(m_timing.permissionMs, this, [this] { session()->setState(Session::CardProcess); });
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
            if (session()->state() != Session::CardProcess) {
                logIgnored();
                return;
            }
            session()->setState(Session::Exit);
        }))
        .fail(guard([this](manager::CardIssuer::Result result) {
            logCritical(QStringLiteral("ERROR: ") + result.error);
            if (session()->state() != Session::CardProcess) {
                logIgnored();
                return;
            }
            session()->setError(result.error);
            // A card that could not be written back must not stay inside.
            if (terminal()->dispenser()->cardInRfid())
                handBack(result.error);
            session()->setState(Session::Error);
        }));
}

void CollectEngine::presentCard()
{
    const int seconds = terminal()->config().get(QStringLiteral("terminal/collectTimeoutSec")).toInt();
    logInfo(QStringLiteral("Ejecting card for collection (collectTimeout=%1 sec)").arg(seconds));
    terminal()
        ->cardIssuer()
        ->presentCard(seconds)
        .done(guard([this](manager::CardIssuer::Result result) {
            logInfo(QStringLiteral("Card collected successfully : ")
                + (result.tag ? result.tag->uid() : QStringLiteral("<null>")));
            if (session()->state() != Session::WaitCollect) {
                logIgnored();
                return;
            }
            session()->setState(Session::Exit);
        }))
        .fail(guard([this](manager::CardIssuer::Result result) {
            logCritical(QStringLiteral("ERROR: ") + result.error);
            if (session()->state() != Session::WaitCollect) {
                logIgnored();
                return;
            }
            session()->setError(result.error);
            session()->setState(Session::Error);
        }));
}

void CollectEngine::openBarrier()
{
    logInfo(QStringLiteral("Opening barrier"));
    QTimer::singleShot(m_timing.barrierMs, this, [this] { onBarrierClosed(); });
}

void CollectEngine::onBarrierClosed()
{
    logInfo(QStringLiteral("Barrier closed"));
    if (session()->state() == Session::Exit)
        session()->setState(Session::PostExit);
    else
        logIgnored();
}

void CollectEngine::handBack(const QString& why)
{
    logWarning(QStringLiteral("WARN: Handing card back to driver : ") + why);
    terminal()->cardIssuer()->eject().fail(guard([this](manager::CardIssuer::Result result) {
        logCritical(QStringLiteral("ERROR: Failed to hand card back : ") + result.error);
    }));
}
