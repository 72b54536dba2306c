/*
 * Exercises SqlDatabase, a wrapper over Qt's SQLite driver, against a database file in a fresh
 * temporary directory for each test. Connections are per thread, named by a UUID and opened with a
 * shared cache. The tests check that every statement is logged as executed, that each failure logs
 * the statement and the driver's error, and how tableExists, the user version and date conversion
 * behave. Further tests cover retrying after a failed open, removing a connection with its object
 * or its thread, concurrent writers, and SqlStatement handles that reuse prepared statements.
 * LogCapture counts log lines, so tests check how often a connection was created.
 */
#include "Common/Conversions.h"
#include "Common/SqlDatabase.h"

#include "support/LogCapture.h"
#include "support/TestTime.h"

#include <QSqlError>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// The thread's identity follows this prefix, so tests count creation lines by the prefix alone.
const QString CreatedLine = QStringLiteral("[SqlDatabase] Creating new Database connection for thread ");

// The debug line of the executed statement comes right before the line of its failure.
bool executedBeforeOutcome(const LogCapture& log, const QString& sql)
{
    const QStringList lines = log.texts();
    // indexOf finds only the first exact match. value() returns an empty string past the end, so a
    // missing outcome line gives false rather than an out-of-range read.
    const int executed = lines.indexOf("[SqlDatabase] Executed query : " + sql);
    return executed >= 0 && log.lines().at(executed).type == QtDebugMsg
        && lines.value(executed + 1) == "[SqlDatabase] ERROR: Could not execute query : " + sql;
}

} // namespace

class tst_SqlDatabase : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void connectionCreatedOncePerThread();
    void preparedQueryWithBoundValues();
    void executeReturnsRowsAndLogsDuration();
    void failingStatementIsLoggedAndReported();
    void tableExistsIgnoresCaseAndViews();
    void userVersion();
    void datesBindAsTextOrNull();
    void failedOpenIsLoggedOnceAndRetried();
    void connectionRemovedWithObject();
    void twoThreadsWriteConcurrently();
    void keptStatementRunsAgain();
    void keptStatementHoldsNoLock();
    void keptStatementAfterAFailure();

private:
    // Held by pointer so that cleanup can delete the directory, and any database file in it,
    // before the next test's init.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

void tst_SqlDatabase::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = m_dir->filePath(QStringLiteral("terminal.db"));
}

void tst_SqlDatabase::cleanup()
{
    m_dir.reset();
}

void tst_SqlDatabase::connectionCreatedOncePerThread()
{
    LogCapture log;
    SqlDatabase db(m_path);
    // Taken before first use, so the later count shows that this object adds exactly one named
    // connection.
    const QStringList before = QSqlDatabase::connectionNames();

    QVERIFY(db.execute("CREATE TABLE t (a INTEGER)").isActive());
    QSqlQuery insert = db.query("INSERT INTO t VALUES (1)");
    QVERIFY(db.execute(insert));
    QVERIFY(db.tableExists("t"));
    // Four uses on one thread produce one creation line, so the connection is reused rather than
    // reopened per call.
    QCOMPARE(log.count(CreatedLine), 1);

    const QSqlDatabase connection = db.database();
    QVERIFY(connection.isOpen());
    QCOMPARE(connection.driverName(), QString("QSQLITE"));
    QCOMPARE(connection.databaseName(), m_path);
    QCOMPARE(connection.connectOptions(), QString("QSQLITE_ENABLE_SHARED_CACHE"));
    // A connection name that does not parse as a UUID yields a null QUuid and fails this check.
    QVERIFY(!QUuid(connection.connectionName()).isNull());
    QCOMPARE(QSqlDatabase::connectionNames().size(), before.size() + 1);

    // Another object on the same file has its own connection.
    SqlDatabase other(m_path);
    QVERIFY(other.database().connectionName() != connection.connectionName());
    QCOMPARE(log.count(CreatedLine), 2);
}

