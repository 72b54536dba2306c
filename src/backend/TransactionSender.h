#pragma once

#include "Common/Deferred.h"
#include "backend/Transaction.h"

#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QTimer>

class Log;

namespace Backend {

class Database;

// Delivers the queued card transactions to the back office. A run sends the due rows one after
// another, earliest schedule first, until one fails; a run while a request is in flight does
// nothing. Each answer is recorded on its row: sent, scheduled again (after 1 min three times,
// 15 min, 1 h, then every 6 h) or failed for good. A transaction the database refuses to store
// is kept in memory and sent from there on the same schedule, until the back office accepted it
// or the database takes it (tried at every run); an answer the database refuses to record is
// kept in memory and written at every later run. Both get one more try when the sender goes,
// and what is still refused then is logged with its content. A transaction held (its vehicle's
// session still open) is stored but not sent until send() releases it; new content for it that
// the database refuses is sent from memory and written at every later run. Runs come from send(),
// from run() and, while started, from the timer; none after close(). Lives on the application
// thread.
class TransactionSender : public QObject {
    Q_OBJECT

public:
    // What the sender needs of the back-office client.
    class Link {
    public:
        virtual ~Link() = default;
        // Posts one transaction; settles as the HTTP client does.
        virtual Deferred<int, QJsonValue> postTransaction(const QJsonValue& body) = 0;
        // Logs an answer that is no success, as every request of the client does.
        virtual void logFailure(int status, const QJsonValue& body) const = 0;
    };

    // `database`, `link` and `log` outlive the sender.
    TransactionSender(Database& database, Link& link, const Log& log, int intervalMs);
    ~TransactionSender() override;

    void setInterval(int ms);
    void start();
    void stop();

    // Stores the transaction now and holds it back: its content may still change. One held
    // already has its stored content replaced and stays held.
    void hold(Transaction::Ptr trans);
    // Queues the transaction and starts a run; one held is released, with its content as it is
    // now written over the stored one.
    void send(Transaction::Ptr trans);
    void run();
    // The program ends: transactions are still stored, but no request is started any more (it
    // would be cut off, and the transaction sent again at the next start).
    void close();
    // Resolved after an answer 2xx/3xx was recorded on the row, rejected otherwise.
    Deferred<> transmit(Transaction::Ptr trans);
    // How many of the rows pending in the database are held back, not yet queued.
    int heldStored() const;

private:
    // Records the answer on the transaction and writes it back; false when the row could not be
    // written.
    bool record(Transaction::Ptr trans, int status, const QJsonValue& body);
    static bool shouldRetransmit(int status);
    QDateTime nextSendDate(Transaction::Ptr trans) const;
    void storeBacklog();
    // With the flag held: sends the earliest due transaction, of the file or of memory; the
    // rest follow one after another.
    void sendDue();
    // Kept in memory from now on, as a new row would be: pending and due now.
    void keepUnstored(Transaction::Ptr trans);
    // The send details of a row just queued: pending, due now, not yet attempted.
    void setNewRow(Transaction& trans) const;
    // The stored copy of a held transaction takes the content of `trans`.
    void rewriteHeld(Transaction::Ptr trans);
    // The content of `trans` over its row; false when the file refused it.
    bool writeContent(const Transaction::Ptr& trans);
    // Due now by the database's own rule.
    bool isDue(const Transaction::Ptr& trans) const;
    static QList<Transaction::Ptr>::iterator find(QList<Transaction::Ptr>& list, const QString& uuid);
    static void remove(QList<Transaction::Ptr>& list, const QString& uuid);
    static bool contains(const QList<Transaction::Ptr>& list, const QString& uuid);

    Database& m_database;
    Link& m_link;
    const Log& m_log;
    QTimer m_timer;
    QMutex m_mutex;
    QList<Transaction::Ptr> m_unstored;
    QList<Transaction::Ptr> m_unrecorded;
    // Content the database refused to write over a row it holds: sent from here, in place of the row.
    QList<Transaction::Ptr> m_uncompleted;
    // Uids of the transactions held back.
    QSet<QString> m_held;
    bool m_closed = false;
};

} // namespace Backend
