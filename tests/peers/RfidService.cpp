/*
 * Simulates the RFID reader on top of SimService: requests arrive through serve(), while card
 * movements on the shared CardPath arrive as signals and drive detection. The fields m_fieldOn,
 * m_found and m_state together hold the reader's view. A found card is always the one CardPath
 * reports on the RFID position. The m_detection counter is bumped by every step that drops the
 * field or the found card, so a detection timer set up earlier finds it changed and does nothing.
 * Beeps are counted from the service's own MQTT traffic.
 */
#include "peers/RfidService.h"

#include <QTimer>

RfidService::RfidService(CardPath& path, const QString& base, QObject* parent)
    : SimService(QStringLiteral("rfid"), base, parent)
    , m_path(path)
{
    // setInfo also publishes the retained "/info" at once.
    setInfo(QJsonObject {
        { "device",
            QJsonObject { { "uid", "RDR-5A3C-0001" }, { "firmware", "2.4.1" },
                { "manufacturer", "Lane Simulator" }, { "model", "SIM-RF-13" } } },
        { "service", QJsonObject { { "version", "1.3.0" } } },
    });
    connect(&m_path, &CardPath::cardArrivedAtRfid, this, &RfidService::onCardArrived);
    connect(&m_path, &CardPath::cardLeftRfid, this, &RfidService::onCardLeft);
    // The SimService subscription to "<base>/#" also delivers the "/beep/..." topics that onBeep
    // counts.
    connect(&mqtt(), &manager::MqttClient::received, this, &RfidService::onBeep);
}

void RfidService::setReaderError(bool on, const QString& text)
{
    // Drops the field and any found card, and bumps the counter so a pending detection is
    // cancelled. Turning the fault off leaves the reader Idle with its field off.
    m_fieldOn = false;
    m_found.clear();
    ++m_detection;
    m_error = on ? text : QString();
    setState(on ? Error : Idle);
}

void RfidService::setUpdating(bool on)
{
    m_fieldOn = false;
    m_found.clear();
    ++m_detection;
    m_error.clear();
    setState(on ? Updating : Idle);
}

// Any int is cast unchecked, so the published "state" can be a number outside the enum.
void RfidService::forceState(int state)
{
    setState(static_cast<State>(state));
}

void RfidService::announceFound(const QString& uid, int type)
{
    publishJson("/card/found", QJsonObject { { "uid", uid }, { "type", type } });
}

SimService::Outcome RfidService::serve(const Request& request)
{
    // Error and Updating refuse every path, known or not, before any dispatch.
    if (m_state == Error)
        return { failed(m_error), {} };
    if (m_state == Updating)
        return { failed(QStringLiteral("Reader is updating")), {} };

    const QString& path = request.path;
    if (path == "/enable") {
        m_autoread = request.params.value("autoread").toBool();
        m_fieldOn = true;
        m_found.clear();
        ++m_detection;
        // In racy order the card is found and published, with state CardFound, before the answer,
        // and Searching is never published.
        if (isRacy() && m_path.cardInRfid()) {
            detect();
            return { completed(), {} };
        }
        setState(Searching);
        // Searching is already published before the answer; detection waits for foundDelayMs only
        // after the answer went out.
        return { completed(), [this] {
                    if (m_path.cardInRfid())
                        scheduleDetection();
                } };
    }
    if (path == "/disable") {
        m_fieldOn = false;
        m_found.clear();
        ++m_detection;
        // Idle is published after the answer, matching the documented order.
        return { completed(), [this] { setState(Idle); } };
    }
    if (path == "/card/create") {
        const QString missing = cardInField();
        if (!missing.isEmpty())
            return { failed(missing), {} };
        const QString name = request.params.value("template").toString();
        if (!CardMemory::isKnownTemplate(name))
            return { failed(QStringLiteral("Unknown template")), {} };
        // The card memory is copied out of the path, changed, and stored back; without storeCard
        // the format would be lost.
        CardMemory card = m_path.card(m_found);
        card.format(name);
        m_path.storeCard(card);
        return { completed(card.toJson()), {} };
    }
    if (path == "/card/read") {
        const QString missing = cardInField();
        if (!missing.isEmpty())
            return { failed(missing), {} };
        const CardMemory card = m_path.card(m_found);
        const QString name = request.params.value("template").toString();
        if (card.isBlank())
            return { failed(QStringLiteral("Card is not formatted")), {} };
        // "auto" accepts any template; any other name must equal the card's own.
        if (name != QLatin1String("auto") && name != card.templateName)
            return { failed(QStringLiteral("Template mismatch")), {} };
        // "usageLogs" sets how many log entries toJson includes; if it is missing, toInt gives 0.
        return { completed(card.toJson(request.params.value("usageLogs").toInt())), {} };
    }
    if (path == "/card/write") {
        const QString missing = cardInField();
        if (!missing.isEmpty())
            return { failed(missing), {} };
        // A new card carries no uid yet: it is written to the card in the field.
        const QString uid = request.params.value("uid").toString();
        if (!uid.isEmpty() && uid != m_found)
            return { failed(QStringLiteral("Card UID mismatch")), {} };
        CardMemory card = m_path.card(m_found);
        const QString error = card.write(request.params);
        if (!error.isEmpty())
            return { failed(error), {} };
        m_path.storeCard(card);
        // The reply includes as many log entries as the request wrote, e.g. three sent entries
        // give toJson(3).
        const int written = request.params.value("data").toObject().value("usageLog").toArray().size();
        return { completed(card.toJson(written)), {} };
    }
    return { failed(QStringLiteral("Unknown request")), {} };
}

