/*
 * Exercises Backend::Database against a real SQLite file and a settings store, both made fresh in
 * a temporary directory for each test. The tests cover table creation, data kept across restarts,
 * read-only, unopenable, damaged, locked and replaced files, and parameters, with the API key held
 * apart in the settings store. They also cover blacklist, customs and locations lists written in
 * one commit, and the transaction send queue. Every Database comes from open(), which installs a
 * clock lambda reading m_now, so all schedules are derived from one fixed instant that tests move
 * by assigning it. Results are checked on separate SqlFile connections and through LogCapture, so
 * expected log texts must match the backend's wording exactly.
 */
#include "Common/Config.h"
#include "backend/Database.h"
#include "support/LogCapture.h"
#include "support/SqlFile.h"
#include "support/TestTime.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <stdio.h>
#include <sys/stat.h>

using Backend::Database;
using Backend::Transaction;

namespace {

// Statements run on a private connection of its own, closed again before returning.
QList<QVariantList> rawRows(const QString& path, const QString& sql)
{
    return SqlFile(path).rows(sql);
}

// Lets a test build or alter the file behind the Database's back, such as pre-made tables,
// triggers and raw rows; the result tells whether the statement ran.
bool rawExec(const QString& path, const QString& sql)
{
    return SqlFile(path).exec(sql);
}

// The columns of each index made for a table, leaving out its primary key.
QList<QStringList> indexColumns(const QString& path, const QString& table)
{
    const SqlFile file(path);
    QList<QStringList> result;
    for (const QString& index : file.createdIndexes(table)) {
        QStringList columns;
        for (const QVariantList& column : file.rows(QStringLiteral("PRAGMA index_info(%1)").arg(index)))
            columns.append(column.at(2).toString());
        result.append(columns);
    }
    return result;
}

QString isoText(const QDateTime& date)
{
    // Seconds precision with no zone, the text form the date columns are compared against; Now
    // gives 2024-05-06T10:07:00.
    return date.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

QString compact(const QJsonObject& object)
{
    // Error lines embed a transaction's toJson() in compact form, so building the same text lets
    // log.count match a whole line exactly.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The fixed local instant the injected clock returns unless a test changes m_now; every schedule
// and due expectation is computed from it.
const QDateTime Now(QDate(2024, 5, 6), QTime(10, 7, 0), Qt::LocalTime);

} // namespace

// Each private slot is one QtTest case, and each *_data slot supplies the rows for the case of the
// same name; init and cleanup wrap every case.
class tst_Database : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void createsTablesOnFirstStart();
    void dataSurvivesRestart();
    void existingTableWithOtherColumns();
    void readOnlyFile();
    void unopenableFile();
    void damagedFileSetAside_data();
    void damagedFileSetAside();
    void lockedFileKept();
    void damagedPageLeftBehind_data();
    void damagedPageLeftBehind();
    void fileGoneWhileRunning_data();
    void fileGoneWhileRunning();

    void parameters();
    void apiKeyDefaultStore();
    void apiKeyStoreIsOwnerOnly_data();
    void apiKeyStoreIsOwnerOnly();
    void paramKeys();

    void blacklist();
    void listsStoredInOneWrite();
    void blacklistNotStoredWhenCommitFails();
    void blacklistNotStoredWhenCardRefused_data();
    void blacklistNotStoredWhenCardRefused();
    void listNotStoredWhenRecordRefused_data();
    void listNotStoredWhenRecordRefused();
    void customsAndLocations();

    void transAddStoresFreshSendState();
    void transAddDuplicateKeepsFirst();
    void transAddEmptyUuidGetsOne();
    void transAddNull();
    void transUpdate();
    void transUpdateUnknownUuid();
    void transDueOrder();
    void transDueAround_data();
    void transDueAround();
    void transPendingAndCount();
    void transTypeTextOnRead();
    void transCleanup();
    void sendStateIndexed();

private:
    std::unique_ptr<Database> open();
    Transaction::Ptr makeTrans(const QString& uuid, const QString& cardUid = QStringLiteral("CARD"));
    // Adds a row with the clock at `sched` and then gives it the status and schedule wanted.
    void addRow(Database& db, const QString& uuid, const QDateTime& sched, const QString& status);

    // Recreated in init, so each case starts with no database file and no settings store.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Config> m_config;
    QString m_path;
    QString m_settings;
    // Read by the clock lambda on every call rather than copied, so tests and addRow move the
    // Database's time by assigning it.
    QDateTime m_now;
};

void tst_Database::initTestCase()
{
    // Points QStandardPaths at test locations, so anything resolved through it stays out of the
    // user's real directories.
    QStandardPaths::setTestModeEnabled(true);
}

void tst_Database::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Config gets an empty value map and a file of its own inside the temporary directory.
    m_config = std::make_unique<Config>(m_dir->filePath("gui.conf"), QMap<QString, QVariant>());
    m_path = m_dir->filePath("terminal.db");
    // An explicit settings path for the API key store, passed by open(); apiKeyDefaultStore is the
    // one case that constructs without it.
    m_settings = m_dir->filePath("zelk-card-bo.conf");
    // Resets the clock, because a case or addRow may have moved m_now.
    m_now = Now;
}

void tst_Database::cleanup()
{
    // Config is released first, while the directory holding its file still exists.
    m_config.reset();
    m_dir.reset();
}

std::unique_ptr<Database> tst_Database::open()
{
    auto db = std::make_unique<Database>(*m_config, nullptr, m_path, m_settings);
    // The lambda captures this, so a Database made here must not outlive the test object.
    db->setClock([this] { return m_now; });
    return db;
}

// Builds a Collection with fixed fields and the given uuid, so rows can be found by key and stored
// columns compared with literals such as 2024-05-06T09:30:15. An empty or null uuid is left for
// transAdd to fill.
Transaction::Ptr tst_Database::makeTrans(const QString& uuid, const QString& cardUid)
{
    Transaction::Ptr trans(new Transaction(nullptr));
    trans->setType(Transaction::Collection);
    trans->setUuid(uuid);
    trans->setTimestamp(QDateTime(QDate(2024, 5, 6), QTime(9, 30, 15)));
    trans->setDeviceSerial("SN-77");
    trans->setCardUid(cardUid);
    trans->setCorloDbId("0");
    trans->setErrorDetails("");
    return trans;
}

void tst_Database::addRow(Database& db, const QString& uuid, const QDateTime& sched, const QString& status)
{
    const QDateTime saved = m_now;
    // transAdd takes the schedule from the clock, as transAddStoresFreshSendState shows. Moving
    // m_now to sched therefore makes a fresh PENDING row due at sched, and an invalid sched keeps
    // the current time.
    m_now = sched.isValid() ? sched : saved;
    Transaction::Ptr trans = makeTrans(uuid);
    QVERIFY(db.transAdd(trans));
    m_now = saved;
    // A PENDING row with a valid schedule is already right after the add; every other case needs
    // an update. For example, OK with sched 09:00 stores sendDate 09:00 and a NULL schedule, and
    // PENDING with no sched stores a NULL schedule.
    if (status != "PENDING" || !sched.isValid()) {
        trans->sendDetails().status = status;
        trans->sendDetails().schedDate = status == "PENDING" ? sched : QDateTime();
        // Rows given no schedule get Now as their send date, which is what transCleanup compares
        // against.
        trans->sendDetails().sendDate = sched.isValid() ? sched : Now;
        trans->sendDetails().attempts = 1;
        QVERIFY(db.transUpdate(trans));
    }
}

