/*
 * Runs a real terminal on the simulated lane against a local TLS back-office server, and checks
 * what the terminal's back-office client sends and how its state follows the terminal. init starts
 * a fresh BackOffice server and LaneRig for every test, and cleanup releases them in reverse
 * order. makeTerminal points the terminal's settings at that server and at the test certificates,
 * then shortens the client's timing so its ticks fit inside the test time-outs. The first test
 * traces registration, the heartbeat body and update progress. The second stops the terminal,
 * checks that ticks stop, then clears the key and restarts.
 */
#include "gate/LaneRig.h"
#include "peers/BackOffice.h"
#include "support/TestCertificates.h"
#include "support/TestTime.h"

#include <QtTest>

#include <time.h>

using Backend::CardBO;
using Route = BackOffice::Route;

namespace {

// Whole seconds of CLOCK_MONOTONIC. The heartbeat test compares the reported uptimeSec with this
// value and allows 5 seconds of difference, so the two readings must come from the same clock.
qint64 monotonicSeconds()
{
    struct timespec now { };
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec);
}

} // namespace

// The back-office client inside a real terminal on the simulated lane: what it reads of the
// terminal, and how the terminal starts, stops and follows it.
class tst_CardBOTerminal : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void registersAndReportsTerminal();
    void followsTerminalStartAndStop();

private:
    Terminal& makeTerminal();

    std::unique_ptr<BackOffice> m_backOffice;
    std::unique_ptr<LaneRig> m_lane;
};

// If the certificates are unusable, the whole test case stops here with the helper's error,
// instead of every TLS request failing later with a less clear cause.
void tst_CardBOTerminal::initTestCase()
{
    QVERIFY2(TestCertificates::instance().isValid(), qPrintable(TestCertificates::instance().error()));
}

void tst_CardBOTerminal::init()
{
    m_backOffice = std::make_unique<BackOffice>();
    QVERIFY(m_backOffice->start());
    m_lane = std::make_unique<LaneRig>();
}

// Releases the lane before the server, the reverse of the order in init.
void tst_CardBOTerminal::cleanup()
{
    m_lane.reset();
    m_backOffice.reset();
}

Terminal& tst_CardBOTerminal::makeTerminal()
{
    const TestCertificates& certificates = TestCertificates::instance();
    // The settings point the client at this test's server over mutual TLS with certificate checks
    // on; hbIntervalSec of 1 makes the heartbeat the longest tick, which
    // followsTerminalStartAndStop waits past.
    Terminal& terminal = m_lane->makeTerminal({
        { "card-bo/url", m_backOffice->url().toString() },
        { "card-bo/rootCA", certificates.caCert() },
        { "card-bo/pubCert", certificates.clientCert() },
        { "card-bo/privKey", certificates.clientKey() },
        { "card-bo/ignoreSslErrors", false },
        { "card-bo/hbIntervalSec", 1 },
    });
    CardBO::Timing timing;
    // A 20 ms first tick makes the first round start almost as soon as the client starts, so the
    // Online state arrives within TestTime::start().
    timing.firstTickMs = 20;
    // Longer than a round of requests on a loaded machine, so that rounds do not overlap.
    timing.periodMs = TestTime::scaled(500);
    timing.recoveryMs = 50;
    timing.requestTimeoutMs = TestTime::scaled(2000);
    // Applied before the lane starts, so the first round already uses these timings.
    terminal.cardBO()->setTiming(timing);
    return terminal;
}

