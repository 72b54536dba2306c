#include "Common/SqlDatabase.h"

#include "Common/DatabaseConnection.h"
#include "Common/Log.h"

#include <QElapsedTimer>
#include <QSqlError>
#include <QThread>

namespace {

const Log s_log(QStringLiteral("SqlDatabase"));

// Same as the driver's default busy time-out.
constexpr qint64 LockWaitMs = 5000;

bool isTableLocked(const QSqlError& error)
{
    constexpr int SqliteLocked = 6;
    return SqlDatabase::resultCode(error) == SqliteLocked;
}

} // namespace

SqlDatabase::SqlDatabase(const QString& path, QObject* parent)
    : QObject(parent)
    , m_path(path)
{
}

SqlDatabase::~SqlDatabase()
{
    // Thread storage only cleans up at thread end; the owning thread's connection goes with us.
    if (m_connections.hasLocalData())
        m_connections.setLocalData(nullptr);
}

int SqlDatabase::resultCode(const QSqlError& error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? code & 0xff : -1;
}

DatabaseConnection* SqlDatabase::connection()
{
    if (!m_connections.hasLocalData() || !m_connections.localData()) {
        s_log.info(QStringLiteral("Creating new Database connection for thread ")
            + Log::debugText(QThread::currentThread()));
        m_connections.setLocalData(new DatabaseConnection(m_path));
    }
    return m_connections.localData();
}

QSqlDatabase SqlDatabase::database()
{
    return QSqlDatabase::database(connection()->name(), true);
}

void SqlDatabase::closeConnection()
{
    if (m_connections.hasLocalData())
        m_connections.setLocalData(nullptr);
}

QSqlQuery SqlDatabase::query(const QString& sql)
{
    QSqlQuery result(database());
    result.prepare(sql);
    return result;
}

SqlStatement SqlDatabase::statement(const QString& sql)
{
    // Opens the connection again if it was closed under us, as database() does.
    database();
    return connection()->statement(sql);
}

bool SqlDatabase::execute(QSqlQuery& query)
{
    // A statement that failed to prepare fails again here with a bare "No query"; its preparation
    // error is the one worth reporting.
    const QSqlError preparation = query.lastError();
    QElapsedTimer clock;
    clock.start();
    bool ok = query.exec();
    // Connections of one process share the cache, and with it table locks: a table that another
    // thread is writing reports "locked" at once instead of waiting like a busy file. Wait for it
    // as the driver waits for a busy file, rather than lose the statement.
    for (int pause = 1; !ok && isTableLocked(query.lastError()) && clock.elapsed() < LockWaitMs;
         pause = qMin(pause * 2, 20)) {
        QThread::msleep(pause);
        ok = query.exec();
    }
    const bool debug = Log::debugEnabled();
    if (debug)
        s_log.debug(QStringLiteral("Executed query : ") + query.executedQuery());
    if (ok && debug) {
        s_log.debug(
            QStringLiteral("Operation completed in : ") + QString::number(clock.elapsed()) + " msec(s)");
    } else if (!ok) {
        s_log.error(QStringLiteral("Could not execute query : ") + query.executedQuery());
        const QSqlError error
            = preparation.type() == QSqlError::StatementError ? preparation : query.lastError();
        s_log.error(error.text());
    }
    return ok;
}

QSqlQuery SqlDatabase::execute(const QString& sql)
{
    QSqlQuery result = query(sql);
    execute(result);
    return result;
}

bool SqlDatabase::tableExists(const QString& name)
{
    const QStringList tables = database().tables(QSql::Tables);
    for (const QString& table : tables) {
        if (table.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

int SqlDatabase::userVersion()
{
    QSqlQuery query(database());
    if (!query.exec(QStringLiteral("PRAGMA user_version;")) || !query.next())
        return 0;
    return query.value(0).toInt();
}

bool SqlDatabase::setUserVersion(int version)
{
    QSqlQuery query(database());
    return query.exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
}