void tst_Database::createsTablesOnFirstStart()
{
    {
        LogCapture log;
        auto db = open();
        QStringList created;
        // Only info lines announcing creation are kept, so the comparison also fixes the order in
        // which the five tables are made.
        for (const QString& line : log.texts(QtInfoMsg)) {
            if (line.startsWith("[Backend::Database] Creating table : "))
                created.append(line.mid(QString("[Backend::Database] Creating table : ").size()));
        }
        QCOMPARE(created, QStringList({ "Customs", "Locations", "Parameters", "Blacklist", "Transactions" }));
        // Nothing to carry over: no line says so.
        QVERIFY(!log.contains("carried over"));
        // One record is written, so the second start has data to find.
        db->setCustoms({ { 5, "Piraeus", "u5" } });
    }
    QVERIFY(QFile::exists(m_path));

    // The exact CREATE text as SQLite keeps it in sqlite_master, spacing included; any change to
    // the backend's column lists must be mirrored here.
    const QMap<QString, QString> expected {
        { "Customs", "CREATE TABLE Customs (id      INTEGER,name    TEXT,uuid    TEXT,PRIMARY KEY (id))" },
        { "Locations",
            "CREATE TABLE Locations (id      INTEGER,name    TEXT,uuid    TEXT,PRIMARY KEY (id))" },
        { "Parameters", "CREATE TABLE Parameters (key     TEXT,value   TEXT,PRIMARY KEY (key))" },
        { "Blacklist", "CREATE TABLE Blacklist (uid     TEXT,PRIMARY KEY (uid))" },
        { "Transactions",
            "CREATE TABLE Transactions (type           TEXT,uuid           TEXT,timestamp      TEXT,"
            "deviceSerial   TEXT,cardUid        TEXT,corloDbId      TEXT,errorDetails   TEXT,sendDate       "
            "TEXT,"
            "sendSchedDate  TEXT,sendStatus     TEXT,sendAttempts   INTEGER,respStatus     INTEGER,"
            "respData       BLOB,PRIMARY KEY (uuid))" },
    };
    const auto schema = rawRows(m_path, "SELECT name, sql FROM sqlite_master WHERE type = 'table'");
    // The size check catches an extra table, and the loop checks each table's text. A table not in
    // expected compares against an empty string and fails.
    QCOMPARE(schema.size(), expected.size());
    for (const QVariantList& row : schema)
        QCOMPARE(row.at(1).toString(), expected.value(row.at(0).toString()));

    // A second start creates nothing and finds the data.
    LogCapture log;
    auto db = open();
    QVERIFY(!log.contains("Creating table"));
    QVERIFY(!log.contains("carried over"));
    QCOMPARE(db->findCustoms(5), Database::DataRecord({ 5, "Piraeus", "u5" }));
}

void tst_Database::dataSurvivesRestart()
{
    QString uuid;
    {
        auto db = open();
        db->setCustoms({ { 1, "Customs A", "ca" }, { 2, "Customs B", "cb" } });
        db->setLocations({ { 10, "Gate 3", "g3" } });
        db->setParam("id", "dev-9");
        // Given as a number, it reads back as the text 12 after the restart, because Parameters
        // stores text (see parameters).
        db->setParam("blacklistVer", 12);
        db->setParam("apiKey", "secret");
        db->blacklistAdd("DEADBEEF");
        // The uuid comes from create and is kept, so the row can be identified after the restart.
        Transaction::Ptr trans = Transaction::create(Transaction::Issuance, "SN-1", "04AA", "");
        uuid = trans->uuid();
        QVERIFY(db->transAdd(trans));
    }
    auto db = open();
    QCOMPARE(db->customs().size(), 2);
    QCOMPARE(db->findCustoms(2), Database::DataRecord({ 2, "Customs B", "cb" }));
    QCOMPARE(db->findLocation(10).name, QString("Gate 3"));
    QCOMPARE(db->param("id").toString(), QString("dev-9"));
    QCOMPARE(db->param("blacklistVer").toString(), QString("12"));
    // The API key comes back from the settings store, which outlives the Database just as the file
    // does.
    QCOMPARE(db->param("apiKey").toString(), QString("secret"));
    QVERIFY(db->isBlacklisted("DEADBEEF"));
    const QList<Transaction::Ptr> due = db->transDueForSend();
    QCOMPARE(due.size(), 1);
    QCOMPARE(due.first()->uuid(), uuid);
    QCOMPARE(due.first()->cardUid(), QString("04AA"));
    QCOMPARE(due.first()->deviceSerial(), QString("SN-1"));
}

void tst_Database::existingTableWithOtherColumns()
{
    // SQLite table names ignore case, so this lower-case table takes the name Transactions and
    // must stop the backend from creating its own.
    QVERIFY(rawExec(m_path, "CREATE TABLE transactions (id INTEGER, note TEXT)"));
    QVERIFY(rawExec(m_path, "CREATE TABLE Customs (id INTEGER, label TEXT)"));
    QVERIFY(rawExec(m_path, "INSERT INTO Customs (id, label) VALUES (7, 'Volos')"));

    LogCapture log;
    auto db = open();
    QVERIFY(!log.contains("Creating table : Transactions"));
    QVERIFY(!log.contains("Creating table : Customs"));
    // Only the table that is absent gets created.
    QVERIFY(log.contains("Creating table : Locations"));

    // The table is used as it stands: statements fail, nothing crashes and nothing is reported as done.
    Transaction::Ptr trans = makeTrans("t-1");
    // The foreign table lacks the expected columns, so the insert fails and is logged once, with
    // the transaction as compact JSON.
    QVERIFY(!db->transAdd(trans));
    QCOMPARE(
        log.count("[Backend::Database] ERROR: Could not store transaction : " + compact(trans->toJson())), 1);
    QVERIFY(!db->transUpdate(trans));
    QVERIFY(db->transDueForSend().isEmpty());
    QVERIFY(db->transPending().isEmpty());
    QCOMPARE(db->transCount("PENDING"), 0);
    // The missing uuid column reads as empty text, while id and name still come through.
    QCOMPARE(db->findCustoms(7), Database::DataRecord({ 7, "Volos", "" }));
    QCOMPARE(db->customs().size(), 1);

    const auto schema = rawRows(m_path, "SELECT sql FROM sqlite_master WHERE name = 'transactions'");
    QCOMPARE(schema.size(), 1);
    QCOMPARE(schema.first().first().toString(), QString("CREATE TABLE transactions (id INTEGER, note TEXT)"));
}

void tst_Database::readOnlyFile()
{
    {
        auto db = open();
        db->setCustoms({ { 3, "Thessaloniki", "t" } });
        db->setParam("id", "dev-1");
        QVERIFY(db->transAdd(makeTrans("kept")));
    }
    // A write version above 2 in the header makes SQLite open the file read-only for any user,
    // root included; the permissions say the same for everyone else.
    QFile file(m_path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(18));
    QVERIFY(file.write(QByteArray(1, char(3))) == 1);
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));

    LogCapture log;
    auto db = open();
    QVERIFY(!log.contains("Creating table"));
    // The spies are made after open, so signals emitted during start are not counted.
    QSignalSpy params(db.get(), &Database::paramChanged);
    QSignalSpy customs(db.get(), &Database::customsChanged);

    QCOMPARE(db->findCustoms(3).name, QString("Thessaloniki"));
    QCOMPARE(db->param("id").toString(), QString("dev-1"));
    // Reads still work: the row stored before the file was made read-only is there.
    QCOMPARE(db->transPending().size(), 1);

    Transaction::Ptr trans = makeTrans("lost?");
    QVERIFY(!db->transAdd(trans));
    QCOMPARE(
        log.count("[Backend::Database] ERROR: Could not store transaction : " + compact(trans->toJson())), 1);

    Transaction::Ptr kept = db->transPending().first();
    kept->sendDetails().status = "OK";
    QVERIFY(!db->transUpdate(kept));
    QVERIFY(log.contains("[Backend::Database] ERROR: Could not update transaction : "));

    // A refused parameter write emits no paramChanged and leaves the stored value in place.
    db->setParam("id", "dev-2");
    QCOMPARE(params.count(), 0);
    QCOMPARE(db->param("id").toString(), QString("dev-1"));

    db->blacklistAdd("AB");
    QVERIFY(!db->isBlacklisted("AB"));
    db->setCustoms({ { 4, "Patras", "" } });
    // customsChanged is still emitted once, although nothing reached the file, and the record is
    // then not found.
    QCOMPARE(customs.count(), 1);
    QCOMPARE(db->findCustoms(4), Database::DataRecord());
    // transCleanup reports zero rows removed when it cannot write.
    QCOMPARE(db->transCleanup(Now.addDays(1)), 0);

    // The API key lives apart and is unaffected.
    db->setParam("apiKey", "k");
    // The settings store is writable, so paramChanged fires for the key. The pending row still
    // reads PENDING, since the earlier update never reached the file.
    QCOMPARE(params.count(), 1);
    QCOMPARE(db->transPending().first()->sendDetails().status, QString("PENDING"));
}