void tst_SqlDatabase::preparedQueryWithBoundValues()
{
    SqlDatabase db(m_path);
    QVERIFY(db.execute("CREATE TABLE Params (key TEXT PRIMARY KEY, value TEXT)").isActive());

    QSqlQuery insert = db.query("INSERT INTO Params (key, value) VALUES (?, ?)");
    insert.addBindValue("id");
    // The bound text looks like SQL, yet it is stored as a plain value, and the table still exists
    // afterwards.
    insert.addBindValue("it's; DROP TABLE Params; --");
    QVERIFY(db.execute(insert));

    QSqlQuery select = db.query("SELECT value FROM Params WHERE key = ?");
    select.addBindValue("id");
    QVERIFY(db.execute(select));
    QVERIFY(select.next());
    QCOMPARE(select.value(0).toString(), QString("it's; DROP TABLE Params; --"));
    QVERIFY(db.tableExists("Params"));
}

void tst_SqlDatabase::executeReturnsRowsAndLogsDuration()
{
    SqlDatabase db(m_path);
    db.execute("CREATE TABLE t (a INTEGER)");
    db.execute("INSERT INTO t VALUES (1), (2), (3)");

    LogCapture log;
    QSqlQuery rows = db.execute("SELECT a FROM t ORDER BY a");
    QVERIFY(rows.isActive());
    // An active query starts before its first row, so value() is only valid after next().
    QVERIFY(!rows.isValid()); // before the first row
    QList<int> values;
    while (rows.next())
        values.append(rows.value(0).toInt());
    QCOMPARE(values, (QList<int> { 1, 2, 3 }));

    const QStringList debug = log.texts(QtDebugMsg);
    QVERIFY(debug.contains("[SqlDatabase] Executed query : SELECT a FROM t ORDER BY a"));
    // Anchored at both ends; any whole number of milliseconds matches.
    const QRegularExpression completed("^\\[SqlDatabase\\] Operation completed in : \\d+ msec\\(s\\)$");
    QCOMPARE(debug.filter(completed).size(), 1);
    QVERIFY(log.texts(QtCriticalMsg).isEmpty());
}

void tst_SqlDatabase::failingStatementIsLoggedAndReported()
{
    SqlDatabase db(m_path);
    LogCapture log;

    QSqlQuery broken = db.query("SELEC oops FROM nowhere");
    QVERIFY(!db.execute(broken));
    QVERIFY(broken.lastError().isValid());

    QSqlQuery missing = db.execute("SELECT * FROM missing_table");
    QVERIFY(!missing.isActive());
    QVERIFY(missing.lastError().isValid());

    const QStringList critical = log.texts(QtCriticalMsg);
    // Each of the two failures writes two critical lines: the statement, then the driver's error
    // text.
    QCOMPARE(critical.size(), 4);
    QCOMPARE(
        critical.at(0), QString("[SqlDatabase] ERROR: Could not execute query : SELEC oops FROM nowhere"));
    QVERIFY(critical.at(1).startsWith("[SqlDatabase] ERROR: "));
    QVERIFY(critical.at(1).contains("syntax error"));
    QCOMPARE(critical.at(2),
        QString("[SqlDatabase] ERROR: Could not execute query : SELECT * FROM missing_table"));
    QVERIFY(critical.at(3).contains("no such table: missing_table"));
    // Each statement is logged as executed, a failed one too, before its outcome.
    for (const char* sql : { "SELEC oops FROM nowhere", "SELECT * FROM missing_table" })
        QVERIFY2(executedBeforeOutcome(log, sql), sql);

    // A statement that prepared but fails when run reports the run's error.
    db.execute("CREATE TABLE u (a INTEGER UNIQUE)");
    db.execute("INSERT INTO u VALUES (1)");
    log.clear();
    // Preparing succeeds here, so the failure comes from the run and its constraint error.
    QSqlQuery duplicate = db.query("INSERT INTO u VALUES (?)");
    duplicate.addBindValue(1);
    QVERIFY(!db.execute(duplicate));
    QCOMPARE(log.texts(QtCriticalMsg).size(), 2);
    QVERIFY(log.texts(QtCriticalMsg).at(1).contains("UNIQUE constraint failed"));
    // The driver names the placeholder of the statement it ran.
    QVERIFY(executedBeforeOutcome(log, "INSERT INTO u VALUES (:a)"));
    // A failed run logs no completion time.
    QCOMPARE(log.count("Operation completed in"), 0);
}

