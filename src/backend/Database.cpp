/*
 * Implements the local store over one SQLite file and the settings store. The constructor builds
 * the file handler with the five tables and the send-state index, then the transaction queue over
 * that file, then the API key store. Blacklist changes and the customs and location lists go
 * through inOneWrite, so each batch is committed as a whole or, when a statement is refused,
 * rolled back. Parameters live in the Parameters table, except "apiKey", which is routed to the
 * key store on both read and write. Reads give empty or default values when a statement fails.
 */
#include "backend/Database.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"

#include <QSqlError>

namespace Backend {

namespace {

const Log s_log(QStringLiteral("Backend::Database"));
const QString ApiKey = QStringLiteral("apiKey");

// Customs and Locations share one schema. Each table is created only where it is missing.
QList<DatabaseFile::Table> tables()
{
    return {
        { QStringLiteral("Customs"), Database::RecordSchema },
        { QStringLiteral("Locations"), Database::RecordSchema },
        { QStringLiteral("Parameters"), Database::ParametersSchema },
        { QStringLiteral("Blacklist"), Database::BlacklistSchema },
        { QStringLiteral("Transactions"), Database::TransactionsSchema },
    };
}

// Sent rows stay in the table for good, and the sender and the status look rows up by send
// state on the event loop: without an index each lookup reads the terminal's whole history.
// Made on every start, so a file from an earlier version gets it too.
const QString SendStateIndex = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS TransactionsBySendState ON Transactions (sendStatus, sendSchedDate)");

} // namespace

// selectRecord and selectRecords read "SELECT *" results by position (0 id, 1 name, 2 uuid), so
// this column order must not change.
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
    , m_file(path, tables(), { SendStateIndex }, s_log)
    , m_queue(m_file, s_log)
    , m_apiKey(settingsFile, s_log)
{
    // m_file is declared before m_queue, so the queue is constructed over an already constructed
    // file. The queue is opened here, before any other call reaches the file.
    m_queue.open();
    // The settings store holds the API key.
    m_apiKey.protect();
}

Database::~Database() = default;

bool Database::blacklistAdd(const QString& uid)
{
    // A card listed twice (announced again after a list that was not stored, say) is listed.
    QSqlQuery query = m_file.query(QStringLiteral("INSERT OR IGNORE INTO Blacklist (uid) VALUES (?)"));
    // A null uid would bind as SQL NULL; text() binds empty text instead.
    query.addBindValue(DatabaseFile::text(uid));
    return m_file.execute(query);
}

bool Database::blacklistRemove(const QString& uid)
{
    QSqlQuery query = m_file.query(QStringLiteral("DELETE FROM Blacklist WHERE uid = ?"));
    query.addBindValue(DatabaseFile::text(uid));
    return m_file.execute(query);
}

// Adds run before removes, so a uid in both lists ends up unlisted. For example, added {A, B} and
// removed {B} leave only A listed.
bool Database::blacklistApply(const QStringList& added, const QStringList& removed)
{
    // A card left out while the version moves on past it would never be asked for again.
    return inOneWrite(QStringLiteral("the blacklist"), [&](QString* refused) {
        // The loop stops at the first refused card and names it, which ends the whole batch.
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
    // If the connection cannot start a transaction, `batched` is false and each statement commits
    // on its own.
    QSqlDatabase connection = m_file.connection();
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
        // The rollback undoes only what the transaction wrote. When unbatched, the earlier
        // statements stay stored, as the log line says.
        if (batched)
            connection.rollback();
        return false;
    }
    // Unbatched work has nothing to commit and counts as stored once `work` succeeds.
    if (!batched || connection.commit())
        return true;
    s_log.error(QStringLiteral("Could not store %1 : %2").arg(what, connection.lastError().text()));
    // A failed commit may leave the transaction open; the rollback closes it so the next write
    // starts clean.
    connection.rollback();
    return false;
}

bool Database::isBlacklisted(const QString& uid) const
{
    QSqlQuery query = m_file.query(QStringLiteral("SELECT * FROM Blacklist WHERE uid = ?"));
    query.addBindValue(DatabaseFile::text(uid));
    // A failed query and an unlisted uid both give false.
    return m_file.execute(query) && query.next();
}

bool Database::setCustoms(const QList<DataRecord>& records)
{
    // INSERT OR REPLACE replaces a record with the same id and keeps rows whose ids are absent
    // from `records`.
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
    // The API key is never read from the Parameters table, only from the settings store.
    if (key == ApiKey)
        return QVariant(m_apiKey.read());
    QSqlQuery query = m_file.query(QStringLiteral("SELECT value FROM Parameters WHERE key = ?"));
    query.addBindValue(DatabaseFile::text(key));
    // An invalid QVariant means the key is absent or the query failed.
    if (!m_file.execute(query) || !query.next())
        return QVariant();
    // Values were stored as text, so this is the stored string form of the value.
    return query.value(0);
}

void Database::setParam(const QString& key, const QVariant& value)
{
    // Writing an equal value is skipped, so no signal is emitted for it.
    if (param(key) == value)
        return;

    if (key == ApiKey) {
        m_apiKey.write(value);
        emit paramChanged(key, value);
        return;
    }

    QSqlQuery query
        = m_file.query(QStringLiteral("INSERT OR REPLACE INTO Parameters (key, value) VALUES (?, ?)"));
    query.addBindValue(DatabaseFile::text(key));
    // An invalid value is bound as a null string. The row stays, so paramKeys still lists the key.
    query.addBindValue(value.isValid() ? QVariant(value.toString()) : QVariant(QVariant::String));
    // paramChanged is emitted only when the write succeeded.
    if (m_file.execute(query))
        emit paramChanged(key, value);
}

QStringList Database::paramKeys() const
{
    QStringList keys;
    // A failed query yields no rows, and the list then holds only "apiKey".
    QSqlQuery query = m_file.execute(QStringLiteral("SELECT key FROM Parameters"));
    while (query.next())
        keys.append(query.value(0).toString());
    // "apiKey" is always listed, even when no key is stored, because it has no row in the table.
    keys.append(ApiKey);
    return keys;
}

bool Database::insertRecord(const QString& table, const DataRecord& record)
{
    // The table name is spliced in by arg(). Only the fixed names "Customs" and "Locations" reach
    // it, from setCustoms and setLocations.
    QSqlQuery query = m_file.query(
        QStringLiteral("INSERT OR REPLACE INTO %1 (id, name, uuid) VALUES (?, ?, ?)").arg(table));
    query.addBindValue(record.id);
    query.addBindValue(DatabaseFile::text(record.name));
    query.addBindValue(DatabaseFile::text(record.uuid));
    return m_file.execute(query);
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
    QSqlQuery query = m_file.query(QStringLiteral("SELECT * FROM %1 WHERE id = ?").arg(table));
    query.addBindValue(id);
    // An absent id and a failed query both give a record with id 0 and empty name and uuid.
    if (!m_file.execute(query) || !query.next())
        return DataRecord();
    return DataRecord { query.value(0).toInt(), query.value(1).toString(), query.value(2).toString() };
}

QList<Database::DataRecord> Database::selectRecords(const QString& table) const
{
    QList<DataRecord> records;
    QSqlQuery query = m_file.execute(QStringLiteral("SELECT * FROM %1").arg(table));
    while (query.next())
        records.append(
            DataRecord { query.value(0).toInt(), query.value(1).toString(), query.value(2).toString() });
    return records;
}

} // namespace Backend
