/*
 * Routes one service's payloads by topic. receive() drops any topic that does not contain the
 * base. It parses the rest with the configured reading and logs a payload that is no JSON in the
 * configured wording. Otherwise it passes the object to the first route whose full topic matches
 * exactly.
 */
#include "Common/ServiceIntake.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"

namespace manager {

ServiceIntake::ServiceIntake(
    const QString& base, ServiceMessage::Reading reading, FailureLine failure, const Log& log)
    : m_base(base)
    , m_reading(reading)
    , m_failure(failure)
    , m_log(log)
{
}

void ServiceIntake::on(const QString& path, const Handler& handler)
{
    // The route keeps the full topic, so receive() compares by plain equality: with base "svc/"
    // and path "state", only "svc/state" matches.
    m_routes.append({ m_base + path, handler });
}

void ServiceIntake::receive(const QByteArray& payload, const QString& topic) const
{
    // The base may appear anywhere in the topic, not only at its start; "a/svc/b" passes for base
    // "svc/", and a passing topic without a route is parsed and then dropped.
    if (!topic.contains(m_base))
        return;
    const ServiceMessage message(payload, m_reading);
    if (!message.isJson()) {
        logFailure(message, topic);
        return;
    }
    // The routes are searched in the order on() added them, and the search stops at the first
    // match.
    for (const Route& route : m_routes) {
        if (route.topic == topic) {
            // A copy: the handler may end its client, and this intake with it.
            const Handler handler = route.handler;
            handler(message.object(), topic);
            return;
        }
    }
}

void ServiceIntake::logFailure(const ServiceMessage& message, const QString& topic) const
{
    const QString failed = QStringLiteral("Failed to parse JSON message");
    switch (m_failure) {
    case QuotingText:
        m_log.line(QtCriticalMsg, failed + QStringLiteral(": ") + logQuote(message.text()));
        return;
    case QuotingParserError:
        m_log.line(QtCriticalMsg, failed + QStringLiteral(": ") + message.error());
        return;
    case QuotingTopicAndText:
        m_log.error(
            failed + QStringLiteral(" (topic=%1) :%2 )").arg(logQuote(topic), logQuote(message.text())));
        return;
    }
}

} // namespace manager
