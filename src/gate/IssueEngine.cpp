#include "gate/IssueEngine.h"

#include "Common/Config.h"
#include "devices/ZELKv1Card.h"
#include "gate/Terminal.h"
#include "gate/VAXReading.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

template <typename F> auto IssueEngine::guard(F f)
{
    QPointer<IssueEngine> self(this);
    return [self, f](auto... args) {
        if (self)
            f(args...);
    };
}

IssueEngine::IssueEngine(Terminal* terminal, QObject* parent)
    : Engine(terminal, parent)
{
}

IssueEngine::~IssueEngine() = default;

void IssueEngine::start()
{
    if (session()->state() != Session::Stopped)
        stop();
    logInfo(QStringLiteral("Starting engine"));
    connect(terminal()->loop(), &manager::Loop::vehiclePresent, this, &IssueEngine::onVehiclePresent);
    connect(terminal()->loop(), &manager::Loop::vehicleLeft, this, &IssueEngine::onVehicleLeft);
    connect(terminal()->button(), &manager::Button::pressed, this, &IssueEngine::onButtonPressed);
    connect(terminal()->cardIssuer(), &manager::CardIssuer::cardDisposed, this, &IssueEngine::onCardDisposed);
    connect(terminal()->cardIssuer(), &manager::CardIssuer::cardRemoved, this, &IssueEngine::onCardCollected);
    connect(session(), &Session::stateChanged, this, &IssueEngine::onStateChanged);
    connect(terminal()->cardIssuer(), &manager::CardIssuer::stateChanged, this,
        &IssueEngine::onIssuerStateChanged);
    session()->setState(Session::Idle);
}

void IssueEngine::stop()
{
    session()->setState(Session::Stopped);
    disconnect(terminal()->loop(), nullptr, this, nullptr);
    disconnect(terminal()->button(), nullptr, this, nullptr);
    disconnect(terminal()->cardIssuer(), nullptr, this, nullptr);
    disconnect(session(), nullptr, this, nullptr);
}

void IssueEngine::simLoopPresent()
{
    onVehiclePresent();
}

void IssueEngine::simButtonPressed()
{
    onButtonPressed();
}

// ---------------------------------------------------------------------------
// Events

void IssueEngine::onVehiclePresent()
{
    logInfo(QStringLiteral("Vehicle present"));
    if (session()->state() == Session::Idle)
        session()->setState(Session::DataCollect);
    else
        logIgnored();
}

void IssueEngine::onVehicleLeft()
{
    logInfo(QStringLiteral("Vehicle left"));
    const Session::State state = session()->state();
    if (state == Session::WaitUser || state == Session::DataCollect)
        session()->setState(Session::Idle);
    else
        logIgnored();
}

void IssueEngine::onButtonPressed()
{
    logInfo(QStringLiteral("Button pressed"));
    session()->setButtonPressed(true);
    const Session::State state = session()->state();
    if (state == Session::Idle)
        session()->setState(Session::DataCollect);
    else if (state == Session::WaitUser)
        session()->setState(Session::Permission);
    else
        logIgnored();
}

void IssueEngine::onCardDisposed(Tag::Ptr tag)
{
    logInfo(QStringLiteral("Card disposed : uid=") + Tag::uidOrNone(tag));
    const Session::State state = session()->state();
    if (state != Session::Idle && state != Session::DataCollect) {
        logIgnored();
        return;
    }
    // The card that was ready is gone: a waiting vehicle waits for its
    // replacement, not for the old preparation.
    if (m_prepared && m_prepared->state() == 1)
        m_prepared.reset();
    QTimer::singleShot(m_timing.reprepareMs, this, [this] { prepareCard(); });
}

void IssueEngine::onCardCollected(Tag::Ptr tag)
{
    logInfo(QStringLiteral("Card collected : ") + (tag ? tag->uid() : QString()));
}

void IssueEngine::onBarrierClosed()
{
    logInfo(QStringLiteral("Barrier closed"));
    if (session()->state() == Session::Exit)
        session()->setState(Session::PostExit);
    else
        logIgnored();
}