void tst_SqlDatabase::tableExistsIgnoresCaseAndViews()
{
    SqlDatabase db(m_path);
    QVERIFY(!db.tableExists("Transactions"));
    db.execute("CREATE TABLE Transactions (id INTEGER PRIMARY KEY)");
    db.execute("CREATE VIEW Pending AS SELECT id FROM Transactions");

    QVERIFY(db.tableExists("Transactions"));
    QVERIFY(db.tableExists("transactions"));
    QVERIFY(db.tableExists("TRANSACTIONS"));
    QVERIFY(!db.tableExists("Pending"));
    // Only user tables count, so the schema table and the view are both false.
    QVERIFY(!db.tableExists("sqlite_master"));
    // Matching is by whole name, not by prefix.
    QVERIFY(!db.tableExists("Transaction"));
}

void tst_SqlDatabase::userVersion()
{
    SqlDatabase db(m_path);
    // A new file reports 0. The reopened object shows the value is stored in the file, not in the
    // object.
    QCOMPARE(db.userVersion(), 0);
    QVERIFY(db.setUserVersion(7));
    QCOMPARE(db.userVersion(), 7);

    SqlDatabase reopened(m_path);
    QCOMPARE(reopened.userVersion(), 7);
}

void tst_SqlDatabase::datesBindAsTextOrNull()
{
    SqlDatabase db(m_path);
    db.execute("CREATE TABLE t (id INTEGER, created TEXT)");
    // No time zone is given, and the stored text below has none either.
    const QDateTime when(QDate(2024, 3, 9), QTime(7, 5, 3));

    QSqlQuery insert = db.query("INSERT INTO t VALUES (?, ?)");
    insert.addBindValue(1);
    insert.addBindValue(dateToStr(when));
    QVERIFY(db.execute(insert));
    // The same prepared insert is bound afresh for its second row.
    insert.addBindValue(2);
    // An invalid date binds as NULL, which the third column of the select confirms.
    insert.addBindValue(dateToStr(QDateTime()));
    QVERIFY(db.execute(insert));

    QSqlQuery rows = db.execute("SELECT id, created, created IS NULL FROM t ORDER BY id");
    QVERIFY(rows.next());
    QCOMPARE(rows.value(1).toString(), QString("2024-03-09T07:05:03"));
    QCOMPARE(rows.value(2).toInt(), 0);
    QCOMPARE(strToDate(rows.value(1).toString()), when);
    QVERIFY(rows.next());
    QCOMPARE(rows.value(2).toInt(), 1);
    QVERIFY(strToDate(rows.value(1).toString()).isNull());
}

void tst_SqlDatabase::failedOpenIsLoggedOnceAndRetried()
{
    LogCapture log;
    // The directory does not exist, so the open fails until it is created below.
    SqlDatabase db(m_dir->filePath("no-such-dir/terminal.db"));
    QVERIFY(!db.database().isOpen());
    QVERIFY(!db.execute(QStringLiteral("CREATE TABLE t (a INTEGER)")).isActive());
    QVERIFY(!db.tableExists("t"));
    // Three uses fail, but the open error is logged only once.
    QCOMPARE(log.count("[SqlDatabase] ERROR: Database open failed : "), 1);
    QCOMPARE(log.count(CreatedLine), 1);

    // The connection is asked open again at each use.
    QVERIFY(QDir(m_dir->path()).mkdir("no-such-dir"));
    QVERIFY(db.database().isOpen());
    QVERIFY(db.execute(QStringLiteral("CREATE TABLE t (a INTEGER)")).isActive());
    QVERIFY(db.tableExists("t"));
    // Still one creation line: the retry reuses the same named connection instead of making a new
    // one.
    QCOMPARE(log.count(CreatedLine), 1);
}

