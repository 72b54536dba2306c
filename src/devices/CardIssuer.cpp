#include "devices/CardIssuer.h"

#include "Common/LogQuote.h"
#include "Common/Utils.h"

#include <QDebug>
#include <QHash>

#include <limits>

namespace manager {

namespace {

void logDebug(const QString& text)
{
    qDebug().noquote().nospace() << "[CardIssuer] " << text;
}

void logInfo(const QString& text)
{
    qInfo().noquote().nospace() << "[CardIssuer] " << text;
}

void logWarning(const QString& text)
{
    qWarning().noquote().nospace() << "[CardIssuer] " << text;
}

void logCritical(const QString& text)
{
    qCritical().noquote().nospace() << "[CardIssuer] " << text;
}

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

const QString VendingModel = QStringLiteral("QTN40317");
const QString CollectionModel = QStringLiteral("QTK5521");
// The dispenser's answer to an issue request while a card already lies on the
// RFID position: the card needed is there, so it counts as success.
constexpr int CardAlreadyAtRfid = 14;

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
}

QString CardIssuer::cardLevel() const
{
    const QString model = m_dispenser.model();
    if (model == VendingModel)
        return m_dispenser.cartridge();
    if (model == CollectionModel)
        return QStringLiteral("empty");
    return QStringLiteral("missing");
}

QString CardIssuer::stateToStr(State state)
{
    static const QHash<int, QString> names {
        { Init, QStringLiteral("Init") },
        { Busy, QStringLiteral("Busy") },
        { Ready, QStringLiteral("Ready") },
        { Error, QStringLiteral("Error") },
    };
    return names.value(state, QStringLiteral("Unknown"));
}

// ---------------------------------------------------------------------------
// Readiness

void CardIssuer::checkState()
{
    const RFID::State rfidState = m_rfid.state();
    logDebug(QStringLiteral("checkState() :") + " Dispenser(" + boolToStr(m_dispenser.active()) + ")"
        + " RFID(" + RFID::stateToStr(rfidState) + ")" + " cardInRfid(" + boolToStr(m_dispenser.cardInRfid())
        + ")" + " cardInMouth(" + boolToStr(m_dispenser.cardInMouth()) + ")");

    if (rfidState == RFID::Error) {
        setState(Error, QStringLiteral("RFID error"));
    } else if (rfidState == RFID::Updating) {
        setState(Init, QStringLiteral("RFID updating"));
    } else if (m_dispenser.isDoorOpen()) {
        setState(Error, QStringLiteral("Cartridge door open"));
        // Whoever opens the cartridge has seen to the card path.
        resetFailCount();
    } else if (!m_dispenser.active()) {
        setState(Error, QStringLiteral("Dispenser error"));
        resetFailCount();
    } else if (m_dispenser.isJammed()) {
        setState(Error, QStringLiteral("Dispenser jammed"));
    } else if (m_dispenser.model() == VendingModel && m_dispenser.cartridge() == QLatin1String("empty")) {
        // Only a vending terminal hands out blank cards; a collecting one serves from the cards
        // drivers insert, whatever its cartridge holds.
        setState(Error, QStringLiteral("No more cards"));
    } else if (m_failCount > 3) {
        setState(Error, QStringLiteral("Too many failures"));
    } else if (rfidState == RFID::CardFound || m_dispenser.cardInRfid()) {
        setState(Busy, QStringLiteral("Card on RFID"));
    } else if (m_dispenser.cardInMouth()) {
        setState(Busy, QStringLiteral("Card in Mouth"));
    } else {
        setState(Ready, QString());
    }

    if (rfidState == RFID::CardFound && !m_currCard)
        setCurrCard(m_rfid.activeCard());
}

void CardIssuer::setState(State state, const QString& reason)
{
    if (state == m_state && reason == m_reason)
        return;
    const QString detail = reason.isEmpty() ? QString() : "(reason=" + reason + ")";
    logInfo(QStringLiteral("State changed : (%1) %2 %3").arg(int(state)).arg(stateToStr(state), detail));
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
    logInfo("Incremented fail counter : " + QString::number(m_failCount));
    checkState();
}

void CardIssuer::resetFailCount()
{
    if (m_failCount == 0)
        return;
    m_failCount = 0;
    logInfo("Reset fail counter : " + QString::number(m_failCount));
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
    logCritical("ERROR: " + logQuote(message));
    d.reject(Result { Tag::Ptr(), message });
}

void CardIssuer::resolve(const Deferred<Result>& d, Tag::Ptr tag)
{
    d.resolve(Result { tag, QString() });
}

void CardIssuer::forward(const Deferred<Result>& from, const Deferred<Result>& to)
{
    from.done([to](Result result) { to.resolve(result); }).fail([to](Result result) { to.reject(result); });
}

void CardIssuer::disableAndResolve(Deferred<Result> d, std::function<Tag::Ptr()> tag, DisableLog log)
{
    m_rfid.disable()
        .done(guard([this, d, tag, log](RFID::Result) {
            if (log == DisableLog::BeforeResolve)
                logInfo(QStringLiteral("RFID disabled"));
            resolve(d, tag());
            if (log == DisableLog::AfterResolve)
                logInfo(QStringLiteral("RFID disabled"));
        }))
        .fail(guard([this, d, tag](RFID::Result result) {
            // Rejecting here would have a correctly read or written card disposed of.
            logCritical("ERROR: RFID disable failed : " + logQuote(result.error));
            resolve(d, tag());
        }));
}

void CardIssuer::enableAndFind(
    const Deferred<Result>& d, const QString& searchFailure, const std::function<void(Tag::Ptr)>& found)
{
    m_rfid.enable(false)
        .fail(guard([this, d](RFID::Result result) { reject(d, "RFID enable failed : " + result.error); }))
        .done(guard([this, d, searchFailure, found](RFID::Result) {
            logInfo(QStringLiteral("RFID enabled."));
            m_rfid.waitCardFound(m_cardSearchTimeoutMs)
                .fail(guard([this, d, searchFailure](
                                RFID::Result result) { reject(d, searchFailure + " : " + result.error); }))
                .done(guard([found](RFID::Result result) {
                    logInfo("Card found : " + Tag::uidOrNone(result.tag));
                    found(result.tag);
                }));
        }));
}

void CardIssuer::disposeAndReject(const Deferred<Result>& d, bool noCount, const Result& failure)
{
    dispose(noCount).done([d, failure](Result) { d.reject(failure); }).fail([d, failure](Result) {
        d.reject(failure);
    });
}

Deferred<CardIssuer::Result> CardIssuer::relay(Deferred<Dispenser::Result> request)
{
    Deferred<Result> d;
    request.fail(guard([this, d](Dispenser::Result result) { reject(d, result.description); }))
        .done(guard([this, d](Dispenser::Result) { resolve(d, Tag::Ptr()); }));
    return d;
}

Deferred<> CardIssuer::watchSensor(
    SensorSignal signal, SensorReading awaited, const QSharedPointer<QMetaObject::Connection>& connection)
{
    Deferred<> seen;
    Dispenser* dispenser = &m_dispenser;
    *connection = connect(dispenser, signal, this, [seen, connection, dispenser, awaited]() {
        if (!(dispenser->*awaited)())
            return;
        QObject::disconnect(*connection);
        if (seen.isPending())
            seen.resolve();
    });
    return seen;
}

Deferred<> CardIssuer::awaitSensor(SensorSignal signal, const Deferred<>& watch,
    const QSharedPointer<QMetaObject::Connection>& connection, int timeoutMs)
{
    QObject::disconnect(*connection);
    if (watch.state() == 1)
        return watch;
    return Utils::waitSignal(&m_dispenser, signal, timeoutMs);
}

// ---------------------------------------------------------------------------
// Dispensing

Deferred<CardIssuer::Result> CardIssuer::prepareCard()
{
    logInfo(QStringLiteral("Preparing card"));
    Deferred<Result> d;
    if (m_state == Error) {
        d.reject(Result { Tag::Ptr(), m_reason });
        return d;
    }
    moveCardOnRfid().fail([d](Result result) { d.reject(result); }).done(guard([this, d](Result) {
        readCardUid()
            .done(guard([this, d](Result result) {
                d.resolve(result);
                emit cardPrepared(result.tag);
            }))
            .fail(guard([this, d](Result readFailure) { disposeAndReject(d, false, readFailure); }));
    }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::moveCardOnRfid()
{
    logInfo(QStringLiteral("Moving card on RFID"));
    Deferred<Result> d;
    if (m_dispenser.cardInRfid()) {
        logWarning(QStringLiteral("WARN: Card already present. Skipping."));
        resolve(d, Tag::Ptr());
    } else if (m_dispenser.cardInMouth()) {
        logWarning(QStringLiteral("WARN: Card in mouth. Retracting."));
        m_dispenser.accept()
            .done(guard([this, d](Dispenser::Result) { resolve(d, Tag::Ptr()); }))
            .fail(guard(
                [this, d](Dispenser::Result result) { reject(d, "Accept failed : " + result.description); }));
    } else {
        m_dispenser.issue()
            .done(guard([this, d](Dispenser::Result) { resolve(d, Tag::Ptr()); }))
            .fail(guard([this, d](Dispenser::Result result) {
                if (result.code == CardAlreadyAtRfid)
                    resolve(d, Tag::Ptr());
                else
                    reject(d, "Issue failed : " + result.description);
            }));
    }
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::readCardUid()
{
    logInfo(QStringLiteral("Reading card UID"));
    Deferred<Result> d;
    if (m_rfid.state() == RFID::CardFound) {
        const Tag::Ptr tag = m_rfid.activeCard();
        logInfo("Card already present : " + Tag::uidOrNone(tag));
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
    logInfo("Creating card : " + nameOrNone(card));
    Deferred<Result> d;
    if (!card) {
        reject(d, QStringLiteral("Create card failed : No card to write"));
        return d;
    }
    enableAndFind(d, QStringLiteral("Card search failed"), [this, d, card](Tag::Ptr) {
        m_rfid.createCard(card->name())
            .fail(
                guard([this, d](RFID::Result result) { reject(d, "Create card failed : " + result.error); }))
            .done(guard([this, d, card](RFID::Result created) {
                logInfo("Writing card : " + Tag::uidOrNone(created.tag));
                m_rfid.writeCard(card)
                    .fail(guard(
                        [this, d](RFID::Result result) { reject(d, "Write card failed : " + result.error); }))
                    .done(guard([this, d](RFID::Result written) {
                        logInfo("Card written successfully : " + Tag::uidOrNone(written.tag));
                        setCurrCard(written.tag);
                        resetFailCount();
                        disableAndResolve(
                            d, [this] { return m_currCard; }, DisableLog::AfterResolve);
                    }));
            }));
    });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::issueCard(Card::Ptr card)
{
    Deferred<Result> d;
    // Registered first, so the card is on its way to the bin and counted
    // before any caller's callback hears of the failure.
    d.fail(guard([this](Result) { dispose(false); }));
    if (m_currCard) {
        logInfo(QStringLiteral("Card present. Creating."));
        forward(createCard(card), d);
    } else {
        logWarning(QStringLiteral("WARN: Card not present. Preparing."));
        prepareCard().fail([d](Result result) { d.reject(result); }).done(guard([this, d, card](Result) {
            forward(createCard(card), d);
        }));
    }
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::presentCard(int seconds)
{
    logInfo(QStringLiteral("Waiting for card to be collected (timeout=%1 sec)").arg(seconds));
    Deferred<Result> d;
    eject()
        .fail(guard([this, d](Result result) { reject(d, "Eject failed: " + result.error); }))
        .done(guard([this, d, seconds](Result) {
            waitRemoved(seconds)
                .done([d](Result result) { d.resolve(result); })
                .fail(guard([this, d](Result) { reject(d, QStringLiteral("Card not collected")); }));
        }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::waitRemoved(int seconds)
{
    logInfo(QStringLiteral("Waiting for card to be collected (timeout=%1 sec)").arg(seconds));
    Deferred<Result> d;
    m_dispenser.waitCollect(seconds)
        .done(guard([this, d](Dispenser::Result) {
            logInfo(QStringLiteral("Card collected successfully"));
            resolve(d, Tag::Ptr());
        }))
        .fail(guard([this, d](Dispenser::Result) {
            retract()
                .done(guard([this, d](Result) { reject(d, QStringLiteral("Card not collected")); }))
                .fail(guard([this, d](Result) {
                    reject(d, QStringLiteral("Card not collected and card retract failed"));
                }));
        }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::eject()
{
    logInfo(QStringLiteral("Ejecting card"));
    Deferred<Result> d;
    auto connection = QSharedPointer<QMetaObject::Connection>::create();
    const Deferred<> watch = watchSensor(&Dispenser::cardInMouthChanged, &Dispenser::cardInMouth, connection);
    m_dispenser.eject()
        .fail(guard([this, d, connection](Dispenser::Result result) {
            QObject::disconnect(*connection);
            reject(d, "Failed to eject card : " + result.description);
        }))
        .done(guard([this, d, watch, connection](Dispenser::Result) {
            awaitSensor(&Dispenser::cardInMouthChanged, watch, connection, m_sensorTimeoutMs)
                .done(guard([this, d]() {
                    logInfo(QStringLiteral("Card ejected successfully"));
                    const Tag::Ptr card = m_currCard;
                    resolve(d, card);
                    emit cardEjected(card);
                }))
                .fail(guard([this, d]() { reject(d, QStringLiteral("Timeout waiting for mouth sensor")); }));
        }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::retract()
{
    logInfo("Retracting card : " + Tag::uidOrNone(m_currCard));
    Deferred<Result> d;
    auto connection = QSharedPointer<QMetaObject::Connection>::create();
    const Deferred<> watch = watchSensor(&Dispenser::cardInRfidChanged, &Dispenser::cardInRfid, connection);
    m_dispenser.accept()
        .fail(guard([this, d, connection](Dispenser::Result result) {
            QObject::disconnect(*connection);
            reject(d, "Accept failed : " + result.description);
        }))
        .done(guard([this, d, watch, connection](Dispenser::Result) {
            awaitSensor(&Dispenser::cardInRfidChanged, watch, connection, m_sensorTimeoutMs)
                .done(guard([this, d]() {
                    logInfo("Retracted card : " + Tag::uidOrNone(m_currCard));
                    resolve(d, Tag::Ptr());
                }))
                .fail(guard([this, d]() { reject(d, QStringLiteral("Retract timeout")); }));
        }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::dispose(bool noCount)
{
    logInfo("Disposing card : " + Tag::uidOrNone(m_currCard));
    Deferred<Result> d;
    if (!noCount)
        incrFailCount();
    m_dispenser.dispose()
        .fail(guard(
            [this, d](Dispenser::Result result) { reject(d, "Dispose failed : " + result.description); }))
        .done(guard([this, d](Dispenser::Result) {
            logInfo("Card disposed : " + Tag::uidOrNone(m_currCard));
            resolve(d, Tag::Ptr());
        }));
    return d;
}

// ---------------------------------------------------------------------------
// Accepting

Deferred<CardIssuer::Result> CardIssuer::enableAccept()
{
    logInfo(QStringLiteral("Enabling automatic card acceptance"));
    return relay(m_dispenser.enableAccept());
}

Deferred<CardIssuer::Result> CardIssuer::disableAccept()
{
    logInfo(QStringLiteral("Disabling automatic card acceptance"));
    return relay(m_dispenser.disableAccept());
}

Deferred<CardIssuer::Result> CardIssuer::acceptCard(int seconds)
{
    Deferred<Result> d;
    // A card drawn in while acceptance is being enabled may be reported
    // before the reply; it must not be missed.
    auto connection = QSharedPointer<QMetaObject::Connection>::create();
    const Deferred<> watch = watchSensor(&Dispenser::cardInRfidChanged, &Dispenser::cardInRfid, connection);
    enableAccept()
        .fail([d, connection](Result result) {
            QObject::disconnect(*connection);
            d.reject(result);
        })
        .done(guard([this, d, seconds, watch, connection](
                        Result) { forward(waitCardInRfidWatched(seconds, watch, connection), d); }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::waitCardInRfid(int seconds)
{
    // Nothing watched before: only a change from now on counts.
    return waitCardInRfidWatched(seconds, Deferred<>(), QSharedPointer<QMetaObject::Connection>::create());
}

Deferred<CardIssuer::Result> CardIssuer::waitCardInRfidWatched(
    int seconds, const Deferred<>& watch, const QSharedPointer<QMetaObject::Connection>& connection)
{
    logInfo(QStringLiteral("Waiting for card to be placed on Rfid : timeout=%1 sec").arg(seconds));
    Deferred<Result> d;
    if (m_dispenser.cardInMouth()) {
        QObject::disconnect(*connection);
        resolve(d, m_currCard);
        return d;
    }
    awaitSensor(&Dispenser::cardInRfidChanged, watch, connection, secondsToMs(seconds))
        .done(guard([this, d]() { resolve(d, m_currCard); }))
        .fail(guard([this, d]() { reject(d, QStringLiteral("Timeout")); }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::waitInserted(int seconds)
{
    logInfo(QStringLiteral("Waiting for card to be inserted : timeout=%1 sec").arg(seconds));
    Deferred<Result> d;
    Utils::waitSignal(this, &CardIssuer::cardInserted, secondsToMs(seconds))
        .done(guard([this, d]() { resolve(d, m_currCard); }))
        .fail(guard([this, d]() { reject(d, QStringLiteral("Timeout")); }));
    return d;
}

void CardIssuer::onCardInserted()
{
    logInfo(QStringLiteral("Card inserted"));
    ++m_insertedReads;
    readCard()
        .fail(guard([this](Result result) {
            --m_insertedReads;
            const QString reason = "Read card failed : " + logQuote(result.error);
            logCritical("ERROR: " + reason);
            emit cardUnusable(reason);
        }))
        .done(guard([this](Result result) {
            --m_insertedReads;
            const Card::Ptr card = result.tag.dynamicCast<Card>();
            if (!card) {
                const QString reason = "Invalid card : uid=" + Tag::uidOrNone(result.tag);
                logCritical("ERROR: " + reason);
                emit cardUnusable(reason);
                return;
            }
            logInfo(QStringLiteral("Card read successfully : uid=%1 name=%2")
                        .arg(logQuote(card->uid()), logQuote(card->name())));
            setCurrCard(card);
            emit cardInserted(card);
        }));
}

Deferred<CardIssuer::Result> CardIssuer::readCard()
{
    logInfo(QStringLiteral("Reading card"));
    Deferred<Result> d;
    enableAndFind(d, QStringLiteral("Failed to find card"), [this, d](Tag::Ptr) {
        m_rfid.readCard(QStringLiteral("auto"), 1)
            .fail(
                guard([this, d](RFID::Result result) { reject(d, "Failed to read card : " + result.error); }))
            .done(guard([this, d](RFID::Result read) {
                logInfo(QStringLiteral("Card read successfully"));
                setCurrCard(read.tag);
                resolve(d, m_currCard);
            }));
    });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::writeCard(Card::Ptr card)
{
    logInfo(QStringLiteral("Writing card : uid=%1 name=%2").arg(Tag::uidOrNone(card), nameOrNone(card)));
    Deferred<Result> d;
    m_rfid.writeCard(card)
        .fail(guard([this, d](RFID::Result result) { reject(d, "Write card failed : " + result.error); }))
        .done(guard([this, d](RFID::Result written) {
            logInfo("Card written successfully : " + Tag::uidOrNone(written.tag));
            setCurrCard(written.tag);
            disableAndResolve(
                d, [this] { return m_currCard; }, DisableLog::AfterResolve);
        }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::returnCard(Card::Ptr card)
{
    Deferred<Result> d;
    writeCard(card).fail([d](Result result) { d.reject(result); }).done(guard([this, d](Result) {
        forward(eject(), d);
    }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::collectCard()
{
    logInfo("Collecting card : uid=" + Tag::uidOrNone(m_currCard));
    Deferred<Result> d;
    m_dispenser.dispose()
        .fail(guard([this, d](Dispenser::Result result) { reject(d, result.description); }))
        .done(guard([this, d](Dispenser::Result) {
            disableAndResolve(
                d, [] { return Tag::Ptr(); }, DisableLog::None);
        }));
    return d;
}

// ---------------------------------------------------------------------------
// Self-tests

Deferred<CardIssuer::Result> CardIssuer::testDispense()
{
    Deferred<Result> d;
    moveCardOnRfid().fail([d](Result result) { d.reject(result); }).done(guard([this, d](Result) {
        readCardUid()
            .fail(guard([this, d](Result readFailure) { disposeAndReject(d, true, readFailure); }))
            .done(guard([this, d](Result) {
                eject().fail([d](Result result) { d.reject(result); }).done(guard([this, d](Result) {
                    retract().fail([d](Result result) { d.reject(result); }).done(guard([this, d](Result) {
                        forward(dispose(true), d);
                    }));
                }));
            }));
    }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::testAcceptEject()
{
    Deferred<Result> d;
    if (m_dispenser.cardInMouth()) {
        logInfo(QStringLiteral("Card in mouth. Retracting."));
        retract().fail([d](Result result) { d.reject(result); }).done(guard([this, d](Result) {
            forward(eject(), d);
        }));
    } else if (m_dispenser.cardInRfid()) {
        logInfo(QStringLiteral("Card in RFID. Ejecting."));
        forward(eject(), d);
    } else {
        reject(d, QStringLiteral("No card found"));
    }
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::testAcceptDispose()
{
    Deferred<Result> d;
    if (m_dispenser.cardInMouth()) {
        logInfo(QStringLiteral("Card in mouth. Retracting and disposing."));
        retract().fail([d](Result result) { d.reject(result); }).done(guard([this, d](Result) {
            forward(dispose(true), d);
        }));
    } else if (m_dispenser.cardInRfid()) {
        logInfo(QStringLiteral("Card in RFID. Disposing."));
        forward(dispose(true), d);
    } else {
        logInfo(QStringLiteral("No card found. Waiting insert."));
        acceptCard(m_selfTestInsertTimeoutSec)
            .fail([d](Result result) { d.reject(result); })
            .done(guard([this, d](Result) { forward(dispose(true), d); }));
    }
    return d;
}

} // namespace manager
