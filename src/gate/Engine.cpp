/*
 * Runs the shared half of the gate's state machine. Session emits stateChanged, and onStateChanged
 * picks the step for the state entered. Each step ends by setting the next state, either directly
 * or through a timer or a device callback, and that loops back through onStateChanged. Steps that
 * finish later check the session's state or transaction id before acting, so a reply that arrives
 * after the lane has moved on is logged and dropped. Subclasses supply start(), enterIdle(),
 * readingsCollected() and processCard(). connectCommon() must run before the first setState(Idle),
 * or Idle's step is never run.
 */
#include "gate/Engine.h"

#include "Common/Config.h"
#include "Common/ConfigKeys.h"
#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/Utils.h"
#include "devices/Button.h"
#include "devices/Loop.h"
#include "gate/CameraManager.h"
#include "gate/VAXReading.h"

#include <QDateTime>
#include <QTimer>
#include <QUuid>

namespace {

// Used only for the reset line in closeSession; every other line goes through log(), which is
// named after the running subclass.
const Log s_log(QStringLiteral("Engine"));

} // namespace

// The session pointer is fetched once here and kept; every other part is asked of the terminal at
// each use.
Engine::Engine(Host* terminal, QObject* parent)
    : QObject(parent)
    , m_terminal(terminal)
    , m_session(terminal->session())
{
}

Engine::~Engine() = default;

// The base starts no card movement of its own, so it reports done at once.
Deferred<> Engine::cardMovementDone() const
{
    return Utils::resolved();
}

void Engine::stop()
{
    // Stopped is set while still connected, so onStateChanged logs the change (its switch has no
    // step for Stopped). The disconnects then cut every source, including the card issuer, which
    // only subclasses connect.
    m_session->setState(Session::Stopped);
    disconnect(m_terminal->loop(), nullptr, this, nullptr);
    disconnect(m_terminal->button(), nullptr, this, nullptr);
    disconnect(m_terminal->cardIssuer(), nullptr, this, nullptr);
    disconnect(m_session, nullptr, this, nullptr);
}

void Engine::closeUnfinished(const QString& why)
{
    // Exit moves to PostExit, whose step closes the session as done. Every state still under way
    // before Exit ends in Error with why, whose step closes it as failed. Both steps run only
    // while stateChanged is connected, hence the call must come before stop().
    switch (m_session->state()) {
    case Session::Stopped:
    case Session::Idle:
    case Session::PostExit:
    case Session::Error:
        return;
    case Session::Exit:
        // The card is with the driver, or taken in at the exit: the transaction stands.
        log().warning(QStringLiteral("Closing the transaction under way : ") + why);
        m_session->setState(Session::PostExit);
        return;
    default:
        log().warning(QStringLiteral("Ending the transaction under way : ") + why);
        m_session->setError(why);
        m_session->setState(Session::Error);
        return;
    }
}

void Engine::simLoopPresent()
{
    onVehiclePresent();
}

void Engine::connectCommon()
{
    // Stopping first drops the connections of an earlier start, so calling start() twice never
    // delivers an event twice.
    if (m_session->state() != Session::Stopped)
        stop();
    log().info(QStringLiteral("Starting engine"));
    connect(m_terminal->loop(), &manager::Loop::vehiclePresent, this, &Engine::onVehiclePresent);
    connect(m_session, &Session::stateChanged, this, &Engine::onStateChanged);
}

// ---------------------------------------------------------------------------
// Events

void Engine::onVehiclePresent()
{
    log().info(QStringLiteral("Vehicle present"));
    // Only an idle lane starts a transaction; a vehicle arriving mid-transaction is logged and
    // ignored.
    if (m_session->state() == Session::Idle)
        m_session->setState(Session::DataCollect);
    else
        logIgnored();
}

void Engine::onBarrierClosed()
{
    log().info(QStringLiteral("Barrier closed"));
    // Reached through openBarrier's timer; any other state means the transaction ended some other
    // way meanwhile.
    if (m_session->state() == Session::Exit)
        m_session->setState(Session::PostExit);
    else
        logIgnored();
}