QJsonObject RfidService::deviceStatus() const
{
    return QJsonObject { { "state", static_cast<int>(m_state) },
        { "error", m_error.isEmpty() ? QJsonValue() : QJsonValue(m_error) } };
}

QJsonObject RfidService::errorReply(int, const QString& text) const
{
    // Scripted errors use the same shape as real failures; the code is not used.
    return failed(text);
}

QJsonObject RfidService::failed(const QString& what)
{
    return QJsonObject { { "completed", false }, { "error", QJsonObject { { "what", what } } } };
}

void RfidService::setState(State state)
{
    m_state = state;
    // Republishes only when the whole status object differs from the last one published.
    statusMaybeChanged();
}

// An empty result means the field is on and the found card still lies on the RFID position;
// callers treat any text as the failure message.
QString RfidService::cardInField() const
{
    if (!m_fieldOn)
        return QStringLiteral("RF field is off");
    if (m_found.isEmpty() || m_path.rfidCard() != m_found)
        return QStringLiteral("No card in field");
    return QString();
}

void RfidService::onCardArrived(const QString&)
{
    // Cards that arrive while a card is already found, or while the reader is not Searching, are
    // not detected.
    if (m_fieldOn && m_found.isEmpty() && m_state == Searching)
        scheduleDetection();
}

void RfidService::onCardLeft(const QString& uid)
{
    if (uid != m_found)
        return;
    // The card is read before m_found is cleared, so "/card/removed" still carries its tag.
    const CardMemory card = m_path.card(uid);
    m_found.clear();
    // When offline the found card is still forgotten, but nothing is published and the state stays
    // as it was.
    if (!isOnline())
        return;
    publishJson("/card/removed", card.tagJson());
    if (m_fieldOn)
        setState(Searching);
}

void RfidService::scheduleDetection()
{
    // Each schedule takes a new token. For example, with the counter at 4 the timer holds 5; a
    // "/disable" before it fires makes the counter 6, so the timer sees 5 ≠ 6 and does nothing.
    const quint64 detection = ++m_detection;
    QTimer::singleShot(m_foundDelayMs, this, [this, detection] {
        if (detection == m_detection)
            detect();
    });
}

void RfidService::detect()
{
    // Rechecked at fire time, because the field, the card, the state or online status may have
    // changed since it was scheduled.
    if (!isOnline() || !m_fieldOn || !m_found.isEmpty() || !m_path.cardInRfid() || m_state == Error
        || m_state == Updating)
        return;
    m_found = m_path.rfidCard();
    const CardMemory card = m_path.card(m_found);
    publishJson("/card/found", card.tagJson());
    setState(CardFound);
    if (!m_autoread)
        return;
    // Autoread sends a single log entry, or an error object for a blank card.
    if (card.isBlank())
        publishJson("/card/autoread",
            QJsonObject { { "error", QJsonObject { { "what", "Card is not formatted" } } } });
    else
        publishJson("/card/autoread", card.toJson(1));
}

void RfidService::onBeep(const QByteArray&, const QByteArray& topic)
{
    const QString name = QString::fromUtf8(topic);
    // Only "<base>/beep/valid" and "<base>/beep/invalid" count; the payload is not used.
    for (const char* kind : { "valid", "invalid" }) {
        if (name == base() + "/beep/" + kind) {
            ++m_beeps[QString::fromLatin1(kind)];
            emit beeped(QString::fromLatin1(kind));
        }
    }
}
