/*
 * Simulates the dispenser service on top of the shared CardPath. Requests from the SimService base
 * map to a card motion, which is checked against the path and then either performed before the
 * reply or scheduled after it. CardPath signals become status updates and card events. One flag
 * holds the status back while a card is drawn in, so that "/card/inserted" can go out before it.
 * Error codes and their descriptions come from CardPath, so replies use the same numbers as the
 * path.
 */
#include "peers/DispenserService.h"

#include <QPointer>
#include <QTimer>

const QString DispenserService::VendingModel = QStringLiteral("QTN40317");
const QString DispenserService::CollectionModel = QStringLiteral("QTK5521");

DispenserService::DispenserService(CardPath& path, const QString& base, QObject* parent)
    : SimService(QStringLiteral("dispenser"), base, parent)
    , m_path(path)
{
    // The constructor sets the entrance model, so device info exists from construction; a later
    // setModel replaces the whole info object.
    setModel(VendingModel);
    // Status changes are suppressed while m_statusHeld is set; the cardInserted handler releases
    // the held status.
    connect(&m_path, &CardPath::changed, this, [this] {
        if (!m_statusHeld)
            statusMaybeChanged();
    });
    // Each draw-in copies the current insertedBeforeStatus setting. When it is true, status
    // changes during the draw are held until "/card/inserted" is published; when false, nothing is
    // held and the status goes out as usual.
    connect(&m_path, &CardPath::cardDrawingIn, this, [this] { m_statusHeld = m_insertedBeforeStatus; });
    connect(&m_path, &CardPath::cardInserted, this, [this](const QString& uid) {
        // The event is published before the held status is released, which gives the
        // inserted-first order.
        publishEvent("/card/inserted", uid);
        if (m_statusHeld) {
            m_statusHeld = false;
            statusMaybeChanged();
        }
    });
    connect(&m_path, &CardPath::cardTaken, this,
        [this](const QString& uid) { publishEvent("/card/removed", uid); });
    connect(&m_path, &CardPath::cardDisposed, this,
        [this](const QString& uid) { publishEvent("/card/disposed", uid); });
}

void DispenserService::setModel(const QString& model)
{
    m_model = model;
    // Only the model varies; the firmware, manufacturer and service version in the info object are
    // fixed.
    setInfo(QJsonObject {
        { "device",
            QJsonObject {
                { "firmware", "5.02" }, { "manufacturer", "Lane Simulator" }, { "model", m_model } } },
        { "service", QJsonObject { { "version", "2.1.0" } } },
    });
}

SimService::Outcome DispenserService::serve(const Request& request)
{
    const QString& path = request.path;
    // Issue, dispose and collect move the card before answering; eject and accept answer first,
    // because their mouth and RFID sensors change only afterwards.
    if (path == "/issue")
        return moveBeforeReply(Issue);
    if (path == "/dispose")
        return moveBeforeReply(Dispose);
    if (path == "/collect")
        return moveBeforeReply(Collect);
    if (path == "/eject")
        return moveAfterReply(Eject);
    if (path == "/accept")
        return moveAfterReply(Accept);
    // An inactive dispenser that is also jammed reports NotActive, because activity is checked
    // first; disabling acceptance never fails.
    if (path == "/accept/enable") {
        if (!m_path.isActive())
            return { failed(CardPath::NotActive), {} };
        if (m_path.isJammed())
            return { failed(CardPath::Jammed), {} };
        m_path.setAcceptEnabled(true);
        return { completed(), {} };
    }
    if (path == "/accept/disable") {
        m_path.setAcceptEnabled(false);
        return { completed(), {} };
    }
    // Unknown paths get code 99, which sits outside the CardPath codes used by failed().
    return { errorReply(99, QStringLiteral("Unknown request")), {} };
}

// The callers treat any nonzero result as a refusal and reply with it before any card moves.
int DispenserService::check(Motion motion) const
{
    switch (motion) {
    case Issue:
        return m_path.checkIssue();
    case Eject:
        return m_path.checkEject();
    case Accept:
        return m_path.checkAccept();
    case Dispose:
        return m_path.checkDispose();
    case Collect:
        return m_path.checkCollect();
    }
    // Reached only when motion holds a value outside the enum.
    return CardPath::NoError;
}

// Both callers discard this result; a move scheduled for later can still find the card gone, and
// then it simply does nothing.
int DispenserService::move(Motion motion)
{
    switch (motion) {
    case Issue:
        return m_path.issue();
    case Eject:
        return m_path.eject();
    case Accept:
        return m_path.accept();
    case Dispose:
        return m_path.dispose();
    case Collect:
        return m_path.collect();
    }
    return CardPath::NoError;
}

SimService::Outcome DispenserService::moveAfterReply(Motion motion)
{
    // The check runs when the request arrives, so the success reply describes the path at that
    // moment rather than when the delayed move runs.
    if (const int error = check(motion))
        return { failed(error), {} };
    // In racy order the card moves synchronously, so the sensor changes precede the reply.
    if (isRacy()) {
        move(motion);
        return { completed(), {} };
    }
    QPointer<DispenserService> self(this);
    // The delay is copied now (100 ms by default), so a setSensorDelayMs call after the reply does
    // not change a pending move; the QPointer skips the move if the service has been destroyed.
    const int delay = m_sensorDelayMs;
    return { completed(), [self, motion, delay] {
                QTimer::singleShot(delay, self, [self, motion] {
                    // The card may have moved meanwhile; then nothing happens.
                    if (self && self->isOnline())
                        self->move(motion);
                });
            } };
}

SimService::Outcome DispenserService::moveBeforeReply(Motion motion)
{
    if (const int error = check(motion))
        return { failed(error), {} };
    // In racy order the reply comes first and the callable moves the card without any delay.
    if (isRacy()) {
        QPointer<DispenserService> self(this);
        return { completed(), [self, motion] {
                    if (self)
                        self->move(motion);
                } };
    }
    move(motion);
    return { completed(), {} };
}

QJsonObject DispenserService::deviceStatus() const
{
    return QJsonObject {
        { "active", m_path.isActive() },
        { "isJammed", m_path.isJammed() },
        { "isCartridgeDoorOpen", m_path.isDoorOpen() },
        { "cardInMouth", m_path.cardInMouth() },
        { "cardInRfid", m_path.cardInRfid() },
        { "cartridge", m_path.cartridgeLevel() },
        { "cartridgePercent", m_path.cartridgePercent() },
    };
}

// Same reply shape as failed(), but with a description chosen by the caller instead of the
// CardPath text.
QJsonObject DispenserService::errorReply(int code, const QString& text) const
{
    return QJsonObject { { "completed", false },
        { "error", QJsonObject { { "code", code }, { "description", text } } } };
}

QJsonObject DispenserService::failed(int code)
{
    return QJsonObject { { "completed", false },
        { "error", QJsonObject { { "code", code }, { "description", CardPath::errorText(code) } } } };
}

// Events raised while the service is offline are dropped, not queued.
void DispenserService::publishEvent(const QString& path, const QString& uid)
{
    if (isOnline())
        publishJson(path, QJsonObject { { "uid", uid } });
}
