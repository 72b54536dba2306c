#pragma once

#include "ui/Test.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

class Config;
class Diagnostics;
class SessionManager;
class Terminal;

namespace manager {
class MqttClient;
} // namespace manager

// The terminal's own interface on the local MQTT broker, below the base topic of "mqtt/base":
// its info, status and configuration on request and on every (re)connection, a configuration
// received, and remote card tests run by the diagnostics with their progress and results. It
// also sets up the shared broker connection from the "mqtt/" keys, with the status topic's will.
// Every part it is given must outlive it. Event-loop thread only.
class MqttInterface : public QObject {
    Q_OBJECT

public:
    // testRestartMs: the terminal starts again this long after a card test; retryMs: the
    // client's pause before it reconnects.
    MqttInterface(Config& config, manager::MqttClient& mqtt, Terminal& terminal, Diagnostics& diagnostics,
        const SessionManager& sessionManager, int testRestartMs, int retryMs, QObject* parent = nullptr);

    // (Re)configures the client from the configuration and connects it afresh.
    void connectBroker();

    QJsonObject infoMessage() const;
    QJsonObject statusMessage() const;
    // The configuration with passwords, PINs and the passwords of URLs masked.
    QJsonObject configMessage() const;

    void publishInfo();
    void publishStatus();
    void publishConfig();

    // A card-test request on "<base>/test/request/<id>"; true when the diagnostics accepted it
    // and the test runs. A refused one is answered at once.
    bool handleTestRequest(const QByteArray& payload, const QByteArray& topic);
    void handleTestCancel(const QByteArray& topic);

signals:
    // After the subscriptions and the info, status and configuration of a (re)connection.
    void connected();
    void disconnected();
    // Only for accepted tests, each after the message of its own topic.
    void testStarted(const QString& mode);
    void testProgress(const Test& test);
    void testFinished(const Test& test);

private:
    void onConnected();
    void onDisconnected();
    void onError(const QString& text);
    void onMessage(const QByteArray& payload, const QByteArray& topic);
    void onTestProgress(const Test& test);
    void onTestDone(const Test& test, const QString& id, bool accepted);
    void applyRemoteConfig(const QJsonObject& object);

    QString base() const;
    bool publishJson(const QString& topic, const QJsonObject& object);

    Config& m_config;
    manager::MqttClient& m_mqtt;
    Terminal& m_terminal;
    Diagnostics& m_diagnostics;
    const SessionManager& m_sessionManager;
    const int m_retryMs;
    // Starts the terminal again after a card test; a test accepted meanwhile cancels it.
    QTimer m_testRestartTimer;
    // Filters already handed to the client, which renews them on every reconnection itself.
    QSet<QString> m_subscribed;
};