void tst_SqlDatabase::connectionRemovedWithObject()
{
    const QStringList before = QSqlDatabase::connectionNames();
    QString name;
    {
        SqlDatabase db(m_path);
        name = db.database().connectionName();
        QVERIFY(QSqlDatabase::contains(name));
    }
    // Leaving the scope destroyed the object, and its connection name left the registry with it.
    QVERIFY(!QSqlDatabase::contains(name));
    QCOMPARE(QSqlDatabase::connectionNames(), before);
}

void tst_SqlDatabase::twoThreadsWriteConcurrently()
{
    constexpr int RowsPerThread = 500;
    SqlDatabase db(m_path);
    QVERIFY(db.execute("CREATE TABLE t (thread INTEGER, n INTEGER)").isActive());
    const QString mainConnection = db.database().connectionName();

    LogCapture log;
    QString names[2];
    int failures[2] = { 0, 0 };
    std::unique_ptr<QThread> threads[2];
    for (int i = 0; i < 2; ++i) {
        // Each thread writes only its own slot i of names and failures, so the captured arrays
        // need no lock.
        threads[i].reset(QThread::create([&db, &names, &failures, i]() {
            names[i] = db.database().connectionName();
            // Keeps the test quick on a busy disk; locking between the connections is unchanged.
            db.execute("PRAGMA synchronous = OFF");
            for (int n = 0; n < RowsPerThread; ++n) {
                QSqlQuery insert = db.query("INSERT INTO t VALUES (?, ?)");
                insert.addBindValue(i);
                insert.addBindValue(n);
                if (!db.execute(insert))
                    ++failures[i];
            }
            // Counts only this thread's rows, so the other thread's progress cannot change the
            // result.
            QSqlQuery count = db.execute("SELECT COUNT(*) FROM t WHERE thread = " + QString::number(i));
            if (!count.next() || count.value(0).toInt() != RowsPerThread)
                ++failures[i];
        }));
    }
    for (auto& thread : threads)
        thread->start();
    for (auto& thread : threads)
        QVERIFY(thread->wait(TestTime::process()));

    QCOMPARE(failures[0], 0);
    QCOMPARE(failures[1], 0);
    // The main thread's connection was created before log capture began, so both lines come from
    // the workers.
    QCOMPARE(log.count(CreatedLine), 2);
    QVERIFY(!names[0].isEmpty() && !names[1].isEmpty());
    QVERIFY(names[0] != names[1]);
    QVERIFY(names[0] != mainConnection && names[1] != mainConnection);
    // Each thread's connection went away with its thread.
    QVERIFY(!QSqlDatabase::contains(names[0]));
    QVERIFY(!QSqlDatabase::contains(names[1]));
    QVERIFY(QSqlDatabase::contains(mainConnection));

    // Since n stays below 1000, each pair gets its own key, e.g. thread 1, row 499 gives 1499. Two
    // equal counts of 1000 mean no row was lost or repeated.
    QSqlQuery total = db.execute("SELECT COUNT(*), COUNT(DISTINCT thread * 1000 + n) FROM t");
    QVERIFY(total.next());
    QCOMPARE(total.value(0).toInt(), 2 * RowsPerThread);
    QCOMPARE(total.value(1).toInt(), 2 * RowsPerThread);
}

