#pragma once

#include "Common/SqlStatement.h"

#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QThreadStorage>

class DatabaseConnection;

// Access to one SQLite file with one connection per calling thread, opened on the thread's first
// use and removed when the thread ends (or, for the owning thread, with this object). The object
// must outlive every other thread that uses it.
class SqlDatabase : public QObject {
    Q_OBJECT

public:
    explicit SqlDatabase(const QString& path, QObject* parent = nullptr);
    ~SqlDatabase() override;

    QString path() const { return m_path; }

    // SQLite's primary result code of a failed statement, or -1 when it did not come from SQLite.
    static int resultCode(const QSqlError& error);

    QSqlDatabase database();
    // Closes the calling thread's connection (no query of it may be alive); the next use opens
    // the file anew.
    void closeConnection();
    QSqlQuery query(const QString& sql);
    // The same, prepared once per connection for statements run again and again (see SqlStatement).
    SqlStatement statement(const QString& sql);
    bool execute(QSqlQuery& query);
    QSqlQuery execute(const QString& sql);
    bool tableExists(const QString& name);
    int userVersion();
    bool setUserVersion(int version);

private:
    DatabaseConnection* connection();

    const QString m_path;
    QThreadStorage<DatabaseConnection*> m_connections;
};
