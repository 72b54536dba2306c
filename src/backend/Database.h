#pragma once

#include "backend/ApiKeyStore.h"
#include "backend/DatabaseFile.h"
#include "backend/Transaction.h"
#include "backend/TransactionQueue.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

class Config;

namespace Backend {

// The back office's local store: customs offices, locations, parameters, blacklist and the
// transaction queue in one SQLite file, and the API key in the per-user settings store.
// It keeps the reference data itself; the file's care, the queue and the API key are parts of
// their own, which it owns. Every call is synchronous and runs its SQL on the calling thread's
// connection.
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

    using Clock = TransactionQueue::Clock;

    static const QStringList RecordSchema;
    static const QStringList ParametersSchema;
    static const QStringList BlacklistSchema;
    static const QStringList TransactionsSchema;

    // The longest wait between two send attempts; a schedule further ahead than this can only
    // come from a clock that was set back, and counts as due.
    static const int MaxRetryDelaySec = TransactionQueue::MaxRetryDelaySec;

    // `path` is the SQLite file; `settingsFile`, when given, is an INI file that stands in for
    // the per-user settings store of organisation "oruv", application "zelk-card-bo".
    Database(Config& config, QObject* parent = nullptr, const QString& path = QStringLiteral("terminal.db"),
        const QString& settingsFile = QString());
    ~Database() override;

    // Source of "now" (local time) for the queue; an empty function restores the system clock.
    void setClock(Clock clock) { m_queue.setClock(std::move(clock)); }
    QDateTime now() const { return m_queue.now(); }

    // False when the statement failed. A uid already listed stays listed: no failure.
    bool blacklistAdd(const QString& uid);
    bool blacklistRemove(const QString& uid);
    // blacklistAdd for each of `added`, then blacklistRemove for each of `removed`, in one SQLite
    // transaction: one write to the disk for the list rather than one for each card. False when
    // any card of it was refused or the transaction could not be committed; nothing of the list
    // is then stored, and an error line names the card refused.
    bool blacklistApply(const QStringList& added, const QStringList& removed);
    bool isBlacklisted(const QString& uid) const;

    // The transaction queue, as TransactionQueue's count, add, keep, complete, update, cleanup,
    // pending, dueForSend and recoverFile tell. The queue writes call recoverFile() when they
    // fail, the sender at each run: a file removed, or another renamed onto its path, while
    // running is still the one open, and SQLite refuses every write to it from then on.
    int transCount(const QString& status) const { return m_queue.count(status); }
    bool transAdd(Transaction::Ptr trans) { return m_queue.add(trans); }
    bool transKeep(Transaction::Ptr trans) { return m_queue.keep(trans); }
    bool transComplete(Transaction::Ptr trans) { return m_queue.complete(trans); }
    bool transUpdate(Transaction::Ptr trans) { return m_queue.update(trans); }
    int transCleanup(const QDateTime& before) { return m_queue.cleanup(before); }
    QList<Transaction::Ptr> transPending() const { return m_queue.pending(); }
    QList<Transaction::Ptr> transDueForSend() const { return m_queue.dueForSend(); }
    bool recoverFile() { return m_queue.recoverFile(); }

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
    bool insertRecord(const QString& table, const DataRecord& record);
    bool insertRecords(const QString& table, const QList<DataRecord>& records, QString* refused);
    // Runs `work` in one SQLite transaction (`what` names it in the error line); false when
    // `work` fails (it stops at the first statement refused and names it in `refused`) or the
    // transaction could not be committed, and nothing of it is then stored.
    bool inOneWrite(const QString& what, const std::function<bool(QString* refused)>& work);
    DataRecord selectRecord(const QString& table, int id) const;
    QList<DataRecord> selectRecords(const QString& table) const;

    Config& m_config;
    DatabaseFile m_file;
    TransactionQueue m_queue;
    ApiKeyStore m_apiKey;
};

} // namespace Backend

Q_DECLARE_METATYPE(Backend::Database::DataRecord)
