/*
 * Tracks the software-update service: its status message sets the current and pending versions and
 * the state, and its progress message sets the progress text, percent and install outcome. check()
 * opens a single-shot window. Progress arriving within it ends the window. Otherwise the expiry
 * settles the status from the pending version. Requests go out as fire-and-forget publishes under
 * the base topic. With an empty base nothing is subscribed, received or published, and every
 * request returns early.
 */
#include "system/Update.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/MqttClient.h"

#include <QJsonDocument>

namespace manager {

namespace {
const Log s_log(QStringLiteral("Update"));

// A flag that is present must be true; an absent one does not count.
bool flagDown(const QJsonObject& object, const QString& key)
{
    // Examples: {"service": false} and {"service": "yes"} count as down, because only JSON true
    // passes; {} does not.
    return object.contains(key) && object.value(key) != QJsonValue(true);
}
} // namespace

const QString Update::OffStatus = QStringLiteral("Updates off (no update topic configured)");

Update::Update(MqttClient& mqtt, const QString& base, QObject* parent, int checkWindowMs)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_base(base)
    , m_intake(m_base, ServiceMessage::EmptyIsObject, ServiceIntake::QuotingParserError, s_log)
    , m_status(QStringLiteral("Disconnected"))
{
    // One window per check; a new check() restarts it.
    m_checkTimer.setSingleShot(true);
    m_checkTimer.setInterval(checkWindowMs);
    m_intake.on(QStringLiteral("/status"), this, &Update::onStatusReceived);
    m_intake.on(QStringLiteral("/progress"), this, &Update::onProgressReceived);

    connect(&m_mqtt, &MqttClient::received, this, [this](const QByteArray& payload, const QByteArray& topic) {
        onMqttReceived(payload, QString::fromUtf8(topic));
    });
    // Queued, so that the request follows the renewed subscriptions.
    connect(&m_mqtt, &MqttClient::connected, this, &Update::refresh, Qt::QueuedConnection);
    connect(&m_mqtt, &MqttClient::disconnected, this, [this]() {
        // A check lost with the connection has no answer to wait for.
        m_checkTimer.stop();
        setStatus(QStringLiteral("Disconnected"));
    });
    connect(&m_checkTimer, &QTimer::timeout, this, &Update::onCheckExpired);

    // The handlers are registered and the signals connected either way, so the object behaves the
    // same apart from what is sent and received.
    if (!isConfigured()) {
        // Bare "/status" and "/progress" belong to nobody in particular;
        // listening there would take any service's messages for ours.
        s_log.warning(QStringLiteral("No update topic configured; software updates are off"));
        return;
    }
    subscribe();
}

void Update::subscribe()
{
    m_mqtt.subscribe(m_base + QStringLiteral("/status"), 0);
    m_mqtt.subscribe(m_base + QStringLiteral("/progress"), 0);
}

void Update::publish(const QString& suffix, const QByteArray& payload)
{
    // The single guard for every outgoing request, including refresh on reconnect.
    if (!isConfigured())
        return;
    m_mqtt.publish(payload, m_base + suffix, 0, false);
}

void Update::refresh()
{
    // An empty request; the answer comes as a /status message handled by onStatusReceived.
    publish(QStringLiteral("/status/get"), QByteArray());
}

void Update::check()
{
    if (!isConfigured()) {
        // Nobody would be asked: "No pending updates" after the window would be made up.
        s_log.warning(QStringLiteral("Cannot check for updates : ") + OffStatus);
        setStatus(OffStatus);
        return;
    }
    if (!m_mqtt.isConnected()) {
        // The request could not go out: the window's end would make up an answer.
        s_log.warning(QStringLiteral("Cannot check for updates : not connected"));
        return;
    }
    s_log.info(QStringLiteral("Checking for updates"));
    setStatus(QStringLiteral("Checking for updates"));
    // Started before the publish, so progress that arrives however quickly still finds the window
    // open and stops it.
    m_checkTimer.start();
    publish(QStringLiteral("/check"), QByteArray());
}

void Update::install()
{
    // The pending version is known only from a status message, so install is refused until one has
    // named it.
    if (m_pending.isEmpty()) {
        s_log.warning(QStringLiteral("Cannot install. There are no pending versions"));
        return;
    }
    s_log.info(QStringLiteral("Installing pending update : ") + logQuote(m_pending));
    publish(QStringLiteral("/install"), QByteArray());
}

void Update::trigger(QString version, QString uri, QString checksum)
{
    if (!isConfigured()) {
        s_log.warning(QStringLiteral("Cannot trigger download of v=%1 : updates are off").arg(version));
        return;
    }
    s_log.info(QStringLiteral("Triggerring download : v=%1, uri=%2, checksum=%3")
                   .arg(logQuote(version), logQuote(uri), logQuote(checksum)));
    // "at" is always 0; the checksum goes out under "md5", and an empty checksum is sent as an
    // empty string.
    const QJsonObject request { { QStringLiteral("v"), version }, { QStringLiteral("uri"), uri },
        { QStringLiteral("md5"), checksum }, { QStringLiteral("at"), 0 } };
    publish(QStringLiteral("/trigger"), QJsonDocument(request).toJson());
}

void Update::onCheckExpired()
{
    // The window ended without progress: a pending version known from status means the check is
    // settled as ready.
    if (!m_pending.isEmpty()) {
        setStatus(QStringLiteral("Ready to install"));
        return;
    }
    s_log.info(QStringLiteral("No pedning updates"));
    setStatus(QStringLiteral("No pending updates"));
}

void Update::onMqttReceived(const QByteArray& payload, const QString& topic)
{
    // Also checked here, so a stray message on a bare topic is dropped even though nothing was
    // subscribed.
    if (isConfigured())
        m_intake.receive(payload, topic);
}

void Update::onStatusReceived(const QJsonObject& object)
{
    // Either flag being down short-circuits, and the versions and progress keep their last values.
    if (flagDown(object, QStringLiteral("updateman")) || flagDown(object, QStringLiteral("service"))) {
        setStatus(QStringLiteral("Service not running"));
        return;
    }
    const QString version = object.value(QStringLiteral("version")).toString();
    // A version of "0" is shown as empty; an absent "version" also gives an empty string.
    setCurrent(version == QLatin1String("0") ? QString() : version);
    setPending(object.value(QStringLiteral("pending")).toString());
    setStatus(object.value(QStringLiteral("state")).toString());
    // Each accepted status resets the progress to "Idle" and 0 percent.
    setProgressMessage(QStringLiteral("Idle"));
    setProgressPercent(0);
}

void Update::onProgressReceived(const QJsonObject& object)
{
    // Any progress message ends the check window, so a running check is not later overwritten by
    // onCheckExpired.
    m_checkTimer.stop();
    setProgressMessage(object.value(QStringLiteral("description")).toString());
    setProgressPercent(object.value(QStringLiteral("percent")).toInt(0));
    const int code = object.value(QStringLiteral("progress")).toInt(0);
    // Only codes 102 to 104 and 204 change the status; any other code, or an absent one read as 0,
    // leaves it as it was.
    if (code >= 102 && code <= 104)
        setStatus(QStringLiteral("Installation failed"));
    else if (code == 204)
        setStatus(QStringLiteral("Installation success"));
}

void Update::setStatus(const QString& value)
{
    // Each setter emits its signal only on a real change, so repeated messages cause no redundant
    // notifications.
    if (value == m_status)
        return;
    m_status = value;
    emit statusChanged();
}

void Update::setCurrent(const QString& value)
{
    if (value == m_current)
        return;
    m_current = value;
    emit currentChanged();
}

void Update::setPending(const QString& value)
{
    if (value == m_pending)
        return;
    m_pending = value;
    emit pendingChanged();
}

void Update::setProgressMessage(const QString& value)
{
    if (value == m_progressMessage)
        return;
    m_progressMessage = value;
    emit progressMessageChanged();
}

void Update::setProgressPercent(int value)
{
    if (value == m_progressPercent)
        return;
    m_progressPercent = value;
    emit progressPercentChanged();
}

} // namespace manager
