/*
 * Declares the network-manager client that is exposed through Qt properties and slots. It holds
 * the intake that dispatches its MQTT messages, the monitor that times periodic refreshes, the
 * primary connection by value and the wired-interface client by pointer. The member order matters,
 * because the intake is built from m_base, which therefore has to be declared and initialised
 * before it.
 */
#pragma once

#include "Common/ServiceIntake.h"
#include "Common/ServiceMonitor.h"
#include "system/Connection.h"
#include "system/Ethernet.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

namespace manager {

class MqttClient;

// Client of the network-manager service: follows its info and status
// messages below the base topic and owns the wired-interface client.
class Network : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(QString connectionState READ connectionState NOTIFY connectionStateChanged)
    Q_PROPERTY(QString connectivity READ connectivity NOTIFY connectivityChanged)
    Q_PROPERTY(QString hostname READ hostname NOTIFY hostnameChanged)
    Q_PROPERTY(manager::Connection* primaryConnection READ primaryConnection NOTIFY primaryConnectionChanged)
    Q_PROPERTY(manager::Ethernet* ethernet READ ethernet NOTIFY ethernetChanged)

public:
    // Subscribes at once, so the MQTT client passed in must outlive this object.
    Network(MqttClient& mqtt, const QString& base, QObject* parent = nullptr);

    bool isConnected() const { return m_isConnected; }
    QString connectionState() const { return m_connectionState; }
    QString connectivity() const { return m_connectivity; }
    QString hostname() const { return m_hostname; }
    // A pointer into this object's own member: it stays valid only while the Network lives, and it
    // is never null.
    Connection* primaryConnection() { return &m_primaryConnection; }
    // Set in the constructor, so it is never null after construction.
    Ethernet* ethernet() const { return m_ethernet; }

public slots:
    void refresh();
    void monitor(int msec);

signals:
    void isConnectedChanged();
    void connectionStateChanged();
    void connectivityChanged();
    void hostnameChanged();
    void primaryConnectionChanged();
    void ethernetChanged();

private:
    void onMqttReceived(const QByteArray& payload, const QString& topic);
    void onInfoReceived(const QJsonObject& object, const QString& topic);
    void onStatusReceived(const QJsonObject& object, const QString& topic);
    void subscribe();
    void setStatus(const QString& status);

    MqttClient& m_mqtt;
    const QString m_base;
    // Dispatches parsed payloads by topic suffix to the handlers registered in the constructor.
    ServiceIntake m_intake;
    // Its timeouts trigger refresh().
    ServiceMonitor m_monitor;
    bool m_isConnected = false;
    QString m_status;
    QString m_connectionState;
    QString m_connectivity;
    QString m_hostname;
    Connection m_primaryConnection;
    // Owned through Qt parenting, not deleted here.
    Ethernet* m_ethernet = nullptr;
};

} // namespace manager
