/*
 * Exercises the back-office client's transaction queue through CardBORig, which provides the
 * client, its SQLite file, a simulated back office and a held clock (m_rig->now). Tests queue
 * transactions either directly through the database or through sendTransaction and
 * holdTransaction. They then call processPendingTransactions to start a run and read the rows back
 * to check sendStatus, attempts, schedule and the recorded answer. Triggers that raise on INSERT
 * or UPDATE make the file refuse writes. Counting the "Sending transaction" log lines tells
 * whether a run started a request. init sets up the rig, registers it and holds the clock at Start
 * before every test.
 */
#include "Common/Conversions.h"
#include "backend/CardBORig.h"
#include "support/SqlFile.h"

#include <QRegularExpression>

using Backend::CardBO;
using Backend::Transaction;
using Route = BackOffice::Route;
using Failure = BackOffice::Failure;

namespace {

// Every expected sendDate and sendSchedDate below is an offset from this fixed local time.
const QDateTime Start(QDate(2024, 5, 6), QTime(10, 0, 0), Qt::LocalTime);

// Each call makes a new transaction; the ordered uuid lists compared below rely on every call
// giving a distinct uuid.
Transaction::Ptr makeTransaction(const QString& cardUid, Transaction::Type type = Transaction::Issuance)
{
    return Transaction::create(type, QStringLiteral("ZT-000123"), cardUid, QString());
}

// Row dates are read back as text and compared with this ISO form, so both sides must use the same
// format.
QString iso(const QDateTime& time)
{
    return time.toString(Qt::ISODate);
}

// Requests the client started: it logs each one as it sends it. A run that logged none sent
// nothing and leaves nothing in flight.
int sends(const LogCapture& log)
{
    // Only info lines that begin with the phrase count; the QRegularExpression anchor keeps other
    // lines that mention sending out of the count.
    return cardBOLines(log, QtInfoMsg).filter(QRegularExpression("^Sending transaction ")).size();
}

} // namespace

// The transaction queue: order, answers, retry schedule, and what survives failures.
class tst_CardBOTransactions : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void emptyQueue();
    void requestContent();
    void dueRowsLeaveInOrder();
    void answer_data();
    void answer();
    void failedIsFinal();
    void retrySchedule();
    void answeredOnRetry();
    void runWhileInFlight();
    void completionAfterStop();
    void timerDrivesRuns();
    void backOfficeDownAndUp();
    void keptConnection();
    void storeRefused_data();
    void storeRefused();
    void heldUntilReleased_data();
    void heldUntilReleased();
    void heldRowLostIsStoredAgain();
    void recordRefused();
    void refusedStoreTriedOncePerRun();
    void damagedFileAtStart();
    void damagedPageCarried_data();
    void damagedPageCarried();
    void fileRemovedWhileRowsWait();
    void backlogAtShutdown_data();
    void backlogAtShutdown();

private:
    // Counts every request that reached the Transaction route, whether it was answered, failed or
    // timed out.
    int transactionRequests() const { return m_rig->backOffice.count(Route::Transaction); }

    std::unique_ptr<CardBORig> m_rig;
};

void tst_CardBOTransactions::initTestCase()
{
    QVERIFY2(TestCertificates::instance().isValid(), qPrintable(TestCertificates::instance().error()));
}

void tst_CardBOTransactions::init()
{
    m_rig = std::make_unique<CardBORig>();
    QVERIFY(m_rig->setUp());
    m_rig->registered();
    m_rig->holdClock(Start);
}

void tst_CardBOTransactions::cleanup()
{
    m_rig.reset();
}

void tst_CardBOTransactions::emptyQueue()
{
    LogCapture log;
    // A second run right after the first shows that an empty run leaves no run open; neither run
    // logs or sends anything.
    m_rig->cardBO->processPendingTransactions();
    m_rig->cardBO->processPendingTransactions();
    QVERIFY(cardBOLines(log).isEmpty());
    QCOMPARE(transactionRequests(), 0);

    // Nothing was left holding the sender: a new transaction leaves at once.
    const Transaction::Ptr trans = makeTransaction("04A1");
    // Sent without any processPendingTransactions call, so this only succeeds if the empty runs
    // freed the sender; remaining=0 means no other row was due.
    m_rig->cardBO->sendTransaction(trans);
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(trans->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());
    QCOMPARE(transactionRequests(), 1);
    QVERIFY(cardBOLines(log, QtInfoMsg).contains("Sending transaction (remaining=0) : " + trans->toString()));
}

