#include "backend/Database.h"

#include "Common/Conversions.h"
#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/OwnerOnlyFile.h"

#include <QDateTime>
#include <QFile>
#include <QSettings>
#include <QSqlError>

#include <sys/stat.h>

#include <algorithm>

namespace Backend {

namespace {

const Log s_log(QStringLiteral("Backend::Database"));
const QString ApiKey = QStringLiteral("apiKey");
const QString Pending = QStringLiteral("PENDING");

// A null QString would bind as SQL NULL; text columns hold empty text instead.
QVariant text(const QString& value)
{
    return value.isNull() ? QVariant(QStringLiteral("")) : QVariant(value);
}

// The file's content is not a database SQLite can read, whoever else has it open. Busy, locked,
// unreadable or read-only files report other codes.
bool isDamaged(const QSqlError& error)
{
    constexpr int SqliteCorrupt = 11;
    constexpr int SqliteNotADb = 26;
    const int code = SqlDatabase::resultCode(error);
    return code == SqliteCorrupt || code == SqliteNotADb;
}

bool isBusy(const QSqlError& error)
{
    constexpr int SqliteBusy = 5;
    constexpr int SqliteLocked = 6;
    const int code = SqlDatabase::resultCode(error);
    return code == SqliteBusy || code == SqliteLocked;
}

} // namespace

const QStringList Database::RecordSchema = {
    QStringLiteral("id      INTEGER"),
    QStringLiteral("name    TEXT"),
    QStringLiteral("uuid    TEXT"),
    QStringLiteral("PRIMARY KEY (id)"),
};

const QStringList Database::ParametersSchema = {
    QStringLiteral("key     TEXT"),
    QStringLiteral("value   TEXT"),
    QStringLiteral("PRIMARY KEY (key)"),
};

const QStringList Database::BlacklistSchema = {
    QStringLiteral("uid     TEXT"),
    QStringLiteral("PRIMARY KEY (uid)"),
};

const QStringList Database::TransactionsSchema = {
    QStringLiteral("type           TEXT"),
    QStringLiteral("uuid           TEXT"),
    QStringLiteral("timestamp      TEXT"),
    QStringLiteral("deviceSerial   TEXT"),
    QStringLiteral("cardUid        TEXT"),
    QStringLiteral("corloDbId      TEXT"),
    QStringLiteral("errorDetails   TEXT"),
    QStringLiteral("sendDate       TEXT"),
    QStringLiteral("sendSchedDate  TEXT"),
    QStringLiteral("sendStatus     TEXT"),
    QStringLiteral("sendAttempts   INTEGER"),
    QStringLiteral("respStatus     INTEGER"),
    QStringLiteral("respData       BLOB"),
    QStringLiteral("PRIMARY KEY (uuid)"),
};

Database::Database(Config& config, QObject* parent, const QString& path, const QString& settingsFile)
    : QObject(parent)
    , m_config(config)
    , m_database(path, nullptr)
    , m_settingsFile(settingsFile)
{
    prepareFile();
    // The queue of a file left behind as damaged goes on in the fresh one.
    if (!m_carried.isEmpty())
        carryOver();

    // The settings store holds the API key.
    reportOwnerOnly(OwnerOnlyFile::tighten(openSettings()->fileName()));
}

Database::~Database() = default;

void Database::prepareFile()
{
    setAsideIfDamaged();
    createTable(QStringLiteral("Customs"), RecordSchema);
    createTable(QStringLiteral("Locations"), RecordSchema);
    createTable(QStringLiteral("Parameters"), ParametersSchema);
    createTable(QStringLiteral("Blacklist"), BlacklistSchema);
    createTable(QStringLiteral("Transactions"), TransactionsSchema);
    // Sent rows stay in the table for good, and the sender and the status look rows up by send
    // state on the event loop: without an index each lookup reads the terminal's whole history.
    // Made on every start, so a file from an earlier version gets it too.
    execute(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS TransactionsBySendState ON Transactions (sendStatus, sendSchedDate)"));
    m_file = fileId();
}

bool Database::carryOver()
{
    while (!m_carried.isEmpty()) {
        if (!insertTransaction(*m_carried.first(), true))
            return false;
        m_carried.removeFirst();
    }
    s_log.info(QStringLiteral("Pending transactions carried over to : ") + m_database.path());
    return true;
}

Database::FileId Database::fileId() const
{
    struct stat st { };
    if (::stat(QFile::encodeName(m_database.path()).constData(), &st) != 0)
        return FileId();
    return FileId { true, quint64(st.st_dev), quint64(st.st_ino) };
}

bool Database::recoverFile()
{
    if (!m_reopening) {
        const FileId current = fileId();
        const bool moved = m_file.valid
            && !(current.valid && current.device == m_file.device && current.inode == m_file.inode);
        if (!moved && !m_damaged)
            return false;
        // The file open is still readable, a damaged one as far as it goes.
        m_carried = readablePending();
        m_reopening = true;
        if (moved) {
            s_log.error(QStringLiteral("Database file was removed or replaced while running, opening it anew "
                                       "with the %1 pending transaction(s) : %2")
                            .arg(m_carried.size())
                            .arg(m_database.path()));
            // One process shares one cache per path: the new file must not be opened beside the old.
            m_database.closeConnection();
        } else {
            setAside(QStringLiteral("database disk image is malformed, %1 pending transaction(s) readable")
                         .arg(m_carried.size()));
        }
        m_damaged = false;
    }
    prepareFile();
    if (!carryOver())
        return false;
    m_reopening = false;
    return true;
}

void Database::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

QDateTime Database::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

bool Database::blacklistAdd(const QString& uid)
{
    // A card listed twice (announced again after a list that was not stored, say) is listed.
    QSqlQuery query = m_database.query(QStringLiteral("INSERT OR IGNORE INTO Blacklist (uid) VALUES (?)"));
    query.addBindValue(text(uid));
    return execute(query);
}

bool Database::blacklistRemove(const QString& uid)
{
    QSqlQuery query = m_database.query(QStringLiteral("DELETE FROM Blacklist WHERE uid = ?"));
    query.addBindValue(text(uid));
    return execute(query);
}

bool Database::blacklistApply(const QStringList& added, const QStringList& removed)
{
    // A card left out while the version moves on past it would never be asked for again.
    return inOneWrite(QStringLiteral("the blacklist"), [&](QString* refused) {
        for (const QString& uid : added) {
            if (!blacklistAdd(uid)) {
                *refused = QStringLiteral("added card ") + logQuote(uid);
                return false;
            }
        }
        for (const QString& uid : removed) {
            if (!blacklistRemove(uid)) {
                *refused = QStringLiteral("removed card ") + logQuote(uid);
                return false;
            }
        }
        return true;
    });
}

bool Database::inOneWrite(const QString& what, const std::function<bool(QString* refused)>& work)
{
    QSqlDatabase connection = m_database.database();
    // Without a transaction each statement is written on its own, as the single calls do.
    const bool batched = connection.transaction();
    QString refused;
    // The statements after a refused one are not run: SQLite may have ended the transaction with
    // it, and they would then be written on their own.
    if (!work(&refused)) {
        s_log.error(QStringLiteral("Could not store %1 : %2 was refused, %3")
                        .arg(what, refused,
                            batched ? QStringLiteral("nothing of it is stored")
                                    : QStringLiteral("what came before it is stored")));
        if (batched)
            connection.rollback();
        return false;
    }
    if (!batched || connection.commit())
        return true;
    s_log.error(QStringLiteral("Could not store %1 : %2").arg(what, connection.lastError().text()));
    connection.rollback();
    return false;
}

bool Database::isBlacklisted(const QString& uid) const
{
    QSqlQuery query = m_database.query(QStringLiteral("SELECT * FROM Blacklist WHERE uid = ?"));
    query.addBindValue(text(uid));
    return execute(query) && query.next();
}

int Database::transCount(const QString& status) const
{
    SqlStatement query
        = m_database.statement(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE sendStatus = ?"));
    query->addBindValue(text(status));
    if (!execute(*query) || !query->next())
        return 0;
    return query->value(0).toInt();
}

bool Database::transAdd(Transaction::Ptr trans)
{
    if (!trans) {
        s_log.error(QStringLiteral("Cannot store a null transaction"));
        return false;
    }
    // The uid is the queue's key: an empty one would collide with the next empty one.
    if (trans->uuid().isEmpty()) {
        trans->setUuid(Transaction::createUid());
        s_log.warning(QStringLiteral("Transaction without uid, assigned : ") + trans->uuid());
    }

    if (!insertTransaction(*trans, false) && !(recoverFile() && insertTransaction(*trans, false))) {
        // The row is the only copy that survives a restart: make the loss visible with its content.
        s_log.error(QStringLiteral("Could not store transaction : ") + trans->toJsonText());
        return false;
    }
    return true;
}

bool Database::transKeep(Transaction::Ptr trans)
{
    if (!trans) {
        s_log.error(QStringLiteral("Cannot store a null transaction"));
        return false;
    }
    if (!insertTransaction(*trans, true) && !(recoverFile() && insertTransaction(*trans, true))) {
        s_log.error(QStringLiteral("Could not store transaction : ") + trans->toJsonText());
        return false;
    }
    return true;
}

bool Database::transComplete(Transaction::Ptr trans)
{
    if (!trans) {
        s_log.error(QStringLiteral("Cannot update a null transaction"));
        return false;
    }
    const auto complete = [this, trans](int* changed) {
        SqlStatement query = m_database.statement(
            QStringLiteral("UPDATE Transactions SET type = ?, timestamp = ?, deviceSerial = ?, cardUid = ?, "
                           "corloDbId = ?, errorDetails = ? WHERE uuid = ?"));
        query->addBindValue(Transaction::typeToStr(trans->type()));
        query->addBindValue(dateToStr(trans->timestamp()));
        query->addBindValue(text(trans->deviceSerial()));
        query->addBindValue(text(trans->cardUid()));
        query->addBindValue(text(trans->corloDbId()));
        query->addBindValue(text(trans->errorDetails()));
        query->addBindValue(text(trans->uuid()));
        if (!execute(*query))
            return false;
        *changed = query->numRowsAffected();
        return true;
    };
    int changed = 0;
    if (!complete(&changed) && !(recoverFile() && complete(&changed))) {
        s_log.error(QStringLiteral("Could not update transaction : ") + trans->toJsonText());
        return false;
    }
    if (changed < 1) {
        s_log.error(QStringLiteral("Transaction is not queued, nothing updated : ") + trans->toJsonText());
        return false;
    }
    return true;
}

bool Database::insertTransaction(const Transaction& trans, bool carried)
{
    const QString columns = QStringLiteral(
        "INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, corloDbId, errorDetails, "
        "sendDate, sendSchedDate, sendStatus, sendAttempts, respStatus, respData) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    SqlStatement query = m_database.statement(
        (carried ? QStringLiteral("INSERT OR IGNORE ") : QStringLiteral("INSERT ")) + columns);
    query->addBindValue(Transaction::typeToStr(trans.type()));
    query->addBindValue(text(trans.uuid()));
    query->addBindValue(dateToStr(trans.timestamp()));
    query->addBindValue(text(trans.deviceSerial()));
    query->addBindValue(text(trans.cardUid()));
    query->addBindValue(text(trans.corloDbId()));
    query->addBindValue(text(trans.errorDetails()));
    if (carried) {
        const Transaction::SendDetails& details = trans.sendDetails();
        query->addBindValue(dateToStr(details.sendDate));
        query->addBindValue(dateToStr(details.schedDate));
        query->addBindValue(text(details.status));
        query->addBindValue(details.attempts);
        query->addBindValue(details.respStatus);
        query->addBindValue(details.respData.isEmpty() ? QVariant(QVariant::ByteArray)
                                                       : QVariant(jsonToStr(details.respData)));
    } else {
        query->addBindValue(QVariant(QVariant::String));
        query->addBindValue(dateToStr(now()));
        query->addBindValue(Pending);
        query->addBindValue(0);
        query->addBindValue(0);
        query->addBindValue(QVariant(QVariant::ByteArray));
    }
    return execute(*query);
}

bool Database::transUpdate(Transaction::Ptr trans)
{
    if (!trans) {
        s_log.error(QStringLiteral("Cannot update a null transaction"));
        return false;
    }
    int changed = 0;
    if (!updateTransaction(*trans, &changed) && !(recoverFile() && updateTransaction(*trans, &changed))) {
        s_log.error(QStringLiteral("Could not update transaction : ") + trans->toJsonText());
        return false;
    }
    if (changed < 1) {
        s_log.error(QStringLiteral("Transaction is not queued, nothing updated : ") + trans->toJsonText());
        return false;
    }
    return true;
}

bool Database::updateTransaction(const Transaction& trans, int* changed)
{
    const Transaction::SendDetails& details = trans.sendDetails();
    SqlStatement query = m_database.statement(QStringLiteral(
        "UPDATE Transactions SET sendDate = ?, sendStatus = ?, sendSchedDate = ?, sendAttempts = ?, "
        "respStatus = ?, respData = ? WHERE uuid = ?"));
    query->addBindValue(dateToStr(details.sendDate));
    query->addBindValue(text(details.status));
    query->addBindValue(dateToStr(details.schedDate));
    query->addBindValue(details.attempts);
    query->addBindValue(details.respStatus);
    query->addBindValue(jsonToStr(details.respData));
    query->addBindValue(text(trans.uuid()));
    if (!execute(*query))
        return false;
    *changed = query->numRowsAffected();
    return true;
}

int Database::transCleanup(const QDateTime& before)
{
    QSqlQuery query = m_database.query(QStringLiteral(
        "DELETE FROM Transactions WHERE sendDate IS NOT NULL AND sendDate < ? AND sendStatus = 'OK'"));
    query.addBindValue(dateToStr(before));
    if (!execute(query))
        return 0;
    return qMax(0, query.numRowsAffected());
}

QList<Transaction::Ptr> Database::transPending() const
{
    QList<Transaction::Ptr> result;
    QSqlQuery query = execute(QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING'"));
    while (query.next())
        result.append(deserialize(query));
    return result;
}

QList<Transaction::Ptr> Database::transDueForSend() const
{
    QList<Transaction::Ptr> result;
    const QDateTime current = now();
    // Dates are local text without offset: after the clock was set back a row may sit far in the
    // future. Nothing is ever scheduled further ahead than the longest retry delay, so such rows
    // are due now instead of waiting for the clock to catch up.
    SqlStatement query
        = m_database.statement(QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING' AND "
                                              "(sendSchedDate <= ? OR sendSchedDate > ?) "
                                              "ORDER BY sendSchedDate DESC"));
    query->addBindValue(dateToStr(current));
    query->addBindValue(dateToStr(current.addSecs(MaxRetryDelaySec)));
    if (!execute(*query))
        return result;
    while (query->next()) {
        Transaction::Ptr trans = deserialize(*query);
        if (trans->sendDetails().schedDate > current.addSecs(MaxRetryDelaySec)) {
            s_log.warning(
                QStringLiteral("Schedule too far ahead (clock set back?), due now : %1 (scheduled=%2)")
                    .arg(trans->toString(), trans->sendDetails().schedDate.toString(Qt::ISODate)));
        }
        result.append(trans);
    }
    return result;
}

bool Database::setCustoms(const QList<DataRecord>& records)
{
    const bool stored = inOneWrite(QStringLiteral("the customs offices"),
        [&](QString* refused) { return insertRecords(QStringLiteral("Customs"), records, refused); });
    emit customsChanged();
    return stored;
}

bool Database::setLocations(const QList<DataRecord>& records)
{
    const bool stored = inOneWrite(QStringLiteral("the locations"),
        [&](QString* refused) { return insertRecords(QStringLiteral("Locations"), records, refused); });
    emit locationsChanged();
    return stored;
}

QList<Database::DataRecord> Database::customs() const
{
    return selectRecords(QStringLiteral("Customs"));
}

QList<Database::DataRecord> Database::locations() const
{
    return selectRecords(QStringLiteral("Locations"));
}

Database::DataRecord Database::findCustoms(int id) const
{
    return selectRecord(QStringLiteral("Customs"), id);
}

Database::DataRecord Database::findLocation(int id) const
{
    return selectRecord(QStringLiteral("Locations"), id);
}

QVariant Database::param(const QString& key) const
{
    if (key == ApiKey) {
        const std::unique_ptr<QSettings> settings = openSettings();
        return QVariant(settings->value(ApiKey, QVariant()).toString());
    }
    QSqlQuery query = m_database.query(QStringLiteral("SELECT value FROM Parameters WHERE key = ?"));
    query.addBindValue(text(key));
    if (!execute(query) || !query.next())
        return QVariant();
    return query.value(0);
}

void Database::setParam(const QString& key, const QVariant& value)
{
    if (param(key) == value)
        return;

    if (key == ApiKey) {
        {
            const std::unique_ptr<QSettings> settings = openSettings();
            // Owner-only before the key is written to it.
            reportOwnerOnly(OwnerOnlyFile::create(settings->fileName()));
            settings->setValue(ApiKey, value);
            settings->sync();
            if (settings->status() != QSettings::NoError)
                s_log.error(QStringLiteral("Could not write the API key to the settings store : ")
                    + settings->fileName());
        }
        emit paramChanged(key, value);
        return;
    }

    QSqlQuery query
        = m_database.query(QStringLiteral("INSERT OR REPLACE INTO Parameters (key, value) VALUES (?, ?)"));
    query.addBindValue(text(key));
    query.addBindValue(value.isValid() ? QVariant(value.toString()) : QVariant(QVariant::String));
    if (execute(query))
        emit paramChanged(key, value);
}

QStringList Database::paramKeys() const
{
    QStringList keys;
    QSqlQuery query = execute(QStringLiteral("SELECT key FROM Parameters"));
    while (query.next())
        keys.append(query.value(0).toString());
    keys.append(ApiKey);
    return keys;
}

void Database::setAsideIfDamaged()
{
    const QString path = m_database.path();
    if (!QFile::exists(path))
        return;
    QString finding;
    {
        // Every page is read: a damaged page of data is found now, not by the statement of a
        // vehicle. A file that is no database at all fails the check itself.
        QSqlQuery probe(m_database.database());
        if (probe.exec(QStringLiteral("PRAGMA quick_check"))) {
            QStringList problems;
            while (probe.next())
                problems.append(probe.value(0).toString().simplified());
            if (problems == QStringList(QStringLiteral("ok")))
                return;
            finding = problems.mid(0, 3).join(QStringLiteral("; "));
        } else {
            const QSqlError error = probe.lastError();
            if (isBusy(error)) {
                // Another process has it: its rows are still good and must be kept.
                s_log.warning(QStringLiteral("Database file is locked elsewhere, kept as it is : ") + path);
                return;
            }
            if (!isDamaged(error))
                return;
            finding = error.text();
        }
    }
    // The queue as far as it can still be read goes on in the fresh file (once: a file that
    // could not be moved aside is read again at the next try).
    const QList<Transaction::Ptr> readable = readablePending();
    for (const Transaction::Ptr& trans : readable) {
        const bool known = std::any_of(m_carried.cbegin(), m_carried.cend(),
            [&trans](const Transaction::Ptr& carried) { return carried->uuid() == trans->uuid(); });
        if (!known)
            m_carried.append(trans);
    }
    setAside(readable.isEmpty()
            ? finding
            : QStringLiteral("%1, %2 pending transaction(s) readable").arg(finding).arg(readable.size()));
}

void Database::setAside(const QString& why)
{
    // A file no statement can use would refuse every transaction of this run and of every run
    // after; kept beside for inspection, it no longer stands in the way.
    const QString path = m_database.path();
    const QString aside = path + QStringLiteral(".damaged-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    m_database.closeConnection();
    QFile file(path);
    if (!file.rename(aside)) {
        s_log.error(QStringLiteral("Database file is damaged (%1), could not move it aside to %2 (%3) : %4")
                        .arg(why, aside, file.errorString(), path));
        return;
    }
    // A journal left beside the new file would be played back into it.
    for (const QString& suffix :
        { QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm") }) {
        QFile companion(path + suffix);
        if (companion.exists() && !companion.rename(aside + suffix))
            s_log.error(QStringLiteral("Could not move %1 aside to %2 (%3)")
                            .arg(companion.fileName(), aside + suffix, companion.errorString()));
    }
    s_log.error(QStringLiteral("Database file is damaged (%1), moved aside to %2, starting a fresh one : %3")
                    .arg(why, aside, path));
}

QList<Transaction::Ptr> Database::readablePending() const
{
    // The table itself, not its index: a damaged index page must not hide good rows. A damaged
    // page of the table ends the reading there.
    QList<Transaction::Ptr> result;
    QSqlQuery query(m_database.database());
    if (!query.exec(QStringLiteral("SELECT * FROM Transactions NOT INDEXED WHERE sendStatus = 'PENDING'")))
        return result;
    while (query.next())
        result.append(deserialize(query));
    return result;
}

bool Database::execute(QSqlQuery& query) const
{
    if (m_database.execute(query))
        return true;
    if (isDamaged(query.lastError()))
        m_damaged = true;
    return false;
}

QSqlQuery Database::execute(const QString& sql) const
{
    QSqlQuery result = m_database.query(sql);
    execute(result);
    return result;
}

void Database::createTable(const QString& name, const QStringList& columns)
{
    if (m_database.tableExists(name))
        return;
    s_log.info(QStringLiteral("Creating table : ") + name);
    execute(QStringLiteral("CREATE TABLE %1 (%2)").arg(name, columns.join(QLatin1Char(','))));
}

bool Database::insertRecord(const QString& table, const DataRecord& record)
{
    QSqlQuery query = m_database.query(
        QStringLiteral("INSERT OR REPLACE INTO %1 (id, name, uuid) VALUES (?, ?, ?)").arg(table));
    query.addBindValue(record.id);
    query.addBindValue(text(record.name));
    query.addBindValue(text(record.uuid));
    return execute(query);
}

bool Database::insertRecords(const QString& table, const QList<DataRecord>& records, QString* refused)
{
    for (const DataRecord& record : records) {
        if (!insertRecord(table, record)) {
            *refused = QStringLiteral("record %1 %2").arg(record.id).arg(logQuote(record.name));
            return false;
        }
    }
    return true;
}

Database::DataRecord Database::selectRecord(const QString& table, int id) const
{
    QSqlQuery query = m_database.query(QStringLiteral("SELECT * FROM %1 WHERE id = ?").arg(table));
    query.addBindValue(id);
    if (!execute(query) || !query.next())
        return DataRecord();
    return DataRecord { query.value(0).toInt(), query.value(1).toString(), query.value(2).toString() };
}

QList<Database::DataRecord> Database::selectRecords(const QString& table) const
{
    QList<DataRecord> records;
    QSqlQuery query = execute(QStringLiteral("SELECT * FROM %1").arg(table));
    while (query.next())
        records.append(
            DataRecord { query.value(0).toInt(), query.value(1).toString(), query.value(2).toString() });
    return records;
}

Transaction::Ptr Database::deserialize(QSqlQuery& query) const
{
    Transaction::Ptr trans(new Transaction(nullptr));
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

void Database::reportOwnerOnly(OwnerOnlyFile::Outcome outcome) const
{
    const QString path = openSettings()->fileName();
    if (outcome == OwnerOnlyFile::Outcome::Tightened)
        s_log.warning(
            QStringLiteral("Settings store was readable by others, now by its owner only : ") + path);
    else if (outcome == OwnerOnlyFile::Outcome::Failed)
        s_log.warning(
            QStringLiteral("Could not make the settings store readable by its owner only : ") + path);
}

std::unique_ptr<QSettings> Database::openSettings() const
{
    if (m_settingsFile.isEmpty()) {
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
            QStringLiteral("oruv"), QStringLiteral("zelk-card-bo"));
    }
    return std::make_unique<QSettings>(m_settingsFile, QSettings::IniFormat);
}

} // namespace Backend
