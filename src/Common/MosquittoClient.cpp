/*
 * Drives a libmosquitto client entirely from the Qt event loop, with no library thread. Socket
 * notifiers call mosquitto_loop_read and mosquitto_loop_write, and a one-second timer calls
 * mosquitto_loop_misc. The library's callbacks only queue Events; afterLibraryCall dispatches them
 * once each library call has returned, then checks whether the connection died and updates the
 * write interest. m_attempt is bumped on every connect and on every finish, so lookups, timers and
 * dispatch loops started for an older connection stop when they see a different value. Each
 * subscription is a MosquittoSubscription tracked in m_subscriptions, and pending SUBSCRIBE and
 * UNSUBSCRIBE packets are matched to them by message id.
 */
#include "Common/MosquittoClient.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/MosquittoSubscription.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>

#include <mosquitto.h>

#include <limits>
#include <sys/ioctl.h>

namespace {

const Log s_log(QStringLiteral("MosquittoClient"));

// The library wants one init per process before the first handle and one cleanup after the last.
struct LibraryScope {
    // A function-local static, so the library is initialised by the first client and cleaned up at
    // process exit.
    LibraryScope() { mosquitto_lib_init(); }
    ~LibraryScope() { mosquitto_lib_cleanup(); }
};

void ensureLibrary()
{
    // Every constructor calls this; the static is built only once.
    static LibraryScope scope;
}

// Interval of the mosquitto_loop_misc calls, which do the library's periodic work such as
// keep-alive pings.
const int HousekeepingMs = 1000;
// Upper bound of packets taken from the socket in one go, so that a flood cannot starve
// the rest of the event loop.
const int ReadBurst = 64;

} // namespace

MosquittoClient::MosquittoClient(QObject* parent)
    : QObject(parent)
{
    // The timer is only configured here; it starts once a connection attempt has a socket.
    ensureLibrary();
    m_housekeeping.setInterval(HousekeepingMs);
    connect(&m_housekeeping, &QTimer::timeout, this, &MosquittoClient::onHousekeeping);
}

MosquittoClient::~MosquittoClient()
{
    // Disconnects without emitting any signal: finishConnection is not called on destruction.
    if (m_handle && m_state == Connected)
        mosquitto_disconnect(m_handle);
    releaseHandle();
    m_events.clear();
}

int MosquittoClient::protocolVersion() const
{
    // Fixed, because createHandle always selects 3.1.1.
    return MQTT_PROTOCOL_V311;
}

// ---- connection -------------------------------------------------------------------------

bool MosquittoClient::createHandle()
{
    // An empty id is passed as null, so the library chooses the id. If the handle cannot be
    // created, startConnection reports IdRejected.
    const QByteArray id = m_clientId.toUtf8();
    // `this` is the user data the static callbacks receive as `client`.
    m_handle = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), m_cleanSession, this);
    if (!m_handle)
        return false;
    mosquitto_int_option(m_handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Requests and answers are small and latency matters more than packet count.
    mosquitto_int_option(m_handle, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_handle, &MosquittoClient::onConnectCallback);
    mosquitto_disconnect_callback_set(m_handle, &MosquittoClient::onDisconnectCallback);
    mosquitto_message_callback_set(m_handle, &MosquittoClient::onMessageCallback);
    mosquitto_subscribe_callback_set(m_handle, &MosquittoClient::onSubscribeCallback);
    mosquitto_unsubscribe_callback_set(m_handle, &MosquittoClient::onUnsubscribeCallback);

    if (!m_willTopic.isEmpty()) {
        const QByteArray topic = m_willTopic.toUtf8();
        // Payloads beyond half of int's range are refused before the int cast and logged like any
        // other will failure.
        const int rc = m_willMessage.size() > std::numeric_limits<int>::max() / 2
            ? MOSQ_ERR_PAYLOAD_SIZE
            : mosquitto_will_set(m_handle, topic.constData(), int(m_willMessage.size()),
                m_willMessage.constData(), m_willQoS, m_willRetain);
        // A broken will must not keep the client off the broker.
        if (rc != MOSQ_ERR_SUCCESS)
            s_log.line(QtWarningMsg,
                QStringLiteral("Last will on '") + m_willTopic + QStringLiteral("' not usable (")
                    + QString::fromUtf8(mosquitto_strerror(rc)) + QStringLiteral("), connecting without it"));
    }
    if (!m_username.isEmpty()) {
        const QByteArray user = m_username.toUtf8();
        const QByteArray pass = m_password.toUtf8();
        // An empty password is sent as none at all, rather than as an empty one.
        mosquitto_username_pw_set(m_handle, user.constData(), pass.isEmpty() ? nullptr : pass.constData());
    }
    return true;
}

