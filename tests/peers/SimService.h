#pragma once

#include "Common/MqttClient.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>

#include <functional>

// One simulated board service on a real broker, over its own MQTT connection:
// retained "/info" and "/status" (the will says {"service": false}), the
// whole status published again on each change, and every request served on
// <base><path>/request/<id> with its answer on <base><path>/response/<id>.
// Replies can be scripted per path (slow, missing, error, garbage...) and
// every request is recorded.
class SimService : public QObject {
    Q_OBJECT

public:
    struct Request {
        QString path; // e.g. "/card/write"
        QString id;
        QByteArray payload; // as received
        QJsonObject params; // the payload as an object, empty when it is not one
    };

    struct Reply {
        enum Kind {
            Normal, // serve the request
            Silent, // ignore it: nothing moves, nothing is answered
            Lost, // serve it but never answer
            Error, // answer {"completed": false, "error": ...} with code and text
            Incomplete, // answer {"completed": false} without "error"
            Garbage, // answer with text that is not JSON
            Empty, // answer with an empty payload
            Raw, // answer with `payload` as it stands
            Held, // keep it, unserved and unanswered, until release()
        };
        Kind kind = Normal;
        int delayMs = 0; // before the request is served (added to the service's own delay)
        int code = 0;
        QString text;
        QByteArray payload;

        static Reply silent() { return Reply { Silent, 0, 0, {}, {} }; }
        static Reply lost() { return Reply { Lost, 0, 0, {}, {} }; }
        static Reply delayed(int ms) { return Reply { Normal, ms, 0, {}, {} }; }
        static Reply error(int code, const QString& text) { return Reply { Error, 0, code, text, {} }; }
        static Reply error(const QString& text) { return Reply { Error, 0, 0, text, {} }; }
        static Reply incomplete() { return Reply { Incomplete, 0, 0, {}, {} }; }
        static Reply garbage() { return Reply { Garbage, 0, 0, {}, {} }; }
        static Reply empty() { return Reply { Empty, 0, 0, {}, {} }; }
        static Reply raw(const QByteArray& payload) { return Reply { Raw, 0, 0, {}, payload }; }
        static Reply held() { return Reply { Held, 0, 0, {}, {} }; }
        // From the control topics' JSON: {"mode", "delayMs", "code", "text", "payload"}.
        static bool fromJson(const QJsonObject& obj, Reply* reply);
    };

    SimService(const QString& name, const QString& base, QObject* parent = nullptr);
    ~SimService() override;

    QString name() const { return m_name; }
    QString base() const { return m_base; }
    manager::MqttClient& mqtt() { return m_mqtt; }

    // Connects to the broker (and keeps reconnecting, as our client does).
    void start(const QString& host, quint16 port);
    bool isConnected() const { return m_mqtt.isConnected(); }
    // Connected and seen its own status come back: requests now reach it.
    bool isReady() const { return m_ready; }

    // An offline service publishes {"service": false} and ignores requests.
    bool isOnline() const { return m_online; }
    void setOnline(bool online);

    // Racy order: messages that normally follow a reply come before it.
    bool isRacy() const { return m_racy; }
    void setRacy(bool racy) { m_racy = racy; }

    // Time each request takes before it is served.
    int serviceDelayMs() const { return m_serviceDelayMs; }
    void setServiceDelayMs(int ms) { m_serviceDelayMs = qMax(0, ms); }

    // The next `times` requests on `path` (an empty path: on any path) get
    // `reply`; times 0 keeps it until cleared. Scripts for a path win over
    // those for any path; the oldest script of a kind is used first.
    void scriptReply(const QString& path, const Reply& reply, int times = 1);
    void clearScripts();
    // Serves the held requests, in the order they came, as normal ones.
    void release();

    QList<Request> requests() const { return m_requests; }
    QList<Request> requests(const QString& path) const;
    void clearRequests() { m_requests.clear(); }

    QJsonObject info() const { return m_info; }
    void setInfo(const QJsonObject& info);

    // The status object as published now.
    QJsonObject status() const;
    // Publishes the full status again, even when unchanged.
    void publishStatus();
    // Publishes anything below the base, e.g. garbage on "/status".
    bool publishRaw(const QString& path, const QByteArray& payload, bool retain = false);
    bool publishJson(const QString& path, const QJsonObject& obj, bool retain = false);

signals:
    void connected();
    void ready();
    void requestReceived(const SimService::Request& request);
    // A reply went out (or would have, for a lost one).
    void replied(const QString& path, const QString& id, const QByteArray& payload);
    void statusPublished(const QJsonObject& status);
    // The status last published came back from the broker.
    void statusEchoed();

protected:
    struct Outcome {
        QJsonObject reply;
        // Runs after the reply went out: movements that follow the answer.
        std::function<void()> after;
    };

    // Serves one request; the subclass's device logic.
    virtual Outcome serve(const Request& request) = 0;
    // The "device" member of the status.
    virtual QJsonObject deviceStatus() const = 0;
    // The service's error reply for a scripted error.
    virtual QJsonObject errorReply(int code, const QString& text) const = 0;

    // Publishes the status when it differs from the last one published.
    void statusMaybeChanged();
    static QJsonObject completed(const QJsonObject& data = QJsonObject());

private:
    void onConnected();
    void onReceived(const QByteArray& payload, const QByteArray& topic);
    void handle(const Request& request, const Reply& reply);
    bool takeScript(const QString& path, Reply* reply);
    void sendReply(const Request& request, const QByteArray& payload);

    struct Script {
        QString path;
        Reply reply;
        int times;
    };

    QString m_name;
    QString m_base;
    manager::MqttClient m_mqtt;
    bool m_ready = false;
    bool m_online = true;
    bool m_racy = false;
    int m_serviceDelayMs = 0;
    QJsonObject m_info;
    QJsonObject m_lastStatus;
    QList<Script> m_scripts;
    QList<Request> m_requests;
    QList<Request> m_held;
};

Q_DECLARE_METATYPE(SimService::Request)