void tst_Database::unopenableFile()
{
    // The parent directories do not exist, so no file can be created there and none is expected to
    // appear.
    m_path = m_dir->filePath("missing/dir/terminal.db");
    LogCapture log;
    auto db = open();
    QVERIFY(!QFile::exists(m_path));
    QVERIFY(!db->transAdd(makeTrans("x")));
    QVERIFY(log.contains("[Backend::Database] ERROR: Could not store transaction : "));
    QVERIFY(db->transDueForSend().isEmpty());
    QVERIFY(db->customs().isEmpty());
    QCOMPARE(db->findLocation(1), Database::DataRecord());
    QVERIFY(!db->param("id").isValid());
    // apiKey is still listed even with no database, because it comes from the settings store.
    QCOMPARE(db->paramKeys(), QStringList("apiKey"));
    QCOMPARE(db->transCount("PENDING"), 0);
}

void tst_Database::damagedFileSetAside_data()
{
    QTest::addColumn<bool>("malformed");
    // Sixteen KiB of 'x' has no SQLite header at all; the other row builds a real file and then
    // breaks its first page.
    QTest::newRow("not a database") << false;
    QTest::newRow("malformed schema") << true;
}

// A file a power cut left unreadable would refuse every transaction of every run: it is kept
// beside for inspection, with its journal, and the terminal starts with a fresh one.
void tst_Database::damagedFileSetAside()
{
    QFETCH(bool, malformed);
    QByteArray content(16384, 'x');
    if (malformed) {
        QVERIFY(rawExec(m_path, "CREATE TABLE Old (x TEXT)"));
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        content = file.readAll();
        // The first page's b-tree type, right after the 100-byte header.
        content[100] = char(0xff);
    }
    // A journal SQLite does not take as hot (its first byte is zero) stays beside the file; one it
    // took would have been played back or dropped by SQLite itself.
    const QByteArray journal = QByteArray(1, '\0') + "journal of the damaged file";
    // The damaged file and its journal are written over whatever the setup left at those paths.
    for (const auto& [path, bytes] :
        { qMakePair(m_path, content), qMakePair(m_path + "-journal", journal) }) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    {
        // A key in the settings store must survive the database file being replaced.
        QSettings settings(m_settings, QSettings::IniFormat);
        settings.setValue("apiKey", "kept-key");
    }

    LogCapture log;
    auto db = open();
    const QDir dir(m_dir->path());
    // Sorting by name puts the file before its journal, because the journal's name is the file's
    // name plus -journal.
    const QStringList aside = dir.entryList({ "terminal.db.damaged-*" }, QDir::Files, QDir::Name);
    QCOMPARE(aside.size(), 2);
    // The aside name carries a stamp of eight digits, a dash and six digits after the fixed
    // prefix.
    QVERIFY2(QRegularExpression("^terminal\\.db\\.damaged-\\d{8}-\\d{6}$").match(aside.at(0)).hasMatch(),
        qPrintable(aside.at(0)));
    QCOMPARE(aside.at(1), aside.at(0) + "-journal");
    // Both set-aside files must be byte-for-byte what was written, so nothing in them was altered
    // or played back.
    for (const auto& [name, bytes] : { qMakePair(aside.at(0), content), qMakePair(aside.at(1), journal) }) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
    }
    const QStringList errors
        = log.texts(QtCriticalMsg).filter("[Backend::Database] ERROR: Database file is damaged (");
    QCOMPARE(errors.size(), 1);
    // The single error line names the path the file was moved to and ends with the original path.
    QVERIFY2(errors.first().contains("moved aside to " + dir.filePath(aside.at(0)) + ", "),
        qPrintable(errors.first()));
    QVERIFY2(errors.first().endsWith(" : " + m_path), qPrintable(errors.first()));

    // The fresh file takes writes at once, and the key in the settings store was left alone.
    QVERIFY(db->transAdd(makeTrans("after")));
    QCOMPARE(db->transDueForSend().size(), 1);
    QCOMPARE(db->param("apiKey").toString(), QString("kept-key"));

    // The fresh file is a good one at the next start.
    db.reset();
    log.clear();
    db = open();
    // A second start finds a good file: no damage is reported and no further files are set aside.
    QVERIFY(!log.contains("damaged"));
    QCOMPARE(db->transPending().size(), 1);
    QCOMPARE(dir.entryList({ "terminal.db.damaged-*" }, QDir::Files).size(), 2);
}

void tst_Database::damagedPageLeftBehind_data()
{
    QTest::addColumn<bool>("atStart");
    QTest::newRow("found by the check at start") << true;
    QTest::newRow("found by a statement while running") << false;
}

// A damaged page that reading the schema does not reach: the check at start reads every page,
// and a statement that meets it while running reports the file malformed. Either way the file is
// left behind, and its pending rows that can still be read go on in the fresh one, with their
// send details; sent and failed rows stay behind.
void tst_Database::damagedPageLeftBehind()
{
    QFETCH(bool, atStart);
    auto db = open();
    // The four rows cover a due row, a retry scheduled ten minutes ahead, one sent row and one
    // refused row.
    addRow(*db, "waiting", Now.addSecs(-60), "PENDING");
    addRow(*db, "retried", Now.addSecs(600), "PENDING");
    addRow(*db, "sent", QDateTime(), "OK");
    addRow(*db, "refused", QDateTime(), "FAILED");
    // Attempts and response status are set directly, so the carry-over of send details can be
    // checked on a row other than the fresh ones.
    QVERIFY(
        rawExec(m_path, "UPDATE Transactions SET sendAttempts = 2, respStatus = 503 WHERE uuid = 'retried'"));
    // In the at-start case the connection is closed first, so the next open meets the damage.
    // Otherwise the open Database meets it on its next statement.
    if (atStart)
        db.reset();
    QVERIFY(SqlFile::damageTree(m_path, "TransactionsBySendState"));

    LogCapture log;
    // The transaction is made before the capture's first check, and in the running case its add is
    // the statement that meets the damage.
    const Transaction::Ptr next = makeTrans("next");
    if (atStart) {
        db = open();
        QVERIFY(log.contains("[Backend::Database] ERROR: Database file is damaged ("));
    }
    // Whichever way the damage was found, the add must succeed in the fresh file.
    QVERIFY(db->transAdd(next));

    const QStringList errors
        = log.texts(QtCriticalMsg).filter("[Backend::Database] ERROR: Database file is damaged (");
    QCOMPARE(errors.size(), 1);
    // Two pending rows are readable, waiting and retried; the sent and refused rows are not
    // counted.
    QVERIFY2(errors.first().contains("2 pending transaction(s) readable), moved aside to "),
        qPrintable(errors.first()));
    QVERIFY2(!errors.first().contains('\n'), qPrintable(errors.first()));
    QVERIFY(log.contains("[Backend::Database] Pending transactions carried over to : " + m_path));
    const QStringList aside = QDir(m_dir->path()).entryList({ "terminal.db.damaged-*" }, QDir::Files);
    QCOMPARE(aside.size(), 1);

    // next gets Now as its schedule from the clock, retried keeps its 2 attempts, its 503 and its
    // +600 s schedule, and waiting keeps -60 s; rows are sorted by uuid.
    QCOMPARE(rawRows(m_path,
                 "SELECT uuid, sendStatus, sendAttempts, respStatus, sendSchedDate FROM Transactions "
                 "ORDER BY uuid"),
        QList<QVariantList>({ { "next", "PENDING", 0, 0, isoText(Now) },
            { "retried", "PENDING", 2, 503, isoText(Now.addSecs(600)) },
            { "waiting", "PENDING", 0, 0, isoText(Now.addSecs(-60)) } }));
    // SQLite's quick_check passes on the fresh file.
    QCOMPARE(rawRows(m_path, "PRAGMA quick_check"), QList<QVariantList>({ { "ok" } }));

    // The fresh file serves on, and is a good one at the next start.
    QCOMPARE(db->transDueForSend().size(), 2);
    db.reset();
    log.clear();
    db = open();
    QVERIFY(!log.contains("damaged"));
    // All three pending rows are still there after the restart.
    QCOMPARE(db->transPending().size(), 3);
}

