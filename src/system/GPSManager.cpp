/*
 * Turns the GPS service's MQTT messages into Info, Status and Telemetry records. One wildcard
 * subscription below the base brings in every subtopic. The ServiceIntake routes /info, /status
 * and /data to handlers that replace the stored record whole and emit it, even when nothing
 * changed. enable() and disable() publish empty requests and wait for nothing.
 */
#include "system/GPSManager.h"

#include "Common/Log.h"
#include "Common/MqttClient.h"

#include <QJsonObject>

namespace manager {

namespace {
const Log s_log(QStringLiteral("GPSManager"));

// Receivers send their readings as JSON strings or as JSON numbers; both
// count. Anything else, or text that is not a number, reads as 0.
double number(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isDouble())
        return value.toDouble();
    // For example, "48.85" gives 48.85, while "n/a", true or null give 0, so a reading of 0 cannot
    // be told apart from a missing one.
    if (value.isString())
        return value.toString().toDouble();
    return 0;
}
} // namespace

GPSManager::GPSManager(MqttClient& mqtt, const QString& base, QObject* parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_base(base)
    , m_intake(m_base, ServiceMessage::AsSent, ServiceIntake::QuotingText, s_log)
{
    // The records are registered under their fully qualified names so that queued connections and
    // QVariant can find them; these strings must match the signal signatures in the header.
    qRegisterMetaType<Info>("manager::GPSManager::Info");
    qRegisterMetaType<Status>("manager::GPSManager::Status");
    qRegisterMetaType<Telemetry>("manager::GPSManager::Telemetry");

    m_intake.on(QStringLiteral("/info"), [this](const QJsonObject& object, const QString&) {
        m_info = parseInfo(object);
        emit infoChanged(m_info);
    });
    m_intake.on(QStringLiteral("/status"), [this](const QJsonObject& object, const QString&) {
        m_status = parseStatus(object);
        emit statusChanged(m_status);
    });
    m_intake.on(QStringLiteral("/data"), [this](const QJsonObject& object, const QString&) {
        m_telemetry = parseTelemetry(object);
        emit telemetryChanged(m_telemetry);
    });
    connect(&m_mqtt, &MqttClient::received, this, [this](const QByteArray& payload, const QByteArray& topic) {
        onMqttReceived(payload, QString::fromUtf8(topic));
    });
    // The "/#" wildcard covers every subtopic, but only the three suffixes registered above update
    // a record.
    m_mqtt.subscribe(m_base + QStringLiteral("/#"), 0);
}

void GPSManager::enable()
{
    // The body is empty; the topic alone carries the request.
    m_mqtt.publish(QByteArray(), m_base + QStringLiteral("/enable"), 0, false);
}

void GPSManager::disable()
{
    m_mqtt.publish(QByteArray(), m_base + QStringLiteral("/disable"), 0, false);
}

GPSManager::Info GPSManager::parseInfo(const QJsonObject& object)
{
    const QJsonObject device = object.value(QStringLiteral("device")).toObject();
    const QJsonObject service = object.value(QStringLiteral("service")).toObject();
    Info info;
    info.firmware = device.value(QStringLiteral("firmware")).toString();
    info.manufacturer = device.value(QStringLiteral("manufacturer")).toString();
    info.model = device.value(QStringLiteral("model")).toString();
    info.imei = device.value(QStringLiteral("imei")).toString();
    // A missing or non-boolean "assisted" reads as false, and missing text fields read as empty.
    info.assisted = device.value(QStringLiteral("assisted")).toBool(false);
    info.type = service.value(QStringLiteral("type")).toString();
    info.version = service.value(QStringLiteral("version")).toString();
    return info;
}

GPSManager::Status GPSManager::parseStatus(const QJsonObject& object)
{
    Status status;
    // A false or missing "service" flag means the service itself is down. State -1 sets that case
    // apart from a device state of 0, and the device block is not read at all.
    if (!object.value(QStringLiteral("service")).toBool(false)) {
        status.fix = 0;
        status.state = -1;
        status.simulation = false;
        status.error = QStringLiteral("Manager is offline");
        return status;
    }
    const QJsonObject device = object.value(QStringLiteral("device")).toObject();
    status.fix = device.value(QStringLiteral("fix")).toInt(0);
    status.state = device.value(QStringLiteral("state")).toInt(0);
    status.error = device.value(QStringLiteral("error")).toString();
    // "simulation" sits at the top level beside "service", not inside "device".
    status.simulation = object.value(QStringLiteral("simulation")).toBool(false);
    return status;
}

GPSManager::Telemetry GPSManager::parseTelemetry(const QJsonObject& object)
{
    // Every value goes through number(), so a message carrying only latitude leaves the rest at 0;
    // timestamp is not set here.
    Telemetry data;
    data.latitude = number(object, QStringLiteral("latitude"));
    data.longitude = number(object, QStringLiteral("longitude"));
    data.altitude = number(object, QStringLiteral("altitude"));
    data.direction = number(object, QStringLiteral("direction"));
    data.groundSpeed = number(object, QStringLiteral("groundSpeed"));
    data.magneticVariation = number(object, QStringLiteral("magneticVariation"));
    data.verticalSpeed = number(object, QStringLiteral("verticalSpeed"));
    data.verticalAccuracy = number(object, QStringLiteral("verticalAccuracy"));
    data.horizontalAccuracy = number(object, QStringLiteral("horizontalAccuracy"));
    return data;
}

void GPSManager::onMqttReceived(const QByteArray& payload, const QString& topic)
{
    m_intake.receive(payload, topic);
}

} // namespace manager
