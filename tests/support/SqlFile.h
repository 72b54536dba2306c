#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantList>

// A connection of its own to an SQLite file, apart from the program's, for fixtures that read or
// write the file behind the program's back. Closed again when it goes.
class SqlFile {
public:
    explicit SqlFile(const QString& path);
    ~SqlFile();
    SqlFile(const SqlFile&) = delete;
    SqlFile& operator=(const SqlFile&) = delete;

    QSqlDatabase database() const;
    // Both warn with the statement when it fails.
    bool exec(const QString& sql) const;
    QList<QVariantList> rows(const QString& sql) const;
    // The indexes made for a table with CREATE INDEX; those of its keys are left out.
    QStringList createdIndexes(const QString& table) const;

private:
    QString m_name;
};