// A file another process holds locked at start is a good file that cannot be read for now: its
// rows are kept where they are.
void tst_Database::lockedFileKept()
{
    {
        auto db = open();
        QVERIFY(db->transAdd(makeTrans("kept")));
    }
    // The exact warning expected once, when the start finds the file locked.
    const QString reported
        = "[Backend::Database] WARN: Database file is locked elsewhere, kept as it is : " + m_path;
    LogCapture log;
    // The lock is held from a thread of its own, as another process would, until the start has
    // run into it.
    QSemaphore held;
    // Both flags are written by the holder thread and read only after wait(), which orders those
    // accesses.
    bool locked = false;
    bool reportedWhileHeld = false;
    std::unique_ptr<QThread> holder(QThread::create([&] {
        SqlFile file(m_path);
        // An exclusive transaction locks out readers too, so the Database's start cannot read the
        // file while it is held.
        locked = file.exec("BEGIN EXCLUSIVE");
        // Released only after the lock is taken, so the main thread opens only once the file is
        // locked.
        held.release();
        // The lock is held until the warning appears or the TestTime::start() timeout runs out. A
        // true result shows the start really ran into the lock rather than passing it by.
        reportedWhileHeld = QTest::qWaitFor([&] { return log.contains(reported); }, TestTime::start());
        file.exec("ROLLBACK");
    }));
    holder->start();
    held.acquire();

    // The start waits out the driver's busy time-out once, then goes on with the file as it is.
    auto db = open();
    // The thread bounds its own wait.
    holder->wait();
    QVERIFY(locked);
    QVERIFY(reportedWhileHeld);
    // One warning, no set-aside file: a locked file counts as good, and its row is kept.
    QCOMPARE(log.count(reported), 1);
    QVERIFY(!log.contains("damaged"));
    QVERIFY(QDir(m_dir->path()).entryList({ "terminal.db.damaged-*" }).isEmpty());
    const QList<Transaction::Ptr> pending = db->transPending();
    QCOMPARE(pending.size(), 1);
    QCOMPARE(pending.first()->uuid(), QString("kept"));
    QVERIFY(db->transAdd(makeTrans("after")));
}

void tst_Database::fileGoneWhileRunning_data()
{
    QTest::addColumn<bool>("replaced");
    QTest::newRow("removed") << false;
    QTest::newRow("replaced") << true;
}

// The file removed, or another one renamed onto its path, while the terminal runs: SQLite refuses
// every write to the file it still has open, for good. The queue goes on in the file now at the
// path, with the rows that were still waiting, so that a restart finds them all.
void tst_Database::fileGoneWhileRunning()
{
    QFETCH(bool, replaced);
    auto db = open();
    QVERIFY(db->transAdd(makeTrans("waiting")));
    Transaction::Ptr inFlight = makeTrans("in-flight");
    QVERIFY(db->transAdd(inFlight));
    // A sent row, which is not expected to follow the queue into the file at the path.
    addRow(*db, "sent-before", Now.addSecs(-60), "OK");

    if (replaced) {
        // A copy put back in place, as a restore would: it knows a row of its own.
        const QString other = m_path + ".restored";
        QVERIFY(rawExec(other, "CREATE TABLE Transactions (" + Database::TransactionsSchema.join(',') + ")"));
        QVERIFY(rawExec(other,
            "INSERT INTO Transactions (type, uuid, sendStatus, sendSchedDate, sendAttempts) VALUES "
            "('COLLECTION', 'restored', 'PENDING', '2024-05-06T09:00:00', 0)"));
        // rename swaps in the new file at the path, while the Database's open connection keeps the
        // old one.
        QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(m_path).constData()), 0);
    } else {
        // Unlinking removes only the path; the open connection still holds the file it opened.
        QVERIFY(QFile::remove(m_path));
    }

    LogCapture log;
    // The answer to the request that was out is the first write.
    inFlight->sendDetails().status = "OK";
    inFlight->sendDetails().sendDate = Now;
    inFlight->sendDetails().attempts = 1;
    inFlight->sendDetails().respStatus = 201;
    // The update that meets the gone file must still succeed: it is expected in the file now at
    // the path with status OK, 1 attempt and response 201.
    QVERIFY(db->transUpdate(inFlight));
    QVERIFY(db->transAdd(makeTrans("after")));
    // Both writes after the swap produce a single error line.
    QCOMPARE(log.count("[Backend::Database] ERROR: Database file was removed or replaced while running"), 1);

    db.reset();
    db = open();
    QStringList pending;
    for (const Transaction::Ptr& trans : db->transPending())
        pending.append(trans->uuid());
    pending.sort();
    // waiting is carried over and after was added there; in-flight is OK and sent-before was sent,
    // so neither is pending. In the replaced case the restored file keeps its own row.
    QCOMPARE(pending,
        replaced ? QStringList({ "after", "restored", "waiting" }) : QStringList({ "after", "waiting" }));
    QCOMPARE(rawRows(m_path,
                 "SELECT sendStatus, sendAttempts, respStatus FROM Transactions WHERE uuid = 'in-flight'"),
        QList<QVariantList>({ { "OK", 1, 201 } }));
}

void tst_Database::parameters()
{
    auto db = open();
    QSignalSpy spy(db.get(), &Database::paramChanged);

    // Before registration: the key reads as empty text, the device id as nothing.
    const QVariant key = db->param("apiKey");
    // With no key stored, apiKey reads as a valid but empty string.
    QVERIFY(key.isValid());
    QCOMPARE(key.type(), QVariant::String);
    QVERIFY(key.toString().isEmpty());
    QVERIFY(!db->param("id").isValid());

    // Setting an empty key when none is stored emits nothing and writes no entry.
    db->setParam("apiKey", "");
    QCOMPARE(spy.count(), 0);
    QVERIFY(!QSettings(m_settings, QSettings::IniFormat).contains("apiKey"));

    db->setParam("apiKey", "k-1");
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QString("apiKey"));
    QCOMPARE(spy.at(0).at(1).toString(), QString("k-1"));
    QCOMPARE(QSettings(m_settings, QSettings::IniFormat).value("apiKey").toString(), QString("k-1"));
    // Setting the same key again emits nothing.
    db->setParam("apiKey", "k-1");
    QCOMPARE(spy.count(), 1);
    // The API key never reaches the Parameters table.
    QVERIFY(rawRows(m_path, "SELECT * FROM Parameters").isEmpty());

    // The signal carries the value as given, here the number 42.
    db->setParam("id", 42);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toString(), QString("id"));
    QCOMPARE(spy.at(1).at(1).toInt(), 42);
    // Stored as text: the number reads back as its text form and counts as unchanged.
    QCOMPARE(db->param("id"), QVariant(QString("42")));
    // Both 42 and the text 42 equal the stored text, so neither emits.
    db->setParam("id", 42);
    db->setParam("id", "42");
    QCOMPARE(spy.count(), 2);
    QCOMPARE(
        rawRows(m_path, "SELECT typeof(value) FROM Parameters WHERE key = 'id'").first().first().toString(),
        QString("text"));

    db->setParam("id", "43");
    QCOMPARE(spy.count(), 3);
    // Updating id leaves one row, because key is the table's primary key.
    QCOMPARE(rawRows(m_path, "SELECT COUNT(*) FROM Parameters").first().first().toInt(), 1);
}

