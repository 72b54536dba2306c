#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVector>

#include <deque>

struct mosquitto;
struct mosquitto_message;
class QHostAddress;
class QSocketNotifier;
class MosquittoSubscription;

// An MQTT 3.1.1 client over libmosquitto, driven by the Qt event loop of the thread it lives
// in: socket notifiers for reading and writing, a one-second timer for keep-alive. It never
// blocks: host names are resolved by QHostInfo, the connection is made non-blocking.
//
// Each connection attempt uses a fresh library handle, dropped when the connection ends, so
// nothing handed to a connection (a QoS 1 request, say) is ever sent again on a later one.
// Settings take effect at the next connectToHost(). State changes are signalled once per
// change; connected() follows each Connected state and disconnected() each loss of a
// Connected state. A message goes first to every matching subscription, then to
// messageReceived(). Library callbacks are queued and handled after the library call has
// returned, so every slot may call back into this client.
//
// The broker bounds a message only by the protocol's limit (256 MiB), and every copy of it on its
// way to the handlers costs that much again: a message over MaxPayloadBytes is dropped, with a
// warning, before it is copied out of the library.
class MosquittoClient : public QObject {
    Q_OBJECT

public:
    // Far above any message of the board's services or of an operator.
    static constexpr int MaxPayloadBytes = 16 * 1024 * 1024;

    enum ClientState { Disconnected, Connecting, Connected };
    Q_ENUM(ClientState)

    enum ClientError {
        NoError = 0,
        InvalidProtocolVersion = 1,
        IdRejected = 2,
        ServerUnavailable = 3,
        BadUsernameOrPassword = 4,
        NotAuthorized = 5,
        TransportInvalid = 256,
        ProtocolViolation = 257,
        UnknownError = 258
    };
    Q_ENUM(ClientError)

    explicit MosquittoClient(QObject* parent = nullptr);
    ~MosquittoClient() override;

    QString hostname() const { return m_hostname; }
    void setHostname(const QString& hostname) { m_hostname = hostname; }
    quint16 port() const { return m_port; }
    void setPort(quint16 port) { m_port = port; }
    QString username() const { return m_username; }
    void setUsername(const QString& username) { m_username = username; }
    QString password() const { return m_password; }
    void setPassword(const QString& password) { m_password = password; }
    bool cleanSession() const { return m_cleanSession; }
    void setCleanSession(bool cleanSession) { m_cleanSession = cleanSession; }
    // Empty: the library makes up an id (clean sessions only).
    QString clientId() const { return m_clientId; }
    void setClientId(const QString& clientId) { m_clientId = clientId; }
    // Seconds, 0 = off; 1 to 4 are raised to 5, the least the library accepts.
    quint16 keepAlive() const { return m_keepAlive; }
    void setKeepAlive(quint16 seconds) { m_keepAlive = seconds; }
    // No will is sent while the will topic is empty.
    QByteArray willMessage() const { return m_willMessage; }
    void setWillMessage(const QByteArray& message) { m_willMessage = message; }
    quint8 willQoS() const { return m_willQoS; }
    void setWillQoS(quint8 qos) { m_willQoS = qos; }
    bool willRetain() const { return m_willRetain; }
    void setWillRetain(bool retain) { m_willRetain = retain; }
    QString willTopic() const { return m_willTopic; }
    void setWillTopic(const QString& topic) { m_willTopic = topic; }
    int protocolVersion() const;

    ClientState state() const { return m_state; }
    ClientError error() const { return m_error; }
    // While a message is delivered: true when the broker sent it from its store on a new
    // subscription, that is, it was published before.
    bool messageRetained() const { return m_deliveringRetained; }

    // Starts an attempt from Disconnected (a pending attempt is started over; nothing happens
    // while Connected). Failures arrive later as errorChanged and the Disconnected state.
    void connectToHost();
    // Sends DISCONNECT (no will) and goes Disconnected at once.
    void disconnectFromHost();
    // Closes the socket without DISCONNECT, ending an attempt or a connection.
    void abortConnection();

    // Only while Connected; null for an invalid filter or QoS. Subscribing again to a filter
    // that is already subscribed sends the SUBSCRIBE again and returns the same object.
    MosquittoSubscription* subscribe(const QString& filter, quint8 qos = 0);
    void unsubscribe(const QString& filter);
    // The live (pending or acknowledged) subscription of a filter, or null.
    MosquittoSubscription* subscription(const QString& filter) const;
    // MQTT filter matching, "$" topics excluded from leading wildcards.
    static bool topicMatches(const QByteArray& filter, const QByteArray& topic);
    // Only while Connected; the message id, or -1 when refused (not connected, invalid
    // topic or QoS, library failure). Nothing is kept for a later connection.
    int publish(const QString& topic, const QByteArray& payload, quint8 qos = 0, bool retain = false);

signals:
    void stateChanged(MosquittoClient::ClientState state);
    void errorChanged(MosquittoClient::ClientError error);
    void connected();
    void disconnected();
    void messageReceived(const QByteArray& message, const QByteArray& topic);

private slots:
    void onReadable();
    void onWritable();

private:
    struct Event {
        enum Kind { Connack, Disconnect, Message, Suback, Unsuback } kind;
        int code = 0;
        int mid = 0;
        QByteArray topic;
        QByteArray payload;
        bool retained = false;
    };

    static void onConnectCallback(mosquitto* handle, void* client, int code);
    static void onDisconnectCallback(mosquitto* handle, void* client, int code);
    static void onMessageCallback(mosquitto* handle, void* client, const mosquitto_message* message);
    static void onSubscribeCallback(mosquitto* handle, void* client, int mid, int count, const int* granted);
    static void onUnsubscribeCallback(mosquitto* handle, void* client, int mid);
    static ClientError connackError(int code);
    static ClientError lossError(int code);

    void startConnection(quint64 attempt, const QList<QHostAddress>& addresses);
    bool createHandle();
    void releaseHandle();
    void attachSocket();
    void detachSocket();
    void onHousekeeping();
    void afterLibraryCall(int result);
    void handleEvent(Event& event);
    void deliverMessage(const QByteArray& topic, const QByteArray& payload, bool retained);
    void finishConnection(ClientError error);
    void dropSubscriptions();
    void setState(ClientState state);
    void setError(ClientError error);

    QString m_hostname = QStringLiteral("127.0.0.1");
    quint16 m_port = 1883;
    QString m_username;
    QString m_password;
    bool m_cleanSession = true;
    QString m_clientId;
    quint16 m_keepAlive = 60;
    QByteArray m_willMessage;
    quint8 m_willQoS = 0;
    bool m_willRetain = false;
    QString m_willTopic;

    ClientState m_state = Disconnected;
    ClientError m_error = NoError;
    // Refusal code of the CONNACK, reported when the refused connection closes.
    ClientError m_refusal = NoError;
    mosquitto* m_handle = nullptr;
    quint64 m_attempt = 0;
    int m_lookupId = -1;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer m_housekeeping;
    std::deque<Event> m_events;
    bool m_dispatching = false;
    bool m_deliveringRetained = false;

    QVector<MosquittoSubscription*> m_subscriptions;
    // Acknowledgements awaited, by message id.
    QVector<QPair<int, QPointer<MosquittoSubscription>>> m_pendingSubscribes;
    QVector<QPair<int, QPointer<MosquittoSubscription>>> m_pendingUnsubscribes;
};