void tst_CardBOTerminal::registersAndReportsTerminal()
{
    Terminal& terminal = makeTerminal();
    CardBO& cardBO = *terminal.cardBO();
    QCOMPARE(cardBO.state(), CardBO::Stopped);
    // Starting with an empty key makes the terminal unregistered at first; the client has to
    // register and store the key it gets before the terminal reaches Ready.
    QVERIFY(m_lane->start(QString()));
    QCOMPARE(terminal.state(), Terminal::Ready);
    QTRY_COMPARE_WITH_TIMEOUT(cardBO.state(), CardBO::Online, TestTime::start());
    // Exactly one such line: the unregistered error is reported once, and a successful
    // registration clears it without a second report.
    QCOMPARE(m_lane->log.count("[Terminal] State changed : (3) Error (reason=Terminal not registered)"), 1);

    const QJsonObject registration = BackOffice::bodyOf(m_backOffice->lastRequest(Route::Register));
    QCOMPARE(registration.value("serialNumber").toString(), QString("GATE-IN-1"));
    QCOMPARE(registration.value("type").toString(), QString("CARD_VENDING_MACHINE"));
    QCOMPARE(registration.value("customsId").toString(), QString("42"));
    QCOMPARE(registration.value("locationId").toString(), QString("7"));
    // The key the back office handed out on registration is kept in the terminal's database under
    // apiKey.
    QCOMPARE(terminal.database()->param("apiKey").toString(), m_backOffice->apiKey());

    const QJsonObject heartbeat = BackOffice::bodyOf(m_backOffice->lastRequest(Route::Heartbeat));
    QCOMPARE(heartbeat.value("deviceSerial").toString(), QString("GATE-IN-1"));
    // Five seconds of tolerance covers the time between the heartbeat being built and this check.
    QVERIFY(qAbs(heartbeat.value("uptimeSec").toVariant().toLongLong() - monotonicSeconds()) <= 5);
    QCOMPARE(heartbeat.value("softwareVersion").toString(), terminal.update()->current());
    // The test does not fix the simulated card level, so any of the four level names is accepted.
    const QStringList levels { "EMPTY", "LOW", "OK", "FULL" };
    QVERIFY2(levels.contains(heartbeat.value("cardLevel").toString()),
        qPrintable(heartbeat.value("cardLevel").toString()));
    const QJsonArray status = heartbeat.value("status").toArray();
    // Four device entries in a fixed order: RFID, dispenser, barrier, clock. The clock reports
    // WARNING rather than ERROR when NTP is not synced.
    QCOMPARE(status.size(), 4);
    QCOMPARE(status.at(0).toObject().value("name").toString(), QString("RFID"));
    QCOMPARE(status.at(0).toObject().value("status").toString(),
        QString(terminal.rfid()->active() ? "OK" : "ERROR"));
    QCOMPARE(status.at(1).toObject().value("status").toString(),
        QString(terminal.dispenser()->active() ? "OK" : "ERROR"));
    QCOMPARE(status.at(2).toObject().value("status").toString(),
        QString(terminal.barrier()->active() ? "OK" : "ERROR"));
    QCOMPARE(status.at(3).toObject().value("status").toString(),
        QString(terminal.clock()->ntpSynced() ? "OK" : "WARNING"));
    QVERIFY(heartbeat.value("network").toObject().value("dns").isArray());

    // The update progress the terminal relays goes to the back office.
    emit terminal.updateProgress("Downloading", 42);
    // The signal is relayed to the OperationStatus route; the query carries progress before
    // operation, as compared literally below.
    QTRY_COMPARE_WITH_TIMEOUT(m_backOffice->count(Route::OperationStatus), 1, TestTime::start());
    QCOMPARE(m_backOffice->lastRequest(Route::OperationStatus).query,
        QString("progress=42&operation=Downloading"));
}

void tst_CardBOTerminal::followsTerminalStartAndStop()
{
    Terminal& terminal = makeTerminal();
    CardBO& cardBO = *terminal.cardBO();
    // The lane starts with a key this time, and the back office is told that key belongs to
    // registration 17, so no register request happens until the key is cleared further down.
    QVERIFY(m_lane->start(QStringLiteral("lane-key")));
    m_backOffice->setRegistration(17, QStringLiteral("lane-key"));

    terminal.stop();
    QCOMPARE(cardBO.state(), CardBO::Stopped);
    // Snapshot of every request the server has received, taken the moment the terminal stopped.
    const int requests = m_backOffice->server().requestCount();
    // Past the longest tick (the heartbeat's second), then one request of the client's own
    // answered: what a tick would have sent has had its chance to arrive. One request may
    // have been out when the terminal stopped.
    TestTime::afterDeadline(1000);
    bool probed = false;
    // The client is probed directly; both done and fail set the flag, so the wait ends when the
    // probe gets any answer.
    cardBO.heartbeat().done([&probed]() { probed = true; }).fail([&probed]() { probed = true; });
    QTRY_VERIFY_WITH_TIMEOUT(probed, TestTime::step());
    // The two extra requests allowed are the probe itself and one request that may already have
    // been in flight when the terminal stopped.
    QVERIFY(m_backOffice->server().requestCount() <= requests + 2);
    QCOMPARE(cardBO.state(), CardBO::Stopped);

    // A back office that refuses the terminal makes it not ready; registering again makes it ready.
    terminal.database()->setParam("apiKey", QString());
    terminal.start();
    QTRY_COMPARE_WITH_TIMEOUT(terminal.state(), Terminal::Ready, TestTime::start());
    QTRY_COMPARE_WITH_TIMEOUT(cardBO.state(), CardBO::Online, TestTime::start());
    QVERIFY(m_lane->log.count("(reason=Terminal not registered)") >= 1);
    QCOMPARE(m_backOffice->count(Route::Register), 1);
}

QTEST_GUILESS_MAIN(tst_CardBOTerminal)
#include "tst_CardBOTerminal.moc"
