#pragma once

#include "Common/MqttClient.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// One simulated service of the board (network manager, system inspector,
// software update, GPS) on a real broker, over its own MQTT connection. It
// publishes its "/status" retained on every connection (the will says
// {"service": false}), records every request it receives below its base and
// answers them as the subclass says. Switchable faults: offline (status says
// so, requests are recorded but not served), silent (requests recorded, never
// answered), raw messages of any kind, and a dropped connection.
class BoardService : public QObject {
    Q_OBJECT

public:
    struct Request {
        QString path; // the topic below the base, e.g. "/audio/set"
        QByteArray payload; // as received
        QJsonObject params; // the payload as an object; empty when it is not one
    };

    BoardService(const QString& name, const QString& base, QObject* parent = nullptr);
    ~BoardService() override;

    QString name() const { return m_name; }
    QString base() const { return m_base; }
    manager::MqttClient& mqtt() { return m_mqtt; }

    // Connects (and keeps reconnecting) to the broker.
    void start(const QString& host, quint16 port);
    // Connected, subscribed and its status published.
    bool isReady() const { return m_ready; }
    // Closes the connection; it comes back by itself after the retry interval.
    void dropConnection();

    bool isOnline() const { return m_online; }
    void setOnline(bool online);
    bool isSilent() const { return m_silent; }
    void setSilent(bool silent) { m_silent = silent; }

    QList<Request> requests() const { return m_requests; }
    QList<Request> requests(const QString& path) const;
    void clearRequests() { m_requests.clear(); }

    // The status object as it is published now.
    virtual QJsonObject status() const = 0;
    void publishStatus();
    bool publishRaw(const QString& path, const QByteArray& payload, bool retain = false);
    bool publishJson(const QString& path, const QJsonObject& object, bool retain = false);

signals:
    void ready();
    void requestReceived(const BoardService::Request& request);

protected:
    // Request topics below the base (wildcards allowed).
    virtual QStringList requestPaths() const = 0;
    // Answers one request (only when online and not silent).
    virtual void serve(const Request& request) = 0;
    // Messages to publish once connected, after the status.
    virtual void publishOnConnect() { }

private:
    void onConnected();
    void onReceived(const QByteArray& payload, const QByteArray& topic);

    QString m_name;
    QString m_base;
    manager::MqttClient m_mqtt;
    bool m_ready = false;
    bool m_online = true;
    bool m_silent = false;
    QList<Request> m_requests;
};

Q_DECLARE_METATYPE(BoardService::Request)
