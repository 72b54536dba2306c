#include "support/SqlFile.h"

#include <QAtomicInt>
#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

QAtomicInt s_connections;

} // namespace

SqlFile::SqlFile(const QString& path)
    : m_name(QStringLiteral("SqlFile-%1").arg(s_connections.fetchAndAddRelaxed(1)))
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    db.setDatabaseName(path);
    if (!db.open())
        qWarning() << "cannot open" << path << db.lastError().text();
}

SqlFile::~SqlFile()
{
    QSqlDatabase::removeDatabase(m_name);
}

QSqlDatabase SqlFile::database() const
{
    return QSqlDatabase::database(m_name, false);
}

bool SqlFile::exec(const QString& sql) const
{
    QSqlQuery query(database());
    const bool ok = query.exec(sql);
    if (!ok)
        qWarning() << "statement failed:" << sql << query.lastError().text();
    return ok;
}

QList<QVariantList> SqlFile::rows(const QString& sql) const
{
    QList<QVariantList> rows;
    QSqlQuery query(database());
    if (!query.exec(sql))
        qWarning() << "statement failed:" << sql << query.lastError().text();
    while (query.next()) {
        QVariantList row;
        for (int i = 0; i < query.record().count(); ++i)
            row.append(query.value(i));
        rows.append(row);
    }
    return rows;
}

QStringList SqlFile::createdIndexes(const QString& table) const
{
    QStringList names;
    // Columns: seq, name, unique, origin ("c" for CREATE INDEX), partial.
    for (const QVariantList& index : rows(QStringLiteral("PRAGMA index_list(%1)").arg(table))) {
        if (index.at(3).toString() == QLatin1String("c"))
            names.append(index.at(1).toString());
    }
    return names;
}
