/*
 * Subscribes to a topic filter plus a private probe topic and records every message from the
 * broker except the probe. After each connect, a probe message is published to the probe topic.
 * Its return proves the subscriptions are active, and only then does isReady() turn true. A
 * disconnect clears readiness until the next probe returns.
 */
#include "support/MqttRecorder.h"

#include <QUuid>

MqttRecorder::MqttRecorder(const QString& filter, QObject* parent)
    : QObject(parent)
    , m_filter(filter)
    , m_probe(QStringLiteral("mqtt-recorder/") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    connect(&m_mqtt, &manager::MqttClient::received, this, &MqttRecorder::onReceived);
    // Subscriptions are renewed after the connected() listeners run: the probe
    // goes out from the event loop, behind them.
    connect(
        &m_mqtt, &manager::MqttClient::connected, this,
        [this] { m_mqtt.publish(QByteArrayLiteral("probe"), m_probe, 0, false); }, Qt::QueuedConnection);
    // After a reconnect the recorder is not ready again until the newly published probe comes
    // back.
    connect(&m_mqtt, &manager::MqttClient::disconnected, this, [this] { m_ready = false; });
}

void MqttRecorder::start(const QString& host, quint16 port)
{
    m_mqtt.setHostname(host);
    m_mqtt.setPort(port);
    m_mqtt.setRetryMillis(200);
    // Both subscriptions are registered before connecting, so they are in place for the first
    // session.
    m_mqtt.subscribe(m_filter, 0);
    m_mqtt.subscribe(m_probe, 0);
    m_mqtt.connect();
}

void MqttRecorder::onReceived(const QByteArray& payload, const QByteArray& topicBytes)
{
    const QString topic = QString::fromUtf8(topicBytes);
    // The probe only marks readiness; it is never recorded or signalled.
    if (topic == m_probe) {
        m_ready = true;
        return;
    }
    m_messages << Message { topic, payload };
    emit messageReceived(topic, payload);
}

QList<MqttRecorder::Message> MqttRecorder::messages(const QString& topic) const
{
    QList<Message> result;
    for (const Message& message : m_messages) {
        if (message.topic == topic)
            result << message;
    }
    return result;
}

QStringList MqttRecorder::topics() const
{
    QStringList result;
    for (const Message& message : m_messages)
        result << message.topic;
    return result;
}
