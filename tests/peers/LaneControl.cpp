/*
 * Gives one part of the standalone lane its own MQTT connection for control. The constructor
 * subscribes to the control and state topics before start() connects. Each control message runs
 * the handler, publishes its result and schedules a state publish. When the client receives its
 * own retained state back, it marks itself ready.
 */
#include "peers/LaneControl.h"

#include <QJsonDocument>
#include <QUuid>

LaneControl::LaneControl(const QString& base, Handler handler, StateSource state, QObject* parent)
    : QObject(parent)
    , m_base(base)
    , m_handler(std::move(handler))
    , m_state(std::move(state))
{
    // A zero-interval single-shot timer merges several scheduleState() calls made in one
    // event-loop pass into a single publish.
    m_stateTimer.setSingleShot(true);
    m_stateTimer.setInterval(0);
    connect(&m_stateTimer, &QTimer::timeout, this, &LaneControl::publishState);
    connect(&m_mqtt, &manager::MqttClient::received, this, &LaneControl::onReceived);
    // A restarted broker has lost the retained state.
    connect(&m_mqtt, &manager::MqttClient::connected, this, &LaneControl::scheduleState);
    // Clearing the flag here lets the first state echo after a reconnect emit ready() again.
    connect(&m_mqtt, &manager::MqttClient::disconnected, this, [this] { m_ready = false; });
    m_mqtt.subscribe(m_base + QStringLiteral("/control/#"), 1);
    // The own state coming back proves the subscriptions in place.
    m_mqtt.subscribe(m_base + QStringLiteral("/state"), 1);
}

void LaneControl::start(const QString& host, quint16 port)
{
    // The client id joins the last section of the base with 12 hex digits of a new UUID, e.g. base
    // "oruv/cameras" gives "lane-sim-cameras-" followed by those digits, so two parts never share
    // an id.
    m_mqtt.setClientId(
        QStringLiteral("lane-sim-%1-%2")
            .arg(m_base.section(QLatin1Char('/'), -1), QUuid::createUuid().toString(QUuid::Id128).left(12)));
    m_mqtt.setHostname(host);
    m_mqtt.setPort(port);
    m_mqtt.setRetryMillis(200);
    m_mqtt.connect();
}

void LaneControl::scheduleState()
{
    m_stateTimer.start();
}

void LaneControl::publishEvent(const QString& event, const QJsonObject& payload)
{
    m_mqtt.publish(
        QJsonDocument(payload).toJson(QJsonDocument::Compact), m_base + QLatin1Char('/') + event, 1, false);
}

void LaneControl::onReceived(const QByteArray& payload, const QByteArray& topicBytes)
{
    const QString prefix = m_base + QStringLiteral("/control/");
    const QString topic = QString::fromUtf8(topicBytes);
    if (topic == m_base + QStringLiteral("/state")) {
        // Only the first echo after each connect emits ready(); later state echoes are ignored.
        if (!m_ready) {
            m_ready = true;
            emit ready();
        }
        return;
    }
    if (!topic.startsWith(prefix))
        return;
    const QString action = topic.mid(prefix.size());
    QJsonParseError parseError;
    const QJsonDocument document
        = QJsonDocument::fromJson(payload.trimmed().isEmpty() ? QByteArray("{}") : payload, &parseError);
    QString error;
    // Parse errors, arrays and scalars never reach the handler, but they are still answered and
    // the state is still scheduled.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        error = QStringLiteral("Payload is not a JSON object");
    else
        error = m_handler(action, document.object());
    m_mqtt.publish(QJsonDocument(QJsonObject { { "ok", error.isEmpty() }, { "error", error } })
                       .toJson(QJsonDocument::Compact),
        m_base + QStringLiteral("/result/") + action, 1, false);
    scheduleState();
}

void LaneControl::publishState()
{
    // Nothing is sent while disconnected; the connected signal schedules the state again, so the
    // retained state is refreshed once the connection is back.
    if (m_mqtt.isConnected())
        m_mqtt.publish(QJsonDocument(m_state()).toJson(QJsonDocument::Compact),
            m_base + QStringLiteral("/state"), 1, true);
}
