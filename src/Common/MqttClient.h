#pragma once

#include "Common/Deferred.h"
#include "Common/MosquittoClient.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QVector>

#include <memory>

namespace manager {

// The program's one connection to the local MQTT broker, on the event-loop thread.
//
// After the first connect() it reconnects by itself: every Disconnected state is followed by a
// new attempt after the retry interval, and an attempt still short of Connected after the retry
// interval is abandoned. Settings apply at the next attempt. Every subscription asked for is
// sent again on each connection.
//
// waitTopic() and executeRpc() settle their result exactly once, on this thread, by the first of
// a message and the time-out; they reject only with a JSON string: "Not connected" (already
// when the call returns), "Subscription failed", "Publish failed" (executeRpc), "Timeout" or
// "Invalid response". Nothing is queued while disconnected: a request is either handed to a
// live connection or rejected at once, and never sent on a later connection. A topic filter
// stays subscribed at the broker while a stored subscription or a live wait holds it; a wait
// that is live across a reconnect is subscribed again. A message settles the matching waits
// first (a retained one, published before, answers no executeRpc() and, unless asked, no
// waitTopic()) and is then emitted as
// received(). Waits still pending when the client is destroyed
// never settle.
class MqttClient : public QObject {
    Q_OBJECT

public:
    explicit MqttClient(QObject* parent = nullptr);
    ~MqttClient() override;

    void setHostname(const QString& hostname);
    void setPort(quint32 port);
    void setUsername(const QString& username);
    void setPassword(const QString& password);
    void setRetryMillis(quint32 millis);
    void setEncrypted(bool encrypted);
    void setCleanSession(bool cleanSession);
    void setClientId(const QString& clientId);
    void setKeepAlive(quint8 seconds);
    void setWillMessage(const QByteArray& message);
    void setWillQoS(quint8 qos);
    void setWillRetain(bool retain);
    void setWillTopic(const QString& topic);

    bool isConnected() const;

public slots:
    void connect();
    void disconnect();
    void subscribe(const QString& topic, quint8 qos = 0);
    bool publish(const QByteArray& data, const QString& topic, quint8 qos = 0, bool retain = false);
    // The first JSON object published on `topic` (a filter) within `msec` (0 = no limit). A
    // message the broker kept from before (retained) counts only with `retainedToo`: a card event
    // kept from earlier is no news of this card.
    Deferred<QJsonValue> waitTopic(const QString& topic, int msec = 3000, bool retainedToo = false);
    // Publishes `request` to topic + "/request/" + rpcId and resolves with the object answered
    // on topic + "/response/" + rpcId within `msec` (0 = no limit); an empty answer is {}.
    Deferred<QJsonValue> executeRpc(
        const QString& topic, const QString& rpcId, const QJsonObject& request, int msec = 3000);

protected:
    void timerEvent(QTimerEvent* event) override;

signals:
    void connected();
    void disconnected();
    void received(const QByteArray& data, const QByteArray& from);
    void error(const QString& error);

private slots:
    void onConnected();
    void onDisconnected();
    void onStateChanged(MosquittoClient::ClientState state);
    void onTimeout();
    void onReconnect();
    void onReceived(const QByteArray& message, const QByteArray& topic);
    void onError(MosquittoClient::ClientError e);

private:
    struct Wait {
        QString filter;
        QByteArray filterUtf8;
        Deferred<QJsonValue> result;
        int timerId = 0;
        // Never settled by a message published before the wait (a retained one).
        bool liveOnly = false;
    };

    void initTimer();
    void initClient();
    void doSubscribe(const QString& filter, quint8 qos);
    bool isHeld(const QString& filter) const;
    bool subscribeForWaits(const QString& filter);
    Deferred<QJsonValue> startWait(const QString& topic, int msec, quint64& id);
    bool takeWait(quint64 id, Wait& wait);
    void releaseFilter(const QString& filter);

    std::unique_ptr<MosquittoClient> m_client;
    std::unique_ptr<QTimer> m_timer;
    QVector<QPair<QString, quint8>> m_subscriptions;
    QString m_hostname = QStringLiteral("127.0.0.1");
    quint32 m_port = 1883;
    QString m_username;
    QString m_password;
    quint32 m_retryMillis = 3000;
    bool m_encrypted = false;
    bool m_cleanSession = true;
    QString m_clientId;
    quint8 m_keepAlive = 5;
    QByteArray m_willMessage;
    quint8 m_willQoS = 2;
    bool m_willRetain = true;
    QString m_willTopic;

    QTimer m_reconnectTimer;
    QMap<quint64, Wait> m_waits;
    QHash<int, quint64> m_waitTimers;
    quint64 m_nextWaitId = 0;
};

} // namespace manager
