/*
 * Wraps a MosquittoClient: settings are held here and copied into it by connect(), which also
 * wires its signals to this object. A repeating attempt timer aborts an attempt still Connecting
 * after m_retryMillis, and every Disconnected state arms a single-shot reconnect after the same
 * interval. Filters given to subscribe() are kept and subscribed again on each connected(). Waits
 * pair a filter with a Deferred, an id and an optional timer: startWait() subscribes at QoS 1
 * unless the filter is already at the broker, and the wait ends when a matching message settles
 * it, its timer rejects it or the broker refuses the filter. releaseFilter() then unsubscribes
 * once neither a kept subscription nor a wait holds the filter. executeRpc() builds on a wait,
 * publishing the request only after the response wait exists.
 */
#include "Common/MqttClient.h"

#include "Common/Config.h"
#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/MosquittoSubscription.h"
#include "Common/ServiceMessage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QTimerEvent>

namespace manager {

namespace {

const Log s_log(QStringLiteral("MqttClient"));

// Masks the document with Config::maskedJson. When masking changed something, the masked document
// is logged indented, together with the original payload size. Anything else, including non-JSON
// text, scalars and JSON with nothing to mask, is quoted as it stands.
QString loggable(const QByteArray& payload)
{
    // A JSON payload may carry passwords (configuration set over MQTT): those never reach the log.
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (document.isObject() || document.isArray()) {
        const QJsonValue masked = Config::maskedJson(
            document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array()));
        const QJsonDocument shown
            = masked.isObject() ? QJsonDocument(masked.toObject()) : QJsonDocument(masked.toArray());
        // Only a document that masking altered is serialised again; an unchanged one is logged
        // byte for byte.
        if (shown != document)
            return logQuote(shown.toJson(QJsonDocument::Indented), payload.size());
    }
    return logQuote(payload);
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// The wrapped client has no Qt parent; the unique_ptr alone owns it, and the destructor resets it.
MqttClient::MqttClient(QObject* parent)
    : QObject(parent)
    , m_client(std::make_unique<MosquittoClient>())
{
    // Registered under these names so the enum types can be carried by queued connections and
    // QVariant.
    qRegisterMetaType<MosquittoClient::ClientState>("ClientState");
    qRegisterMetaType<MosquittoClient::ClientError>("ClientError");
    // One timeout per Disconnected state: each loss or failure schedules exactly one reconnect
    // attempt.
    m_reconnectTimer.setSingleShot(true);
    QObject::connect(&m_reconnectTimer, &QTimer::timeout, this, &MqttClient::onReconnect);
}

MqttClient::~MqttClient()
{
    // The results of waits still live stay pending.
    m_waits.clear();
    m_timer.reset();
    m_client.reset();
}

void MqttClient::setHostname(const QString& hostname)
{
    m_hostname = hostname;
}

void MqttClient::setPort(quint32 port)
{
    m_port = port;
}

void MqttClient::setUsername(const QString& username)
{
    m_username = username;
}

void MqttClient::setPassword(const QString& password)
{
    m_password = password;
}

void MqttClient::setRetryMillis(quint32 millis)
{
    m_retryMillis = millis;
}

void MqttClient::setEncrypted(bool encrypted)
{
    m_encrypted = encrypted;
}

void MqttClient::setCleanSession(bool cleanSession)
{
    m_cleanSession = cleanSession;
}

void MqttClient::setClientId(const QString& clientId)
{
    m_clientId = clientId;
}

void MqttClient::setKeepAlive(quint8 seconds)
{
    m_keepAlive = seconds;
}

void MqttClient::setWillMessage(const QByteArray& message)
{
    m_willMessage = message;
}

void MqttClient::setWillQoS(quint8 qos)
{
    m_willQoS = qos;
}

void MqttClient::setWillRetain(bool retain)
{
    m_willRetain = retain;
}

void MqttClient::setWillTopic(const QString& topic)
{
    m_willTopic = topic;
}

// The null check covers the window after the destructor has reset m_client.
bool MqttClient::isConnected() const
{
    return m_client && m_client->state() == MosquittoClient::Connected;
}

// ---- connection -------------------------------------------------------------------------

void MqttClient::connect()
{
    s_log.info(QStringLiteral("Connecting to host"));
    // Both steps run on every connect(), so a changed retry interval also applies to the next
    // attempt timeout.
    initTimer();
    initClient();

    s_log.debug(QStringLiteral("Applying client configuration:"));
    s_log.debug(QStringLiteral("Hostname: ") + m_hostname);
    s_log.debug(QStringLiteral("Port    : ") + QString::number(m_port));
    // The password is handed to the client below but is never logged.
    s_log.debug(QStringLiteral("Username: ") + m_username);
    s_log.debug(QStringLiteral("CleanSession: ") + boolText(m_cleanSession));
    s_log.debug(QStringLiteral("Client Id   : ") + m_clientId);
    s_log.debug(QStringLiteral("Keepalive   : ") + QString::number(m_keepAlive));
    // The will payload goes through the same masking as published messages.
    s_log.debug(QStringLiteral("Will Message: ") + loggable(m_willMessage));
    s_log.debug(QStringLiteral("Will QoS    : ") + QString::number(m_willQoS));
    s_log.debug(QStringLiteral("Will Retain : ") + boolText(m_willRetain));
    s_log.debug(QStringLiteral("Will Topic  : ") + m_willTopic);

    m_client->setHostname(m_hostname);
    // The port is held as 32 bits; the cast keeps only the low 16, so just 0 to 65535 pass
    // unchanged (65536 becomes 0).
    m_client->setPort(quint16(m_port));
    m_client->setUsername(m_username);
    m_client->setPassword(m_password);
    m_client->setCleanSession(m_cleanSession);
    m_client->setClientId(m_clientId);
    // This wrapper takes at most 255 seconds; the client raises 1 to 4 to 5 and treats 0 as off.
    m_client->setKeepAlive(m_keepAlive);
    m_client->setWillMessage(m_willMessage);
    m_client->setWillQoS(m_willQoS);
    m_client->setWillRetain(m_willRetain);
    m_client->setWillTopic(m_willTopic);

    if (m_encrypted)
        s_log.line(QtWarningMsg, QStringLiteral("Encryption not yet supported"));
    // While Connected this only stores the settings for the next connection, and a pending attempt
    // is started over.
    m_client->connectToHost();
}

void MqttClient::initTimer()
{
    // Created once, on the first connect(); later calls only update its interval.
    if (!m_timer) {
        m_timer = std::make_unique<QTimer>();
        QObject::connect(m_timer.get(), &QTimer::timeout, this, &MqttClient::onTimeout);
    }
    s_log.debug(QStringLiteral("Applying client configuration:"));
    s_log.debug(QStringLiteral("Retry interval millis: ") + QString::number(m_retryMillis));
    // The same m_retryMillis serves as the attempt time-out and as the reconnect delay.
    m_timer->setInterval(int(m_retryMillis));
}

void MqttClient::initClient()
{
    MosquittoClient* client = m_client.get();
    // Drops every connection from the client to this object made by an earlier connect(), so each
    // signal reaches each slot once however often connect() runs.
    QObject::disconnect(client, nullptr, this, nullptr);
    // Listeners of connected() run before the subscriptions are renewed, listeners of
    // disconnected() before the loss is logged.
    QObject::connect(client, &MosquittoClient::connected, this, &MqttClient::connected);
    QObject::connect(client, &MosquittoClient::connected, this, &MqttClient::onConnected);
    QObject::connect(client, &MosquittoClient::disconnected, this, &MqttClient::disconnected);
    QObject::connect(client, &MosquittoClient::disconnected, this, &MqttClient::onDisconnected);
    QObject::connect(client, &MosquittoClient::errorChanged, this, &MqttClient::onError);
    QObject::connect(client, &MosquittoClient::stateChanged, this, &MqttClient::onStateChanged);
    QObject::connect(client, &MosquittoClient::messageReceived, this, &MqttClient::onReceived);
}

void MqttClient::disconnect()
{
    s_log.info(QStringLiteral("Disconnecting from host"));
    m_client->disconnectFromHost();
}

void MqttClient::onStateChanged(MosquittoClient::ClientState state)
{
    // QTimer::start restarts a running timer, so each Connecting state gets a full interval before
    // it is aborted.
    switch (state) {
    case MosquittoClient::Connecting:
        s_log.debug(QStringLiteral("State is Connecting."));
        if (m_timer)
            m_timer->start();
        break;
    case MosquittoClient::Connected:
        s_log.debug(QStringLiteral("State is Connected."));
        if (m_timer)
            m_timer->stop();
        break;
    case MosquittoClient::Disconnected:
        s_log.debug(QStringLiteral("State is Disconnected."));
        // Armed on every Disconnected state, including the one that disconnect() causes, so a
        // reconnect follows after m_retryMillis either way.
        m_reconnectTimer.start(int(m_retryMillis));
        break;
    }
}

// The state may have changed since the timer was armed, for example through a connect() call in
// the meantime, so only a client that is still Disconnected is started.
void MqttClient::onReconnect()
{
    if (m_client->state() == MosquittoClient::Disconnected)
        connect();
}

// The abort brings the Disconnected state, which arms the reconnect timer, so a stuck attempt is
// retried m_retryMillis later.
void MqttClient::onTimeout()
{
    // Ends an attempt that is still short of Connected; a live connection is left alone.
    if (m_client->state() == MosquittoClient::Connecting)
        m_client->abortConnection();
}

void MqttClient::onConnected()
{
    s_log.info(QStringLiteral("Connected to broker ") + m_hostname);
    // Iterates a copy, because error listeners reached through doSubscribe may call subscribe()
    // and append to m_subscriptions.
    const auto stored = m_subscriptions;
    for (const auto& subscription : stored)
        doSubscribe(subscription.first, subscription.second);

    // Waits that outlived the previous connection need their filter at the broker again.
    QStringList renewed;
    // Several waits on one filter share a single SUBSCRIBE, so filters are collected once each, in
    // order of first appearance.
    for (const Wait& wait : qAsConst(m_waits)) {
        if (!renewed.contains(wait.filter))
            renewed.append(wait.filter);
    }
    for (const QString& filter : qAsConst(renewed)) {
        // A listener reached from this loop may have ended the connection, and client subscribe()
        // only works while Connected.
        if (!isConnected())
            break;
        // A filter that the kept subscriptions have just renewed already has a live client
        // subscription and is skipped.
        if (!m_client->subscription(filter) && !subscribeForWaits(filter))
            s_log.line(QtWarningMsg,
                QStringLiteral("Renewing the subscription to '") + filter + QStringLiteral("' failed"));
    }
}

void MqttClient::onDisconnected()
{
    s_log.info(QStringLiteral("Disconnected from broker ") + m_hostname);
}

void MqttClient::onError(MosquittoClient::ClientError e)
{
    // Each refusal or loss code gets its own warning; NoError, emitted when the error is reset,
    // produces nothing. Every other code also emits the generic error() signal.
    QString warning;
    switch (e) {
    case MosquittoClient::NoError:
        return;
    case MosquittoClient::InvalidProtocolVersion:
        warning = QStringLiteral("Invalid protocol version: ") + QString::number(m_client->protocolVersion())
            + QStringLiteral(". Broker does not accept a connection using the specified protocol version.");
        break;
    case MosquittoClient::IdRejected:
        warning = QStringLiteral("Id rejected: ") + m_client->clientId()
            + QStringLiteral(". The client ID is malformed. This might be related to its length.");
        break;
    case MosquittoClient::ServerUnavailable:
        warning = QStringLiteral("Server unavailable: ") + m_client->hostname() + QLatin1Char(':')
            + QString::number(m_client->port())
            + QStringLiteral(". The network connection has been established, but the service is "
                             "unavailable on the broker side.");
        break;
    case MosquittoClient::BadUsernameOrPassword:
        warning
            = QStringLiteral("Bad username or password. The data in the username or password is malformed.");
        break;
    case MosquittoClient::NotAuthorized:
        warning = QStringLiteral("Not authorized: ") + m_client->clientId()
            + QStringLiteral(". The client is not authorized to connect.");
        break;
    case MosquittoClient::TransportInvalid:
        warning = QStringLiteral("Transport invalid: The underlying transport caused an error. For example, "
                                 "the connection might have been interrupted unexpectedly.");
        break;
    case MosquittoClient::ProtocolViolation:
        warning
            = QStringLiteral("Protocol violation:The client encountered a protocol violation, and therefore "
                             "closed the connection.");
        break;
    default:
        warning = QStringLiteral("Unknown error.");
        break;
    }
    s_log.line(QtWarningMsg, warning);
    emit error(QStringLiteral("Mqtt client error"));
}

// ---- subscriptions, publishing, messages --------------------------------------------------

void MqttClient::subscribe(const QString& topic, quint8 qos)
{
    // Kept for every later connection and never removed here; adding the same topic twice keeps
    // two entries, and both are renewed.
    m_subscriptions.append({ topic, qos });
    if (isConnected())
        doSubscribe(topic, qos);
}

// Client subscribe() returns null when not Connected or for an invalid filter or QoS, and that is
// reported at once.
void MqttClient::doSubscribe(const QString& filter, quint8 qos)
{
    s_log.info(
        QStringLiteral("Subscribing to '") + filter + QStringLiteral("' with QoS = ") + QString::number(qos));
    MosquittoSubscription* subscription = m_client->subscribe(filter, qos);
    if (!subscription) {
        emit error(QStringLiteral("Subscription to ") + filter + QStringLiteral(" failed."));
        return;
    }
    // A broker that refuses the filter would otherwise leave its messages silently missing.
    QObject::connect(subscription, &MosquittoSubscription::stateChanged, this,
        [this, filter](MosquittoSubscription::SubscriptionState state) {
            if (state == MosquittoSubscription::Error)
                emit error(QStringLiteral("Subscription to ") + filter + QStringLiteral(" failed."));
        });
}

bool MqttClient::publish(const QByteArray& data, const QString& topic, quint8 qos, bool retain)
{
    // Refused without a log or error() signal when there is no connection.
    if (!isConnected())
        return false;
    // A topic may carry a peer's text (the id of a request that is answered).
    if (Log::debugEnabled()) {
        s_log.debug(QStringLiteral("Publishing to topic '") + logQuote(topic)
            + QStringLiteral("' with Qos = ") + QString::number(qos) + QStringLiteral(" and Retain = ")
            + boolText(retain) + QStringLiteral(":\n") + loggable(data));
    }
    // -1 covers every refusal by the client: invalid topic or QoS, or a library failure.
    if (m_client->publish(topic, data, qos, retain) == -1) {
        emit error(QStringLiteral("Publish to ") + topic + QStringLiteral(" failed."));
        return false;
    }
    return true;
}

void MqttClient::onReceived(const QByteArray& message, const QByteArray& topic)
{
    // Waits first, as each holds a subscription of its own, then the client-wide signal. A
    // retained message was published before the wait: a stale answer or event of an earlier one.
    const bool retained = m_client->messageRetained();
    // Ids are collected first because settling a Deferred runs callbacks that may add or end
    // waits, changing m_waits.
    QVector<quint64> matching;
    for (auto it = m_waits.cbegin(); it != m_waits.cend(); ++it) {
        // Example: waits on "a/#" (liveOnly) and "a/b" (not). A retained message on "a/b" settles
        // only the second; a live one settles both.
        if (!(retained && it->liveOnly) && MosquittoClient::topicMatches(it->filterUtf8, topic))
            matching.append(it.key());
    }
    for (quint64 id : qAsConst(matching)) {
        Wait wait;
        // An earlier wait's callbacks may already have ended this one.
        if (!takeWait(id, wait))
            continue;
        // A wait ends at its first matching message; a payload that is not a JSON object rejects
        // it.
        const ServiceMessage response(message, ServiceMessage::TextUpToNul);
        // Settled before the filter is released, so that the answer is not held up by the
        // unsubscription.
        if (response.document().isObject())
            wait.result.resolve(QJsonValue(response.object()));
        else
            wait.result.reject(QJsonValue(QStringLiteral("Invalid response")));
        // takeWait() has already removed this wait, so isHeld() no longer counts it, and the
        // filter is unsubscribed once nothing else holds it.
        releaseFilter(wait.filter);
    }

    if (Log::debugEnabled())
        s_log.debug(
            QStringLiteral("Received on topic: ") + logQuote(topic) + QLatin1Char('\n') + loggable(message));
    // Emitted for every message, including those that have just answered waits.
    emit received(message, topic);
}

// ---- waits and request/response exchanges -----------------------------------------------

bool MqttClient::isHeld(const QString& filter) const
{
    for (const auto& subscription : m_subscriptions) {
        if (subscription.first == filter)
            return true;
    }
    for (const Wait& wait : m_waits) {
        if (wait.filter == filter)
            return true;
    }
    return false;
}

bool MqttClient::subscribeForWaits(const QString& filter)
{
    // Waits always subscribe at QoS 1, whatever QoS a kept subscription of the same filter uses.
    MosquittoSubscription* subscription = m_client->subscribe(filter, 1);
    if (!subscription)
        return false;
    // Refused by the broker: no message can come, so the waits end now rather than at their time-out.
    QObject::connect(subscription, &MosquittoSubscription::stateChanged, this,
        [this, filter](MosquittoSubscription::SubscriptionState state) {
            if (state != MosquittoSubscription::Error)
                return;
            // Ids are gathered before rejecting, because the rejection callbacks may change
            // m_waits. The filter is not released here, since the client deletes a subscription
            // once it reaches Error.
            QVector<quint64> ids;
            for (auto it = m_waits.cbegin(); it != m_waits.cend(); ++it) {
                if (it->filter == filter)
                    ids.append(it.key());
            }
            for (quint64 id : qAsConst(ids)) {
                Wait wait;
                if (takeWait(id, wait))
                    wait.result.reject(QJsonValue(QStringLiteral("Subscription failed")));
            }
        });
    return true;
}

// Removes a live wait and stops its time-out; the caller settles it and then releases its filter.
bool MqttClient::takeWait(quint64 id, Wait& wait)
{
    auto it = m_waits.find(id);
    if (it == m_waits.end())
        return false;
    // The wait is copied out before it is erased, so the caller can still settle its Deferred.
    wait = it.value();
    m_waits.erase(it);
    // A timerId of 0 means the wait has no time-out (msec <= 0). Removing the mapping keeps a late
    // timerEvent from finding this wait.
    if (wait.timerId) {
        killTimer(wait.timerId);
        m_waitTimers.remove(wait.timerId);
    }
    return true;
}

// Unsubscribes at the broker once nothing holds the filter any more.
void MqttClient::releaseFilter(const QString& filter)
{
    if (!isHeld(filter))
        m_client->unsubscribe(filter);
}

void MqttClient::timerEvent(QTimerEvent* event)
{
    // Timers that belong to no wait go to the base class.
    const auto it = m_waitTimers.constFind(event->timerId());
    if (it == m_waitTimers.constEnd()) {
        QObject::timerEvent(event);
        return;
    }
    Wait wait;
    // takeWait() kills the timer, so the repeating QObject timer fires only once for each wait.
    if (takeWait(it.value(), wait)) {
        wait.result.reject(QJsonValue(QStringLiteral("Timeout")));
        releaseFilter(wait.filter);
    }
}

Deferred<QJsonValue> MqttClient::waitTopic(const QString& topic, int msec, bool retainedToo)
{
    quint64 id = 0;
    Deferred<QJsonValue> result = startWait(topic, msec, id);
    // id stays 0 when startWait() failed before creating a wait. The contains() check keeps
    // operator[] from inserting an empty wait under that id.
    if (m_waits.contains(id))
        m_waits[id].liveOnly = !retainedToo;
    return result;
}

Deferred<QJsonValue> MqttClient::startWait(const QString& topic, int msec, quint64& id)
{
    Deferred<QJsonValue> result;
    // The Deferred is already rejected when it is returned, before the caller attaches any
    // callbacks.
    if (!isConnected()) {
        result.reject(QJsonValue(QStringLiteral("Not connected")));
        return result;
    }
    // A filter already at the broker is not subscribed again: that would deliver its retained
    // message a second time to everyone who follows it.
    const bool atBroker = isHeld(topic) && m_client->subscription(topic);
    if (!atBroker && !subscribeForWaits(topic)) {
        result.reject(QJsonValue(QStringLiteral("Subscription failed")));
        return result;
    }

    id = ++m_nextWaitId;
    Wait wait;
    wait.filter = topic;
    wait.filterUtf8 = topic.toUtf8();
    wait.result = result;
    // With msec <= 0 the wait lasts until a matching message arrives or the broker refuses the
    // filter.
    if (msec > 0) {
        wait.timerId = startTimer(msec, Qt::PreciseTimer);
        m_waitTimers.insert(wait.timerId, id);
    }
    m_waits.insert(id, wait);
    return result;
}

Deferred<QJsonValue> MqttClient::executeRpc(
    const QString& topic, const QString& rpcId, const QJsonObject& request, int msec)
{
    Deferred<QJsonValue> result;
    // Example: topic "dev" with rpcId "7" publishes to "dev/request/7" and waits on
    // "dev/response/7".
    const QString requestTopic = topic + QStringLiteral("/request/") + rpcId;
    const QString responseTopic = topic + QStringLiteral("/response/") + rpcId;
    const QByteArray payload = QJsonDocument(request).toJson(QJsonDocument::Compact);

    // Subscribed before the request goes out, so that the answer cannot be missed.
    quint64 waitId = 0;
    Deferred<QJsonValue> response = startWait(responseTopic, msec, waitId);
    // Live messages only, so a retained response left on the topic by an earlier exchange is never
    // taken as the answer.
    if (m_waits.contains(waitId))
        m_waits[waitId].liveOnly = true;
    // Every outcome of the wait reaches the returned result: a failure is logged as critical and
    // passed on, and an answer resolves it.
    response
        .fail([result](QJsonValue reason) {
            s_log.line(QtCriticalMsg, QStringLiteral("[RPC] ERROR : ") + reason.toString());
            result.reject(reason);
        })
        .done([result, responseTopic](QJsonValue value) {
            if (Log::debugEnabled()) {
                s_log.debug(QStringLiteral("[RPC] Received : ") + responseTopic);
                s_log.debug(QStringLiteral("[RPC] Data     : ")
                    + logQuote(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)));
            }
            result.resolve(value);
        });
    // Failed already (not connected, subscription refused): the request is never sent, now or
    // after a reconnect.
    if (!response.isPending())
        return result;

    if (Log::debugEnabled()) {
        s_log.debug(QStringLiteral("[RPC] Sending : ") + requestTopic);
        s_log.debug(QStringLiteral("[RPC] Data    : ") + QString::fromUtf8(payload));
    }
    // The request goes at QoS 1 and is not retained.
    if (m_client->publish(requestTopic, payload, 1, false) == -1) {
        // Refused by the client (an invalid topic, say): no answer can come, say so now.
        Wait wait;
        // Rejecting the wait runs the fail handler above, which rejects the returned result; the
        // filter is then released as after any other ending.
        if (takeWait(waitId, wait)) {
            wait.result.reject(QJsonValue(QStringLiteral("Publish failed")));
            releaseFilter(wait.filter);
        }
    }
    return result;
}

} // namespace manager
