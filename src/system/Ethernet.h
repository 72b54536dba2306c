#pragma once

#include "Common/ServiceIntake.h"
#include "system/IPv4.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Client of the wired-interface side of the network-manager service: follows
// the interface's state and configuration below "<base>/ethernet", asks for
// both on every broker connection, and sends the edited configuration on
// save(). Nothing is awaited; later state and config messages show results.
class Ethernet : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString interface READ interface NOTIFY interfaceChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY reasonChanged)
    Q_PROPERTY(QString mac READ mac NOTIFY macChanged)
    Q_PROPERTY(QString method READ method WRITE setMethod NOTIFY methodChanged)
    Q_PROPERTY(IPv4* ipv4 READ ipv4 NOTIFY ipv4Changed)
    Q_PROPERTY(IPv4* config READ config NOTIFY configChanged)

public:
    Ethernet(MqttClient& mqtt, const QString& base, QObject* parent = nullptr);

    QString interface() const { return m_interface; }
    QString type() const { return m_type; }
    QString state() const { return m_state; }
    QString reason() const { return m_reason; }
    QString mac() const { return m_mac; }
    QString method() const { return m_method; }
    IPv4* ipv4() { return &m_ipv4; }
    IPv4* config() { return &m_config; }

    void setMethod(const QString& method);

public slots:
    void save();
    void reset();

signals:
    void interfaceChanged();
    void typeChanged();
    void stateChanged();
    void reasonChanged();
    void macChanged();
    void methodChanged();
    void ipv4Changed();
    void configChanged();

private:
    void onMqttReceived(const QByteArray& payload, const QString& topic);
    void onStateReceived(const QJsonObject& object, const QString& topic);
    void onConfigReceived(const QJsonObject& object, const QString& topic);
    void subscribe();
    void storeText(QString& member, const QString& value, void (Ethernet::*changed)());

    MqttClient& m_mqtt;
    const QString m_base;
    ServiceIntake m_intake;
    QString m_interface;
    QString m_type;
    QString m_state;
    QString m_reason;
    QString m_mac;
    QString m_method;
    IPv4 m_ipv4;
    IPv4 m_config;
};

} // namespace manager
