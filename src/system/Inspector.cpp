/*
 * Client of the board's inspector service over MQTT. It subscribes to info, status, audio and
 * three statistics topics, and routes the first three through the ServiceIntake to handlers that
 * update properties. It publishes get, set, play and power requests below the same base. Refreshes
 * run on each broker connection, on the monitor timer and on demand. A power request is announced
 * by a signal first and published m_powerDelayMs later, and a scheduled shutdown waits on a
 * one-shot timer that can be aborted.
 */
#include "system/Inspector.h"

#include "Common/Log.h"
#include "Common/MqttClient.h"

#include <QJsonDocument>

#include <climits>

namespace manager {

namespace {
const Log s_log(QStringLiteral("Inspector"));
// Name of the audio card that every volume and play request addresses.
const QString s_internal = QStringLiteral("internal");
} // namespace

Inspector::Inspector(MqttClient& mqtt, const QString& base, QObject* parent, int powerDelayMs)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_base(base)
    , m_intake(m_base, ServiceMessage::EmptyIsObject, ServiceIntake::QuotingParserError, s_log)
    , m_powerDelayMs(powerDelayMs)
    , m_monitor(s_log)
{
    m_intake.on(QStringLiteral("/info"), this, &Inspector::onInfoReceived);
    m_intake.on(QStringLiteral("/status"), this, &Inspector::onStatusReceived);
    m_intake.on(QStringLiteral("/audio"), this, &Inspector::onAudioReceived);
    // Statistics messages have no agreed format yet: accepted, not read.
    connect(&m_mqtt, &MqttClient::received, this, [this](const QByteArray& payload, const QByteArray& topic) {
        onMqttReceived(payload, QString::fromUtf8(topic));
    });
    // Queued, so that the requests follow the renewed subscriptions.
    connect(&m_mqtt, &MqttClient::connected, this, &Inspector::refresh, Qt::QueuedConnection);
    connect(&m_monitor, &QTimer::timeout, this, &Inspector::refresh);
    connect(&m_shutdownTimer, &QTimer::timeout, this, &Inspector::systemShutdown);
    subscribe();
}

void Inspector::subscribe()
{
    s_log.info(QStringLiteral("Subscribing to topics"));
    // Six topics are subscribed, but only /info, /status and /audio have handlers.
    for (const char* suffix : { "/info", "/status", "/audio", "/stats/cpu", "/stats/memory", "/stats/disk" })
        m_mqtt.subscribe(m_base + QLatin1String(suffix), 0);
}

void Inspector::publish(const QString& suffix, const QByteArray& payload)
{
    m_mqtt.publish(payload, m_base + suffix, 0, false);
}

int Inspector::audioVolume() const
{
    // Reads 0 until the first audio message with a volume arrives.
    return m_audio.value(s_internal, 0).toInt();
}

void Inspector::refresh()
{
    s_log.info(QStringLiteral("Refreshing data"));
    // Info and status are not requested here; they arrive only when the service sends them.
    publish(QStringLiteral("/audio/get"), QByteArrayLiteral("{}"));
    publish(QStringLiteral("/stats/memory/get"), QByteArrayLiteral("{}"));
    publish(QStringLiteral("/stats/disk/get"), QByteArrayLiteral("{}"));
    publish(QStringLiteral("/stats/cpu/get"), QByteArrayLiteral("{}"));
}

void Inspector::monitor(int msec)
{
    // Refreshes at once when m_monitor.monitor accepts the new period.
    if (m_monitor.monitor(msec))
        refresh();
}

void Inspector::setAudioVolume(int value)
{
    s_log.info(
        QStringLiteral("Setting 'internal' audio volume : ") + QString::number(value) + QStringLiteral("%"));
    // For example, value 40 sends {"internal":{"volume":40}}. The value is not range-checked, and
    // the property changes only when /audio answers.
    const QJsonObject request { { s_internal, QJsonObject { { QStringLiteral("volume"), value } } } };
    publish(QStringLiteral("/audio/set"), QJsonDocument(request).toJson());
}

void Inspector::audioPlay(QString file)
{
    s_log.info(QStringLiteral("Playing audio file (card='internal') : ") + file);
    const QJsonObject request { { QStringLiteral("device"), s_internal },
        { QStringLiteral("filepath"), file } };
    publish(QStringLiteral("/audio/play"), QJsonDocument(request).toJson());
}

void Inspector::systemShutdown()
{
    s_log.info(QStringLiteral("Requesting System shutdown"));
    emit systemShutdownStarted();
    // The signal goes out first and the request is published m_powerDelayMs later. The publish is
    // tied to this object, so Qt drops it if the object is destroyed first.
    QTimer::singleShot(m_powerDelayMs, this,
        [this]() { publish(QStringLiteral("/power/shutdown/request/1"), QByteArray()); });
}

void Inspector::systemReboot()
{
    s_log.info(QStringLiteral("Requesting System reboot"));
    emit systemRebootStarted();
    QTimer::singleShot(
        m_powerDelayMs, this, [this]() { publish(QStringLiteral("/power/reboot/request/1"), QByteArray()); });
}

void Inspector::scheduleShutdown(int sec)
{
    // A second request while one is pending is ignored and the first deadline is kept; call
    // abortShutdown() first to reschedule.
    if (m_shutdownTimer.isActive())
        return;
    s_log.info(QStringLiteral("Scheduling System shutdown in : ") + QString::number(sec)
        + QStringLiteral(" sec(s)"));
    m_shutdownTimer.setSingleShot(true);
    // Clamped so the millisecond count fits an int: -5 becomes 0 ms, and 3000000 s becomes 2147483
    // s, i.e. 2147483000 ms.
    m_shutdownTimer.start(qBound(0, sec, INT_MAX / 1000) * 1000);
}

void Inspector::abortShutdown()
{
    if (!m_shutdownTimer.isActive())
        return;
    s_log.info(QStringLiteral("Aborting System shutdown"));
    m_shutdownTimer.stop();
}

void Inspector::onMqttReceived(const QByteArray& payload, const QString& topic)
{
    m_intake.receive(payload, topic);
}

void Inspector::onInfoReceived(const QJsonObject& object, const QString& topic)
{
    s_log.debug(QStringLiteral("Processing info topic ") + topic);
    const QString version
        = object.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString();
    // Only the service version is kept, and infoChanged fires on every message, even when the
    // version is unchanged.
    m_info.insert(QStringLiteral("version"), version);
    emit infoChanged();
}

void Inspector::onStatusReceived(const QJsonObject& object, const QString& topic)
{
    s_log.debug(QStringLiteral("Processing status topic ") + topic);
    // A missing or non-boolean "service" flag reads as offline.
    const QString status = object.value(QStringLiteral("service")).toBool(false) ? QStringLiteral("online")
                                                                                 : QStringLiteral("offline");
    if (status == m_status)
        return;
    m_status = status;
    s_log.info(QStringLiteral("Status changed : ") + status);
    emit statusChanged();
}

void Inspector::onAudioReceived(const QJsonObject& object)
{
    const int volume = object.value(s_internal).toObject().value(QStringLiteral("volume")).toInt(0);
    // A message without the internal volume reads as 0, and so can reset the property to 0.
    if (volume == audioVolume())
        return;
    m_audio.insert(s_internal, volume);
    emit audioVolumeChanged();
}

} // namespace manager
