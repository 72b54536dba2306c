#include "backend/DatabaseFile.h"

#include "Common/Log.h"

#include <QDateTime>
#include <QFile>
#include <QSqlError>

#include <sys/stat.h>

namespace Backend {

namespace {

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

DatabaseFile::DatabaseFile(
    const QString& path, const QList<Table>& tables, const QStringList& statements, const Log& log)
    : m_database(path, nullptr)
    , m_tables(tables)
    , m_statements(statements)
    , m_log(log)
{
}

DatabaseFile::~DatabaseFile() = default;

QVariant DatabaseFile::text(const QString& value)
{
    return value.isNull() ? QVariant(QStringLiteral("")) : QVariant(value);
}

void DatabaseFile::prepare(const std::function<int()>& rescue)
{
    setAsideIfDamaged(rescue);
    for (const Table& table : m_tables)
        createTable(table.name, table.columns);
    for (const QString& statement : m_statements)
        execute(statement);
    m_file = fileId();
}

DatabaseFile::FileId DatabaseFile::fileId() const
{
    struct stat st { };
    if (::stat(QFile::encodeName(m_database.path()).constData(), &st) != 0)
        return FileId();
    return FileId { true, quint64(st.st_dev), quint64(st.st_ino) };
}

DatabaseFile::Fault DatabaseFile::fault() const
{
    const FileId current = fileId();
    if (m_file.valid && !(current.valid && current.device == m_file.device && current.inode == m_file.inode))
        return Fault::Replaced;
    return m_damaged ? Fault::Malformed : Fault::None;
}

void DatabaseFile::leave(Fault fault, int pending)
{
    if (fault == Fault::Replaced) {
        m_log.error(QStringLiteral("Database file was removed or replaced while running, opening it anew "
                                   "with the %1 pending transaction(s) : %2")
                        .arg(pending)
                        .arg(m_database.path()));
        // One process shares one cache per path: the new file must not be opened beside the old.
        m_database.closeConnection();
    } else if (fault == Fault::Malformed) {
        setAside(QStringLiteral("database disk image is malformed, %1 pending transaction(s) readable")
                     .arg(pending));
    }
    m_damaged = false;
}

void DatabaseFile::setAsideIfDamaged(const std::function<int()>& rescue)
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
                m_log.warning(QStringLiteral("Database file is locked elsewhere, kept as it is : ") + path);
                return;
            }
            if (!isDamaged(error))
                return;
            finding = error.text();
        }
    }
    const int readable = rescue ? rescue() : 0;
    setAside(readable == 0
            ? finding
            : QStringLiteral("%1, %2 pending transaction(s) readable").arg(finding).arg(readable));
}

void DatabaseFile::setAside(const QString& why)
{
    // A file no statement can use would refuse every transaction of this run and of every run
    // after; kept beside for inspection, it no longer stands in the way.
    const QString path = m_database.path();
    const QString aside = path + QStringLiteral(".damaged-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    m_database.closeConnection();
    QFile file(path);
    if (!file.rename(aside)) {
        m_log.error(QStringLiteral("Database file is damaged (%1), could not move it aside to %2 (%3) : %4")
                        .arg(why, aside, file.errorString(), path));
        return;
    }
    // A journal left beside the new file would be played back into it.
    for (const QString& suffix :
        { QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm") }) {
        QFile companion(path + suffix);
        if (companion.exists() && !companion.rename(aside + suffix))
            m_log.error(QStringLiteral("Could not move %1 aside to %2 (%3)")
                            .arg(companion.fileName(), aside + suffix, companion.errorString()));
    }
    m_log.error(QStringLiteral("Database file is damaged (%1), moved aside to %2, starting a fresh one : %3")
                    .arg(why, aside, path));
}

bool DatabaseFile::execute(QSqlQuery& query) const
{
    if (m_database.execute(query))
        return true;
    if (isDamaged(query.lastError()))
        m_damaged = true;
    return false;
}

QSqlQuery DatabaseFile::execute(const QString& sql) const
{
    QSqlQuery result = m_database.query(sql);
    execute(result);
    return result;
}

void DatabaseFile::createTable(const QString& name, const QStringList& columns)
{
    if (m_database.tableExists(name))
        return;
    m_log.info(QStringLiteral("Creating table : ") + name);
    execute(QStringLiteral("CREATE TABLE %1 (%2)").arg(name, columns.join(QLatin1Char(','))));
}

} // namespace Backend