void tst_CardBOTransactions::requestContent()
{
    const Transaction::Ptr trans = makeTransaction("04C0FFEE", Transaction::Collection);
    trans->setCorloDbId("db-77");
    trans->setErrorDetails("none");
    m_rig->cardBO->sendTransaction(trans);
    QTRY_COMPARE_WITH_TIMEOUT(transactionRequests(), 1, TestTime::step());

    const TlsServer::Request request = m_rig->backOffice.lastRequest(Route::Transaction);
    QCOMPARE(request.method, QByteArray("POST"));
    QVERIFY(request.clientCertificate);
    // This literal must match the key the rig's registration gives the client.
    QCOMPARE(request.header("X-API-Key"), QByteArray("bo-api-key-7f3a9c"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    // The request body is exactly the transaction's JSON, so requestContent covers every field of
    // the transaction, including its uuid as transactionUid.
    QCOMPARE(BackOffice::bodyOf(request), trans->toJson());
    QCOMPARE(BackOffice::bodyOf(request).value("transactionUid").toString(), trans->uuid());
}

void tst_CardBOTransactions::dueRowsLeaveInOrder()
{
    Backend::Database& database = *m_rig->database;
    QList<Transaction::Ptr> queued;
    for (int i = 0; i < 3; ++i) {
        // With i = 0, 1, 2 the rows are added at 10:02, 10:01 and 10:00. prepend puts the latest
        // addition first, so queued ends up ordered oldest first: 10:00, 10:01, 10:02.
        m_rig->now = Start.addSecs(60 * (2 - i));
        queued.prepend(makeTransaction(QString("04B%1").arg(i)));
        QVERIFY(database.transAdd(queued.first()));
    }
    // Queued at 10:02, 10:01, 10:00; one more not due yet.
    m_rig->now = Start.addSecs(600);
    const Transaction::Ptr later = makeTransaction("04FF");
    QVERIFY(database.transAdd(later));
    m_rig->now = Start.addSecs(300);

    LogCapture log;
    m_rig->cardBO->processPendingTransactions();
    // Due rows go out oldest first, one at a time; remaining counts the due rows still after this
    // one: 2, 1, 0.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->backOffice.accepted().size(), 3, TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(queued.last()->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());
    QCOMPARE(m_rig->backOffice.accepted(),
        (QStringList { queued.at(0)->uuid(), queued.at(1)->uuid(), queued.at(2)->uuid() }));
    const QStringList sending = cardBOLines(log, QtInfoMsg).filter("Sending transaction");
    QCOMPARE(sending.size(), 3);
    for (int i = 0; i < 3; ++i)
        QVERIFY2(sending.at(i).startsWith(
                     QString("Sending transaction (remaining=%1) : %2").arg(2 - i).arg(queued.at(i)->uuid())),
            qPrintable(sending.at(i)));
    for (const Transaction::Ptr& trans : queued) {
        const QVariantMap row = m_rig->row(trans->uuid());
        QCOMPARE(row.value("sendStatus").toString(), QString("OK"));
        QCOMPARE(row.value("sendAttempts").toInt(), 1);
        // A delivered row has no next schedule, and sendDate is the send time, 10:05.
        QVERIFY(row.value("sendSchedDate").isNull());
        QCOMPARE(row.value("sendDate").toString(), iso(m_rig->now));
        QCOMPARE(row.value("respStatus").toInt(), 201);
        QCOMPARE(
            strToJson(row.value("respData").toByteArray()).value("status").toString(), QString("accepted"));
    }
    QCOMPARE(m_rig->row(later->uuid()).value("sendStatus").toString(), QString("PENDING"));
    QCOMPARE(m_rig->row(later->uuid()).value("sendAttempts").toInt(), 0);
    QCOMPARE(transactionRequests(), 3);
}

void tst_CardBOTransactions::answer_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("sendStatus");
    QTest::addColumn<int>("respStatus");

    // Only 200 and 201 count as delivered. Other 2xx codes and 400, 404, 409 and 422 are final
    // FAILED. 401, 403, 408, 429 and 5xx stay PENDING for a retry, as do a dropped connection and
    // no answer at all, both of which record status 0.
    QTest::newRow("200") << int(Failure::None) << 200 << "OK" << 200;
    QTest::newRow("201") << int(Failure::None) << 201 << "OK" << 201;
    QTest::newRow("202") << int(Failure::None) << 202 << "FAILED" << 202;
    QTest::newRow("204") << int(Failure::None) << 204 << "FAILED" << 204;
    QTest::newRow("400") << int(Failure::None) << 400 << "FAILED" << 400;
    QTest::newRow("404") << int(Failure::None) << 404 << "FAILED" << 404;
    QTest::newRow("409") << int(Failure::None) << 409 << "FAILED" << 409;
    QTest::newRow("422") << int(Failure::None) << 422 << "FAILED" << 422;
    QTest::newRow("401") << int(Failure::None) << 401 << "PENDING" << 401;
    QTest::newRow("403") << int(Failure::None) << 403 << "PENDING" << 403;
    QTest::newRow("408") << int(Failure::None) << 408 << "PENDING" << 408;
    QTest::newRow("429") << int(Failure::None) << 429 << "PENDING" << 429;
    QTest::newRow("500") << int(Failure::None) << 500 << "PENDING" << 500;
    QTest::newRow("503") << int(Failure::None) << 503 << "PENDING" << 503;
    QTest::newRow("599") << int(Failure::None) << 599 << "PENDING" << 599;
    QTest::newRow("dropped") << int(Failure::Drop) << 0 << "PENDING" << 0;
    QTest::newRow("silence") << int(Failure::Silence) << 0 << "PENDING" << 0;
}

void tst_CardBOTransactions::answer()
{
    QFETCH(int, failure);
    QFETCH(int, status);
    QFETCH(QString, sendStatus);
    QFETCH(int, respStatus);

    BackOffice& backOffice = m_rig->backOffice;
    // A network failure replaces the answer; otherwise the server answers with the row's status
    // code.
    if (Failure(failure) != Failure::None)
        backOffice.setFailure(Route::Transaction, Failure(failure));
    else
        backOffice.setTransactionStatus(status);
    const Transaction::Ptr trans = makeTransaction("04A1");
    LogCapture log;
    m_rig->cardBO->sendTransaction(trans);
    // The first attempt is recorded once sendAttempts reaches 1, whatever the outcome.
    QTRY_VERIFY_WITH_TIMEOUT(m_rig->row(trans->uuid()).value("sendAttempts").toInt() == 1, TestTime::step());

    const QVariantMap row = m_rig->row(trans->uuid());
    QCOMPARE(row.value("sendStatus").toString(), sendStatus);
    QCOMPARE(row.value("respStatus").toInt(), respStatus);
    QCOMPARE(row.value("sendDate").toString(), iso(Start));
    if (sendStatus == "PENDING") {
        // The first retry is scheduled 60 s after the send, here at 10:01:00.
        QCOMPARE(row.value("sendSchedDate").toString(), iso(Start.addSecs(60)));
        QVERIFY(cardBOLines(log, QtInfoMsg)
                    .contains(QString("Scheduling re-transmit at %1 (attempts=1) : %2")
                                  .arg(iso(Start.addSecs(60)), trans->toString())));
    } else {
        QVERIFY(row.value("sendSchedDate").isNull());
    }
    if (sendStatus == "FAILED")
        QVERIFY(cardBOLines(log, QtWarningMsg)
                    .contains("WARN: Transaction will not be re-transmitted : " + trans->toString()));
    if (sendStatus == "OK")
        QVERIFY(cardBOLines(log, QtInfoMsg).contains("Transaction sent successfully : " + trans->toString()));
    else
        QCOMPARE(cardBOLines(log, QtCriticalMsg)
                     .filter(QString("ERROR: Operation failed : (%1) ").arg(status))
                     .size(),
            1);
    const QJsonObject respData = strToJson(row.value("respData").toByteArray());
    // For refusals (400 and above) the server's error body is stored in respData; with no answer
    // respData stays empty.
    if (status >= 400)
        QCOMPARE(respData.value("error").toString(), QString("Transaction refused"));
    else if (status == 0)
        QVERIFY(respData.isEmpty());
    // Either way the sender is free again. (A dropped connection is retried by the network layer
    // itself within the one request.)
    QVERIFY(failure == int(Failure::Drop) || transactionRequests() == 1);
    // A new transaction must leave at once after any outcome. The old row is not due until 10:01,
    // so its attempts stay at 1.
    const int requests = transactionRequests();
    const Transaction::Ptr next = makeTransaction("04A2");
    backOffice.setFailure(Route::Transaction, Failure::None);
    backOffice.setTransactionStatus(201);
    m_rig->cardBO->sendTransaction(next);
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(next->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());
    QCOMPARE(transactionRequests(), requests + 1);
    QCOMPARE(m_rig->row(trans->uuid()).value("sendAttempts").toInt(), 1);
}

void tst_CardBOTransactions::failedIsFinal()
{
    m_rig->backOffice.setTransactionStatus(400);
    const Transaction::Ptr trans = makeTransaction("04A1");
    m_rig->cardBO->sendTransaction(trans);
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(trans->uuid()).value("sendStatus").toString(), QString("FAILED"), TestTime::step());
    QCOMPARE(m_rig->database->transCount("FAILED"), 1);
    QCOMPARE(m_rig->database->transCount("PENDING"), 0);

    m_rig->backOffice.setTransactionStatus(201);
    // Two days later a run still sends nothing: FAILED rows are never picked up again.
    m_rig->now = Start.addDays(2);
    LogCapture log;
    m_rig->cardBO->processPendingTransactions();
    QCOMPARE(sends(log), 0);
    QCOMPARE(transactionRequests(), 1);
}

