#pragma once

#include "Common/MqttClient.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

// Listens on a broker to one topic filter (default: every topic) and keeps
// every message, to check what others published. Ready once its own probe
// message came back, i.e. once the filter is in place at the broker.
class MqttRecorder : public QObject {
    Q_OBJECT

public:
    struct Message {
        QString topic;
        QByteArray payload;
    };

    explicit MqttRecorder(const QString& filter = QStringLiteral("#"), QObject* parent = nullptr);

    void start(const QString& host, quint16 port);
    bool isReady() const { return m_ready; }

    QList<Message> messages() const { return m_messages; }
    // Messages on exactly this topic.
    QList<Message> messages(const QString& topic) const;
    QStringList topics() const;
    void clear() { m_messages.clear(); }

signals:
    void messageReceived(const QString& topic, const QByteArray& payload);

private:
    void onReceived(const QByteArray& payload, const QByteArray& topic);

    QString m_filter;
    QString m_probe;
    manager::MqttClient m_mqtt;
    bool m_ready = false;
    QList<Message> m_messages;
};
