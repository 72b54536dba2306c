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

    // Writes garbage over the root page of the named table or index of the file, as a power cut
    // may leave it, and counts a change in the header, so that every connection open on the file
    // reads the page anew. The schema and the other pages stay readable. False when there is no
    // such table or index or the file could not be written.
    static bool damageTree(const QString& path, const QString& name);

private:
    QString m_name;
};