void MosquittoClient::releaseHandle()
{
    // A running lookup is cancelled so that its result cannot start a connection for a handle that
    // has been released.
    if (m_lookupId != -1) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    detachSocket();
    m_housekeeping.stop();
    if (mosquitto* handle = m_handle) {
        // Callbacks that the library might still make during destruction are ignored.
        m_handle = nullptr;
        mosquitto_destroy(handle);
    }
}

void MosquittoClient::connectToHost()
{
    if (m_state == Connected)
        return;
    // Any earlier handle, lookup or queued event is discarded before the new attempt starts.
    releaseHandle();
    m_events.clear();
    m_refusal = NoError;
    // Every closure of this attempt compares its copy with m_attempt, and finishConnection
    // increments it as well.
    const quint64 attempt = ++m_attempt;
    setState(Connecting);
    // setState emits stateChanged, and a slot may already have called disconnectFromHost or
    // connectToHost.
    if (attempt != m_attempt)
        return; // a slot ended or restarted the attempt

    QHostAddress address;
    // A literal address skips the lookup and connects at once.
    if (address.setAddress(m_hostname)) {
        startConnection(attempt, { address });
        return;
    }
    // The library would resolve the name on this thread and could block it for seconds.
    m_lookupId = QHostInfo::lookupHost(m_hostname, this, [this, attempt](const QHostInfo& info) {
        m_lookupId = -1;
        // The result is used only if it belongs to this attempt, nothing has ended it, and no
        // handle exists yet.
        if (attempt == m_attempt && m_state == Connecting && !m_handle)
            startConnection(
                attempt, info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
    });
}

// Tries the addresses in turn until one does not fail at once, as the library does with a name.
void MosquittoClient::startConnection(quint64 attempt, const QList<QHostAddress>& addresses)
{
    int keepAlive = m_keepAlive;
    // A non-zero keep-alive below 5 s is raised to 5, for example 3 becomes 5; 0 is passed through
    // unchanged.
    if (keepAlive > 0 && keepAlive < 5)
        keepAlive = 5;
    // If the lookup failed, the list is empty and the attempt ends with TransportInvalid.
    ClientError failure = TransportInvalid;
    for (const QHostAddress& address : addresses) {
        // Each address gets a fresh handle, because releaseHandle destroyed the previous one.
        if (!createHandle()) {
            failure = IdRejected;
            break;
        }
        const QByteArray host = address.toString().toUtf8();
        const int rc = mosquitto_connect_async(m_handle, host.constData(), m_port, keepAlive);
        // Success needs both a good return code and a real socket for the notifiers to watch.
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_handle) >= 0) {
            attachSocket();
            m_housekeeping.start();
            // Dispatches anything already queued and enables the write notifier for the CONNECT
            // packet that is waiting to go out.
            afterLibraryCall(MOSQ_ERR_SUCCESS);
            return;
        }
        releaseHandle();
    }
    // Reported from the event loop, as a failure of a socket would be, so that callers never
    // see the attempt end inside connectToHost().
    QTimer::singleShot(0, this, [this, attempt, failure] {
        if (attempt == m_attempt && m_state == Connecting && !m_handle)
            finishConnection(failure);
    });
}

void MosquittoClient::disconnectFromHost()
{
    if (m_state == Disconnected)
        return;
    // The clean disconnect queues a Disconnect event, and dispatching it normally finishes with
    // NoError.
    if (m_handle && m_state == Connected) {
        mosquitto_disconnect(m_handle);
        afterLibraryCall(MOSQ_ERR_SUCCESS);
    }
    // The library reports the end of a clean disconnect at once; make sure of it.
    if (m_state != Disconnected)
        finishConnection(NoError);
}

void MosquittoClient::abortConnection()
{
    if (m_state == Disconnected)
        return;
    // Unlike disconnectFromHost, this sends nothing and records TransportInvalid as the error.
    finishConnection(TransportInvalid);
}

