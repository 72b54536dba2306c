#pragma once

#include "Common/Deferred.h"
#include "Common/HttpClient.h"
#include "backend/Database.h"
#include "backend/Heartbeat.h"
#include "backend/Transaction.h"
#include "backend/TransactionSender.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <functional>

class Config;

namespace Backend {

// Client of the card back office: a timer-driven state machine that registers the terminal, loads
// its reference data and sends heartbeats; the queued card transactions go out through its
// TransactionSender.
//
// Every request returns a Deferred<> that settles exactly once on the application thread: resolved
// after its answer has been handled, rejected when the request failed (no connection, TLS failure,
// time-out, HTTP error status) or its answer was unusable; each failure leaves one critical
// "ERROR: Operation failed : (status) text" line. Requests still running when the object is
// destroyed never settle.
class CardBO : public QObject, private TransactionSender::Link {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastComms READ lastComms NOTIFY lastCommsChanged)

public:
    // Fixed underlying type: values outside the table arrive from casts and must stay well-defined.
    enum State : int {
        Init = 0,
        NotRegistered = 1,
        Online = 2,
        Error = 3,
        Stopped = 4,
    };
    Q_ENUM(State)

    // Periods of the state machine and the sender; the defaults are the production values.
    struct Timing {
        int firstTickMs = 500; // first tick after construction
        int periodMs = 30000; // Init, NotRegistered, Stopped, and heartbeats without a usable period
        int recoveryMs = 5000; // from Error back to Init
        int pendingIntervalMs = 120000; // runs of the transaction sender
        int requestTimeoutMs = 30000; // every back-office request
    };

    // What the client reads of the terminal that owns it, anew at each use, and the software
    // update it has the terminal install.
    class Host {
    public:
        virtual ~Host() = default;
        virtual Heartbeat::Status status() const = 0;
        virtual void triggerUpdate(const QString& version, const QString& url, const QString& md5) = 0;
    };

    static const char* const RegisterPath;
    static const char* const HeartbeatPath;
    static const char* const UpdateDataPath;
    static const char* const BlacklistPath;
    static const char* const OperationStatusPath;
    static const char* const TransactionPath;

    // `terminal` owns this client and outlives it. Nothing is started here.
    CardBO(Config& config, Database& database, Host& terminal, QObject* parent = nullptr);
    ~CardBO() override;

    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    QDateTime lastComms() const { return m_lastComms; }
    // The version of the stored blacklist; empty when there is none.
    QString blacklisVer() const;

    static QString stateToStr(State state);

    void setTiming(const Timing& timing);
    Timing timing() const { return m_timing; }

    // The configured base URL with the path replaced; invalid when "card-bo/url" names no host.
    QUrl createUrl(const QString& path) const;

    Deferred<> registerDevice();
    Deferred<> heartbeat();
    Deferred<> updateData();
    Deferred<> updateBlacklist(const QString& version);
    Deferred<> clearProgress();
    // Resolved after an answer 2xx/3xx was recorded on the row, rejected otherwise.
    Deferred<> transmitTransaction(Transaction::Ptr trans) { return m_sender.transmit(trans); }
    // Transactions queued and waiting to be sent: the pending rows but those held back.
    int pendingTransactions() const;

public slots:
    void start();
    void stop();
    // Queues the transaction and starts a run of the sender (see TransactionSender); one held
    // is released with its content as it is now.
    void sendTransaction(Transaction::Ptr trans) { m_sender.send(trans); }
    // Stores the transaction at once but sends it only once sendTransaction() releases it.
    void holdTransaction(Transaction::Ptr trans) { m_sender.hold(trans); }
    // The program ends: transactions are still stored, but none is sent any more.
    void closeSending() { m_sender.close(); }
    void processPendingTransactions() { m_sender.run(); }
    Deferred<> sendProgress(const QString& operation, int progress);

signals:
    void stateChanged();
    void lastCommsChanged();

private:
    void setState(State state, const QString& reason);
    void onTick();
    void processStateInit();
    void processStateNotRegistered();
    void processStateOnline();
    bool checkTerminalRegistered();
    bool checkTerminalReady();
    void initClient();
    void initTimer();
    void onParamChanged(const QString& key, const QVariant& value);
    void onConfigChanged(const QMap<QString, QVariant>& changes);
    void updateLastComms();
    int heartbeatIntervalMs() const;

    // Sends one request and settles the operation's result by the common rule; `handler` sees a
    // successful answer and may refuse it as unusable.
    Deferred<> request(
        Deferred<int, QJsonValue> reply, const std::function<bool(int, const QJsonValue&)>& handler);
    bool handleRegisterResponse(int status, const QJsonValue& body);
    bool handleHeartbeatResponse(int status, const QJsonValue& body);
    bool handleUpdateDataResponse(int status, const QJsonValue& body);
    bool handleBlacklistResponse(int status, const QJsonValue& body);
    QList<Database::DataRecord> parseData(const QJsonArray& array) const;
    void applyConfig(const QJsonArray& array);

    Deferred<int, QJsonValue> postTransaction(const QJsonValue& body) override;
    void logFailure(int status, const QJsonValue& body) const override;

    Config& m_config;
    Database& m_database;
    Host& m_terminal;
    State m_state = Stopped;
    QString m_reason;
    QDateTime m_lastComms;
    HttpClient m_http;
    Timing m_timing;
    QTimer m_tickTimer;
    TransactionSender m_sender;
    bool m_running = false;
    // Counts starts and stops, so that an answer to an earlier run changes no state.
    int m_run = 0;
};

} // namespace Backend
