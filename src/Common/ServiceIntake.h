#pragma once

#include "Common/ServiceMessage.h"

#include <QJsonObject>
#include <QString>
#include <QVector>

#include <functional>

class Log;

namespace manager {

// The messages of one service as they reach its client over the shared MQTT connection, which
// hands every client every message. Those whose topic holds the service's base are read as JSON
// and go to the handler of their exact topic, with the document's object (an empty one for a
// document that is no object); the others are dropped unread. A payload below the base that is no
// JSON is logged at critical level and dropped, whether a handler takes its topic or not.
class ServiceIntake {
public:
    // The words of the line that reports a payload that is no JSON, after the client's prefix.
    enum FailureLine {
        QuotingText, // "Failed to parse JSON message: <text read>"
        QuotingParserError, // "Failed to parse JSON message: <the parser's error>"
        QuotingTopicAndText, // "ERROR: Failed to parse JSON message (topic=<topic>) :<text read> )"
    };

    using Handler = std::function<void(const QJsonObject& object, const QString& topic)>;

    // `log` is the client's and outlives the intake.
    ServiceIntake(const QString& base, ServiceMessage::Reading reading, FailureLine failure, const Log& log);

    // Messages on the base followed by `path` go to `handler`; the first handler given a topic
    // keeps it.
    void on(const QString& path, const Handler& handler);
    // The same for a member of `client` that takes the object and the topic, the object, or
    // nothing (a signal, say).
    template <typename Client, typename... Args>
    void on(const QString& path, Client* client, void (Client::*member)(Args...));

    void receive(const QByteArray& payload, const QString& topic) const;

private:
    struct Route {
        QString topic;
        Handler handler;
    };

    void logFailure(const ServiceMessage& message, const QString& topic) const;

    const QString m_base;
    const ServiceMessage::Reading m_reading;
    const FailureLine m_failure;
    const Log& m_log;
    QVector<Route> m_routes;
};

template <typename Client, typename... Args>
void ServiceIntake::on(const QString& path, Client* client, void (Client::*member)(Args...))
{
    on(path, [client, member](const QJsonObject& object, const QString& topic) {
        if constexpr (sizeof...(Args) == 2)
            (client->*member)(object, topic);
        else if constexpr (sizeof...(Args) == 1)
            (client->*member)(object);
        else
            (client->*member)();
    });
}

} // namespace manager