void tst_Database::apiKeyDefaultStore()
{
    // The production store (organisation "oruv", application "zelk-card-bo", user scope),
    // redirected below the temporary directory.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir->filePath("user"));
    {
        // Constructed without a settings path, so the default store under the redirected user path
        // is used.
        Database db(*m_config, nullptr, m_path);
        QCOMPARE(db.param("apiKey").toString(), QString());
        db.setParam("apiKey", "from-registration");
    }
    // The default store was created as a file under the redirected path.
    QVERIFY(QFile::exists(m_dir->filePath("user/oruv/zelk-card-bo.conf")));
    QCOMPARE(QSettings("oruv", "zelk-card-bo").value("apiKey").toString(), QString("from-registration"));
    Database db(*m_config, nullptr, m_path);
    QCOMPARE(db.param("apiKey").toString(), QString("from-registration"));
}

void tst_Database::apiKeyStoreIsOwnerOnly_data()
{
    QTest::addColumn<int>("existing"); // mode of a store there at start; -1: none
    QTest::addColumn<bool>("tightened");

    QTest::newRow("no store yet") << -1 << false;
    QTest::newRow("store readable by all") << 0644 << true;
    QTest::newRow("store readable by the group") << 0640 << true;
    QTest::newRow("owner-only already") << 0600 << false;
}