void tst_CardBOTransactions::retrySchedule()
{
    // Three attempts at each step: 60 s, 15 min, 1 h, then 6 h. For example, attempt 4 is sent at
    // its due time and scheduled 900 s later.
    const QList<int> delays { 60, 60, 60, 900, 900, 900, 3600, 3600, 3600, 21600, 21600, 21600 };
    m_rig->backOffice.setFailure(Route::Transaction, Failure::Error, 500);
    const Transaction::Ptr trans = makeTransaction("04A1");
    LogCapture log;
    m_rig->cardBO->sendTransaction(trans);

    for (int attempt = 1; attempt <= delays.size(); ++attempt) {
        QTRY_COMPARE_WITH_TIMEOUT(
            m_rig->row(trans->uuid()).value("sendAttempts").toInt(), attempt, TestTime::step());
        const QVariantMap row = m_rig->row(trans->uuid());
        QCOMPARE(row.value("sendStatus").toString(), QString("PENDING"));
        const QDateTime sent = QDateTime::fromString(row.value("sendDate").toString(), Qt::ISODate);
        const QDateTime due = QDateTime::fromString(row.value("sendSchedDate").toString(), Qt::ISODate);
        QCOMPARE(sent, m_rig->now);
        QCOMPARE(sent.secsTo(due), qint64(delays.at(attempt - 1)));
        QCOMPARE(transactionRequests(), attempt);

        // Not before it is due.
        m_rig->now = due.addSecs(-1);
        const int started = sends(log);
        m_rig->cardBO->processPendingTransactions();
        QCOMPARE(sends(log), started);
        QCOMPARE(transactionRequests(), attempt);
        m_rig->now = due;
        m_rig->cardBO->processPendingTransactions();
        QTRY_COMPARE_WITH_TIMEOUT(transactionRequests(), attempt + 1, TestTime::step());
    }
    // No limit: still pending after every failure, and delivered when the back office accepts it.
    m_rig->backOffice.setFailure(Route::Transaction, Failure::None);
    // The thirteenth attempt fails like the rest. It is due no later than a further 6 h, so the
    // schedule stays at the last step instead of ending.
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(trans->uuid()).value("sendAttempts").toInt(), delays.size() + 1, TestTime::step());
    m_rig->now = m_rig->now.addSecs(21600);
    m_rig->cardBO->processPendingTransactions();
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(trans->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());
    QCOMPARE(m_rig->row(trans->uuid()).value("sendAttempts").toInt(), delays.size() + 2);
    QCOMPARE(m_rig->backOffice.accepted(), QStringList { trans->uuid() });
}

void tst_CardBOTransactions::answeredOnRetry()
{
    // Only the next Transaction request fails with 503; the retry at Start+60 is answered
    // normally.
    m_rig->backOffice.failNext(Route::Transaction, Failure::Error, 1, 503);
    const Transaction::Ptr trans = makeTransaction("04A1");
    m_rig->cardBO->sendTransaction(trans);
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->row(trans->uuid()).value("sendAttempts").toInt(), 1, TestTime::step());
    QCOMPARE(m_rig->row(trans->uuid()).value("respStatus").toInt(), 503);

    m_rig->now = Start.addSecs(60);
    m_rig->cardBO->processPendingTransactions();
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(trans->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());
    QCOMPARE(m_rig->row(trans->uuid()).value("sendAttempts").toInt(), 2);
    QCOMPARE(m_rig->backOffice.accepted(), QStringList { trans->uuid() });
}

void tst_CardBOTransactions::runWhileInFlight()
{
    // The server never answers, so the request ends only at the client's request time-out.
    m_rig->backOffice.setFailure(Route::Transaction, Failure::Silence);
    const Transaction::Ptr first = makeTransaction("04A1");
    const Transaction::Ptr second = makeTransaction("04A2");
    m_rig->cardBO->sendTransaction(first);
    QTRY_COMPARE_WITH_TIMEOUT(transactionRequests(), 1, TestTime::step());

    // Runs while the request is out start nothing; the second one is queued meanwhile.
    m_rig->cardBO->processPendingTransactions();
    m_rig->cardBO->sendTransaction(second);
    m_rig->cardBO->processPendingTransactions();
    QCOMPARE(m_rig->row(second->uuid()).value("sendStatus").toString(), QString("PENDING"));

    // The time-out ends the run; the second stays due for the next one.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->row(first->uuid()).value("sendAttempts").toInt(), 1, TestTime::step());
    QCOMPARE(transactionRequests(), 1);
    QCOMPARE(m_rig->row(second->uuid()).value("sendAttempts").toInt(), 0);

    m_rig->backOffice.setFailure(Route::Transaction, Failure::None);
    m_rig->cardBO->processPendingTransactions();
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(second->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());
    // The first row is not due again until 60 s after its time-out, so only the second is
    // accepted.
    QCOMPARE(m_rig->row(first->uuid()).value("sendStatus").toString(), QString("PENDING"));
    QCOMPARE(m_rig->backOffice.accepted(), QStringList { second->uuid() });
}

