#include "support/SqlFile.h"

#include <QAtomicInt>
#include <QDebug>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtEndian>

namespace {

// Numbers the connection names, so two SqlFile objects on one path, even in different threads,
// never share or replace a connection.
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
    // With false, the named connection is only looked up and is not opened again.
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
    // When exec failed, next() is false at once, so a failed statement yields an empty list.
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
        // Only origin "c" counts, so indexes SQLite makes for UNIQUE ("u") and PRIMARY KEY ("pk")
        // constraints are skipped.
        if (index.at(3).toString() == QLatin1String("c"))
            names.append(index.at(1).toString());
    }
    return names;
}

bool SqlFile::damageTree(const QString& path, const QString& name)
{
    qint64 root = 0;
    qint64 pageSize = 0;
    {
        const SqlFile file(path);
        const QList<QVariantList> tree
            = file.rows(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = '%1'").arg(name));
        const QList<QVariantList> size = file.rows(QStringLiteral("PRAGMA page_size"));
        if (tree.isEmpty() || size.isEmpty())
            return false;
        root = tree.first().first().toLongLong();
        pageSize = size.first().first().toLongLong();
    }
    // The block above has destroyed its SqlFile, so its connection is gone before the raw write.
    QFile file(path);
    // Page numbers start at 1, so page 3 of 4096-byte pages starts at offset 8192. A root below 2
    // is refused, which leaves page 1 with its header and schema untouched.
    if (root < 2 || pageSize <= 0 || !file.open(QIODevice::ReadWrite) || !file.seek((root - 1) * pageSize)
        || file.write(QByteArray(int(pageSize), char(0xff))) != pageSize)
        return false;
    // The file change counter, big-endian at offset 24.
    uchar counter[4] = {};
    if (!file.seek(24) || file.read(reinterpret_cast<char*>(counter), 4) != 4)
        return false;
    qToBigEndian<quint32>(qFromBigEndian<quint32>(counter) + 1, counter);
    return file.seek(24) && file.write(reinterpret_cast<const char*>(counter), 4) == 4 && file.flush();
}
