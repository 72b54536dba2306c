#pragma once

#include "Common/MqttClient.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// The control topics of one part of the standalone lane (the cameras, the back office), on a
// broker connection of their own:
//
//   <base>/control/<action>  payload: a JSON object (empty means {})
//   <base>/result/<action>   {"ok": bool, "error": text}, after each action
//   <base>/state             retained: the part's state, after each action and each change
//   <base>/<event>           events of the part (publishEvent)
class LaneControl : public QObject {
    Q_OBJECT

public:
    // Runs one action; the error text, empty on success.
    using Handler = std::function<QString(const QString& action, const QJsonObject& params)>;
    using StateSource = std::function<QJsonObject()>;

    LaneControl(const QString& base, Handler handler, StateSource state, QObject* parent = nullptr);

    void start(const QString& host, quint16 port);
    // Connected, with the control topics subscribed.
    bool isReady() const { return m_ready; }
    QString base() const { return m_base; }

    // Publishes the state once the current event-loop pass is over (changes coalesce).
    void scheduleState();
    // <base>/<event>, QoS 1, not retained.
    void publishEvent(const QString& event, const QJsonObject& payload);

signals:
    // Connected, subscribed and the first state published.
    void ready();

private:
    void onReceived(const QByteArray& payload, const QByteArray& topic);
    void publishState();

    QString m_base;
    Handler m_handler;
    StateSource m_state;
    manager::MqttClient m_mqtt;
    QTimer m_stateTimer;
    bool m_ready = false;
};
