/*
 * Opens a SQLite connection under a UUID name and keeps one prepared query per SQL text. Each kept
 * query goes to one holder at a time, tracked by a shared Use flag.
 */
#include "Common/DatabaseConnection.h"

#include "Common/Log.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QUuid>

namespace {

const Log s_log(QStringLiteral("SqlDatabase"));

} // namespace

DatabaseConnection::DatabaseConnection(const QString& path)
    : m_name(QUuid::createUuid().toString())
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE"));
    // A failed open is only logged; the object is still constructed.
    if (!db.open())
        s_log.error(QStringLiteral("Database open failed : ") + db.lastError().text());
}

DatabaseConnection::~DatabaseConnection()
{
    // Kept queries are dropped first and the local handle ends inside its scope, so nothing here
    // still refers to the connection when it is removed.
    m_statements.clear();
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

SqlStatement DatabaseConnection::statement(const QString& sql)
{
    const auto kept = m_statements.constFind(sql);
    // A missing entry counts as Spoilt, so a new query is prepared and kept; a Spoilt entry is
    // replaced the same way by insert.
    const SqlStatement::Use use = kept == m_statements.constEnd() ? SqlStatement::Use::Spoilt : *kept->use;
    // A free kept query is marked Held and shared with its holder through the same Use pointer.
    if (use == SqlStatement::Use::Free) {
        *kept->use = SqlStatement::Use::Held;
        return SqlStatement(kept->query, kept->use);
    }
    QSqlQuery query(QSqlDatabase::database(m_name, false));
    // A held one stays with its holder; this use gets its own.
    if (!query.prepare(sql) || use == SqlStatement::Use::Held)
        return SqlStatement(query, nullptr);
    auto state = std::make_shared<SqlStatement::Use>(SqlStatement::Use::Held);
    m_statements.insert(sql, Kept { query, state });
    return SqlStatement(query, state);
}
