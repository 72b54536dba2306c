/*
 * Keeps the card transactions in the Transactions table of a DatabaseFile. add() and keep() insert
 * rows, complete() and update() rewrite the row of a uuid, count(), pending() and dueForSend()
 * read rows, and cleanup() deletes old sent ones. Every write goes through store() or rewrite();
 * on failure they call recoverFile() once and, if it succeeds, retry the write a single time.
 * Recovery shares two fields: m_carried holds pending rows read from the old file until
 * carryOver() has inserted them all, and m_reopening keeps a half-finished recovery going across
 * calls. setClock() replaces the time source used for new schedules and due checks.
 */
#include "backend/TransactionQueue.h"

#include "Common/Conversions.h"
#include "Common/Log.h"
#include "backend/DatabaseFile.h"

#include <algorithm>

namespace Backend {

namespace {

// The same text the SQL literals 'PENDING' and Transaction::create() use; rows must carry exactly
// this text to count as pending.
const QString Pending = QStringLiteral("PENDING");

} // namespace

TransactionQueue::TransactionQueue(DatabaseFile& file, const Log& log)
    : m_file(file)
    , m_log(log)
{
}

TransactionQueue::~TransactionQueue() = default;

void TransactionQueue::open()
{
    // rescue is handed to prepare as its callback; whatever it leaves in m_carried is inserted
    // right afterwards.
    m_file.prepare([this] { return rescue(); });
    // The queue of a file left behind as damaged goes on in the fresh one.
    if (!m_carried.isEmpty())
        carryOver();
}

int TransactionQueue::rescue()
{
    // The queue as far as it can still be read goes on in the fresh file (once: a file that
    // could not be moved aside is read again at the next try).
    const QList<Transaction::Ptr> readable = readablePending();
    for (const Transaction::Ptr& trans : readable) {
        // Rows are deduplicated by uuid, so reading the same file again on a later attempt adds
        // nothing twice. Each row is checked against the whole list, so the cost grows with the
        // square of the row count.
        const bool known = std::any_of(m_carried.cbegin(), m_carried.cend(),
            [&trans](const Transaction::Ptr& carried) { return carried->uuid() == trans->uuid(); });
        if (!known)
            m_carried.append(trans);
    }
    // Reports how many rows were readable this time, not how many were new.
    return readable.size();
}

bool TransactionQueue::carryOver()
{
    // A row is removed only after its insert succeeded, so a failure leaves it and all rows after
    // it for the next call. These inserts use INSERT OR IGNORE, so inserting a row again after a
    // partial run does no harm.
    while (!m_carried.isEmpty()) {
        if (!insert(*m_carried.first(), true))
            return false;
        m_carried.removeFirst();
    }
    // Also logged when nothing was carried, because recoverFile() calls this unconditionally.
    m_log.info(QStringLiteral("Pending transactions carried over to : ") + m_file.path());
    return true;
}

bool TransactionQueue::recoverFile()
{
    // m_reopening set means an earlier call already left the old file and read its rows, but the
    // carry-over failed. The fault check and the leave are skipped, and the prepare and carry-over
    // are tried again.
    if (!m_reopening) {
        const DatabaseFile::Fault fault = m_file.fault();
        // With no fault, the caller's retry is skipped and the original write failure stands.
        if (fault == DatabaseFile::Fault::None)
            return false;
        // The file open is still readable, a damaged one as far as it goes.
        m_carried = readablePending();
        m_reopening = true;
        m_file.leave(fault, m_carried.size());
    }
    // Prepared again on every retry; rescue's uuid check keeps the rows it adds unique.
    m_file.prepare([this] { return rescue(); });
    if (!carryOver())
        return false;
    // Cleared only once every carried row is in, so a later failure resumes the recovery.
    m_reopening = false;
    return true;
}

void TransactionQueue::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

QDateTime TransactionQueue::now() const
{
    // An empty std::function tests false, which falls back to the system's local time.
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

int TransactionQueue::count(const QString& status) const
{
    SqlStatement query
        = m_file.statement(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE sendStatus = ?"));
    query->addBindValue(DatabaseFile::text(status));
    // A failed statement also gives 0, so a failure cannot be told apart from "no rows with this
    // status".
    if (!m_file.execute(*query) || !query->next())
        return 0;
    return query->value(0).toInt();
}

bool TransactionQueue::add(Transaction::Ptr trans)
{
    if (!trans) {
        m_log.error(QStringLiteral("Cannot store a null transaction"));
        return false;
    }
    // The uid is the queue's key: an empty one would collide with the next empty one.
    if (trans->uuid().isEmpty()) {
        trans->setUuid(Transaction::createUid());
        m_log.warning(QStringLiteral("Transaction without uid, assigned : ") + trans->uuid());
    }
    // Not carried: stored as a fresh pending row.
    return store(*trans, false);
}

bool TransactionQueue::keep(Transaction::Ptr trans)
{
    if (!trans) {
        m_log.error(QStringLiteral("Cannot store a null transaction"));
        return false;
    }
    return store(*trans, true);
}

bool TransactionQueue::store(const Transaction& trans, bool carried)
{
    // Short-circuit order: recoverFile() runs only after a failed insert, and the second insert
    // only when recovery returned true, so there are at most two attempts. A refusal while the
    // file is sound is not retried.
    if (insert(trans, carried) || (recoverFile() && insert(trans, carried)))
        return true;
    // The row is the only copy that survives a restart: make the loss visible with its content.
    m_log.error(QStringLiteral("Could not store transaction : ") + trans.toJsonText());
    return false;
}

bool TransactionQueue::complete(Transaction::Ptr trans)
{
    if (!trans) {
        m_log.error(QStringLiteral("Cannot update a null transaction"));
        return false;
    }
    return rewrite(*trans, &TransactionQueue::completeRow);
}

bool TransactionQueue::completeRow(const Transaction& trans, int* changed)
{
    // Values are bound in the order of the placeholders. The send columns are not named, so they
    // keep their values.
    SqlStatement query = m_file.statement(
        QStringLiteral("UPDATE Transactions SET type = ?, timestamp = ?, deviceSerial = ?, cardUid = ?, "
                       "corloDbId = ?, errorDetails = ? WHERE uuid = ?"));
    query->addBindValue(Transaction::typeToStr(trans.type()));
    query->addBindValue(dateToStr(trans.timestamp()));
    query->addBindValue(DatabaseFile::text(trans.deviceSerial()));
    query->addBindValue(DatabaseFile::text(trans.cardUid()));
    query->addBindValue(DatabaseFile::text(trans.corloDbId()));
    query->addBindValue(DatabaseFile::text(trans.errorDetails()));
    query->addBindValue(DatabaseFile::text(trans.uuid()));
    if (!m_file.execute(*query))
        return false;
    *changed = query->numRowsAffected();
    return true;
}

bool TransactionQueue::rewrite(
    const Transaction& trans, bool (TransactionQueue::*write)(const Transaction&, int*))
{
    int changed = 0;
    // Same pattern as store(): one recovery and one retry, and only after the first write fails.
    if (!(this->*write)(trans, &changed) && !(recoverFile() && (this->*write)(trans, &changed))) {
        m_log.error(QStringLiteral("Could not update transaction : ") + trans.toJsonText());
        return false;
    }
    // The statement ran but touched no row, for example because cleanup() had already deleted the
    // uuid.
    if (changed < 1) {
        m_log.error(QStringLiteral("Transaction is not queued, nothing updated : ") + trans.toJsonText());
        return false;
    }
    return true;
}

bool TransactionQueue::insert(const Transaction& trans, bool carried)
{
    const QString columns = QStringLiteral(
        "INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, corloDbId, errorDetails, "
        "sendDate, sendSchedDate, sendStatus, sendAttempts, respStatus, respData) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // Carried rows use INSERT OR IGNORE, so an existing row with the same uuid wins. A new row
    // uses a plain INSERT.
    SqlStatement query = m_file.statement(
        (carried ? QStringLiteral("INSERT OR IGNORE ") : QStringLiteral("INSERT ")) + columns);
    query->addBindValue(Transaction::typeToStr(trans.type()));
    query->addBindValue(DatabaseFile::text(trans.uuid()));
    query->addBindValue(dateToStr(trans.timestamp()));
    query->addBindValue(DatabaseFile::text(trans.deviceSerial()));
    query->addBindValue(DatabaseFile::text(trans.cardUid()));
    query->addBindValue(DatabaseFile::text(trans.corloDbId()));
    query->addBindValue(DatabaseFile::text(trans.errorDetails()));
    // Thirteen placeholders: seven for content, then six for the send details in both branches, in
    // the column order above.
    if (carried) {
        const Transaction::SendDetails& details = trans.sendDetails();
        query->addBindValue(dateToStr(details.sendDate));
        query->addBindValue(dateToStr(details.schedDate));
        query->addBindValue(DatabaseFile::text(details.status));
        query->addBindValue(details.attempts);
        query->addBindValue(details.respStatus);
        // An empty response is stored as NULL.
        query->addBindValue(details.respData.isEmpty() ? QVariant(QVariant::ByteArray)
                                                       : QVariant(jsonToStr(details.respData)));
    } else {
        // A new row has no send date and is scheduled now, so the next dueForSend() picks it up.
        // It is PENDING with zero attempts, zero response status and a NULL response.
        query->addBindValue(QVariant(QVariant::String));
        query->addBindValue(dateToStr(now()));
        query->addBindValue(Pending);
        query->addBindValue(0);
        query->addBindValue(0);
        query->addBindValue(QVariant(QVariant::ByteArray));
    }
    return m_file.execute(*query);
}

bool TransactionQueue::update(Transaction::Ptr trans)
{
    if (!trans) {
        m_log.error(QStringLiteral("Cannot update a null transaction"));
        return false;
    }
    return rewrite(*trans, &TransactionQueue::updateRow);
}

bool TransactionQueue::updateRow(const Transaction& trans, int* changed)
{
    const Transaction::SendDetails& details = trans.sendDetails();
    SqlStatement query = m_file.statement(QStringLiteral(
        "UPDATE Transactions SET sendDate = ?, sendStatus = ?, sendSchedDate = ?, sendAttempts = ?, "
        "respStatus = ?, respData = ? WHERE uuid = ?"));
    query->addBindValue(dateToStr(details.sendDate));
    query->addBindValue(DatabaseFile::text(details.status));
    query->addBindValue(dateToStr(details.schedDate));
    query->addBindValue(details.attempts);
    query->addBindValue(details.respStatus);
    query->addBindValue(jsonToStr(details.respData));
    query->addBindValue(DatabaseFile::text(trans.uuid()));
    if (!m_file.execute(*query))
        return false;
    *changed = query->numRowsAffected();
    return true;
}

int TransactionQueue::cleanup(const QDateTime& before)
{
    // Only rows with status 'OK' and a send date are deleted; pending rows stay however old they
    // are.
    QSqlQuery query = m_file.query(QStringLiteral(
        "DELETE FROM Transactions WHERE sendDate IS NOT NULL AND sendDate < ? AND sendStatus = 'OK'"));
    query.addBindValue(dateToStr(before));
    if (!m_file.execute(query))
        return 0;
    // qMax turns the -1 that numRowsAffected() gives when the count is unknown into 0.
    return qMax(0, query.numRowsAffected());
}

QList<Transaction::Ptr> TransactionQueue::pending() const
{
    QList<Transaction::Ptr> result;
    QSqlQuery query
        = m_file.execute(QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING'"));
    while (query.next())
        result.append(deserialize(query));
    return result;
}

QList<Transaction::Ptr> TransactionQueue::dueForSend() const
{
    QList<Transaction::Ptr> result;
    const QDateTime current = now();
    // Dates are local text without offset: after the clock was set back a row may sit far in the
    // future. Nothing is ever scheduled further ahead than the longest retry delay, so such rows
    // are due now instead of waiting for the clock to catch up.
    SqlStatement query
        = m_file.statement(QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING' AND "
                                          "(sendSchedDate <= ? OR sendSchedDate > ?) "
                                          "ORDER BY sendSchedDate DESC"));
    // Example with MaxRetryDelaySec 21600 (six hours) and now = N: rows scheduled at or before N
    // are due, rows between N and N+6h wait, and rows beyond N+6h are due as well. Because of the
    // DESC order, those far rows come first.
    query->addBindValue(dateToStr(current));
    query->addBindValue(dateToStr(current.addSecs(MaxRetryDelaySec)));
    if (!m_file.execute(*query))
        return result;
    while (query->next()) {
        Transaction::Ptr trans = deserialize(*query);
        // Only the rows due because of the far-ahead branch are logged.
        if (trans->sendDetails().schedDate > current.addSecs(MaxRetryDelaySec)) {
            m_log.warning(
                QStringLiteral("Schedule too far ahead (clock set back?), due now : %1 (scheduled=%2)")
                    .arg(trans->toString(), trans->sendDetails().schedDate.toString(Qt::ISODate)));
        }
        result.append(trans);
    }
    return result;
}

QList<Transaction::Ptr> TransactionQueue::readablePending() const
{
    // The table itself, not its index: a damaged index page must not hide good rows. A damaged
    // page of the table ends the reading there.
    QList<Transaction::Ptr> result;
    // Runs directly on the connection instead of through m_file.statement()/execute(). A failed
    // exec gives an empty list, and rows read before a failing next() are kept.
    QSqlQuery query(m_file.connection());
    if (!query.exec(QStringLiteral("SELECT * FROM Transactions NOT INDEXED WHERE sendStatus = 'PENDING'")))
        return result;
    while (query.next())
        result.append(deserialize(query));
    return result;
}

Transaction::Ptr TransactionQueue::deserialize(QSqlQuery& query) const
{
    // Columns are read by position 0 to 12, which assumes SELECT * returns them in the same order
    // as insert()'s column list.
    Transaction::Ptr trans(new Transaction(nullptr));
    // A type text that is not in the table becomes Issuance.
    trans->setType(Transaction::strToType(query.value(0).toString()));
    trans->setUuid(query.value(1).toString());
    trans->setTimestamp(strToDate(query.value(2).toString()));
    trans->setDeviceSerial(query.value(3).toString());
    trans->setCardUid(query.value(4).toString());
    trans->setCorloDbId(query.value(5).toString());
    trans->setErrorDetails(query.value(6).toString());
    Transaction::SendDetails& details = trans->sendDetails();
    details.sendDate = strToDate(query.value(7).toString());
    details.schedDate = strToDate(query.value(8).toString());
    details.status = query.value(9).toString();
    details.attempts = query.value(10).toInt();
    details.respStatus = query.value(11).toInt();
    details.respData = strToJson(query.value(12).toByteArray());
    return trans;
}

} // namespace Backend
