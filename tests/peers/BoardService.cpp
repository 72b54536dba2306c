/*
 * Base for a simulated board service that talks over its own MQTT client. start sets up the
 * client, the will and the subscriptions, then connects; on each connection it publishes the
 * retained status and then whatever the subclass adds. Messages under the base arrive in
 * onReceived: the echo of its own status marks it ready, and every other message is recorded,
 * signalled, and handed to the subclass's serve only while online and not silent. m_ready drops
 * back to false on each disconnection.
 */
#include "peers/BoardService.h"

#include <QJsonDocument>
#include <QUuid>

BoardService::BoardService(const QString& name, const QString& base, QObject* parent)
    : QObject(parent)
    , m_name(name)
    , m_base(base)
{
    // Registers Request with the meta-type system so requestReceived can also carry it over queued
    // connections.
    qRegisterMetaType<BoardService::Request>();
    connect(&m_mqtt, &manager::MqttClient::connected, this, &BoardService::onConnected);
    connect(&m_mqtt, &manager::MqttClient::disconnected, this, [this] { m_ready = false; });
    connect(&m_mqtt, &manager::MqttClient::received, this, &BoardService::onReceived);
}

BoardService::~BoardService() = default;

void BoardService::start(const QString& host, quint16 port)
{
    m_mqtt.setHostname(host);
    m_mqtt.setPort(port);
    m_mqtt.setRetryMillis(200);
    // A random suffix gives every instance its own client id; a broker drops the older connection
    // when a new one uses the same id.
    m_mqtt.setClientId(
        m_name + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
    // If the connection is lost, the broker publishes {"service": false} on the status topic in
    // the service's place.
    m_mqtt.setWillTopic(m_base + QStringLiteral("/status"));
    m_mqtt.setWillMessage(QJsonDocument(QJsonObject { { QStringLiteral("service"), false } }).toJson());
    // Our own retained status comes back on the last subscription: then every
    // subscription before it is in place at the broker.
    for (const QString& path : requestPaths())
        m_mqtt.subscribe(m_base + path, 0);
    m_mqtt.subscribe(m_base + QStringLiteral("/status"), 0);
    m_mqtt.connect();
}

void BoardService::dropConnection()
{
    m_ready = false;
    m_mqtt.disconnect();
}

void BoardService::setOnline(bool online)
{
    // An unchanged value publishes nothing.
    if (online == m_online)
        return;
    m_online = online;
    publishStatus();
}

QList<BoardService::Request> BoardService::requests(const QString& path) const
{
    QList<Request> result;
    for (const Request& request : m_requests) {
        if (request.path == path)
            result << request;
    }
    return result;
}

void BoardService::publishStatus()
{
    publishJson(QStringLiteral("/status"), status(), true);
}

bool BoardService::publishRaw(const QString& path, const QByteArray& payload, bool retain)
{
    return m_mqtt.publish(payload, m_base + path, 0, retain);
}

bool BoardService::publishJson(const QString& path, const QJsonObject& object, bool retain)
{
    return publishRaw(path, QJsonDocument(object).toJson(), retain);
}

void BoardService::onConnected()
{
    publishStatus();
    publishOnConnect();
}

void BoardService::onReceived(const QByteArray& payload, const QByteArray& topicBytes)
{
    const QString topic = QString::fromUtf8(topicBytes);
    if (!topic.startsWith(m_base + QLatin1Char('/')))
        return;
    // The path keeps its leading slash: base "board/net" and topic "board/net/audio/set" give
    // "/audio/set".
    const QString path = topic.mid(m_base.size());
    if (path == QLatin1String("/status")) {
        // Ready is signalled only once per connection; later status echoes, or ones that arrive
        // while the client is not connected, change nothing.
        if (!m_ready && m_mqtt.isConnected()) {
            m_ready = true;
            emit ready();
        }
        return;
    }
    Request request { path, payload, QJsonDocument::fromJson(payload).object() };
    m_requests << request;
    emit requestReceived(request);
    // Offline or silent, the request has already been recorded and signalled above; it just goes
    // unanswered.
    if (m_online && !m_silent)
        serve(request);
}
