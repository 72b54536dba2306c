#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class Engine;
class Log;

namespace manager {
class Barrier;
class CameraManager;
class MqttClient;
} // namespace manager

// The terminal's control topics ("oruv/ui/...", not below "mqtt/base"), by which an operator or
// a test rig simulates the driver's button and the vehicle loop, triggers the cameras and opens
// the barrier; the payload is ignored. The one place that opens the barrier. Main thread only.
class ControlTopics : public QObject {
    Q_OBJECT

public:
    // What the topics reach of the terminal that owns them.
    class Host {
    public:
        virtual ~Host() = default;
        // The running engine; null while there is none.
        virtual Engine* engine() = 0;
    };

    // The topics, exact names.
    static const QString ButtonTopic;
    static const QString LoopPresentTopic;
    static const QString LoopFreeTopic;
    static const QString CameraTriggerTopic;
    static const QString BarrierOpenTopic;
    // Subscribed, not acted on: the barrier's controller closes the boom by itself, on no command.
    static const QString BarrierCloseTopic;

    // Every argument outlives this object; the lines go to `log`. Nothing is subscribed yet.
    ControlTopics(manager::MqttClient& mqtt, manager::CameraManager& cameras, manager::Barrier& barrier,
        Host& terminal, const Log& log, QObject* parent = nullptr);
    ~ControlTopics() override;

    // Subscribes the six topics (QoS 0) and handles their messages from now on.
    void listen();

private:
    void onReceived(const QByteArray& payload, const QByteArray& topic);

    manager::MqttClient& m_mqtt;
    manager::CameraManager& m_cameras;
    manager::Barrier& m_barrier;
    Host& m_terminal;
    const Log& m_log;
};