// A statement used again gets this use's values only, and one used while another holder still
// reads it gets rows of its own.
void tst_SqlDatabase::keptStatementRunsAgain()
{
    SqlDatabase db(m_path);
    db.execute("CREATE TABLE t (k TEXT, v INTEGER)");
    db.execute("INSERT INTO t VALUES ('a', 1), ('a', 2), ('b', 3)");
    const QString sql = QStringLiteral("SELECT v FROM t WHERE k = ? ORDER BY v");
    // Reads every remaining row, so a query left partway continues from where it stopped.
    const auto values = [](QSqlQuery& query) {
        QList<int> result;
        while (query.next())
            result.append(query.value(0).toInt());
        return result;
    };
    for (int round = 0; round < 2; ++round) {
        SqlStatement outer = db.statement(sql);
        outer->addBindValue("a");
        QVERIFY(db.execute(*outer));
        QVERIFY(outer->next());
        QCOMPARE(outer->value(0).toInt(), 1);
        {
            // Asked for while outer is still reading, this gets a query of its own rather than the
            // one outer holds.
            SqlStatement inner = db.statement(sql);
            inner->addBindValue("b");
            QVERIFY(db.execute(*inner));
            QCOMPARE(values(*inner), QList<int> { 3 });
        }
        // outer's position survived the inner run on the same SQL.
        QVERIFY(outer->next());
        QCOMPARE(outer->value(0).toInt(), 2);
        QVERIFY(!outer->next());
    }
    // After both rounds the statement is handed out again, bound only with this use's value.
    SqlStatement again = db.statement(sql);
    again->addBindValue("b");
    QVERIFY(db.execute(*again));
    QCOMPARE(values(*again), QList<int> { 3 });
}

// A read left before its last row holds the file's lock only while its holder has it: then
// another connection writes at once, not after the busy time-out or never.
void tst_SqlDatabase::keptStatementHoldsNoLock()
{
    SqlDatabase db(m_path);
    db.execute("CREATE TABLE t (v INTEGER)");
    db.execute("INSERT INTO t VALUES (1), (2)");
    {
        SqlStatement read = db.statement("SELECT v FROM t");
        QVERIFY(db.execute(*read));
        QVERIFY(read->next());
    }
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "kept-statement-writer");
        other.setDatabaseName(m_path);
        // A busy time-out of zero makes a held lock fail the insert at once instead of waiting.
        other.setConnectOptions("QSQLITE_BUSY_TIMEOUT=0");
        QVERIFY(other.open());
        QSqlQuery write(other);
        QVERIFY2(write.exec("INSERT INTO t VALUES (3)"), qPrintable(write.lastError().text()));
    }
    // Removed after the block has destroyed the handle, so Qt sees no connection still in use.
    QSqlDatabase::removeDatabase("kept-statement-writer");
    QSqlQuery count = db.execute("SELECT COUNT(*) FROM t");
    QVERIFY(count.next());
    QCOMPARE(count.value(0).toInt(), 3);
}

// A run that failed does not leave its error to the next run of the same statement, and closing
// the connection under kept statements lets the next use prepare them on the new one.
void tst_SqlDatabase::keptStatementAfterAFailure()
{
    SqlDatabase db(m_path);
    db.execute("CREATE TABLE u (a INTEGER UNIQUE)");
    const QString sql = QStringLiteral("INSERT INTO u VALUES (?)");
    // Each pair is a value and whether its insert succeeds: the repeated 1 breaks the UNIQUE
    // constraint, and 2 then shows that the error did not carry over.
    const QList<QPair<int, bool>> runs { { 1, true }, { 1, false }, { 2, true } };
    for (const auto& run : runs) {
        // A capture per run, so each run's critical lines are judged alone.
        LogCapture log;
        SqlStatement insert = db.statement(sql);
        insert->addBindValue(run.first);
        QCOMPARE(db.execute(*insert), run.second);
        QCOMPARE(log.texts(QtCriticalMsg).isEmpty(), run.second);
    }
    // Kept statements belong to the closed connection; the next statement() must prepare anew on a
    // fresh one.
    db.closeConnection();
    SqlStatement insert = db.statement(sql);
    insert->addBindValue(3);
    QVERIFY(db.execute(*insert));
    QSqlQuery count = db.execute("SELECT COUNT(*) FROM u");
    QVERIFY(count.next());
    // Three rows: 1, 2, and the 3 inserted after the connection was closed.
    QCOMPARE(count.value(0).toInt(), 3);
}

QTEST_GUILESS_MAIN(tst_SqlDatabase)
#include "tst_SqlDatabase.moc"
