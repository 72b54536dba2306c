#pragma once

#include "Common/OwnerOnlyFile.h"
#include "Common/SqlDatabase.h"
#include "backend/Transaction.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

class Config;
class QSettings;

namespace Backend {

// The back office's local store: customs offices, locations, parameters, blacklist and the
// transaction queue in one SQLite file, and the API key in the per-user settings store.
// Every call is synchronous and runs its SQL on the calling thread's connection.
class Database : public QObject {
    Q_OBJECT

public:
    struct DataRecord {
        int id = 0;
        QString name;
        QString uuid;

        bool operator==(const DataRecord& other) const
        {
            return id == other.id && name == other.name && uuid == other.uuid;
        }
        bool operator!=(const DataRecord& other) const { return !(*this == other); }
    };

    using Clock = std::function<QDateTime()>;

    static const QStringList RecordSchema;
    static const QStringList ParametersSchema;
    static const QStringList BlacklistSchema;
    static const QStringList TransactionsSchema;

    // The longest wait between two send attempts; a schedule further ahead than this can only
    // come from a clock that was set back, and counts as due.
    static const int MaxRetryDelaySec = 21600;

    // `path` is the SQLite file; `settingsFile`, when given, is an INI file that stands in for
    // the per-user settings store of organisation "oruv", application "zelk-card-bo".
    Database(Config& config, QObject* parent = nullptr, const QString& path = QStringLiteral("terminal.db"),
        const QString& settingsFile = QString());
    ~Database() override;

    // Source of "now" (local time) for the queue; an empty function restores the system clock.
    void setClock(Clock clock);
    QDateTime now() const;

    // False when the statement failed. A uid already listed stays listed: no failure.
    bool blacklistAdd(const QString& uid);
    bool blacklistRemove(const QString& uid);
    // blacklistAdd for each of `added`, then blacklistRemove for each of `removed`, in one SQLite
    // transaction: one write to the disk for the list rather than one for each card. False when
    // any card of it was refused or the transaction could not be committed; nothing of the list
    // is then stored, and an error line names the card refused.
    bool blacklistApply(const QStringList& added, const QStringList& removed);
    bool isBlacklisted(const QString& uid) const;

    int transCount(const QString& status) const;
    // Queues the transaction as pending and due now. An empty uid is replaced by a new one
    // (written back into the record). False, with a critical log line carrying the
    // transaction's JSON, when it could not be stored.
    bool transAdd(Transaction::Ptr trans);
    // Stores the transaction with its send details as they are (a transaction kept in memory
    // while the file refused it); a row of that uid already there stays as it is. False when it
    // could not be stored.
    bool transKeep(Transaction::Ptr trans);
    // Writes the transaction's content (type, time, serial, card, record id, error) over the row of
    // its uid, leaving its send details; false when no row changed.
    bool transComplete(Transaction::Ptr trans);
    // Writes the send details back to the row of the record's uid; false when no row changed.
    bool transUpdate(Transaction::Ptr trans);
    // Deletes sent transactions whose last attempt is older than `before`; the number deleted.
    int transCleanup(const QDateTime& before);
    QList<Transaction::Ptr> transPending() const;
    // Pending rows whose schedule is due, latest schedule first.
    QList<Transaction::Ptr> transDueForSend() const;
    // A file removed, or another renamed onto its path, while running is still the one open, and
    // SQLite refuses every write to it from then on; a file a statement found malformed refuses
    // them too. When the path no longer names the file open, or a statement found the file
    // damaged (which is then moved aside as at start), opens the path anew as at start and
    // carries the rows still pending (those still readable) over (a row the new file already has
    // stays as it is there): true once they are all in. False when the file is the one open and
    // sound, or when the new one does not take them yet; they are then tried at the next call.
    // The queue writes call it when they fail, the sender at each run. For the calling thread's
    // connection.
    bool recoverFile();

    // Each list in one write to the disk, like blacklistApply: false, with nothing of the list
    // stored, when a record of it was refused or the write could not be committed. The signal
    // is emitted either way.
    bool setCustoms(const QList<DataRecord>& records);
    bool setLocations(const QList<DataRecord>& records);
    QList<DataRecord> customs() const;
    QList<DataRecord> locations() const;
    DataRecord findCustoms(int id) const;
    DataRecord findLocation(int id) const;

    QVariant param(const QString& key) const;
    void setParam(const QString& key, const QVariant& value);
    QStringList paramKeys() const;

signals:
    void paramChanged(const QString& key, const QVariant& value);
    void customsChanged();
    void locationsChanged();

private:
    // Which file a path names, by device and inode; not valid when there is none.
    struct FileId {
        bool valid = false;
        quint64 device = 0;
        quint64 inode = 0;
    };

    // What a start does to the file at the path: sets it aside when damaged (keeping its pending
    // rows still readable to be carried over), creates what it lacks and remembers which file it
    // is.
    void prepareFile();
    // Inserts the rows to carry over into the file at the path; true once they are all in.
    bool carryOver();
    FileId fileId() const;
    // The row as a new pending one, or, `carried`, with its send details unless the uuid is there.
    bool insertTransaction(const Transaction& trans, bool carried);
    // False when the statement failed; `changed` is the number of rows it changed.
    bool updateTransaction(const Transaction& trans, int* changed);
    // Moves the file aside (with its journals) when SQLite does not take it as a database or its
    // pages do not pass SQLite's check, so that the run starts with a fresh one; its pending rows
    // still readable are kept in m_carried. A file that is only locked is left as it is.
    void setAsideIfDamaged();
    // Moves the damaged file and its journals aside; `why` is SQLite's finding.
    void setAside(const QString& why);
    // Pending rows read from the file open, as many as can still be read.
    QList<Transaction::Ptr> readablePending() const;
    // Runs a statement of this store; a failure that shows the file damaged is remembered, so
    // that the next recoverFile() leaves the file behind.
    bool execute(QSqlQuery& query) const;
    QSqlQuery execute(const QString& sql) const;
    void createTable(const QString& name, const QStringList& columns);
    bool insertRecord(const QString& table, const DataRecord& record);
    bool insertRecords(const QString& table, const QList<DataRecord>& records, QString* refused);
    // Runs `work` in one SQLite transaction (`what` names it in the error line); false when
    // `work` fails (it stops at the first statement refused and names it in `refused`) or the
    // transaction could not be committed, and nothing of it is then stored.
    bool inOneWrite(const QString& what, const std::function<bool(QString* refused)>& work);
    DataRecord selectRecord(const QString& table, int id) const;
    QList<DataRecord> selectRecords(const QString& table) const;
    Transaction::Ptr deserialize(QSqlQuery& query) const;
    std::unique_ptr<QSettings> openSettings() const;
    // Logs what making the settings store owner-only did, when it matters.
    void reportOwnerOnly(OwnerOnlyFile::Outcome outcome) const;

    Config& m_config;
    mutable SqlDatabase m_database;
    QString m_settingsFile;
    Clock m_clock;
    FileId m_file;
    // Pending rows of a file that is no longer at the path, until the new file has them.
    QList<Transaction::Ptr> m_carried;
    bool m_reopening = false;
    // A statement found the file open malformed.
    mutable bool m_damaged = false;
};

} // namespace Backend

Q_DECLARE_METATYPE(Backend::Database::DataRecord)