void MosquittoClient::finishConnection(ClientError error)
{
    // The handle and its queued events are gone before any signal runs, so slots see a client that
    // is already closed.
    releaseHandle();
    m_events.clear();
    // Bumped so that every closure and dispatch loop of the old connection stops.
    const quint64 attempt = ++m_attempt;
    const bool wasConnected = m_state == Connected;
    QPointer<MosquittoClient> self(this);
    // Each step stops when a slot of the one before deleted the client or started over.
    const auto current = [&] { return self && attempt == m_attempt; };
    // NoError leaves the previous error as it was, so a clean disconnect does not clear it.
    if (error != NoError)
        setError(error);
    if (!current())
        return;
    // Subscriptions end before stateChanged, so Disconnected slots find none left.
    dropSubscriptions();
    if (!current())
        return;
    setState(Disconnected);
    // disconnected() follows only a connection that had reached Connected; a failed attempt emits
    // just the state change.
    if (self && wasConnected)
        emit disconnected();
}

void MosquittoClient::setState(ClientState state)
{
    // Repeated states emit nothing, so stateChanged fires only on a real change.
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

void MosquittoClient::setError(ClientError error)
{
    if (m_error == error)
        return;
    m_error = error;
    emit errorChanged(error);
}

MosquittoClient::ClientError MosquittoClient::connackError(int code)
{
    // These are the MQTT 3.1.1 CONNACK return codes; any other value maps to UnknownError.
    switch (code) {
    case 1:
        return InvalidProtocolVersion;
    case 2:
        return IdRejected;
    case 3:
        return ServerUnavailable;
    case 4:
        return BadUsernameOrPassword;
    case 5:
        return NotAuthorized;
    default:
        return UnknownError;
    }
}

MosquittoClient::ClientError MosquittoClient::lossError(int code)
{
    // Errors about the packet stream count as protocol violations; every other loss counts as a
    // transport failure.
    switch (code) {
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_DUPLICATE_PROPERTY:
        return ProtocolViolation;
    default:
        return TransportInvalid;
    }
}

// ---- event loop integration -------------------------------------------------------------

void MosquittoClient::attachSocket()
{
    const int fd = mosquitto_socket(m_handle);
    // Reading is always wanted, while writing is enabled only when the library has data to send.
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    // The member-pointer form of activated() is ambiguous in Qt 5.15.
    connect(m_readNotifier, SIGNAL(activated(QSocketDescriptor, QSocketNotifier::Type)), this,
        SLOT(onReadable()));
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    // Left off until afterLibraryCall sees mosquitto_want_write.
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, SIGNAL(activated(QSocketDescriptor, QSocketNotifier::Type)), this,
        SLOT(onWritable()));
}

void MosquittoClient::detachSocket()
{
    // May run inside the notifier's own activation: disable now, delete later.
    for (QSocketNotifier** notifier : { &m_readNotifier, &m_writeNotifier }) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            (*notifier)->deleteLater();
            *notifier = nullptr;
        }
    }
}

void MosquittoClient::onReadable()
{
    QPointer<MosquittoClient> self(this);
    const quint64 attempt = m_attempt;
    // At most 64 reads per activation; any data left over is handled on a later activation.
    for (int i = 0; i < ReadBurst && m_handle; ++i) {
        const int rc = mosquitto_loop_read(m_handle, 1);
        afterLibraryCall(rc);
        // Stop when the connection ended or a slot started another one.
        if (!self || !m_handle || attempt != m_attempt)
            return;
        int pending = 0;
        // Stops when nothing more is pending, or when the byte count cannot be read.
        if (::ioctl(mosquitto_socket(m_handle), FIONREAD, &pending) != 0 || pending <= 0)
            return;
    }
}

void MosquittoClient::onWritable()
{
    // Runs only while the write notifier is enabled, that is, while the library has queued output.
    if (m_handle)
        afterLibraryCall(mosquitto_loop_write(m_handle, 1));
}

void MosquittoClient::onHousekeeping()
{
    // The timer can outlive a handle until releaseHandle stops it, hence the check.
    if (m_handle)
        afterLibraryCall(mosquitto_loop_misc(m_handle));
}

