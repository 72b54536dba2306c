/*
 * Runs one simulated service over its own MqttClient. The constructor sets a will and subscribes
 * to "<base>/#", and start() connects. onReceived sorts incoming messages: the service's own
 * "/status" coming back marks it ready, and each request topic becomes a recorded Request. That
 * Request takes a scripted Reply if one matches and is handed to handle() on a timer. handle()
 * either fakes the answer for the reply kind or calls the subclass's serve(), publishes the reply
 * on the response topic and then runs the outcome's after step. m_lastStatus ties publishStatus,
 * statusMaybeChanged and the echo check together.
 */
#include "peers/SimService.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTimer>
#include <QUuid>

#include <utility>

namespace {

const QString RequestMark = QStringLiteral("/request/");
const QString ResponseMark = QStringLiteral("/response/");

} // namespace

bool SimService::Reply::fromJson(const QJsonObject& obj, Reply* reply)
{
    // "held" has no mode name here, so Held is reachable only through Reply::held().
    static const QHash<QString, Kind> kinds {
        { "normal", Normal },
        { "silent", Silent },
        { "lost", Lost },
        { "error", Error },
        { "incomplete", Incomplete },
        { "garbage", Garbage },
        { "empty", Empty },
        { "raw", Raw },
    };
    // A missing "mode" means normal; an unknown one returns false and leaves *reply untouched.
    const QString mode = obj.value("mode").toString("normal");
    if (!kinds.contains(mode))
        return false;
    reply->kind = kinds.value(mode);
    reply->delayMs = qMax(0, obj.value("delayMs").toInt());
    reply->code = obj.value("code").toInt();
    reply->text = obj.value("text").toString();
    reply->payload = obj.value("payload").toString().toUtf8();
    return true;
}

SimService::SimService(const QString& name, const QString& base, QObject* parent)
    : QObject(parent)
    , m_name(name)
    , m_base(base)
{
    qRegisterMetaType<SimService::Request>();
    // The 12 random hex characters keep client ids distinct when several instances use the same
    // service name.
    m_mqtt.setClientId(
        QStringLiteral("lane-sim-%1-%2").arg(name, QUuid::createUuid().toString(QUuid::Id128).left(12)));
    // If the connection drops without a clean close, the broker publishes {"service": false} on
    // the status topic.
    m_mqtt.setWillTopic(m_base + "/status");
    m_mqtt.setWillMessage(QJsonDocument(QJsonObject { { "service", false } }).toJson(QJsonDocument::Compact));
    // A lane that restarts should be seen again quickly.
    m_mqtt.setRetryMillis(500);
    connect(&m_mqtt, &manager::MqttClient::connected, this, &SimService::onConnected);
    connect(&m_mqtt, &manager::MqttClient::received, this, &SimService::onReceived);
    // After a disconnect the service must see its status echoed again before isReady is true.
    connect(&m_mqtt, &manager::MqttClient::disconnected, this, [this] { m_ready = false; });
    m_mqtt.subscribe(m_base + "/#", 1);
}

SimService::~SimService() = default;

void SimService::start(const QString& host, quint16 port)
{
    m_mqtt.setHostname(host);
    m_mqtt.setPort(port);
    m_mqtt.connect();
}

void SimService::setOnline(bool online)
{
    // An unchanged value publishes nothing; a change republishes the status, which is {"service":
    // false} when offline.
    if (m_online == online)
        return;
    m_online = online;
    publishStatus();
}

void SimService::scriptReply(const QString& path, const Reply& reply, int times)
{
    // Negative counts become 0, which keeps the script until clearScripts.
    m_scripts.append(Script { path, reply, qMax(0, times) });
}

void SimService::clearScripts()
{
    m_scripts.clear();
}

QList<SimService::Request> SimService::requests(const QString& path) const
{
    QList<Request> result;
    for (const Request& request : m_requests) {
        if (request.path == path)
            result.append(request);
    }
    return result;
}

void SimService::setInfo(const QJsonObject& info)
{
    m_info = info;
    publishJson("/info", m_info, true);
}

QJsonObject SimService::status() const
{
    if (!m_online)
        return QJsonObject { { "service", false } };
    return QJsonObject { { "service", true }, { "device", deviceStatus() } };
}

void SimService::publishStatus()
{
    // Kept so statusMaybeChanged and the echo check in onReceived compare against what was last
    // sent.
    m_lastStatus = status();
    publishJson("/status", m_lastStatus, true);
    emit statusPublished(m_lastStatus);
}

void SimService::statusMaybeChanged()
{
    if (status() != m_lastStatus)
        publishStatus();
}

bool SimService::publishRaw(const QString& path, const QByteArray& payload, bool retain)
{
    // Always QoS 1, below the service's base.
    return m_mqtt.publish(payload, m_base + path, 1, retain);
}

bool SimService::publishJson(const QString& path, const QJsonObject& obj, bool retain)
{
    return publishRaw(path, QJsonDocument(obj).toJson(QJsonDocument::Compact), retain);
}