void tst_Database::apiKeyStoreIsOwnerOnly()
{
    QFETCH(int, existing);
    QFETCH(bool, tightened);

    // Returns the permission bits of the store file, or -1 when it does not exist.
    const auto mode = [this]() {
        struct stat st { };
        return ::stat(QFile::encodeName(m_settings).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    // The umask most hosts run with: the store's own mode must count.
    struct Umask {
        // With umask 022 a new file would get 0644, so an owner-only mode can only come from the
        // Database. The destructor puts the old mask back.
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask;
    if (existing >= 0) {
        {
            QSettings store(m_settings, QSettings::IniFormat);
            store.setValue("apiKey", "old-key");
        }
        // Gives the existing store the mode this row names.
        QVERIFY(::chmod(QFile::encodeName(m_settings).constData(), mode_t(existing)) == 0);
    }

    LogCapture log;
    auto db = open();
    // An existing store is made 0600 at start, and no store is created when there was none.
    QCOMPARE(mode(), existing >= 0 ? 0600 : -1);
    // The warning comes only when the group or others had bits: 0644 and 0640 log it, while 0600
    // and no store do not.
    QCOMPARE(
        log.count("[Backend::Database] WARN: Settings store was readable by others, now by its owner only : "
            + m_settings),
        tightened ? 1 : 0);

    db->setParam("apiKey", "new-key");
    QCOMPARE(mode(), 0600);
    QCOMPARE(db->param("apiKey").toString(), QString("new-key"));
    // Written anew after an outside deletion: owner-only too.
    QVERIFY(QFile::remove(m_settings));
    db->setParam("apiKey", "third-key");
    QCOMPARE(mode(), 0600);
    QCOMPARE(QSettings(m_settings, QSettings::IniFormat).value("apiKey").toString(), QString("third-key"));
}

void tst_Database::paramKeys()
{
    auto db = open();
    QCOMPARE(db->paramKeys(), QStringList("apiKey"));
    db->setParam("blacklistVer", "3");
    db->setParam("id", "d");
    db->setParam("apiKey", "k");
    const QStringList keys = db->paramKeys();
    QCOMPARE(keys.size(), 3);
    // apiKey comes last, and the file's keys may come in any order.
    QCOMPARE(keys.last(), QString("apiKey"));
    QCOMPARE(QSet<QString>(keys.begin(), keys.end()), QSet<QString>({ "blacklistVer", "id", "apiKey" }));
}

// SQLite counts the writes committed to a file in its header (bytes 24-27, big-endian).
static quint32 fileChanges(const QString& path)
{
    QFile file(path);
    // Returns 0 when unreadable, which the before > 0 check tells apart from a real count.
    if (!file.open(QIODevice::ReadOnly) || !file.seek(24))
        return 0;
    const QByteArray bytes = file.read(4);
    return bytes.size() == 4 ? qFromBigEndian<quint32>(bytes.constData()) : 0;
}

void tst_Database::listsStoredInOneWrite()
{
    auto db = open();
    db->blacklistAdd("04OLD");
    db->blacklistAdd("04GONE");
    QStringList added;
    for (int i = 0; i < 500; ++i)
        added.append(QStringLiteral("04%1").arg(i, 10, 16, QLatin1Char('0')));
    // Already listed (stays listed, the rest goes on), and added then removed in list order.
    added += QStringList { "04OLD", "04BRIEF" };
    const quint32 before = fileChanges(m_path);
    QVERIFY(before > 0);

    // never-there is removed without effect.
    QVERIFY(db->blacklistApply(added, { "04GONE", "04BRIEF", "never-there" }));
    // The whole apply, 502 additions and three removals, is exactly one commit.
    QCOMPARE(fileChanges(m_path), before + 1);
    // 501 rows: the 500 new uids plus 04OLD. 04GONE is removed, and 04BRIEF is added and then
    // removed.
    QCOMPARE(rawRows(m_path, "SELECT COUNT(*) FROM Blacklist").first().first().toInt(), 501);
    QVERIFY(db->isBlacklisted("04OLD"));
    QVERIFY(db->isBlacklisted(added.first()));
    QVERIFY(db->isBlacklisted(added.at(499)));
    QVERIFY(!db->isBlacklisted("04GONE"));
    QVERIFY(!db->isBlacklisted("04BRIEF"));

    QList<Database::DataRecord> records;
    for (int i = 1; i <= 300; ++i)
        records.append({ i, QStringLiteral("Office %1").arg(i), QStringLiteral("uuid-%1").arg(i) });
    db->setCustoms(records);
    // 300 records are one commit per list.
    QCOMPARE(fileChanges(m_path), before + 2);
    db->setLocations(records);
    QCOMPARE(fileChanges(m_path), before + 3);
    QCOMPARE(db->customs().size(), 300);
    QCOMPARE(db->locations().size(), 300);
    QCOMPARE(db->findCustoms(300).name, QString("Office 300"));
}

void tst_Database::blacklistNotStoredWhenCommitFails()
{
    auto db = open();
    db->blacklistAdd("04OLD");
    // A reader elsewhere keeps the file from being written until the driver's wait runs out.
    SqlFile reader(m_path);
    // The read in the next step gives this connection a shared lock that it holds until COMMIT, so
    // the Database's commit has to wait.
    QVERIFY(reader.exec("BEGIN"));
    QCOMPARE(reader.rows("SELECT COUNT(*) FROM Blacklist").size(), 1);
    LogCapture log;

    // The apply fails once the busy wait runs out, and it stores neither the addition nor the
    // removal.
    QVERIFY(!db->blacklistApply({ "04NEW" }, { "04OLD" }));
    // The reader lets go here, so the file can be written again.
    QVERIFY(reader.exec("COMMIT"));
    QVERIFY(log.contains("[Backend::Database] ERROR: Could not store the blacklist : "));
    QVERIFY(db->isBlacklisted("04OLD"));
    QVERIFY(!db->isBlacklisted("04NEW"));
    // The connection is usable again.
    QVERIFY(db->blacklistApply({ "04NEW" }, {}));
    QVERIFY(db->isBlacklisted("04NEW"));
}

void tst_Database::blacklistNotStoredWhenCardRefused_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("refused");

    // The file refuses one statement of the list, as a full disk or a constraint would; SQLite
    // may also end the whole transaction with it.
    QTest::newRow("added card") << "BEFORE INSERT ON Blacklist WHEN NEW.uid = '04BAD' "
                                   "BEGIN SELECT RAISE(ABORT, 'card refused'); END"
                                << "added card 04BAD";
    QTest::newRow("removed card") << "BEFORE DELETE ON Blacklist WHEN OLD.uid = '04GONE' "
                                     "BEGIN SELECT RAISE(ABORT, 'card refused'); END"
                                  << "removed card 04GONE";
    QTest::newRow("transaction ended") << "BEFORE INSERT ON Blacklist WHEN NEW.uid = '04BAD' "
                                          "BEGIN SELECT RAISE(ROLLBACK, 'card refused'); END"
                                       << "added card 04BAD";
}

void tst_Database::blacklistNotStoredWhenCardRefused()
{
    QFETCH(QString, trigger);
    QFETCH(QString, refused);

    auto db = open();
    db->blacklistAdd("04OLD");
    db->blacklistAdd("04GONE");
    // The trigger is made on a separate connection, after the two original cards were stored.
    QVERIFY(rawExec(m_path, "CREATE TRIGGER Refuse " + trigger));
    const QStringList added { "04A1", "04BAD", "04C3" };
    const QStringList removed { "04OLD", "04GONE" };
    LogCapture log;

    QVERIFY(!db->blacklistApply(added, removed));
    QCOMPARE(log.count("[Backend::Database] ERROR: Could not store the blacklist : " + refused
                 + " was refused, nothing of it is stored"),
        1);
    // Only the two original cards remain: none of the three added cards and neither removal
    // survives.
    QCOMPARE(rawRows(m_path, "SELECT uid FROM Blacklist ORDER BY uid"),
        QList<QVariantList>({ { "04GONE" }, { "04OLD" } }));

    // Applied again once the file takes it, the list is stored whole.
    QVERIFY(rawExec(m_path, "DROP TRIGGER Refuse"));
    QVERIFY(db->blacklistApply(added, removed));
    // Once the trigger is gone, the same apply removes both old cards and adds all three.
    QCOMPARE(rawRows(m_path, "SELECT uid FROM Blacklist ORDER BY uid"),
        QList<QVariantList>({ { "04A1" }, { "04BAD" }, { "04C3" } }));
}

void tst_Database::listNotStoredWhenRecordRefused_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("what");

    QTest::newRow("customs") << "Customs"
                             << "the customs offices";
    QTest::newRow("locations") << "Locations"
                               << "the locations";
}

void tst_Database::listNotStoredWhenRecordRefused()
{
    QFETCH(QString, table);
    QFETCH(QString, what);

    auto db = open();
    const bool customs = table == "Customs";
    QSignalSpy changed(db.get(), customs ? &Database::customsChanged : &Database::locationsChanged);
    // Calls the setter for the table under test and returns its result.
    const auto set = [&](const QList<Database::DataRecord>& records) {
        return customs ? db->setCustoms(records) : db->setLocations(records);
    };
    QVERIFY(set({ { 1, "Old", "" } }));
    // The trigger refuses only id 3, so the records before it in the list would be stored unless
    // the whole list is rolled back.
    QVERIFY(rawExec(m_path,
        QString("CREATE TRIGGER Refuse BEFORE INSERT ON %1 WHEN NEW.id = 3 "
                "BEGIN SELECT RAISE(ABORT, 'record refused'); END")
            .arg(table)));
    const QList<Database::DataRecord> records { { 1, "New", "" }, { 2, "Two", "" }, { 3, "Three", "" },
        { 4, "Four", "" } };
    LogCapture log;

    QVERIFY(!set(records));
    // Two signals: one from the setup and one from the failing call, which emits even though
    // nothing is stored.
    QCOMPARE(changed.count(), 2);
    QCOMPARE(log.count("[Backend::Database] ERROR: Could not store " + what
                 + " : record 3 Three was refused, "
                   "nothing of it is stored"),
        1);
    // Row 1 still reads Old, not New, which shows the record before the refused one was undone as
    // well.
    QCOMPARE(rawRows(m_path, QString("SELECT id, name FROM %1").arg(table)),
        QList<QVariantList>({ { 1, "Old" } }));

    QVERIFY(rawExec(m_path, "DROP TRIGGER Refuse"));
    QVERIFY(set(records));
    QCOMPARE(rawRows(m_path, QString("SELECT COUNT(*) FROM %1").arg(table)).first().first().toInt(), 4);
}

void tst_Database::blacklist()
{
    auto db = open();
    QVERIFY(!db->isBlacklisted("04AB"));
    db->blacklistAdd("04AB");
    QVERIFY(db->isBlacklisted("04AB"));
    // Matching is case-sensitive.
    QVERIFY(!db->isBlacklisted("04ab"));
    // A second add leaves the one row.
    db->blacklistAdd("04AB");
    QCOMPARE(rawRows(m_path, "SELECT COUNT(*) FROM Blacklist").first().first().toInt(), 1);
    db->blacklistRemove("04AB");
    QVERIFY(!db->isBlacklisted("04AB"));
    // Removing a uid that is not listed is accepted without error.
    db->blacklistRemove("never-there");
    QVERIFY(rawRows(m_path, "SELECT * FROM Blacklist").isEmpty());
}

void tst_Database::customsAndLocations()
{
    auto db = open();
    QSignalSpy customs(db.get(), &Database::customsChanged);
    QSignalSpy locations(db.get(), &Database::locationsChanged);

    db->setCustoms({ { 1, "A", "ua" }, { 2, "B", "ub" } });
    QCOMPARE(customs.count(), 1);
    QCOMPARE(locations.count(), 0);
    // A record replaces the row of its id; rows missing from the list stay.
    db->setCustoms({ { 2, "B2", "" } });
    QCOMPARE(customs.count(), 2);
    QCOMPARE(db->findCustoms(1), Database::DataRecord({ 1, "A", "ua" }));
    QCOMPARE(db->findCustoms(2), Database::DataRecord({ 2, "B2", "" }));
    QCOMPARE(db->customs().size(), 2);
    // An unknown id returns a default record, equal to id 0 with empty strings.
    QCOMPARE(db->findCustoms(99), Database::DataRecord({ 0, "", "" }));

    // An empty list still emits the signal and removes nothing.
    db->setCustoms({});
    QCOMPARE(customs.count(), 3);
    QCOMPARE(db->customs().size(), 2);

    db->setLocations({ { 1, "Lane 1", "" } });
    QCOMPARE(locations.count(), 1);
    QCOMPARE(db->locations(), QList<Database::DataRecord>({ { 1, "Lane 1", "" } }));
    QCOMPARE(db->findLocation(1).name, QString("Lane 1"));
    QCOMPARE(db->findLocation(2), Database::DataRecord());
    // Customs and locations are separate tables.
    QCOMPARE(db->findCustoms(1).name, QString("A"));
}

void tst_Database::transAddStoresFreshSendState()
{
    auto db = open();
    Transaction::Ptr trans = makeTrans("fresh");
    // Send details set before the add are expected to be ignored and replaced with a fresh PENDING
    // state.
    trans->sendDetails().status = "OK";
    trans->sendDetails().attempts = 3;
    trans->sendDetails().respStatus = 500;
    trans->sendDetails().respData = QJsonObject { { "a", 1 } };
    trans->sendDetails().sendDate = Now.addSecs(-100);
    trans->sendDetails().schedDate = Now.addSecs(100);
    QVERIFY(db->transAdd(trans));

    const auto rows = rawRows(m_path,
        "SELECT type, uuid, timestamp, deviceSerial, cardUid, corloDbId, errorDetails, "
        "sendDate, sendSchedDate, sendStatus, sendAttempts, respStatus, respData, "
        "typeof(errorDetails), typeof(sendDate), typeof(sendAttempts), typeof(respStatus), "
        "typeof(respData) FROM Transactions");
    QCOMPARE(rows.size(), 1);
    const QVariantList row = rows.first();
    QCOMPARE(row.at(0).toString(), QString("COLLECTION"));
    QCOMPARE(row.at(1).toString(), QString("fresh"));
    QCOMPARE(row.at(2).toString(), QString("2024-05-06T09:30:15"));
    QCOMPARE(row.at(3).toString(), QString("SN-77"));
    QCOMPARE(row.at(4).toString(), QString("CARD"));
    QCOMPARE(row.at(5).toString(), QString("0"));
    QCOMPARE(row.at(6).toString(), QString(""));
    // sendDate is stored as NULL and the schedule as Now from the clock. Attempts and response
    // status are stored as integer 0, and respData as NULL.
    QVERIFY(row.at(7).isNull());
    QCOMPARE(row.at(8).toString(), isoText(Now));
    QCOMPARE(row.at(9).toString(), QString("PENDING"));
    QCOMPARE(row.at(10).toInt(), 0);
    QCOMPARE(row.at(11).toInt(), 0);
    QVERIFY(row.at(12).isNull());
    // An empty errorDetails is stored as text, not NULL.
    QCOMPARE(row.at(13).toString(), QString("text"));
    QCOMPARE(row.at(14).toString(), QString("null"));
    QCOMPARE(row.at(15).toString(), QString("integer"));
    QCOMPARE(row.at(16).toString(), QString("integer"));
    QCOMPARE(row.at(17).toString(), QString("null"));

    const QList<Transaction::Ptr> due = db->transDueForSend();
    QCOMPARE(due.size(), 1);
    const Transaction::SendDetails& details = due.first()->sendDetails();
    QCOMPARE(details.status, QString("PENDING"));
    QCOMPARE(details.attempts, 0);
    QCOMPARE(details.respStatus, 0);
    QVERIFY(details.sendDate.isNull());
    QVERIFY(details.respData.isEmpty());
    QCOMPARE(details.schedDate, Now);
}

void tst_Database::transAddDuplicateKeepsFirst()
{
    auto db = open();
    QVERIFY(db->transAdd(makeTrans("same", "FIRST")));
    LogCapture log;
    Transaction::Ptr second = makeTrans("same", "SECOND");
    // The second add with the same key fails and is logged; the row keeps the first card.
    QVERIFY(!db->transAdd(second));
    const QStringList critical = log.texts(QtCriticalMsg);
    QVERIFY(critical.contains(
        "[Backend::Database] ERROR: Could not store transaction : " + compact(second->toJson())));

    const auto rows = rawRows(m_path, "SELECT cardUid FROM Transactions");
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().first().toString(), QString("FIRST"));
}