// Handles what the library reported during the call that just returned, then checks that the
// connection is still sound and updates the write interest.
void MosquittoClient::afterLibraryCall(int result)
{
    // A slot reached from a dispatch may publish or subscribe and land here again; the outer loop
    // handles what those calls queued.
    if (m_dispatching)
        return; // the dispatch further up the stack picks up the new events
    QPointer<MosquittoClient> self(this);
    // Remembered so that the failure check below applies only to the connection the call was made
    // on.
    const quint64 attempt = m_attempt;
    m_dispatching = true;
    while (!m_events.empty()) {
        // Each event is taken off the queue before it is handled, because handling may queue more
        // events or clear the queue through finishConnection.
        Event event = std::move(m_events.front());
        m_events.pop_front();
        handleEvent(event);
        if (!self)
            return;
    }
    // Not reached when a slot deleted the client, since there is nothing left to reset.
    m_dispatching = false;

    // The result belongs to the connection of the call; a slot may have started another since.
    if (m_state != Disconnected && m_handle && attempt == m_attempt
        && (result != MOSQ_ERR_SUCCESS || mosquitto_socket(m_handle) < 0)) {
        // The library gave up on the socket without telling us through a callback.
        finishConnection(m_refusal != NoError ? m_refusal : lossError(result));
        return;
    }
    // Write interest follows the library's queue after every call, so the notifier fires only
    // while output is pending.
    if (m_writeNotifier && m_handle)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_handle));
}

void MosquittoClient::handleEvent(Event& event)
{
    switch (event.kind) {
    case Event::Connack:
        // Only an attempt that is still connecting becomes Connected, and any error from before is
        // cleared.
        if (event.code == 0 && m_state == Connecting) {
            setError(NoError);
            setState(Connected);
            // A stateChanged slot may already have disconnected, in which case connected() is not
            // emitted.
            if (m_state == Connected)
                emit connected();
        } else if (event.code != 0) {
            // A refusal is only remembered here; the library closes afterwards, and that close is
            // then reported with this code, for example NotAuthorized for code 5, instead of a
            // transport error.
            m_refusal = connackError(event.code);
        }
        break;
    case Event::Disconnect:
        // A clean disconnect reports NoError; otherwise the remembered refusal comes first, then
        // the loss code.
        if (m_state != Disconnected)
            finishConnection(event.code == MOSQ_ERR_SUCCESS
                    ? NoError
                    : (m_refusal != NoError ? m_refusal : lossError(event.code)));
        break;
    case Event::Message:
        deliverMessage(event.topic, event.payload, event.retained);
        break;
    case Event::Suback:
        // The acknowledged SUBSCRIBE is found by its message id and removed from the pending list.
        for (int i = 0; i < m_pendingSubscribes.size(); ++i) {
            if (m_pendingSubscribes.at(i).first != event.mid)
                continue;
            QPointer<MosquittoSubscription> sub = m_pendingSubscribes.takeAt(i).second;
            // A subscription that was deleted or unsubscribed in the meantime ignores its
            // acknowledgement.
            if (!sub || !m_subscriptions.contains(sub.data()))
                break;
            // A later SUBSCRIBE for the same filter is still to be acknowledged.
            bool newerPending = false;
            // Example: subscribing to "a/#" with QoS 0 and then with QoS 1 leaves the first SUBACK
            // setting QoS 0 and the state pending; only the second SUBACK marks it Subscribed.
            for (const auto& pending : qAsConst(m_pendingSubscribes))
                newerPending = newerPending || pending.second == sub;
            // A granted value outside 0..2, including the 0x80 that onSubscribeCallback
            // substitutes, is treated as a refusal.
            if (event.code < 0 || event.code > 2) {
                m_subscriptions.removeAll(sub.data());
                sub->setState(MosquittoSubscription::Error);
                delete sub.data(); // see the acknowledged unsubscription below
            } else {
                // The QoS is the one the broker granted, which may differ from the one requested.
                sub->setQos(quint8(event.code));
                if (!newerPending)
                    sub->setState(MosquittoSubscription::Subscribed);
            }
            break;
        }
        break;
    case Event::Unsuback:
        for (int i = 0; i < m_pendingUnsubscribes.size(); ++i) {
            if (m_pendingUnsubscribes.at(i).first != event.mid)
                continue;
            QPointer<MosquittoSubscription> sub = m_pendingUnsubscribes.takeAt(i).second;
            if (sub) {
                sub->setState(MosquittoSubscription::Unsubscribed);
                // Acknowledgements are handled only from the outermost dispatch, so no signal of
                // this subscription is being emitted further up the stack.
                delete sub.data();
            }
            break;
        }
        break;
    }
}