QJsonObject SimService::completed(const QJsonObject& data)
{
    QJsonObject reply { { "completed", true } };
    // "data" is left out when there is nothing to put in it.
    if (!data.isEmpty())
        reply.insert("data", data);
    return reply;
}

void SimService::onConnected()
{
    // Both retained topics are sent again on every connect, reconnects included.
    publishJson("/info", m_info, true);
    publishStatus();
    emit connected();
}

void SimService::onReceived(const QByteArray& payload, const QByteArray& topicBytes)
{
    const QString topic = QString::fromUtf8(topicBytes);
    if (!topic.startsWith(m_base + "/"))
        return;
    if (topic == m_base + "/status") {
        // Any message on the own status topic proves the subscription is live; statusEchoed needs
        // the payload to equal the last status sent.
        if (!m_ready) {
            m_ready = true;
            emit ready();
        }
        if (QJsonDocument::fromJson(payload).object() == m_lastStatus)
            emit statusEchoed();
        return;
    }
    // The search starts after the base. For base "oruv/rfid" and topic
    // "oruv/rfid/card/write/request/42", path is "/card/write" and id is "42". Own responses
    // contain no "/request/" and are dropped here.
    const int mark = topic.indexOf(RequestMark, m_base.size());
    if (mark < 0)
        return;
    Request request;
    request.path = topic.mid(m_base.size(), mark - m_base.size());
    request.id = topic.mid(mark + RequestMark.size());
    // An id containing '/' or a path containing "/response/" is dropped unrecorded.
    if (request.id.isEmpty() || request.id.contains('/') || request.path.contains(ResponseMark))
        return;
    request.payload = payload;
    // A payload that is not a JSON object gives empty params; the raw bytes stay in payload.
    request.params = QJsonDocument::fromJson(payload).object();
    m_requests.append(request);
    emit requestReceived(request);

    Reply reply;
    // With no matching script the default Reply is used, i.e. Normal with no extra delay.
    takeScript(request.path, &reply);
    // Silent requests are still recorded and signalled, but never served.
    if (reply.kind == Reply::Silent)
        return;
    // Served from the event loop, in arrival order, never inside the client's signal.
    QTimer::singleShot(
        m_serviceDelayMs + reply.delayMs, this, [this, request, reply] { handle(request, reply); });
}

void SimService::handle(const Request& request, const Reply& reply)
{
    // A service that went down meanwhile answers nothing.
    if (!m_online)
        return;
    switch (reply.kind) {
    case Reply::Silent:
        return;
    case Reply::Error:
        sendReply(request, QJsonDocument(errorReply(reply.code, reply.text)).toJson(QJsonDocument::Compact));
        return;
    case Reply::Incomplete:
        sendReply(request, QByteArray(R"({"completed":false})"));
        return;
    case Reply::Garbage:
        sendReply(request, QByteArray("<html>502 Bad Gateway"));
        return;
    case Reply::Empty:
        sendReply(request, QByteArray());
        return;
    case Reply::Raw:
        sendReply(request, reply.payload);
        return;
    case Reply::Held:
        // Held requests are neither served nor answered until release().
        m_held.append(request);
        return;
    case Reply::Normal:
    case Reply::Lost:
        break;
    }
    const Outcome outcome = serve(request);
    const QByteArray payload = QJsonDocument(outcome.reply).toJson(QJsonDocument::Compact);
    // Lost requests change the device like normal ones, but only the replied signal reports the
    // answer; nothing is published.
    if (reply.kind == Reply::Normal)
        sendReply(request, payload);
    else
        emit replied(request.path, request.id, payload);
    // The after step runs after the reply was published, e.g. RfidService publishing Idle after
    // answering "/disable".
    if (outcome.after)
        outcome.after();
}

void SimService::release()
{
    // The list is emptied first, and each request is handled as Normal so it is not held again; if
    // the service is offline by then, the requests are dropped.
    const QList<Request> held = std::exchange(m_held, {});
    for (const Request& request : held)
        handle(request, Reply());
}

bool SimService::takeScript(const QString& path, Reply* reply)
{
    // Two passes: first the oldest script for this exact path, then the oldest for any path. With
    // [any: error, "/enable": silent], "/enable" gets silent and "/disable" gets error.
    int found = -1;
    for (int i = 0; i < m_scripts.size() && found < 0; ++i) {
        if (m_scripts.at(i).path == path)
            found = i;
    }
    for (int i = 0; i < m_scripts.size() && found < 0; ++i) {
        if (m_scripts.at(i).path.isEmpty())
            found = i;
    }
    if (found < 0)
        return false;
    *reply = m_scripts.at(found).reply;
    Script& script = m_scripts[found];
    // A count of 0 is never decremented, so that script stays.
    if (script.times > 0 && --script.times == 0)
        m_scripts.removeAt(found);
    return true;
}

void SimService::sendReply(const Request& request, const QByteArray& payload)
{
    // The answer mirrors the request topic, "<base><path>/response/<id>", sent with QoS 1 and not
    // retained.
    m_mqtt.publish(payload, m_base + request.path + ResponseMark + request.id, 1, false);
    emit replied(request.path, request.id, payload);
}
