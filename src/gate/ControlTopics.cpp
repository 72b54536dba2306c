/*
 * Subscribes to six UI control topics and turns each message into an action on the engine, the
 * camera manager or the barrier. The action is chosen by topic alone, and the payload is never
 * read. Engine actions are skipped while the terminal has no engine.
 */
#include "gate/ControlTopics.h"

#include "Common/Log.h"
#include "Common/MqttClient.h"
#include "devices/Barrier.h"
#include "gate/CameraManager.h"
#include "gate/Engine.h"

const QString ControlTopics::ButtonTopic = QStringLiteral("oruv/ui/button");
const QString ControlTopics::LoopPresentTopic = QStringLiteral("oruv/ui/loop/present");
const QString ControlTopics::LoopFreeTopic = QStringLiteral("oruv/ui/loop/free");
const QString ControlTopics::CameraTriggerTopic = QStringLiteral("oruv/ui/camera/trigger");
const QString ControlTopics::BarrierOpenTopic = QStringLiteral("oruv/ui/barrier/open");
const QString ControlTopics::BarrierCloseTopic = QStringLiteral("oruv/ui/barrier/close");

ControlTopics::ControlTopics(manager::MqttClient& mqtt, manager::CameraManager& cameras,
    manager::Barrier& barrier, Host& terminal, const Log& log, QObject* parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_cameras(cameras)
    , m_barrier(barrier)
    , m_terminal(terminal)
    , m_log(log)
{
}

ControlTopics::~ControlTopics() = default;

void ControlTopics::listen()
{
    // Every topic is subscribed at QoS 0.
    for (const QString& topic : { ButtonTopic, LoopPresentTopic, LoopFreeTopic, CameraTriggerTopic,
             BarrierOpenTopic, BarrierCloseTopic })
        m_mqtt.subscribe(topic, 0);
    // The handler gets messages from every subscription on this client; topics not listed here
    // fall through all branches and are ignored.
    connect(&m_mqtt, &manager::MqttClient::received, this, &ControlTopics::onReceived);
}

void ControlTopics::onReceived(const QByteArray& payload, const QByteArray& topic)
{
    Q_UNUSED(payload)
    const QString name = QString::fromUtf8(topic);
    // Looked up for each message, because the terminal's engine may change or be absent.
    Engine* engine = m_terminal.engine();
    if (name == ButtonTopic) {
        m_log.info(QStringLiteral("On button pressed from MQTT"));
        if (engine)
            engine->simButtonPressed();
    } else if (name == LoopPresentTopic) {
        m_log.info(QStringLiteral("On Vehicle Present from MQTT"));
        if (engine)
            engine->simLoopPresent();
    } else if (name == LoopFreeTopic) {
        m_log.info(QStringLiteral("On Vehicle Free from MQTT (no action)"));
    } else if (name == CameraTriggerTopic) {
        m_log.info(QStringLiteral("On Camera trigger from MQTT"));
        // An empty id makes the manager generate a fresh UUID. The returned Deferred is dropped,
        // but the readings still become the manager's results once the cycle completes.
        m_cameras.cameraProcess(QString());
    } else if (name == BarrierOpenTopic) {
        m_log.info(QStringLiteral("Openning barrier from MQTT"));
        // The result is only logged; the barrier gets no further command from here.
        m_barrier.open()
            .done(this, [this] { m_log.info(QStringLiteral("BARRIER Openned")); })
            .fail(this, [this] { m_log.error(QStringLiteral("Failed to open barrier")); });
    }
}