void MosquittoClient::deliverMessage(const QByteArray& topic, const QByteArray& payload, bool retained)
{
    QPointer<MosquittoClient> self(this);
    // Handlers may deliver nothing further: events are dispatched one at a time.
    m_deliveringRetained = retained;
    // Targets are collected before any handler runs, because handlers may change m_subscriptions.
    QVector<QPointer<MosquittoSubscription>> targets;
    for (MosquittoSubscription* sub : qAsConst(m_subscriptions)) {
        if (topicMatches(sub->m_filter, topic))
            targets.append(sub);
    }
    // QPointer together with the membership check skips subscriptions that were deleted or
    // unsubscribed by an earlier handler.
    for (const QPointer<MosquittoSubscription>& sub : qAsConst(targets)) {
        // Handlers of an earlier subscription may have ended this one.
        if (sub && m_subscriptions.contains(sub.data()))
            emit sub->messageReceived(payload, topic);
        if (!self)
            return;
    }
    // The client-wide signal comes after the per-subscription ones and carries every message,
    // whether or not any filter matched it.
    emit messageReceived(payload, topic);
    if (self)
        m_deliveringRetained = false;
}

void MosquittoClient::dropSubscriptions()
{
    // Subscriptions waiting for their UNSUBSCRIBE acknowledgement are ended as well, because their
    // acknowledgement can no longer arrive.
    QVector<QPointer<MosquittoSubscription>> all;
    for (MosquittoSubscription* sub : qAsConst(m_subscriptions))
        all.append(sub);
    for (const auto& pending : qAsConst(m_pendingUnsubscribes))
        all.append(pending.second);
    m_subscriptions.clear();
    m_pendingSubscribes.clear();
    m_pendingUnsubscribes.clear();
    for (const QPointer<MosquittoSubscription>& sub : qAsConst(all)) {
        if (sub) {
            sub->setState(MosquittoSubscription::Unsubscribed);
            // A slot of setState may have deleted the subscription. deleteLater is used because
            // this may run inside one of its signals.
            if (sub)
                sub->deleteLater();
        }
    }
}

// ---- subscriptions and publishing -------------------------------------------------------

bool MosquittoClient::topicMatches(const QByteArray& filter, const QByteArray& topic)
{
    bool result = false;
    // An invalid filter or topic counts as no match.
    return mosquitto_topic_matches_sub2(
               filter.constData(), size_t(filter.size()), topic.constData(), size_t(topic.size()), &result)
        == MOSQ_ERR_SUCCESS
        && result;
}

MosquittoSubscription* MosquittoClient::subscription(const QString& filter) const
{
    // Subscriptions are compared by the exact filter text.
    for (MosquittoSubscription* sub : m_subscriptions) {
        if (sub->topic() == filter)
            return sub;
    }
    return nullptr;
}

MosquittoSubscription* MosquittoClient::subscribe(const QString& filter, quint8 qos)
{
    // Returns null unless connected and the QoS is 0 to 2.
    if (m_state != Connected || !m_handle || qos > 2)
        return nullptr;
    const QByteArray utf8 = filter.toUtf8();
    // An empty or malformed filter is refused before anything is sent.
    if (utf8.isEmpty()
        || mosquitto_sub_topic_check2(utf8.constData(), size_t(utf8.size())) != MOSQ_ERR_SUCCESS)
        return nullptr;
    int mid = 0;
    const int rc = mosquitto_subscribe(m_handle, &mid, utf8.constData(), qos);
    if (rc != MOSQ_ERR_SUCCESS) {
        // Lets a failure the call caused, such as a lost socket, be noticed and reported.
        afterLibraryCall(MOSQ_ERR_SUCCESS);
        return nullptr;
    }
    // A second subscribe to the same filter reuses its object and only adds another pending
    // acknowledgement.
    MosquittoSubscription* sub = subscription(filter);
    if (!sub) {
        sub = new MosquittoSubscription(filter, qos, this);
        m_subscriptions.append(sub);
    }
    m_pendingSubscribes.append({ mid, sub });
    QPointer<MosquittoSubscription> guard(sub);
    sub->setState(MosquittoSubscription::SubscriptionPending);
    afterLibraryCall(MOSQ_ERR_SUCCESS);
    // A setState slot may have deleted or unsubscribed the subscription, so null is returned in
    // that case.
    return guard && m_subscriptions.contains(guard.data()) ? guard.data() : nullptr;
}

