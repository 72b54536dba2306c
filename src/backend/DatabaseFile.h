#pragma once

#include "Common/SqlDatabase.h"
#include "Common/SqlStatement.h"

#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

class Log;

namespace Backend {

// The SQLite file of the back office's store, and its care. Each preparation (at start, and when
// the file is opened anew) checks every page of a file already there: one SQLite does not take
// as a database, or whose pages fail the check, is moved aside with its journals, and a fresh one
// takes its place; the store's tables are created where missing. While running, a statement that
// finds the file malformed, or the file removed or replaced under the one open, leaves it unable
// to serve until it is left and prepared anew. What is worth keeping of a file that goes is read
// by its users while it is still open. For the calling thread's connection.
class DatabaseFile {
public:
    struct Table {
        QString name;
        QStringList columns;
    };

    // Why the file open can serve no more.
    enum class Fault { None, Replaced, Malformed };

    // `tables` are created where missing at each preparation, and `statements` run after them;
    // `log` outlives this object.
    DatabaseFile(
        const QString& path, const QList<Table>& tables, const QStringList& statements, const Log& log);
    ~DatabaseFile();

    QString path() const { return m_database.path(); }

    // What a start does to the file at the path: sets it aside when damaged, creates what it
    // lacks and remembers which file it is. `rescue` reads what is to be kept of a damaged file,
    // before it goes, and gives the number of pending transactions it read.
    void prepare(const std::function<int()>& rescue);
    Fault fault() const;
    // Leaves the file open for its fault, from which `pending` transactions were read: a
    // replaced one is closed, a malformed one set aside. prepare() makes the next.
    void leave(Fault fault, int pending);

    QSqlDatabase connection() const { return m_database.database(); }
    QSqlQuery query(const QString& sql) const { return m_database.query(sql); }
    SqlStatement statement(const QString& sql) const { return m_database.statement(sql); }
    // Runs a statement of the store; a failure that shows the file damaged is remembered, so
    // that fault() tells it.
    bool execute(QSqlQuery& query) const;
    QSqlQuery execute(const QString& sql) const;

    // A null QString would bind as SQL NULL; text columns hold empty text instead.
    static QVariant text(const QString& value);

private:
    // Which file a path names, by device and inode; not valid when there is none.
    struct FileId {
        bool valid = false;
        quint64 device = 0;
        quint64 inode = 0;
    };

    FileId fileId() const;
    // Moves the file aside (with its journals) when SQLite does not take it as a database or its
    // pages do not pass SQLite's check, so that the run starts with a fresh one. A file that is
    // only locked is left as it is.
    void setAsideIfDamaged(const std::function<int()>& rescue);
    // Moves the damaged file and its journals aside; `why` is SQLite's finding.
    void setAside(const QString& why);
    void createTable(const QString& name, const QStringList& columns);

    mutable SqlDatabase m_database;
    const QList<Table> m_tables;
    const QStringList m_statements;
    const Log& m_log;
    FileId m_file;
    // A statement found the file open malformed.
    mutable bool m_damaged = false;
};

} // namespace Backend
