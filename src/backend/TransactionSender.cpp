#include "backend/TransactionSender.h"

#include "Common/Log.h"
#include "backend/Database.h"

#include <algorithm>

namespace Backend {

namespace {

const QString Pending = QStringLiteral("PENDING");
const QString Sent = QStringLiteral("OK");
const QString Failed = QStringLiteral("FAILED");

} // namespace

TransactionSender::TransactionSender(Database& database, Link& link, const Log& log, int intervalMs)
    : m_database(database)
    , m_link(link)
    , m_log(log)
{
    connect(&m_timer, &QTimer::timeout, this, &TransactionSender::run);
    m_timer.setSingleShot(false);
    m_timer.setInterval(intervalMs);
}

TransactionSender::~TransactionSender()
{
    // Memory is all that holds these: one last attempt, and what still cannot be written is
    // named with its content rather than dropped without a word.
    storeBacklog();
    for (const Transaction::Ptr& trans : qAsConst(m_uncompleted))
        m_log.error(QStringLiteral("Transaction stored with an earlier content, this one not recorded : ")
            + trans->toJsonText());
    for (const Transaction::Ptr& trans : qAsConst(m_unrecorded))
        m_log.error(QStringLiteral("Answer of the back office not recorded, the transaction will be sent "
                                   "again (status=%1) : %2")
                        .arg(trans->sendDetails().respStatus)
                        .arg(trans->toJsonText()));
    for (const Transaction::Ptr& trans : qAsConst(m_unstored)) {
        if (trans->sendDetails().status == Failed)
            m_log.error(
                QStringLiteral("Transaction refused by the back office, not recorded (status=%1) : %2")
                    .arg(trans->sendDetails().respStatus)
                    .arg(trans->toJsonText()));
        else
            m_log.error(QStringLiteral("Transaction lost, it could not be queued : ") + trans->toJsonText());
    }
    // A request may still hold the sender's flag; a mutex must not die locked.
    m_mutex.tryLock();
    m_mutex.unlock();
}

void TransactionSender::setInterval(int ms)
{
    m_timer.setInterval(qMax(1, ms));
}

void TransactionSender::start()
{
    if (!m_closed)
        m_timer.start();
}

void TransactionSender::stop()
{
    m_timer.stop();
}

void TransactionSender::close()
{
    m_closed = true;
    m_timer.stop();
}

void TransactionSender::hold(Transaction::Ptr trans)
{
    if (!trans) {
        m_log.error(QStringLiteral("Cannot queue a null transaction"));
        return;
    }
    if (m_held.contains(trans->uuid())) {
        rewriteHeld(trans);
        return;
    }
    if (!m_database.transAdd(trans)) {
        m_log.error(
            QStringLiteral("Transaction could not be queued, keeping it to retry : ") + trans->toString());
        keepUnstored(trans);
    }
    m_held.insert(trans->uuid());
}

void TransactionSender::send(Transaction::Ptr trans)
{
    if (!trans) {
        m_log.error(QStringLiteral("Cannot queue a null transaction"));
        return;
    }
    if (m_held.remove(trans->uuid())) {
        // The stored row takes the content the vehicle's session closed with.
        rewriteHeld(trans);
        run();
        return;
    }
    if (!m_database.transAdd(trans)) {
        // The queue row is the transaction's only durable copy; until it exists, memory is.
        m_log.error(
            QStringLiteral("Transaction could not be queued, keeping it to retry : ") + trans->toString());
        keepUnstored(trans);
        // The file refuses writes now (a locked file waits out the driver's busy time-out on the
        // event loop first): the transaction goes from memory, and the next run, not this turn
        // once more, tries to store it.
        if (!m_closed && m_mutex.tryLock())
            sendDue();
        return;
    }
    run();
}

void TransactionSender::keepUnstored(Transaction::Ptr trans)
{
    setNewRow(*trans);
    if (!contains(m_unstored, trans->uuid()))
        m_unstored.append(trans);
}

void TransactionSender::rewriteHeld(Transaction::Ptr trans)
{
    const auto kept = find(m_unstored, trans->uuid());
    if (kept != m_unstored.end()) {
        if (*kept != trans) {
            trans->sendDetails() = (*kept)->sendDetails();
            *kept = trans;
        }
        return;
    }
    remove(m_uncompleted, trans->uuid());
    // The row read back would say what it said before: what the vehicle did goes from memory until
    // the file takes it.
    if (!writeContent(trans))
        m_uncompleted.append(trans);
}

void TransactionSender::setNewRow(Transaction& trans) const
{
    // As a new row: pending, due now, not yet attempted.
    Transaction::SendDetails& details = trans.sendDetails();
    details = Transaction::SendDetails();
    details.status = Pending;
    details.schedDate = m_database.now();
}

bool TransactionSender::writeContent(const Transaction::Ptr& trans)
{
    if (m_database.transComplete(trans))
        return true;
    // A row gone with a damaged file is stored anew: as a new row when it was never sent, else
    // with what its attempts left on it.
    if (trans->sendDetails().attempts == 0)
        setNewRow(*trans);
    return m_database.transKeep(trans) && m_database.transComplete(trans);
}

int TransactionSender::heldStored() const
{
    int stored = 0;
    for (const QString& uuid : m_held)
        stored += contains(m_unstored, uuid) ? 0 : 1;
    return stored;
}

void TransactionSender::storeBacklog()
{
    // In order, and only up to the first write the file refuses: each refusal may have blocked
    // the event loop for the driver's busy time-out, and the next would only be refused too.
    while (!m_uncompleted.isEmpty()) {
        if (!writeContent(m_uncompleted.first()))
            return;
        m_uncompleted.removeFirst();
    }
    while (!m_unrecorded.isEmpty()) {
        if (!m_database.transUpdate(m_unrecorded.first()))
            return;
        m_unrecorded.removeFirst();
    }
    while (!m_unstored.isEmpty()) {
        // With what its attempts from memory left on it.
        if (!m_database.transKeep(m_unstored.first()))
            return;
        m_log.info(QStringLiteral("Transaction queued : ") + m_unstored.first()->toString());
        m_unstored.removeFirst();
    }
}

void TransactionSender::run()
{
    if (m_closed || !m_mutex.tryLock())
        return;
    // Rows waiting for their time in a file removed from the directory, or found damaged, would
    // go with it.
    m_database.recoverFile();
    storeBacklog();
    sendDue();
}

void TransactionSender::sendDue()
{
    QList<Transaction::Ptr> due = m_database.transDueForSend();
    // A row whose last answer could not be written back still reads as due; its answer is known.
    // A held one may still change.
    due.erase(std::remove_if(due.begin(), due.end(),
                  [this](const Transaction::Ptr& row) {
                      return m_held.contains(row->uuid()) || contains(m_unrecorded, row->uuid());
                  }),
        due.end());
    // A row whose new content the file refused goes with that content.
    for (Transaction::Ptr& row : due) {
        const auto kept = find(m_uncompleted, row->uuid());
        if (kept != m_uncompleted.end()) {
            (*kept)->sendDetails() = row->sendDetails();
            row = *kept;
        }
    }
    // The file keeps them latest first: the last is the earliest due.
    Transaction::Ptr next = due.isEmpty() ? Transaction::Ptr() : due.last();
    int count = due.size();
    for (const Transaction::Ptr& kept : qAsConst(m_unstored)) {
        if (m_held.contains(kept->uuid()) || !isDue(kept))
            continue;
        ++count;
        if (!next || kept->sendDetails().schedDate < next->sendDetails().schedDate)
            next = kept;
    }
    if (!next) {
        m_mutex.unlock();
        return;
    }
    m_log.info(
        QStringLiteral("Sending transaction (remaining=%1) : %2").arg(count - 1).arg(next->toString()));
    transmit(next)
        .done(this,
            [this]() {
                m_mutex.unlock();
                // The rest of this run, one after another.
                if (!m_closed && m_mutex.tryLock())
                    sendDue();
            })
        .fail(this, [this]() { m_mutex.unlock(); });
}

bool TransactionSender::isDue(const Transaction::Ptr& trans) const
{
    const Transaction::SendDetails& details = trans->sendDetails();
    if (details.status != Pending)
        return false;
    const QDateTime current = m_database.now();
    // As the file's rule: a schedule beyond the longest retry delay comes from a clock set back.
    return !details.schedDate.isValid() || details.schedDate <= current
        || details.schedDate > current.addSecs(Database::MaxRetryDelaySec);
}

QList<Transaction::Ptr>::iterator TransactionSender::find(QList<Transaction::Ptr>& list, const QString& uuid)
{
    return std::find_if(
        list.begin(), list.end(), [&uuid](const Transaction::Ptr& trans) { return trans->uuid() == uuid; });
}

void TransactionSender::remove(QList<Transaction::Ptr>& list, const QString& uuid)
{
    list.erase(std::remove_if(list.begin(), list.end(),
                   [&uuid](const Transaction::Ptr& trans) { return trans->uuid() == uuid; }),
        list.end());
}

bool TransactionSender::contains(const QList<Transaction::Ptr>& list, const QString& uuid)
{
    return std::any_of(
        list.cbegin(), list.cend(), [&uuid](const Transaction::Ptr& trans) { return trans->uuid() == uuid; });
}

Deferred<> TransactionSender::transmit(Transaction::Ptr trans)
{
    Deferred<> result;
    if (!trans) {
        result.reject();
        return result;
    }
    m_link.postTransaction(trans->toJson())
        .fail(this,
            [this, result, trans](int status, QJsonValue body) {
                record(trans, status, body);
                result.reject();
            })
        .done(this, [this, result, trans](int status, QJsonValue body) {
            if (record(trans, status, body))
                result.resolve();
            else
                result.reject();
        });
    return result;
}

bool TransactionSender::record(Transaction::Ptr trans, int status, const QJsonValue& body)
{
    Transaction::SendDetails& details = trans->sendDetails();
    details.status = Pending;
    details.sendDate = m_database.now();
    details.attempts += 1;
    details.respStatus = status;
    details.respData = body.toObject();

    if (status == 200 || status == 201) {
        details.status = Sent;
        details.schedDate = QDateTime();
        m_log.info(QStringLiteral("Transaction sent successfully : ") + trans->toString());
    } else {
        m_link.logFailure(status, body);
        if (shouldRetransmit(status)) {
            details.status = Pending;
            details.schedDate = nextSendDate(trans);
            m_log.info(QStringLiteral("Scheduling re-transmit at %1 (attempts=%2) : %3")
                           .arg(details.schedDate.toString(Qt::ISODate))
                           .arg(details.attempts)
                           .arg(trans->toString()));
        } else {
            details.status = Failed;
            details.schedDate = QDateTime();
            m_log.warning(QStringLiteral("Transaction will not be re-transmitted : ") + trans->toString());
        }
    }

    const auto kept = find(m_unstored, trans->uuid());
    if (kept != m_unstored.end()) {
        // Memory holds it until the back office accepted it or the file takes it (at a run).
        if (details.status == Sent)
            m_unstored.erase(kept);
        return true;
    }
    if (m_database.transUpdate(trans))
        return true;
    // Re-sending a row whose answer is known would duplicate it at the back office (or hammer it);
    // the answer is kept and written at the next run.
    remove(m_unrecorded, trans->uuid());
    m_unrecorded.append(trans);
    return false;
}

bool TransactionSender::shouldRetransmit(int status)
{
    // No HTTP answer from the back office itself (negative: a redirect that was not followed).
    if (status <= 0)
        return true;
    // The back office asks to be tried again later.
    if (status == 408 || status == 429)
        return true;
    return status == 401 || status == 403 || (status >= 500 && status <= 599);
}

QDateTime TransactionSender::nextSendDate(Transaction::Ptr trans) const
{
    const int attempts = trans->sendDetails().attempts;
    qint64 delay = 21600;
    if (attempts <= 3)
        delay = 60;
    else if (attempts <= 6)
        delay = 900;
    else if (attempts <= 9)
        delay = 3600;
    return m_database.now().addSecs(delay);
}

} // namespace Backend