void MosquittoClient::unsubscribe(const QString& filter)
{
    MosquittoSubscription* sub = subscription(filter);
    if (!sub)
        return;
    // Removed at once, so later SUBACKs for it are ignored and messages no longer reach it.
    m_subscriptions.removeAll(sub);
    // The list is walked backwards so that removals do not shift entries that have not been
    // visited yet.
    for (int i = m_pendingSubscribes.size() - 1; i >= 0; --i) {
        if (m_pendingSubscribes.at(i).second == sub)
            m_pendingSubscribes.removeAt(i);
    }
    int mid = 0;
    const QByteArray utf8 = filter.toUtf8();
    // Only a connected client waits for an UNSUBACK; otherwise the subscription ends immediately
    // below.
    if (m_state == Connected && m_handle
        && mosquitto_unsubscribe(m_handle, &mid, utf8.constData()) == MOSQ_ERR_SUCCESS) {
        m_pendingUnsubscribes.append({ mid, sub });
        sub->setState(MosquittoSubscription::UnsubscriptionPending);
        afterLibraryCall(MOSQ_ERR_SUCCESS);
        return;
    }
    QPointer<MosquittoSubscription> guard(sub);
    // A slot of setState may delete it, hence the guard before deleteLater.
    sub->setState(MosquittoSubscription::Unsubscribed);
    if (guard)
        guard->deleteLater();
}

int MosquittoClient::publish(const QString& topic, const QByteArray& payload, quint8 qos, bool retain)
{
    // -1 means nothing was queued; otherwise the library's message id is returned.
    if (m_state != Connected || !m_handle || qos > 2)
        return -1;
    const QByteArray utf8 = topic.toUtf8();
    if (utf8.isEmpty()
        || mosquitto_pub_topic_check2(utf8.constData(), size_t(utf8.size())) != MOSQ_ERR_SUCCESS)
        return -1;
    int mid = 0;
    // An empty payload is passed as a null pointer with a length of 0.
    const int rc = mosquitto_publish(m_handle, &mid, utf8.constData(), int(payload.size()),
        payload.isEmpty() ? nullptr : payload.constData(), qos, retain);
    // Updates write interest for the packet just queued, and notices a connection the call found
    // dead.
    afterLibraryCall(MOSQ_ERR_SUCCESS);
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

// ---- library callbacks: record only, handled in afterLibraryCall() -------------------------

void MosquittoClient::onConnectCallback(mosquitto* handle, void* client, int code)
{
    auto* self = static_cast<MosquittoClient*>(client);
    // Calls for any other handle are dropped, including those made while releaseHandle destroys a
    // handle it has already unset.
    if (self->m_handle == handle)
        self->m_events.push_back({ Event::Connack, code, 0, {}, {} });
}

void MosquittoClient::onDisconnectCallback(mosquitto* handle, void* client, int code)
{
    auto* self = static_cast<MosquittoClient*>(client);
    if (self->m_handle == handle)
        self->m_events.push_back({ Event::Disconnect, code, 0, {}, {} });
}

void MosquittoClient::onMessageCallback(mosquitto* handle, void* client, const mosquitto_message* message)
{
    auto* self = static_cast<MosquittoClient*>(client);
    if (self->m_handle != handle || !message || !message->topic)
        return;
    // Messages above MaxPayloadBytes are logged with their topic and size and never queued.
    if (message->payloadlen > MaxPayloadBytes) {
        s_log.warning(QStringLiteral("Message on %1 of %2 bytes is larger than %3 bytes. Dropped.")
                          .arg(logQuote(QByteArray(message->topic)))
                          .arg(message->payloadlen)
                          .arg(MaxPayloadBytes));
        return;
    }
    QByteArray payload;
    // A zero-length message gets an empty QByteArray.
    if (message->payload && message->payloadlen > 0)
        payload = QByteArray(static_cast<const char*>(message->payload), message->payloadlen);
    self->m_events.push_back(
        { Event::Message, 0, message->mid, QByteArray(message->topic), payload, message->retain });
}

void MosquittoClient::onSubscribeCallback(
    mosquitto* handle, void* client, int mid, int count, const int* granted)
{
    auto* self = static_cast<MosquittoClient*>(client);
    // Each SUBSCRIBE carries one filter, so only the first granted QoS counts; if none is given,
    // the value is treated as a refusal.
    if (self->m_handle == handle)
        self->m_events.push_back({ Event::Suback, count > 0 && granted ? granted[0] : 0x80, mid, {}, {} });
}

void MosquittoClient::onUnsubscribeCallback(mosquitto* handle, void* client, int mid)
{
    auto* self = static_cast<MosquittoClient*>(client);
    if (self->m_handle == handle)
        self->m_events.push_back({ Event::Unsuback, 0, mid, {}, {} });
}