void IssueEngine::onStateChanged(Session::State prev, Session::State curr)
{
    logStateChange(prev, curr);
    switch (curr) {
    case Session::Idle:
        // A preparation still under way keeps going: a second one would move
        // another card towards the reader.
        if (m_prepared && !m_prepared->isPending())
            m_prepared.reset();
        resetSession();
        prepareCard();
        if (terminal()->loop()->isOccupied())
            moveOn(Session::Idle, Session::DataCollect);
        break;
    case Session::DataCollect:
        openSession();
        collectData();
        break;
    case Session::Permission:
        requestEntry();
        break;
    case Session::CardProcess:
        issueCard();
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

void IssueEngine::onIssuerStateChanged()
{
    if (terminal()->cardIssuer()->state() == manager::CardIssuer::Ready)
        retryPreparation();
}

// ---------------------------------------------------------------------------
// Steps

void IssueEngine::prepareCard()
{
    logInfo(QStringLiteral("Preparing card"));
    if (m_prepared && m_prepared->isPending()) {
        logWarning(QStringLiteral("WARN: Card preparation already in progress. Skipping"));
        return;
    }
    const Deferred<> prepared;
    m_prepared = QSharedPointer<Deferred<>>::create(prepared);
    terminal()
        ->cardIssuer()
        ->prepareCard()
        .done(guard([this, prepared](manager::CardIssuer::Result result) {
            const QString uid = result.tag ? result.tag->uid() : QString();
            logInfo(QStringLiteral("Card prepared : ") + uid);
            session()->setCardId(uid);
            prepared.resolve();
            checkDataCollected();
        }))
        .fail(guard([this, prepared](manager::CardIssuer::Result result) {
            logCritical(QStringLiteral("ERROR: Failed to prepare card : ") + result.error);
            prepared.reject();
            QTimer::singleShot(m_timing.retryMs, this, [this] { retryPreparation(); });
        }));
}

bool IssueEngine::preparationWanted() const
{
    const Session::State state = session()->state();
    if (state != Session::Idle && state != Session::DataCollect)
        return false;
    if (m_prepared && m_prepared->state() != 2)
        return false;
    // While the issuer is in Error it refuses at once; its return to Ready
    // brings the next attempt.
    return terminal()->cardIssuer()->state() != manager::CardIssuer::Error;
}

void IssueEngine::retryPreparation()
{
    if (preparationWanted())
        prepareCard();
}

void IssueEngine::collectData()
{
    const QString transaction = session()->uuid();
    terminal()->cameras()->cameraProcess(QString()).done(
        guard([this, transaction](QMap<QString, QSharedPointer<VAXReading>> readings) {
            if (session()->uuid() != transaction) {
                logWarning(QStringLiteral("WARN: Dropping camera readings of an earlier transaction"));
                return;
            }
            session()->setReadings(readings);
            m_readingsOf = transaction;
            checkDataCollected();
        }));
}

void IssueEngine::checkDataCollected()
{
    if (session()->state() != Session::DataCollect || m_readingsOf != session()->uuid())
        return;
    if (!m_prepared || m_prepared->state() != 1)
        return;

    const Session::Readings readings = session()->readings();
    logInfo(QStringLiteral("--- DATA COLLECTED -----------------"));
    logInfo(QStringLiteral("Card UID : ") + session()->cardId());
    logInfo(QStringLiteral("Cameras  : ") + QString::number(readings.size()));
    for (auto it = readings.constBegin(); it != readings.constEnd(); ++it) {
        QString pointer;
        QDebug(&pointer).nospace() << it.value();
        logInfo(QStringLiteral("  ") + it.key() + QStringLiteral(" : ") + pointer);
    }
    logInfo(QStringLiteral("------------------------------------"));

    session()->setState(session()->buttonPressed() ? Session::Permission : Session::WaitUser);
}

void IssueEngine::requestEntry()
{
    logInfo(QStringLiteral("Requesting permission for entry"));
    QTimer::singleShot(m_timing.permissionMs, this, [this] { session()->setState(Session::CardProcess); });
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
    card->setCustomsId(terminal()->customsId().toInt(nullptr, 10));
    card->setStatus(QStringLiteral("active"));
    card->addUsageLog(QStringLiteral("entry"), terminal()->serialNum(), terminal()->locationId());
    card->incrUsageCounter(1);
    return card;
}

void IssueEngine::issueCard()
{
    logInfo(QStringLiteral("Issuing card"));
    const QSharedPointer<ZELKv1Card> card = createCard();
    terminal()
        ->cardIssuer()
        ->issueCard(card)
        .done(guard([this, card](manager::CardIssuer::Result result) {
            if (session()->state() != Session::CardProcess) {
                logIgnored();
                return;
            }
            session()->setCard(card);
            session()->setCardId(result.tag ? result.tag->uid() : QStringLiteral("<null>"));
            logInfo(QStringLiteral("Card issued successfully : ") + session()->cardId());
            session()->setState(Session::WaitCollect);
        }))
        .fail(guard([this](manager::CardIssuer::Result result) {
            logCritical(QStringLiteral("ERROR: ") + result.error);
            if (session()->state() != Session::CardProcess) {
                logIgnored();
                return;
            }
            session()->setError(result.error);
            session()->setState(Session::Error);
        }));
}

void IssueEngine::presentCard()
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

void IssueEngine::openBarrier()
{
    logInfo(QStringLiteral("Opening barrier"));
    QTimer::singleShot(m_timing.barrierMs, this, [this] { onBarrierClosed(); });
}