void tst_CardBOTransactions::completionAfterStop()
{
    BackOffice& backOffice = m_rig->backOffice;
    // Every answer arrives 300 ms late, which leaves time to stop the client while the first
    // request is out.
    backOffice.setAnswer(
        Route::Transaction, TlsServer::Answer::delayed(300, 201, "{\"status\":\"accepted\"}"));
    CardBO& cardBO = *m_rig->cardBO;
    cardBO.start();
    const Transaction::Ptr first = makeTransaction("04A1");
    const Transaction::Ptr second = makeTransaction("04A2");
    // Stored directly, so only the run that the first send started can pick it up.
    QVERIFY(m_rig->database->transAdd(second));
    cardBO.sendTransaction(first);
    QTRY_COMPARE_WITH_TIMEOUT(backOffice.count(Route::Transaction), 1, TestTime::step());
    cardBO.stop();

    // The answer still counts, and the run goes on with what is due.
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(second->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(first->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());
    // Stopping did not cut the run: the late answer was recorded, the due row was sent, and the
    // state stays Stopped.
    QCOMPARE(backOffice.count(Route::Transaction), 2);
    QCOMPARE(cardBO.state(), CardBO::Stopped);
}

void tst_CardBOTransactions::timerDrivesRuns()
{
    CardBO::Timing timing = CardBORig::fastTiming();
    // 150 ms runs; each afterDeadline below waits past one full interval.
    timing.pendingIntervalMs = 150;
    CardBO& cardBO = *m_rig->cardBO;
    cardBO.setTiming(timing);
    const Transaction::Ptr first = makeTransaction("04A1");
    QVERIFY(m_rig->database->transAdd(first));

    // Only a started client runs the sender by itself.
    LogCapture log;
    TestTime::afterDeadline(timing.pendingIntervalMs);
    QCOMPARE(sends(log), 0);
    QCOMPARE(transactionRequests(), 0);
    cardBO.start();
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(first->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());

    cardBO.stop();
    const Transaction::Ptr second = makeTransaction("04A2");
    QVERIFY(m_rig->database->transAdd(second));
    const int sent = sends(log);
    // After stop, a full interval passes with the new row still PENDING and unsent, so the timer
    // no longer drives runs.
    TestTime::afterDeadline(timing.pendingIntervalMs);
    QCOMPARE(sends(log), sent);
    QCOMPARE(transactionRequests(), 1);
    QCOMPARE(m_rig->row(second->uuid()).value("sendStatus").toString(), QString("PENDING"));
}

void tst_CardBOTransactions::backOfficeDownAndUp()
{
    BackOffice& backOffice = m_rig->backOffice;
    // With the server stopped every attempt ends without an answer; respStatus 0 and PENDING show
    // it counts as retryable.
    backOffice.stop();
    QList<Transaction::Ptr> sent;
    for (int i = 0; i < 3; ++i) {
        sent.append(makeTransaction(QString("04D%1").arg(i)));
        // One second apart, so the three rows keep a strict time order for the run after recovery.
        m_rig->now = Start.addSecs(i);
        m_rig->cardBO->sendTransaction(sent.last());
        QTRY_COMPARE_WITH_TIMEOUT(
            m_rig->row(sent.last()->uuid()).value("sendAttempts").toInt(), 1, TestTime::step());
    }
    for (const Transaction::Ptr& trans : sent) {
        QCOMPARE(m_rig->row(trans->uuid()).value("sendStatus").toString(), QString("PENDING"));
        QCOMPARE(m_rig->row(trans->uuid()).value("respStatus").toInt(), 0);
    }
    QCOMPARE(m_rig->database->transCount("PENDING"), 3);

    QVERIFY(backOffice.start());
    // At Start+120 every first retry (due at +60, +61, +62) has come due, and all three go out
    // oldest first.
    m_rig->now = Start.addSecs(120);
    m_rig->cardBO->processPendingTransactions();
    QTRY_COMPARE_WITH_TIMEOUT(backOffice.accepted().size(), 3, TestTime::step());
    QCOMPARE(
        backOffice.accepted(), (QStringList { sent.at(0)->uuid(), sent.at(1)->uuid(), sent.at(2)->uuid() }));
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->database->transCount("OK"), 3, TestTime::step());
    QCOMPARE(m_rig->database->transCount("PENDING"), 0);
}

void tst_CardBOTransactions::keptConnection()
{
    // The client asks to keep the connection and the back office keeps it: the next transaction
    // needs no new connection, nor TLS set-up.
    BackOffice& backOffice = m_rig->backOffice;
    const Transaction::Ptr first = makeTransaction("04E0");
    m_rig->cardBO->sendTransaction(first);
    QTRY_COMPARE_WITH_TIMEOUT(backOffice.accepted().size(), 1, TestTime::step());
    QCOMPARE(backOffice.lastRequest(Route::Transaction).header("Connection"), QByteArray("keep-alive"));
    // Connections opened so far; the second transaction must not add one.
    const int connections = backOffice.server().connectionCount();
    const Transaction::Ptr second = makeTransaction("04E1");
    m_rig->now = Start.addSecs(1);
    m_rig->cardBO->sendTransaction(second);
    QTRY_COMPARE_WITH_TIMEOUT(backOffice.accepted().size(), 2, TestTime::step());
    QCOMPARE(backOffice.server().connectionCount(), connections);

    // A back office that restarts cuts the kept connection: the next one is sent once, anew.
    backOffice.stop();
    QVERIFY(backOffice.start());
    const Transaction::Ptr third = makeTransaction("04E2");
    m_rig->now = Start.addSecs(2);
    m_rig->cardBO->sendTransaction(third);
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(third->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());
    QCOMPARE(backOffice.accepted(), (QStringList { first->uuid(), second->uuid(), third->uuid() }));
    // Three requests in all: the third transaction needed only one.
    QCOMPARE(transactionRequests(), 3);
}

