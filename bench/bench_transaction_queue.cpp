// Lookups of the transaction queue against a long history of sent rows.
//
// A terminal keeps every sent transaction in its file, and the sender looks
// for due rows after each vehicle while the status counts pending ones, all on
// the event loop. This fills a temporary file with `rows` sent rows and a few
// pending ones, then times transDueForSend() and transCount("PENDING") over
// `rounds` calls each and prints the best and the median call.
//
// Usage: bench_transaction_queue [rows] [rounds] [--without-index]
//   (default 100000 rows x 200 rounds; a busy gate closes about 500 a day)
// --without-index drops the table's own indexes after opening, to show what
// the lookups cost when they read the whole table.

#include "Common/Config.h"
#include "backend/Database.h"
#include "support/SqlFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Writes the history on a connection of its own, in one SQL transaction.
bool fill(const QString& path, int rows)
{
    const SqlFile file(path);
    QSqlDatabase db = file.database();
    QSqlQuery query(db);
    bool ok = db.transaction()
        && query.prepare(QStringLiteral(
            "INSERT INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, corloDbId, "
            "errorDetails, sendDate, sendSchedDate, sendStatus, sendAttempts, respStatus, respData) "
            "VALUES ('ISSUANCE', ?, ?, 'SN-1', '04A1B2C3D4E5F6', '0', '', ?, ?, ?, 1, 200, ?)"));
    const QDateTime start(QDate(2025, 1, 1), QTime(6, 0));
    for (int i = 0; ok && i < rows + 5; ++i) {
        const QString date = start.addSecs(i * 170).toString(Qt::ISODate);
        const bool pending = i >= rows;
        query.addBindValue(QStringLiteral("row-%1").arg(i));
        query.addBindValue(date);
        query.addBindValue(date);
        query.addBindValue(date);
        query.addBindValue(pending ? QStringLiteral("PENDING") : QStringLiteral("OK"));
        query.addBindValue(QByteArray("{\"status\":\"ok\"}"));
        ok = query.exec();
    }
    ok = ok && db.commit();
    if (!ok)
        std::fprintf(stderr, "writing the history failed: %s\n", qPrintable(query.lastError().text()));
    return ok;
}

bool dropIndexes(const QString& path)
{
    const SqlFile file(path);
    for (const QString& name : file.createdIndexes(QStringLiteral("Transactions"))) {
        if (!file.exec(QStringLiteral("DROP INDEX %1").arg(name)))
            return false;
    }
    return true;
}

void report(const char* what, std::vector<qint64> ns)
{
    std::sort(ns.begin(), ns.end());
    std::printf("%-26s best %9.1f us   median %9.1f us\n", what, double(ns.front()) / 1000.0,
        double(ns[ns.size() / 2]) / 1000.0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QStringList args = app.arguments().mid(1);
    const bool withoutIndex = args.removeAll(QStringLiteral("--without-index")) > 0;
    const int rows = args.size() > 0 ? qMax(0, args.at(0).toInt()) : 100000;
    const int rounds = args.size() > 1 ? qMax(1, args.at(1).toInt()) : 200;

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    Config config(dir.filePath(QStringLiteral("gui.conf")), QMap<QString, QVariant>());
    const QString path = dir.filePath(QStringLiteral("terminal.db"));
    const QString settings = dir.filePath(QStringLiteral("zelk-card-bo.conf"));

    // The first start makes the tables; the history goes in behind its back.
    { Backend::Database schema(config, nullptr, path, settings); }
    if (!fill(path, rows))
        return 1;

    Backend::Database db(config, nullptr, path, settings);
    const double megabytes = double(QFileInfo(path).size()) / 1e6;
    if (withoutIndex && !dropIndexes(path))
        return 1;

    std::vector<qint64> due;
    std::vector<qint64> count;
    int found = 0;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        found = db.transDueForSend().size();
        due.push_back(timer.nsecsElapsed());
        timer.restart();
        found += db.transCount(QStringLiteral("PENDING"));
        count.push_back(timer.nsecsElapsed());
    }
    if (found != 10) {
        std::fprintf(stderr, "expected 5 due and 5 pending rows, found %d in all\n", found);
        return 1;
    }

    std::printf("%d sent rows, 5 pending, %s; file %.1f MB; %d rounds\n", rows,
        withoutIndex ? "without index" : "as the terminal keeps it",
        megabytes, rounds);
    report("transDueForSend()", due);
    report("transCount(\"PENDING\")", count);
    return 0;
}