void Engine::onStateChanged(Session::State prev, Session::State curr)
{
    logStateChange(prev, curr);
    // Runs synchronously inside Session::setState, so a step that sets another state nests the
    // next step within this one; moveOn is for changes that must wait.
    switch (curr) {
    case Session::Idle:
        enterIdle();
        break;
    case Session::DataCollect:
        // openSession comes first, so the start time and sessionStarted precede any camera
        // reading.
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

void Engine::collectData()
{
    // The id is captured so that readings for a transaction reset meanwhile (which has a new uuid
    // from resetSession) are recognised and dropped.
    const QString transaction = m_session->uuid();
    m_terminal->cameras()->cameraProcess(QString()).done(
        this, [this, transaction](Session::Readings readings) {
            if (m_session->uuid() != transaction) {
                log().warning(QStringLiteral("Dropping camera readings of an earlier transaction"));
                return;
            }
            m_session->setReadings(readings);
            readingsCollected();
        });
}

void Engine::logDataCollected(const std::function<QString(const QSharedPointer<VAXReading>&)>& describe) const
{
    const Session::Readings readings = m_session->readings();
    log().info(QStringLiteral("--- DATA COLLECTED -----------------"));
    log().info(QStringLiteral("Card UID : ") + logQuote(m_session->cardId()));
    log().info(QStringLiteral("Cameras  : ") + QString::number(readings.size()));
    // One line per reading key, e.g. "Front" and "Rear" as emptyReadings sets them up.
    for (auto it = readings.constBegin(); it != readings.constEnd(); ++it)
        log().info(QStringLiteral("  ") + it.key() + QStringLiteral(" : ") + logQuote(describe(it.value())));
    log().info(QStringLiteral("------------------------------------"));
}

void Engine::requestEntry()
{
    log().info(QStringLiteral("Requesting permission for entry"));
    // After permissionMs (500 by default) the lane goes to CardProcess; the timer is tied to the
    // engine, so it never fires once the engine is destroyed.
    QTimer::singleShot(m_timing.permissionMs, this, [this] { m_session->setState(Session::CardProcess); });
}

void Engine::presentCard()
{
    // The configured number of seconds is passed straight to the card issuer.
    const int seconds = m_terminal->config().get(ConfigKeys::TerminalCollectTimeoutSec).toInt();
    log().info(QStringLiteral("Ejecting card for collection (collectTimeout=%1 sec)").arg(seconds));
    // Emitted before presentCard is called, so listeners count the transaction as failed until
    // cardHandedOver follows.
    emit cardOffered();
    m_terminal->cardIssuer()
        ->presentCard(seconds)
        .done(this,
            [this](manager::CardIssuer::Result result) {
                log().info(QStringLiteral("Card collected successfully : ")
                    + (result.tag ? result.tag->uid() : QStringLiteral("<null>")));
                // Exit is set before cardHandedOver, so openBarrier's timer is already running
                // when the signal goes out.
                if (stillIn(Session::WaitCollect)) {
                    m_session->setState(Session::Exit);
                    emit cardHandedOver();
                }
            })
        .fail(this, failIn(Session::WaitCollect));
}

void Engine::openBarrier()
{
    log().info(QStringLiteral("Opening barrier"));
    // Nothing is commanded here. After barrierMs (3000 by default), onBarrierClosed moves Exit to
    // PostExit and the session closes as done.
    QTimer::singleShot(m_timing.barrierMs, this, [this] { onBarrierClosed(); });
}

void Engine::driverActed(Session::State state)
{
    // The go-ahead is acted on only in these two states; a press during DataCollect, for instance,
    // is ignored here.
    if (state == Session::Idle)
        m_session->setState(Session::DataCollect);
    else if (state == Session::WaitUser)
        m_session->setState(Session::Permission);
    else
        logIgnored();
}

bool Engine::stillIn(Session::State state) const
{
    if (m_session->state() == state)
        return true;
    logIgnored();
    return false;
}

std::function<void(manager::CardIssuer::Result)> Engine::failIn(Session::State state)
{
    return [this, state](manager::CardIssuer::Result result) {
        // The error is logged even when the state has moved on, so late failures stay visible.
        log().error(logQuote(result.error));
        if (!stillIn(state))
            return;
        m_session->setError(result.error);
        m_session->setState(Session::Error);
    };
}

void Engine::openSession()
{
    m_session->setStart(QDateTime::currentDateTime());
    emit sessionStarted();
}

void Engine::closeSession(bool ok)
{
    m_session->setResult(ok);
    m_session->setEnd(QDateTime::currentDateTime());
    emit sessionFinished();
    const QString closed = m_session->uuid();
    // With the default timing, a session closed at time t goes to Idle at t+3 s, unless stop()
    // made it Stopped or a new uuid was issued by then.
    QTimer::singleShot(m_timing.resetMs, this, [this, closed] {
        // A stopped engine leaves the session stopped; a restarted one has reset it already.
        if (m_session->state() == Session::Stopped || m_session->uuid() != closed)
            return;
        s_log.line(QtWarningMsg, QStringLiteral("----- Resetting state machine"));
        m_session->setState(Session::Idle);
    });
}

void Engine::resetSession()
{
    // Each setter emits only when the value changes. The new uuid is what lets pending callbacks
    // of the previous transaction tell that they are stale.
    m_session->setResult(false);
    m_session->setError(QString());
    m_session->setStart(QDateTime());
    m_session->setEnd(QDateTime());
    m_session->setUuid(QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_session->setType(m_terminal->type());
    m_session->setDeviceId(m_terminal->serialNum());
    m_session->setCustomsId(m_terminal->customsId());
    m_session->setLocationId(m_terminal->locationId());
    m_session->setCardId(QString());
    // emptyReadings creates new reading objects, so this always replaces the readings and
    // announces the change.
    m_session->setReadings(Session::emptyReadings());
    m_session->setCard(QSharedPointer<ZELKv1Card>());
    m_session->setCardReturned(false);
    m_session->setButtonPressed(false);
}

void Engine::moveOn(Session::State from, Session::State to)
{
    // A zero-delay timer runs once the current stateChanged delivery has returned to the event
    // loop. By then another handler may have changed the state, and the check then makes this a
    // no-op.
    QTimer::singleShot(0, this, [this, from, to] {
        if (m_session->state() == from)
            m_session->setState(to);
    });
}

Log Engine::log() const
{
    // Uses the dynamic class name, so an IssueEngine's lines carry "IssueEngine".
    return Log(QString::fromLatin1(metaObject()->className()));
}

void Engine::logIgnored() const
{
    log().warning(QStringLiteral("Ignoring in current state : ") + Log::debugText(m_session->state()));
}

void Engine::logStateChange(Session::State prev, Session::State curr) const
{
    // Logs each state as its number and name, in the form "(n)Name -> (m)Name".
    log().info(QStringLiteral("State changed : (%1)%2 -> (%3)%4")
                   .arg(int(prev))
                   .arg(Session::stateToStr(prev))
                   .arg(int(curr))
                   .arg(Session::stateToStr(curr)));
}
