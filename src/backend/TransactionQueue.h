#pragma once

#include "backend/Transaction.h"

#include <QDateTime>
#include <QList>
#include <QSqlQuery>
#include <QString>

#include <functional>

class Log;

namespace Backend {

class DatabaseFile;

// The queue of card transactions for the back office: the table Transactions of the store's
// file. A transaction that the file refuses because it was removed, replaced or found damaged
// while running is tried again in the file opened anew, which also gets the rows still pending in
// the old one (those still readable); a damaged file found at start hands its pending rows on the
// same way. Every call is synchronous, on the calling thread's connection.
class TransactionQueue {
public:
    using Clock = std::function<QDateTime()>;

    // The longest wait between two send attempts; a schedule further ahead than this can only
    // come from a clock that was set back, and counts as due.
    static const int MaxRetryDelaySec = 21600;

    // `file` and `log` outlive the queue.
    TransactionQueue(DatabaseFile& file, const Log& log);
    ~TransactionQueue();

    // Prepares the file as a start does; the pending rows of a file left behind as damaged are
    // carried into the fresh one.
    void open();

    // Source of "now" (local time) for the queue; an empty function restores the system clock.
    void setClock(Clock clock);
    QDateTime now() const;

    int count(const QString& status) const;
    // Queues the transaction as pending and due now. An empty uid is replaced by a new one
    // (written back into the record). False, with a critical log line carrying the
    // transaction's JSON, when it could not be stored.
    bool add(Transaction::Ptr trans);
    // Stores the transaction with its send details as they are (a transaction kept in memory
    // while the file refused it); a row of that uid already there stays as it is. False when it
    // could not be stored.
    bool keep(Transaction::Ptr trans);
    // Writes the transaction's content (type, time, serial, card, record id, error) over the row of
    // its uid, leaving its send details; false when no row changed.
    bool complete(Transaction::Ptr trans);
    // Writes the send details back to the row of the record's uid; false when no row changed.
    bool update(Transaction::Ptr trans);
    // Deletes sent transactions whose last attempt is older than `before`; the number deleted.
    int cleanup(const QDateTime& before);
    QList<Transaction::Ptr> pending() const;
    // Pending rows whose schedule is due, latest schedule first.
    QList<Transaction::Ptr> dueForSend() const;
    // A file removed, or another renamed onto its path, while running is still the one open, and
    // SQLite refuses every write to it from then on; a file a statement found malformed refuses
    // them too. When the path no longer names the file open, or a statement found the file
    // damaged (which is then moved aside as at start), opens the path anew as at start and carries the rows
    // still pending (those still readable) over (a row the new file already has stays as it is
    // there): true once they are all in. False when the file is the one open and sound, or when
    // the new one does not take them yet; they are then tried at the next call.
    bool recoverFile();

private:
    // The pending rows still readable in a damaged file, kept to go on in the fresh one; their
    // number.
    int rescue();
    // Inserts the rows to carry over into the file at the path; true once they are all in.
    bool carryOver();
    // insert(), once more in the file opened anew when the file open can serve no more; the
    // transaction logged with its content when it could not be stored.
    bool store(const Transaction& trans, bool carried);
    // The row as a new pending one, or, `carried`, with its send details unless the uuid is there.
    bool insert(const Transaction& trans, bool carried);
    // `write` on the row of the transaction's uid, once more in a file opened anew when the file
    // open can serve no more; false, logged with the transaction's content, when it could not be
    // written or no row changed.
    bool rewrite(const Transaction& trans, bool (TransactionQueue::*write)(const Transaction&, int*));
    // The content, or the send details, written over the row of the transaction's uid. False when
    // the statement failed; `changed` is the number of rows it changed.
    bool completeRow(const Transaction& trans, int* changed);
    bool updateRow(const Transaction& trans, int* changed);
    // Pending rows read from the file open, as many as can still be read.
    QList<Transaction::Ptr> readablePending() const;
    Transaction::Ptr deserialize(QSqlQuery& query) const;

    DatabaseFile& m_file;
    const Log& m_log;
    Clock m_clock;
    // Pending rows of a file that is no longer at the path, until the new file has them.
    QList<Transaction::Ptr> m_carried;
    bool m_reopening = false;
};

} // namespace Backend