void tst_Database::transAddEmptyUuidGetsOne()
{
    auto db = open();
    Transaction::Ptr a = makeTrans("", "A");
    // A null uuid is treated like an empty one.
    Transaction::Ptr b = makeTrans(QString(), "B");
    QVERIFY(db->transAdd(a));
    QVERIFY(db->transAdd(b));
    // Each gets 36 characters, the length of a hyphenated UUID text without braces.
    QCOMPARE(a->uuid().size(), 36);
    QCOMPARE(b->uuid().size(), 36);
    QVERIFY(a->uuid() != b->uuid());
    QCOMPARE(db->transCount("PENDING"), 2);

    // The assigned uid is the row's key, so the sender's update reaches the row.
    a->sendDetails().status = "OK";
    a->sendDetails().sendDate = Now;
    QVERIFY(db->transUpdate(a));
    QCOMPARE(db->transCount("OK"), 1);
    const QList<Transaction::Ptr> pending = db->transPending();
    QCOMPARE(pending.size(), 1);
    QCOMPARE(pending.first()->uuid(), b->uuid());
}

void tst_Database::transAddNull()
{
    auto db = open();
    QVERIFY(!db->transAdd(Transaction::Ptr()));
    QVERIFY(!db->transUpdate(Transaction::Ptr()));
    QCOMPARE(db->transCount("PENDING"), 0);
}

void tst_Database::transUpdate()
{
    auto db = open();
    QVERIFY(db->transAdd(makeTrans("u-1", "C1")));
    QVERIFY(db->transAdd(makeTrans("u-2", "C2")));

    // A new object with the same uuid and another card: the update must write only the send
    // details.
    Transaction::Ptr trans = makeTrans("u-1", "changed-but-not-stored");
    Transaction::SendDetails& details = trans->sendDetails();
    details.status = "PENDING";
    details.sendDate = Now.addSecs(5);
    details.schedDate = Now.addSecs(65);
    details.attempts = 4;
    details.respStatus = 503;
    details.respData = QJsonObject { { "error", "busy" }, { "code", 7 } };
    QVERIFY(db->transUpdate(trans));

    const auto rows = rawRows(m_path,
        "SELECT cardUid, sendDate, sendSchedDate, sendAttempts, respStatus, respData, "
        "typeof(respData) FROM Transactions WHERE uuid = 'u-1'");
    QCOMPARE(rows.size(), 1);
    // cardUid stays C1, so columns outside the send details are not written.
    QCOMPARE(rows.first().at(0).toString(), QString("C1"));
    QCOMPARE(rows.first().at(1).toString(), isoText(Now.addSecs(5)));
    QCOMPARE(rows.first().at(2).toString(), isoText(Now.addSecs(65)));
    QCOMPARE(rows.first().at(3).toInt(), 4);
    QCOMPARE(rows.first().at(4).toInt(), 503);
    // respData is stored as a blob of compact JSON, with keys in QJsonObject's sorted order.
    QCOMPARE(rows.first().at(5).toByteArray(), QByteArray(R"({"code":7,"error":"busy"})"));
    QCOMPARE(rows.first().at(6).toString(), QString("blob"));

    Transaction::Ptr read;
    for (const Transaction::Ptr& row : db->transPending()) {
        if (row->uuid() == "u-1")
            read = row;
    }
    QVERIFY(read);
    QCOMPARE(read->type(), Transaction::Collection);
    QCOMPARE(read->timestamp(), QDateTime(QDate(2024, 5, 6), QTime(9, 30, 15)));
    QCOMPARE(read->deviceSerial(), QString("SN-77"));
    QCOMPARE(read->corloDbId(), QString("0"));
    QCOMPARE(read->sendDetails().sendDate, Now.addSecs(5));
    QCOMPARE(read->sendDetails().schedDate, Now.addSecs(65));
    QCOMPARE(read->sendDetails().attempts, 4);
    QCOMPARE(read->sendDetails().respStatus, 503);
    QCOMPARE(read->sendDetails().respData, details.respData);

    // Final state: no further schedule.
    details.status = "FAILED";
    // An invalid schedule is stored as NULL.
    details.schedDate = QDateTime();
    QVERIFY(db->transUpdate(trans));
    QVERIFY(rawRows(m_path, "SELECT sendSchedDate FROM Transactions WHERE uuid = 'u-1'")
                .first()
                .first()
                .isNull());
    // The other row is untouched.
    QCOMPARE(rawRows(m_path, "SELECT sendAttempts, sendStatus FROM Transactions WHERE uuid = 'u-2'").first(),
        QVariantList({ 0, "PENDING" }));
}

void tst_Database::transUpdateUnknownUuid()
{
    auto db = open();
    QVERIFY(db->transAdd(makeTrans("present")));
    LogCapture log;
    Transaction::Ptr other = makeTrans("absent");
    other->sendDetails().status = "OK";
    // An unknown uuid is reported and inserts no row.
    QVERIFY(!db->transUpdate(other));
    QCOMPARE(log.count("[Backend::Database] ERROR: Transaction is not queued, nothing updated : "
                 + compact(other->toJson())),
        1);
    QCOMPARE(rawRows(m_path, "SELECT uuid, sendStatus FROM Transactions"),
        QList<QVariantList>({ { "present", "PENDING" } }));
}