void tst_CardBOTransactions::storeRefused_data()
{
    QTest::addColumn<bool>("fileBack");
    QTest::newRow("accepted from memory") << false;
    QTest::newRow("file takes it while it waits") << true;
}

// A transaction the file refuses (a full disk) still travels: from memory, on the schedule of a
// row, until the back office accepted it or the file takes it with what its attempts left on it.
void tst_CardBOTransactions::storeRefused()
{
    QFETCH(bool, fileBack);
    m_rig->holdClock(Start);
    // Every insert into Transactions now aborts, as on a full disk.
    QVERIFY(m_rig->sql("CREATE TRIGGER refuse_insert BEFORE INSERT ON Transactions "
                       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
    // 503 keeps the transaction retryable, so it stays in memory with a schedule.
    m_rig->backOffice.setFailure(Route::Transaction, Failure::Error, 503);
    const Transaction::Ptr trans = makeTransaction("04A1");
    LogCapture log;
    m_rig->cardBO->sendTransaction(trans);
    QVERIFY(
        cardBOLines(log, QtCriticalMsg)
            .contains("ERROR: Transaction could not be queued, keeping it to retry : " + trans->toString()));
    const QString retry = QString("Scheduling re-transmit at %1 (attempts=1) : %2")
                              .arg(iso(Start.addSecs(60)), trans->toString());
    // With no row, the in-memory transaction still gets the same 60 s schedule a row would get.
    QTRY_VERIFY_WITH_TIMEOUT(cardBOLines(log, QtInfoMsg).contains(retry), TestTime::step());
    QCOMPARE(transactionRequests(), 1);
    QCOMPARE(BackOffice::bodyOf(m_rig->backOffice.lastRequest(Route::Transaction)), trans->toJson());
    QVERIFY(m_rig->row(trans->uuid()).isEmpty());

    // Not due yet: not sent again.
    m_rig->cardBO->processPendingTransactions();
    QCOMPARE(sends(log), 1);

    // Once the file takes inserts again, the next run stores the in-memory transaction with its
    // attempts, answer and schedule kept, without sending it again.
    if (fileBack) {
        QVERIFY(m_rig->sql("DROP TRIGGER refuse_insert"));
        m_rig->cardBO->processPendingTransactions();
        QVERIFY(cardBOLines(log, QtInfoMsg).contains("Transaction queued : " + trans->toString()));
        const QVariantMap row = m_rig->row(trans->uuid());
        QCOMPARE(row.value("sendStatus").toString(), QString("PENDING"));
        QCOMPARE(row.value("sendAttempts").toInt(), 1);
        QCOMPARE(row.value("respStatus").toInt(), 503);
        QCOMPARE(row.value("sendSchedDate").toString(), iso(Start.addSecs(60)));
        QCOMPARE(sends(log), 1);
    }

    m_rig->backOffice.setFailure(Route::Transaction, Failure::None);
    // At 10:01 the transaction is due, from the file or from memory, and the back office accepts
    // it.
    m_rig->now = Start.addSecs(60);
    m_rig->cardBO->processPendingTransactions();
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->backOffice.accepted(), QStringList { trans->uuid() }, TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(
        cardBOLines(log, QtInfoMsg).contains("Transaction sent successfully : " + trans->toString()),
        TestTime::step());
    if (fileBack) {
        QCOMPARE(m_rig->row(trans->uuid()).value("sendStatus").toString(), QString("OK"));
        QCOMPARE(m_rig->row(trans->uuid()).value("sendAttempts").toInt(), 2);
    } else {
        // Accepted: nothing is left to keep, and a file that takes writes again gets nothing.
        QVERIFY(m_rig->sql("DROP TRIGGER refuse_insert"));
        // Accepted from memory: the run that follows writes no row for it.
        m_rig->cardBO->processPendingTransactions();
        QVERIFY(m_rig->row(trans->uuid()).isEmpty());
    }

    // Sent until accepted, never after.
    m_rig->now = Start.addSecs(3600);
    // An hour later nothing more goes out: two requests in all.
    m_rig->cardBO->processPendingTransactions();
    QCOMPARE(sends(log), 2);
    QCOMPARE(transactionRequests(), 2);
    log.clear();
    // Destroying the client logs nothing critical, because nothing is left in memory to lose.
    m_rig->cardBO.reset();
    QVERIFY(cardBOLines(log, QtCriticalMsg).isEmpty());
}

// The transaction of a card about to leave the terminal is stored at once but held back while its
// session may still change it: the card's taking rewrites the stored row, which stays held and out
// of the pending count; the close then completes it, and only that is sent. What the file refuses
// to take (the row itself, or its new content) goes from memory, and the file gets it later.
void tst_CardBOTransactions::heldUntilReleased_data()
{
    // "" stores everything; "INSERT" refuses the first store; "UPDATE OF type" refuses only
    // rewrites that change the type column, which the taking step does.
    QTest::addColumn<QString>("refused");
    QTest::newRow("stored") << "";
    QTest::newRow("file refuses it") << "INSERT";
    QTest::newRow("file refuses its new content") << "UPDATE OF type";
}

void tst_CardBOTransactions::heldUntilReleased()
{
    QFETCH(QString, refused);
    // The row exists after the first hold unless the insert itself is refused.
    const bool stored = refused != "INSERT";
    m_rig->holdClock(Start);
    // The trigger's clause is built from the data column, so one lambda covers both refusals.
    const auto refuse = [this, &refused] {
        return m_rig->sql("CREATE TRIGGER refuse BEFORE " + refused
            + " ON Transactions BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    };
    if (refused == "INSERT")
        QVERIFY(refuse());
    // Offered: failed until the card is seen taken.
    const Transaction::Ptr trans = makeTransaction("04A1", Transaction::ErrorReport);
    trans->setErrorDetails("Terminal stopped before the card was seen taken");
    LogCapture log;
    m_rig->cardBO->holdTransaction(trans);
    QCOMPARE(m_rig->row(trans->uuid()).isEmpty(), !stored);
    if (stored)
        QCOMPARE(m_rig->database->transPending().first()->toJson(), trans->toJson());
    // A held row is not counted as pending even when it is stored.
    QCOMPARE(m_rig->cardBO->pendingTransactions(), 0);
    if (refused.startsWith("UPDATE"))
        QVERIFY(refuse());

    // Taken: the same row, rewritten, still held.
    trans->setType(Transaction::Issuance);
    trans->setTimestamp(Start.addSecs(2));
    trans->setErrorDetails(QString());
    m_rig->cardBO->holdTransaction(trans);
    // Read straight from the file, bypassing the client, to see what actually got written.
    const QList<QVariantList> content = SqlFile(m_rig->env.filePath("terminal.db"))
                                            .rows("SELECT type, timestamp, errorDetails FROM Transactions "
                                                  "WHERE cardUid = '04A1'");
    // With no refusal the row holds the new content. With the rewrite refused it keeps its old
    // content. With the insert refused there is no row.
    if (refused.isEmpty())
        QCOMPARE(content, QList<QVariantList>({ { "ISSUANCE", iso(Start.addSecs(2)), "" } }));
    else if (stored)
        QCOMPARE(content.size(), 1);
    else
        QVERIFY(content.isEmpty());
    QCOMPARE(m_rig->cardBO->pendingTransactions(), 0);

    // Runs and other transactions leave it where it is.
    const Transaction::Ptr other = makeTransaction("04B2");
    // A run and a new transaction both leave the held one alone: only other is sent, and a second
    // run still sends nothing more.
    m_rig->cardBO->processPendingTransactions();
    m_rig->cardBO->sendTransaction(other);
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->backOffice.accepted(), QStringList { other->uuid() }, TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(sends(log), 1, TestTime::step());
    m_rig->cardBO->processPendingTransactions();
    QCOMPARE(sends(log), 1);

    // The close: its own time and, here, a failure after all.
    trans->setTimestamp(Start.addSecs(5));
    trans->setType(Transaction::ErrorReport);
    trans->setErrorDetails("Terminal stopped");
    m_rig->cardBO->sendTransaction(trans);
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->backOffice.accepted(), (QStringList { other->uuid(), trans->uuid() }), TestTime::step());
    // The body is the final content, whether or not the file holds it.
    QCOMPARE(BackOffice::bodyOf(m_rig->backOffice.lastRequest(Route::Transaction)), trans->toJson());
    // The client has taken the answer in (and ended its run) once it logs it.
    QTRY_VERIFY_WITH_TIMEOUT(
        cardBOLines(log, QtInfoMsg).contains("Transaction sent successfully : " + trans->toString()),
        TestTime::step());
    if (!refused.isEmpty()) {
        // Once the file takes writes again, it gets what it refused, at the next run: a
        // transaction the back office accepted from memory needs no row.
        QVERIFY(m_rig->sql("DROP TRIGGER refuse"));
        // The run after the triggers are dropped is where the file gets what it refused.
        m_rig->cardBO->processPendingTransactions();
    }
    // With the insert refused, no row is ever written: the back office accepted the transaction
    // from memory.
    if (stored) {
        QTRY_COMPARE_WITH_TIMEOUT(
            m_rig->row(trans->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());
        const QList<QVariantList> rows = SqlFile(m_rig->env.filePath("terminal.db"))
                                             .rows("SELECT type, timestamp, errorDetails FROM Transactions "
                                                   "WHERE cardUid = '04A1'");
        QCOMPARE(
            rows, QList<QVariantList>({ { "ERROR_REPORT", iso(Start.addSecs(5)), "Terminal stopped" } }));
    }
    // A final run sends nothing: two requests in all, and nothing pending.
    m_rig->cardBO->processPendingTransactions();
    QCOMPARE(transactionRequests(), 2);
    QCOMPARE(m_rig->cardBO->pendingTransactions(), 0);
}

// A held row the file no longer has (lost with a damaged page) is stored anew when its session
// closes, and sent.
void tst_CardBOTransactions::heldRowLostIsStoredAgain()
{
    m_rig->holdClock(Start);
    const Transaction::Ptr trans = makeTransaction("04A1");
    m_rig->cardBO->holdTransaction(trans);
    // The held row is deleted behind the client's back.
    QVERIFY(m_rig->sql("DELETE FROM Transactions WHERE uuid = '" + trans->uuid() + "'"));

    trans->setTimestamp(Start.addSecs(5));
    m_rig->cardBO->sendTransaction(trans);
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->backOffice.accepted(), QStringList { trans->uuid() }, TestTime::step());
    QCOMPARE(BackOffice::bodyOf(m_rig->backOffice.lastRequest(Route::Transaction)), trans->toJson());
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(trans->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());
    // The new row holds the closing timestamp, not the one from the hold.
    QCOMPARE(SqlFile(m_rig->env.filePath("terminal.db"))
                 .rows("SELECT timestamp FROM Transactions WHERE uuid = '" + trans->uuid() + "'"),
        QList<QVariantList>({ { iso(Start.addSecs(5)) } }));
    // A further run does not send it again.
    m_rig->cardBO->processPendingTransactions();
    QCOMPARE(transactionRequests(), 1);
}

void tst_CardBOTransactions::recordRefused()
{
    const Transaction::Ptr trans = makeTransaction("04A1");
    QVERIFY(m_rig->database->transAdd(trans));
    // Updates abort, so the back office's answer cannot be written to the row.
    QVERIFY(m_rig->sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON Transactions "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    LogCapture log;
    m_rig->cardBO->processPendingTransactions();
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->backOffice.accepted().size(), 1, TestTime::step());
    // The client has taken the answer in (and ended its run) once it logs it.
    QTRY_VERIFY_WITH_TIMEOUT(
        cardBOLines(log, QtInfoMsg).contains("Transaction sent successfully : " + trans->toString()),
        TestTime::step());
    // Accepted but not recorded: the row still reads as due, yet it is not sent again.
    QCOMPARE(m_rig->row(trans->uuid()).value("sendStatus").toString(), QString("PENDING"));
    // Two more runs send nothing, even though the row still reads PENDING.
    m_rig->cardBO->processPendingTransactions();
    m_rig->cardBO->processPendingTransactions();
    QCOMPARE(sends(log), 1);
    QCOMPARE(transactionRequests(), 1);

    // Once updates are allowed, the next run records the kept answer as OK with one attempt and
    // makes no new request.
    QVERIFY(m_rig->sql("DROP TRIGGER refuse_update"));
    m_rig->cardBO->processPendingTransactions();
    QCOMPARE(m_rig->row(trans->uuid()).value("sendStatus").toString(), QString("OK"));
    QCOMPARE(m_rig->row(trans->uuid()).value("sendAttempts").toInt(), 1);
    QCOMPARE(sends(log), 1);
    QCOMPARE(transactionRequests(), 1);
}

// Each refused write may have cost the event loop the driver's busy time-out (a file locked by
// another process): a refused file is asked once per vehicle and once per run, however many
// transactions wait in memory. They travel from memory meanwhile, and what the back office has
// not accepted is stored, and sent from there, once the file takes writes again.
void tst_CardBOTransactions::refusedStoreTriedOncePerRun()
{
    m_rig->holdClock(Start);
    m_rig->backOffice.setFailure(Route::Transaction, Failure::Error, 503);
    QVERIFY(m_rig->sql("CREATE TRIGGER refuse_insert BEFORE INSERT ON Transactions "
                       "BEGIN SELECT RAISE(ABORT, 'database is locked'); END"));
    // The database logs this line for each refused store; its count shows how often the file was
    // tried.
    const QString refused = QStringLiteral("[Backend::Database] ERROR: Could not store transaction : ");
    const auto retries = [](const LogCapture& log) {
        return cardBOLines(log, QtInfoMsg).filter(QRegularExpression("^Scheduling re-transmit ")).size();
    };
    LogCapture log;
    QList<Transaction::Ptr> kept;
    // Each new transaction tries the file once, so the count follows i + 1.
    for (int i = 0; i < 3; ++i) {
        kept.append(makeTransaction(QStringLiteral("04A%1").arg(i)));
        m_rig->cardBO->sendTransaction(kept.last());
        QCOMPARE(log.count(refused), i + 1);
    }
    // The first left at once; a run ends at a failed one, the next run sends the next.
    QTRY_COMPARE_WITH_TIMEOUT(retries(log), 1, TestTime::step());
    // Each run tries the file once more (3 + run) and sends one more kept transaction. Scheduled
    // retries go 2, 3, 3: in run 3 nothing new is left to send.
    for (int run = 1; run <= 3; ++run) {
        m_rig->cardBO->processPendingTransactions();
        QCOMPARE(log.count(refused), 3 + run);
        QTRY_COMPARE_WITH_TIMEOUT(retries(log), qMin(run + 1, 3), TestTime::step());
    }
    QCOMPARE(sends(log), 3);
    QCOMPARE(transactionRequests(), 3);

    QVERIFY(m_rig->sql("DROP TRIGGER refuse_insert"));
    // With inserts allowed, one run stores all three rows with their one attempt each; the refusal
    // count stays at 6.
    m_rig->cardBO->processPendingTransactions();
    QCOMPARE(log.count(refused), 6);
    for (const Transaction::Ptr& trans : qAsConst(kept))
        QCOMPARE(m_rig->row(trans->uuid()).value("sendAttempts").toInt(), 1);

    m_rig->backOffice.setFailure(Route::Transaction, Failure::None);
    // At 10:01 all three rows are due and go out from the file: six requests in all.
    m_rig->now = Start.addSecs(60);
    m_rig->cardBO->processPendingTransactions();
    for (const Transaction::Ptr& trans : qAsConst(kept))
        QTRY_COMPARE_WITH_TIMEOUT(
            m_rig->row(trans->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());
    QCOMPARE(transactionRequests(), 6);
}

// A file a power cut left unreadable is set aside at start: the vehicles of the run are stored
// and sent, not kept in memory until the process ends.
void tst_CardBOTransactions::damagedFileAtStart()
{
    // A fresh rig, so that setUp opens the damaged file.
    m_rig.reset();
    m_rig = std::make_unique<CardBORig>();
    // 16 KiB of the byte 'x', which SQLite cannot read as a database.
    const QByteArray garbage(16384, 'x');
    QVERIFY(m_rig->env.writeFile("terminal.db", garbage));
    QVERIFY(m_rig->setUp());
    m_rig->registered();
    m_rig->holdClock(Start);

    const Transaction::Ptr trans = makeTransaction("04A1");
    m_rig->cardBO->sendTransaction(trans);
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->row(trans->uuid()).value("sendStatus").toString(), QString("OK"), TestTime::step());
    QCOMPARE(m_rig->backOffice.accepted(), QStringList(trans->uuid()));

    // The damaged file is kept, byte for byte, under a name starting with terminal.db.damaged-,
    // and a fresh file takes its place.
    const QStringList aside = m_rig->env.entries().filter(QRegularExpression("^terminal\\.db\\.damaged-"));
    QCOMPARE(aside.size(), 1);
    QCOMPARE(m_rig->env.readFile(aside.first()), garbage);
}

void tst_CardBOTransactions::damagedPageCarried_data()
{
    QTest::addColumn<bool>("atStart");
    QTest::newRow("found at start") << true;
    QTest::newRow("found while running") << false;
}

// A damaged page that the schema read does not touch: the file is left behind, and the pending
// rows still readable in it go on in the fresh one and reach the back office.
void tst_CardBOTransactions::damagedPageCarried()
{
    QFETCH(bool, atStart);
    m_rig->holdClock(Start);
    // 503 keeps the three stored rows PENDING in the file before it is damaged.
    m_rig->backOffice.setFailure(Route::Transaction, Failure::Error, 503);
    QList<Transaction::Ptr> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.append(makeTransaction(QStringLiteral("04A%1").arg(i)));
        QVERIFY(m_rig->database->transAdd(waiting.last()));
    }
    const QString path = m_rig->env.filePath("terminal.db");
    if (atStart) {
        m_rig->cardBO.reset();
        m_rig->database.reset();
        // The client and database are rebuilt over the damaged file, so the damage is met while
        // opening.
        QVERIFY(SqlFile::damageTree(path, "TransactionsBySendState"));
        m_rig->database = std::make_unique<Backend::Database>(
            *m_rig->config, nullptr, path, m_rig->env.filePath("card-bo.ini"));
        m_rig->cardBO = std::make_unique<CardBO>(*m_rig->config, *m_rig->database, m_rig->terminal);
        m_rig->cardBO->setTiming(CardBORig::fastTiming());
        m_rig->holdClock(Start);
    } else {
        QVERIFY(SqlFile::damageTree(path, "TransactionsBySendState"));
    }
    m_rig->backOffice.setFailure(Route::Transaction, Failure::None);
    LogCapture log;
    const Transaction::Ptr next = makeTransaction("04B9");
    m_rig->cardBO->sendTransaction(next);
    waiting.append(next);

    QStringList uuids;
    for (const Transaction::Ptr& trans : qAsConst(waiting))
        uuids.append(trans->uuid());
    // Four transactions are accepted: the three carried over and the new one. Their order is not
    // fixed, so both lists are sorted before comparing.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->backOffice.accepted().size(), 4, TestTime::step());
    QStringList accepted = m_rig->backOffice.accepted();
    accepted.sort();
    uuids.sort();
    QCOMPARE(accepted, uuids);
    const QStringList aside = m_rig->env.entries().filter(QRegularExpression("^terminal\\.db\\.damaged-"));
    QCOMPARE(aside.size(), 1);
    // The fresh file holds all four rows and passes SQLite's quick_check.
    QCOMPARE(SqlFile(path).rows("SELECT COUNT(*) FROM Transactions"), QList<QVariantList>({ { 4 } }));
    QCOMPARE(SqlFile(path).rows("PRAGMA quick_check"), QList<QVariantList>({ { "ok" } }));
}

// The file removed while a row waits for its next attempt and no vehicle comes: the sender's run
// moves the row into a new file at the path, where a restart finds it; the open file, gone from
// the directory, would have taken it along at the end of the process.
void tst_CardBOTransactions::fileRemovedWhileRowsWait()
{
    m_rig->backOffice.setFailure(Route::Transaction, Failure::Error, 503);
    const Transaction::Ptr trans = makeTransaction("04A1");
    m_rig->cardBO->sendTransaction(trans);
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->row(trans->uuid()).value("sendAttempts").toInt(), 1, TestTime::step());

    const QString path = m_rig->env.filePath("terminal.db");
    // The file is unlinked while the client still has it open.
    QVERIFY(QFile::remove(path));
    LogCapture log;
    // The row is not due until 10:01, so the run sends nothing; it only notices the removal and
    // rewrites the row into a new file at the same path.
    m_rig->cardBO->processPendingTransactions();
    QCOMPARE(sends(log), 0);
    QVERIFY(log.contains("[Backend::Database] ERROR: Database file was removed or replaced while running"));
    // The moved row keeps its status, attempt count, answer and schedule.
    QCOMPARE(
        SqlFile(path).rows("SELECT sendStatus, sendAttempts, respStatus, sendSchedDate FROM Transactions "
                           "WHERE uuid = '"
            + trans->uuid() + "'"),
        QList<QVariantList>({ { "PENDING", 1, 503, iso(Start.addSecs(60)) } }));

    // Sent from there once due.
    m_rig->backOffice.setFailure(Route::Transaction, Failure::None);
    // Once due, the row is sent from the new file and marked OK there.
    m_rig->now = Start.addSecs(60);
    m_rig->cardBO->processPendingTransactions();
    QTRY_COMPARE_WITH_TIMEOUT(
        SqlFile(path).rows("SELECT sendStatus FROM Transactions WHERE uuid = '" + trans->uuid() + "'"),
        QList<QVariantList>({ { "OK" } }), TestTime::step());
    QCOMPARE(m_rig->backOffice.accepted(), QStringList { trans->uuid() });
}

void tst_CardBOTransactions::backlogAtShutdown_data()
{
    QTest::addColumn<bool>("writable");
    QTest::newRow("file takes writes again") << true;
    QTest::newRow("file still refuses") << false;
}

// The program ends while the sender holds in memory what the file refused: an answer of the back
// office and a transaction not yet queued. They get a last attempt; what still cannot be written
// is named with its content, not dropped without a word.
void tst_CardBOTransactions::backlogAtShutdown()
{
    QFETCH(bool, writable);
    const Transaction::Ptr accepted = makeTransaction("04A1");
    QVERIFY(m_rig->database->transAdd(accepted));
    // Both triggers make the file refuse writes: the answer to accepted cannot be recorded, and
    // kept cannot be stored.
    QVERIFY(m_rig->sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON Transactions "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    QVERIFY(m_rig->sql("CREATE TRIGGER refuse_insert BEFORE INSERT ON Transactions "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    LogCapture log;
    m_rig->cardBO->processPendingTransactions();
    QTRY_VERIFY_WITH_TIMEOUT(
        cardBOLines(log, QtInfoMsg).contains("Transaction sent successfully : " + accepted->toString()),
        TestTime::step());
    // The file refuses kept, so it stays only in memory; the final check shows the back office
    // never accepted it.
    const Transaction::Ptr kept = makeTransaction("04A2");
    m_rig->cardBO->sendTransaction(kept);
    QVERIFY(m_rig->row(kept->uuid()).isEmpty());

    if (writable) {
        QVERIFY(m_rig->sql("DROP TRIGGER refuse_update"));
        QVERIFY(m_rig->sql("DROP TRIGGER refuse_insert"));
    }
    log.clear();
    // Destroying the client is the last attempt to write what it still holds in memory.
    m_rig->cardBO.reset();

    const QStringList errors = cardBOLines(log, QtCriticalMsg);
    // If the file takes writes again, the answer is recorded as OK, kept is stored as PENDING, and
    // no error is logged.
    if (writable) {
        QCOMPARE(m_rig->row(accepted->uuid()).value("sendStatus").toString(), QString("OK"));
        QCOMPARE(m_rig->row(kept->uuid()).value("sendStatus").toString(), QString("PENDING"));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    } else {
        QCOMPARE(m_rig->row(accepted->uuid()).value("sendStatus").toString(), QString("PENDING"));
        QVERIFY(m_rig->row(kept->uuid()).isEmpty());
        // Compact JSON, matching how the error lines name the transaction's content.
        const auto json = [](const Transaction::Ptr& trans) {
            return QString::fromUtf8(QJsonDocument(trans->toJson()).toJson(QJsonDocument::Compact));
        };
        QCOMPARE(errors,
            QStringList({ "ERROR: Answer of the back office not recorded, the transaction will be sent again "
                          "(status=201) : "
                    + json(accepted),
                "ERROR: Transaction lost, it could not be queued : " + json(kept) }));
    }
    QCOMPARE(m_rig->backOffice.accepted(), QStringList { accepted->uuid() });
}

QTEST_GUILESS_MAIN(tst_CardBOTransactions)
#include "moc_CardBORig.cpp"
#include "tst_CardBOTransactions.moc"
