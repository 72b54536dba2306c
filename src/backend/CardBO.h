#pragma once

#include "Common/Deferred.h"
#include "Common/HttpClient.h"
#include "backend/Database.h"
#include "backend/Transaction.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <functional>

class Config;

namespace Backend {

// Client of the card back office: a timer-driven state machine that registers the terminal, loads
// its reference data and sends heartbeats, and a sender that delivers the queued card
// transactions one at a time with retries.
//
// Every request returns a Deferred<> that settles exactly once on the application thread: resolved
// after its answer has been handled, rejected when the request failed (no connection, TLS failure,
// time-out, HTTP error status) or its answer was unusable; each failure leaves one critical
// "ERROR: Operation failed : (status) text" line. Requests still running when the object is
// destroyed never settle.
class CardBO : public QObject {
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

    static const char* const RegisterPath;
    static const char* const HeartbeatPath;
    static const char* const UpdateDataPath;
    static const char* const BlacklistPath;
    static const char* const OperationStatusPath;
    static const char* const TransactionPath;

    // `terminal` is the terminal that owns this client and outlives it. It is read at each use for
    // its ids and type (serialNum, customsId, locationId, type), uptime(), and the devices behind
    // cardIssuer(), rfid(), dispenser(), barrier(), clock(), network() and update() (each returned
    // as a pointer or a reference); its updateProgress(QString, int) signal is relayed to
    // sendProgress. Nothing is started here.
    template <class TerminalType>
    CardBO(Config& config, Database& database, TerminalType& terminal, QObject* parent = nullptr)
        : CardBO(config, database, accessTo(terminal), parent)
    {
        connect(&terminal, &TerminalType::updateProgress, this, &CardBO::sendProgress);
    }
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
    Deferred<> transmitTransaction(Transaction::Ptr trans);

public slots:
    void start();
    void stop();
    // Queues the transaction and starts a run of the sender. A transaction that the database
    // refuses is kept in memory and stored again at every later run.
    void sendTransaction(Transaction::Ptr trans);
    // One run of the sender: the due rows leave one after another, earliest schedule first, until
    // one fails. A run while a request is in flight does nothing.
    void processPendingTransactions();
    Deferred<> sendProgress(const QString& operation, int progress);

signals:
    void stateChanged();
    void lastCommsChanged();

private:
    // What is read of the terminal, taken anew at each use.
    struct TerminalInfo {
        QString serialNum;
        QString customsId;
        QString locationId;
        QString type;
        qint64 uptime = 0;
        QString cardLevel;
        bool rfidActive = false;
        QString rfidError;
        bool dispenserActive = false;
        bool barrierActive = false;
        QString barrierReason;
        bool ntpSynced = false;
        QString ipv4Address;
        QString ipv4Gateway;
        QString dns0;
        QString dns1;
        QString softwareVersion;
    };

    struct TerminalAccess {
        std::function<TerminalInfo()> info;
        std::function<void(const QString& version, const QString& url, const QString& md5)> triggerUpdate;
    };

    template <class T> static T* pointerTo(T* object) { return object; }
    template <class T> static T* pointerTo(T& object) { return &object; }

    template <class TerminalType> static TerminalAccess accessTo(TerminalType& terminal)
    {
        TerminalAccess access;
        access.info = [&terminal]() {
            TerminalInfo info;
            info.serialNum = terminal.serialNum();
            info.customsId = terminal.customsId();
            info.locationId = terminal.locationId();
            info.type = terminal.type();
            info.uptime = qint64(terminal.uptime());
            if (auto* issuer = pointerTo(terminal.cardIssuer()))
                info.cardLevel = issuer->cardLevel();
            if (auto* rfid = pointerTo(terminal.rfid())) {
                info.rfidActive = rfid->active();
                info.rfidError = rfid->error();
            }
            if (auto* dispenser = pointerTo(terminal.dispenser()))
                info.dispenserActive = dispenser->active();
            if (auto* barrier = pointerTo(terminal.barrier())) {
                info.barrierActive = barrier->active();
                info.barrierReason = barrier->reason();
            }
            if (auto* clock = pointerTo(terminal.clock()))
                info.ntpSynced = clock->ntpSynced();
            if (auto* network = pointerTo(terminal.network())) {
                if (auto* ethernet = pointerTo(network->ethernet())) {
                    if (auto* ipv4 = pointerTo(ethernet->ipv4())) {
                        info.ipv4Address = ipv4->address();
                        info.ipv4Gateway = ipv4->gateway();
                        info.dns0 = ipv4->dns0();
                        info.dns1 = ipv4->dns1();
                    }
                }
            }
            if (auto* update = pointerTo(terminal.update()))
                info.softwareVersion = update->current();
            return info;
        };
        access.triggerUpdate = [&terminal](const QString& version, const QString& url, const QString& md5) {
            if (auto* update = pointerTo(terminal.update()))
                update->trigger(version, url, md5);
        };
        return access;
    }

    CardBO(Config& config, Database& database, TerminalAccess terminal, QObject* parent);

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
    void handleErrorResponse(int status, const QJsonValue& body);
    bool handleRegisterResponse(int status, const QJsonValue& body);
    bool handleHeartbeatResponse(int status, const QJsonValue& body);
    bool handleUpdateDataResponse(int status, const QJsonValue& body);
    bool handleBlacklistResponse(int status, const QJsonValue& body);
    QList<Database::DataRecord> parseData(const QJsonArray& array) const;
    void applyConfig(const QJsonArray& array);

    QJsonObject heartbeatBody() const;
    QString cardLevelToJson(const QString& level) const;
    QJsonObject networkToJson(const TerminalInfo& info) const;
    QJsonArray statusToJson(const TerminalInfo& info) const;
    QJsonArray configToJson() const;
    static bool shouldExclude(const QString& key);
    static QString mapType(QVariant::Type type);

    // Records the answer on the transaction and writes it back; false when the row could not be
    // written.
    bool handleTransResponse(Transaction::Ptr trans, int status, const QJsonValue& body);
    bool shouldRetransmit(int status, const QJsonValue& body) const;
    QDateTime nextSendDate(Transaction::Ptr trans) const;
    void storeBacklog();

    Config& m_config;
    Database& m_database;
    TerminalAccess m_terminal;
    State m_state = Stopped;
    QString m_reason;
    QDateTime m_lastComms;
    HttpClient m_http;
    QTimer m_tickTimer;
    QTimer m_pendingTimer;
    QMutex m_sendMutex;
    Timing m_timing;
    bool m_running = false;
    // Counts starts and stops, so that an answer to an earlier run changes no state.
    int m_run = 0;
    // Transactions the database refused to store, and answers it refused to record.
    QList<Transaction::Ptr> m_unstored;
    QList<Transaction::Ptr> m_unrecorded;
};

} // namespace Backend