void tst_Database::transDueOrder()
{
    auto db = open();
    const QDateTime t1000(QDate(2024, 5, 6), QTime(10, 0));
    addRow(*db, "due-1000", t1000, "PENDING");
    addRow(*db, "later-1010", t1000.addSecs(600), "PENDING");
    addRow(*db, "due-1005", t1000.addSecs(300), "PENDING");
    // PENDING with no schedule is stored with a NULL schedule and is never due.
    addRow(*db, "no-schedule", QDateTime(), "PENDING");
    addRow(*db, "sent", t1000.addSecs(-3600), "OK");
    addRow(*db, "given-up", t1000.addSecs(-3600), "FAILED");
    addRow(*db, "due-now", Now, "PENDING");
    // Left by a clock that has since been set back by a year.
    addRow(*db, "clock-back", Now.addYears(1), "PENDING");

    QStringList uuids;
    for (const Transaction::Ptr& trans : db->transDueForSend())
        uuids.append(trans->uuid());
    // Newest schedule first: clock-back, then due-now at 10:07, then 10:05 and 10:00. later-1010
    // is three minutes ahead and not yet due, and OK, FAILED and unscheduled rows are left out.
    QCOMPARE(uuids, QStringList({ "clock-back", "due-now", "due-1005", "due-1000" }));

    // The rows keep their content on the way out.
    const Transaction::Ptr last = db->transDueForSend().last();
    QCOMPARE(last->sendDetails().schedDate, t1000);
    QCOMPARE(last->sendDetails().status, QString("PENDING"));
    QCOMPARE(last->cardUid(), QString("CARD"));
}

void tst_Database::transDueAround_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<bool>("due");
    QTest::newRow("a minute ago") << qint64(-60) << true;
    QTest::newRow("now") << qint64(0) << true;
    QTest::newRow("next second") << qint64(1) << false;
    QTest::newRow("first retry") << qint64(60) << false;
    QTest::newRow("hour retry") << qint64(3600) << false;
    // A schedule exactly MaxRetryDelaySec ahead is a normal retry and not due; one second more is
    // treated as a clock set back and is due.
    QTest::newRow("longest retry") << qint64(Database::MaxRetryDelaySec) << false;
    QTest::newRow("beyond longest retry") << qint64(Database::MaxRetryDelaySec + 1) << true;
    QTest::newRow("a day ahead") << qint64(86400) << true;
    QTest::newRow("a day ago") << qint64(-86400) << true;
}

void tst_Database::transDueAround()
{
    QFETCH(qint64, offset);
    QFETCH(bool, due);
    auto db = open();
    addRow(*db, "row", Now.addSecs(offset), "PENDING");
    LogCapture log;
    QCOMPARE(db->transDueForSend().size(), due ? 1 : 0);
    // The warning is logged only when the schedule lies beyond the longest retry.
    QCOMPARE(log.contains("Schedule too far ahead"), offset > Database::MaxRetryDelaySec);
}

void tst_Database::transPendingAndCount()
{
    auto db = open();
    addRow(*db, "p1", Now, "PENDING");
    // p2 is ten minutes ahead, yet transPending includes it.
    addRow(*db, "p2", Now.addSecs(600), "PENDING");
    addRow(*db, "o1", Now, "OK");
    addRow(*db, "f1", Now, "FAILED");
    addRow(*db, "f2", Now, "FAILED");
    QCOMPARE(db->transCount("PENDING"), 2);
    QCOMPARE(db->transCount("OK"), 1);
    QCOMPARE(db->transCount("FAILED"), 2);
    // Status matching is case-sensitive.
    QCOMPARE(db->transCount("pending"), 0);
    QStringList pending;
    for (const Transaction::Ptr& trans : db->transPending())
        pending.append(trans->uuid());
    pending.sort();
    QCOMPARE(pending, QStringList({ "p1", "p2" }));
}

void tst_Database::transTypeTextOnRead()
{
    auto db = open();
    const QString insert
        = "INSERT INTO Transactions (type, uuid, sendSchedDate, sendStatus, sendAttempts, respStatus) "
          "VALUES ('%1', '%2', '2024-05-06T10:00:00', 'PENDING', 0, 0)";
    // Raw type texts: the assertions expect bogus and empty text to read as Issuance, scan as Scan
    // and Error_Report as ErrorReport.
    QVERIFY(rawExec(m_path, insert.arg("bogus", "a")));
    QVERIFY(rawExec(m_path, insert.arg("scan", "b")));
    QVERIFY(rawExec(m_path, insert.arg("", "c")));
    QVERIFY(rawExec(m_path, insert.arg("Error_Report", "d")));
    QMap<QString, Transaction::Type> types;
    for (const Transaction::Ptr& trans : db->transDueForSend()) {
        types.insert(trans->uuid(), trans->type());
        // Columns left NULL read as empty or null values.
        QVERIFY(trans->timestamp().isNull());
        QVERIFY(trans->cardUid().isEmpty());
        QVERIFY(trans->sendDetails().respData.isEmpty());
    }
    QCOMPARE(types.value("a"), Transaction::Issuance);
    QCOMPARE(types.value("b"), Transaction::Scan);
    QCOMPARE(types.value("c"), Transaction::Issuance);
    QCOMPARE(types.value("d"), Transaction::ErrorReport);
    QCOMPARE(types.size(), 4);
}

void tst_Database::transCleanup()
{
    auto db = open();
    const QDateTime before(QDate(2024, 5, 6), QTime(10, 0));
    // Only OK rows whose send date is before the cutoff go; old-ok is the single such row.
    addRow(*db, "old-ok", before.addSecs(-60), "OK");
    addRow(*db, "new-ok", before.addSecs(60), "OK");
    addRow(*db, "old-failed", before.addSecs(-60), "FAILED");
    addRow(*db, "old-pending", before.addSecs(-60), "PENDING");
    // Sent before the cutoff but still PENDING, with a schedule after it, so the row must stay.
    Transaction::Ptr retried = makeTrans("old-retried");
    QVERIFY(db->transAdd(retried));
    retried->sendDetails().status = "PENDING";
    retried->sendDetails().sendDate = before.addSecs(-60);
    retried->sendDetails().schedDate = before.addSecs(60);
    QVERIFY(db->transUpdate(retried));

    QCOMPARE(db->transCleanup(before), 1);
    QStringList left;
    for (const QVariantList& row : rawRows(m_path, "SELECT uuid FROM Transactions ORDER BY uuid"))
        left.append(row.first().toString());
    QCOMPARE(left, QStringList({ "new-ok", "old-failed", "old-pending", "old-retried" }));
    // An invalid cutoff removes nothing.
    QCOMPARE(db->transCleanup(QDateTime()), 0);
}

void tst_Database::sendStateIndexed()
{
    // A single index, on status and then schedule, is expected on Transactions.
    const QList<QStringList> bySendState { { "sendStatus", "sendSchedDate" } };
    {
        auto db = open();
        QCOMPARE(indexColumns(m_path, "Transactions"), bySendState);
    }

    // A file from before the index, with a history of sent rows, gets it on the next start.
    QVERIFY(QFile::remove(m_path));
    // The table is rebuilt with the current columns but no index, as an older file would have it.
    QVERIFY(rawExec(m_path, "CREATE TABLE Transactions (" + Database::TransactionsSchema.join(',') + ")"));
    QVERIFY(rawExec(m_path,
        "INSERT INTO Transactions (type, uuid, sendStatus, sendSchedDate, sendAttempts) VALUES "
        "('COLLECTION', 'sent-1', 'OK', '2024-05-06T09:00:00', 1), "
        "('COLLECTION', 'queued', 'PENDING', '2024-05-06T10:00:00', 0), "
        "('COLLECTION', 'sent-2', 'OK', '2024-05-06T09:30:00', 1)"));
    QCOMPARE(indexColumns(m_path, "Transactions"), QList<QStringList>());

    LogCapture log;
    auto db = open();
    // Building the index over existing rows at start logs no error, and the rows stay readable.
    QVERIFY(!log.contains("ERROR"));
    QCOMPARE(indexColumns(m_path, "Transactions"), bySendState);
    const QList<Transaction::Ptr> due = db->transDueForSend();
    QCOMPARE(due.size(), 1);
    QCOMPARE(due.first()->uuid(), QString("queued"));
    QCOMPARE(db->transCount("OK"), 2);
    QCOMPARE(db->transCount("PENDING"), 1);
}

// QTEST_GUILESS_MAIN runs the cases under a QCoreApplication. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_Database)
#include "tst_Database.moc"
