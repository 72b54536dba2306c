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
    if (!db.open())
        s_log.error(QStringLiteral("Database open failed : ") + db.lastError().text());
}

DatabaseConnection::~DatabaseConnection()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}
