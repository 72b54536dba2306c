/*
 * Follows the network-manager service's info and status messages below the base topic and mirrors
 * the status into properties that signal each change. The constructor creates the wired-interface
 * client as a child, registers the /info and /status handlers with the intake, routes every MQTT
 * message to the intake and subscribes to both topics. A connect and each monitor timeout call
 * refresh(). A status without a true "service" flag only marks the service offline. Any other
 * status updates the connection state, connectivity, hostname and primary connection.
 */
#include "system/Network.h"

#include "Common/Log.h"
#include "Common/MqttClient.h"

namespace manager {

namespace {
const Log s_log(QStringLiteral("Network"));
} // namespace

Network::Network(MqttClient& mqtt, const QString& base, QObject* parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_base(base)
    , m_intake(m_base, ServiceMessage::EmptyIsObject, ServiceIntake::QuotingParserError, s_log)
    , m_monitor(s_log)
    , m_primaryConnection(nullptr)
{
    // Parented to this object, so it lives exactly as long as the Network.
    m_ethernet = new Ethernet(m_mqtt, m_base, this);
    m_intake.on(QStringLiteral("/info"), this, &Network::onInfoReceived);
    m_intake.on(QStringLiteral("/status"), this, &Network::onStatusReceived);

    // Every message from the client comes through here, whatever its topic; the topic bytes are
    // taken as UTF-8.
    connect(&m_mqtt, &MqttClient::received, this, [this](const QByteArray& payload, const QByteArray& topic) {
        onMqttReceived(payload, QString::fromUtf8(topic));
    });
    connect(&m_mqtt, &MqttClient::connected, this, &Network::refresh);
    connect(&m_monitor, &QTimer::timeout, this, &Network::refresh);
    subscribe();
}

void Network::subscribe()
{
    s_log.info(QStringLiteral("Subscribing to topics"));
    m_mqtt.subscribe(m_base + QStringLiteral("/info"), 0);
    m_mqtt.subscribe(m_base + QStringLiteral("/status"), 0);
}

void Network::refresh()
{
    s_log.info(QStringLiteral("Refreshing data"));
}

void Network::monitor(int msec)
{
    // Refreshes at once only when the monitor reports true for this interval, instead of waiting
    // for its first timeout.
    if (m_monitor.monitor(msec))
        refresh();
}

void Network::setStatus(const QString& status)
{
    // Repeated identical statuses are dropped here, so the log line appears only on a real change.
    if (status == m_status)
        return;
    s_log.info(QStringLiteral("Status changed : ") + status);
    m_status = status;
}

void Network::onMqttReceived(const QByteArray& payload, const QString& topic)
{
    m_intake.receive(payload, topic);
}

void Network::onInfoReceived(const QJsonObject& /*object*/, const QString& topic)
{
    s_log.debug(QStringLiteral("Processing info topic ") + topic);
}

void Network::onStatusReceived(const QJsonObject& object, const QString& topic)
{
    s_log.debug(QStringLiteral("Processing status topic ") + topic);
    // toBool(false) treats an absent or non-boolean "service" as down; the other properties then
    // keep their last values.
    if (!object.value(QStringLiteral("service")).toBool(false)) {
        setStatus(QStringLiteral("offline"));
        return;
    }
    setStatus(QStringLiteral("online"));

    const QString state = object.value(QStringLiteral("stateStr")).toString();
    // Each field is compared with the held value, so a signal goes out only when that field
    // changed.
    if (state != m_connectionState) {
        m_connectionState = state;
        emit connectionStateChanged();
    }
    const QString connectivity = object.value(QStringLiteral("connectivityStr")).toString();
    if (connectivity != m_connectivity) {
        m_connectivity = connectivity;
        emit connectivityChanged();
    }
    const QString hostname = object.value(QStringLiteral("hostname")).toString();
    if (hostname != m_hostname) {
        m_hostname = hostname;
        emit hostnameChanged();
    }
    // A missing "primaryConnection" gives an empty map. The connection is refilled and its signal
    // emitted on every online status, changed or not.
    m_primaryConnection.fromMap(object.value(QStringLiteral("primaryConnection")).toObject().toVariantMap());
    emit primaryConnectionChanged();
}

} // namespace manager
