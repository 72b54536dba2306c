#include "Common/DatabaseConnection.h"

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlError>
#include <QUuid>

DatabaseConnection::DatabaseConnection(const QString& path)
    : m_name(QUuid::createUuid().toString())
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE"));
    if (!db.open())
        qCritical().noquote().nospace()
            << "[SqlDatabase] ERROR: Database open failed : " << db.lastError().text();
}

DatabaseConnection::~DatabaseConnection()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}
