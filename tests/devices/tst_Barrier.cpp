/*
 * Tests the Barrier Modbus client against a BarrierController peer listening locally. init starts
 * the peer and writes a Config whose address points at it; each test then builds a Barrier through
 * connectBarrier or directly, and cleanup tears everything down in reverse order. The static
 * helpers readWords, parseUrl and stateToStr are checked through data tables. Status and loop
 * handling is driven with setStatus, setLoopA and setLoopB under an hour-long poll interval, so
 * the peer's registers never interfere. The remaining tests change the peer (faults, silence,
 * stops, restarts, a second address) and wait until the barrier's state text follows.
 */
#include "Common/Config.h"
#include "devices/Barrier.h"
#include "peers/BarrierController.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"

#include <QModbusTcpClient>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using manager::Barrier;

namespace {

// Poll interval in milliseconds for tests that want the barrier to keep reading the peer's
// registers.
constexpr int FastPollMs = 50;
// Short reconnect interval so a stopped peer, or a new address, is reached again within
// TestTime::signal().
constexpr int FastReconnectMs = 200;

// Joins state and reason as "Error:Loop A error". An empty reason leaves a trailing colon, which
// is why the expected texts read "Ready:".
QString stateText(const Barrier& barrier)
{
    return Barrier::stateToStr(barrier.state()) + QLatin1Char(':') + barrier.reason();
}

// Every state the barrier passes through, as "State:reason".
class StateLog
{
public:
    // The connection uses the barrier as its context, so it lasts as long as the barrier. Each
    // entry reads the state and reason at the moment stateChanged fires, so the list keeps the
    // order of transitions.
    explicit StateLog(Barrier& barrier)
    {
        QObject::connect(&barrier, &Barrier::stateChanged, &barrier,
                         [this, &barrier] { states << stateText(barrier); });
    }
    QStringList states;
};


} // namespace

// Every slot runs between init and cleanup, so each test gets a fresh peer, temporary directory,
// config and barrier.
class TestBarrier : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void readWords_data();
    void readWords();
    void parseUrl_data();
    void parseUrl();
    void stateTexts_data();
    void stateTexts();
    void portParameter_data();
    void portParameter();

    void statusBits_data();
    void statusBits();
    void unchangedStatusIsIgnored();
    void loopRegisters();
    void loopBRegister();

    void pollsController();
    void openSeenByController();
    void openRefusedByController();
    void openWhileDisconnected();
    void readExceptionChangesNothing();
    void shortReadChangesNothing();
    void silentController_data();
    void silentController();
    void reconnectAppliesFaultsAgain();
    void configChangeAppliedOnce();
    void newAddressAtNextConnection();
    void destroyedWithRequestPending();
    void controllerRunsBoomAfterOpen();

private:
    // A barrier on the peer's address, connected; polls fast unless told not to.
    Barrier* connectBarrier(int pollMs = FastPollMs);

    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<BarrierController> m_peer;
    QScopedPointer<Config> m_config;
    QScopedPointer<Barrier> m_barrier;
};

void TestBarrier::init()
{
    // The temporary directory holds the config file, so settings written by one test never reach
    // the next.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_peer.reset(new BarrierController);
    // The peer must be listening before its url() is placed in the defaults below.
    QVERIFY(m_peer->start());
    // A 300 ms timeout with no retries makes an unanswered request fail quickly, which the silence
    // and read-failure tests depend on.
    const QMap<QString, QVariant> defaults{
        {"barrier/address", m_peer->url()},
        {"barrier/timeout", 300},
        {"barrier/retries", 0},
        {"barrier/unitId", 255},
    };
    // Tests change these values later with set(); configChangeAppliedOnce shows the barrier
    // reacting to such changes.
    m_config.reset(new Config(m_dir->filePath("gui.conf"), defaults));
}

void TestBarrier::cleanup()
{
    // The barrier goes first because it holds a reference to the config and a connection to the
    // peer. The directory goes last because the config file lives inside it.
    m_barrier.reset();
    m_config.reset();
    m_peer.reset();
    m_dir.reset();
}

Barrier* TestBarrier::connectBarrier(int pollMs)
{
    // Replaces any barrier from earlier in the same test and reads the address, timeout and
    // retries from the config.
    m_barrier.reset(new Barrier(*m_config));
    m_barrier->setPollInterval(pollMs);
    m_barrier->setReconnectInterval(FastReconnectMs);
    // On timeout this only warns. Callers such as statusBits check the Ready state themselves, so
    // a failed connection is reported there.
    if (!QTest::qWaitFor([this] { return m_barrier->state() == Barrier::Ready; }, TestTime::signal()))
        qWarning("barrier did not connect");
    return m_barrier.data();
}

// Each row reads count words starting at index start of values. Two words combine with the first
// as the high half, so 0x8012 and 0x0001 give 0x80120001. A count above two still takes only two.
// Any range that does not lie wholly inside values gives 0, including start 0xFFFFFFFF, where
// start + count wraps in 32 bits.
void TestBarrier::readWords_data()
{
    QTest::addColumn<QVector<quint16>>("values");
    QTest::addColumn<uint>("start");
    QTest::addColumn<uint>("count");
    QTest::addColumn<quint32>("expected");
    const QVector<quint16> six{0x8012, 0x0001, 0, 0, 0x1001, 0x8000};
    QTest::newRow("status word") << six << 0u << 2u << 0x80120001u;
    QTest::newRow("one word") << six << 4u << 1u << 0x1001u;
    QTest::newRow("last word") << six << 5u << 1u << 0x8000u;
    QTest::newRow("more than two takes two") << six << 0u << 3u << 0x80120001u;
    QTest::newRow("zero count") << six << 0u << 0u << 0u;
    QTest::newRow("past the end") << six << 5u << 2u << 0u;
    QTest::newRow("start past the end") << six << 6u << 1u << 0u;
    QTest::newRow("short reply") << QVector<quint16>{0x0001, 0x0002} << 4u << 1u << 0u;
    QTest::newRow("empty") << QVector<quint16>() << 0u << 1u << 0u;
    QTest::newRow("huge start") << six << 0xFFFFFFFFu << 2u << 0u;
}

void TestBarrier::readWords()
{
    QFETCH(QVector<quint16>, values);
    QFETCH(uint, start);
    QFETCH(uint, count);
    QFETCH(quint32, expected);
    // The unit's starting address 1 is not subtracted. As the rows show, start counts from the
    // first value held in the unit.
    const QModbusDataUnit unit(QModbusDataUnit::HoldingRegisters, 1, values);
    QCOMPARE(Barrier::readWords(unit, start, count), expected);
}

void TestBarrier::parseUrl_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    // A missing scheme becomes tcp. A missing port stays -1 (QUrl's no-port value), and
    // portParameter shows the client then using 502.
    QTest::newRow("default") << "tcp://localhost:502" << "tcp" << "localhost" << 502;
    QTest::newRow("bare host and port") << "127.0.0.1:1502" << "tcp" << "127.0.0.1" << 1502;
    QTest::newRow("bare host") << "127.0.0.1" << "tcp" << "127.0.0.1" << -1;
    QTest::newRow("no port") << "tcp://10.1.2.3" << "tcp" << "10.1.2.3" << -1;
}

void TestBarrier::parseUrl()
{
    QFETCH(QString, address);
    QFETCH(QString, scheme);
    QFETCH(QString, host);
    QFETCH(int, port);
    const QUrl url = Barrier::parseUrl(address);
    QCOMPARE(url.scheme(), scheme);
    QCOMPARE(url.host(), host);
    QCOMPARE(url.port(), port);
}

void TestBarrier::stateTexts_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("Init") << int(Barrier::Init) << "Init";
    QTest::newRow("Busy") << int(Barrier::Busy) << "Busy";
    QTest::newRow("Ready") << int(Barrier::Ready) << "Ready";
    QTest::newRow("Error") << int(Barrier::Error) << "Error";
    // Any value outside the four named states, including negative ones, maps to "Unknown".
    QTest::newRow("4") << 4 << "Unknown";
    QTest::newRow("9") << 9 << "Unknown";
    QTest::newRow("-1") << -1 << "Unknown";
}

void TestBarrier::stateTexts()
{
    QFETCH(int, value);
    QFETCH(QString, text);
    QCOMPARE(Barrier::stateToStr(Barrier::State(value)), text);
}

void TestBarrier::portParameter_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::newRow("without port") << "tcp://127.0.0.1" << 502;
    QTest::newRow("bare host") << "127.0.0.1" << 502;
    QTest::newRow("with port") << "127.0.0.1:1" << 1;
}

void TestBarrier::portParameter()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    // The address is set before the barrier exists, so its constructor is what reads it.
    m_config->set("barrier/address", address);
    Barrier barrier(*m_config);
    // The barrier owns its QModbusTcpClient as a QObject child; finding it that way lets the test
    // read the connection parameters.
    auto* client = barrier.findChild<QModbusTcpClient*>();
    QVERIFY(client);
    QCOMPARE(client->connectionParameter(QModbusDevice::NetworkPortParameter).toInt(), port);
    // The host is passed on without scheme or port, whichever form the address took.
    QCOMPARE(client->connectionParameter(QModbusDevice::NetworkAddressParameter).toString(),
             QStringLiteral("127.0.0.1"));
}

// before is applied first and is not observed; states lists each stateChanged caused by status, in
// order. stateChanged fires only on a real change. The "ready" row logs only "Ready:" after an
// error word, while "temperature" logs only the Error because Ready was already set. In "busy from
// error back to busy", the error bit repeats "Error:Error present" from before, so it emits
// nothing and only the move to Busy is logged.
void TestBarrier::statusBits_data()
{
    QTest::addColumn<quint32>("before");
    QTest::addColumn<quint32>("status");
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<int>("openChanges");
    QTest::addColumn<bool>("open");

    using B = Barrier;
    QTest::newRow("ready") << quint32(B::StatusError) << quint32(B::StatusReady) << QStringList{"Ready:"} << 0 << false;
    QTest::newRow("error present") << quint32(B::StatusReady) << quint32(B::StatusError)
                                   << QStringList{"Error:Error present"} << 0 << false;
    // The Ready bit is applied before the homing bit, so both transitions are seen, and the last
    // one stands.
    QTest::newRow("ready and homing: through Ready to Error")
        << quint32(B::StatusError) << quint32(B::StatusReady | B::StatusHomingMissing)
        << QStringList{"Ready:", "Error:Homing not performed"} << 0 << false;
    QTest::newRow("temperature") << quint32(B::StatusReady) << quint32(B::StatusReady | B::StatusOverTemperature)
                                 << QStringList{"Error:Control temperature exceeded"} << 0 << false;
    QTest::newRow("every error bit: the last stands")
        << quint32(B::StatusReady) << quint32(B::StatusError | B::StatusHomingMissing | B::StatusOverTemperature)
        << QStringList{"Error:Error present", "Error:Homing not performed", "Error:Control temperature exceeded"}
        << 0 << false;
    // The boom angle sits in the top byte, for example 45u << 24. Opening and closing give Busy
    // with the direction as the reason.
    QTest::newRow("opening") << quint32(B::StatusReady | B::StatusClosed)
                             << quint32(B::StatusReady | B::StatusOpening | (45u << 24))
                             << QStringList{"Busy:Opening"} << 0 << false;
    // Reaching open or closed changes isOpen and emits isOpenChanged once, with no state change.
    QTest::newRow("open") << quint32(B::StatusReady | B::StatusClosed) << quint32(B::StatusReady | B::StatusOpen)
                          << QStringList() << 1 << true;
    QTest::newRow("closing from open") << quint32(B::StatusReady | B::StatusOpen)
                                       << quint32(B::StatusReady | B::StatusClosing | (80u << 24))
                                       << QStringList{"Busy:Closing"} << 0 << true;
    QTest::newRow("closed after open") << quint32(B::StatusReady | B::StatusOpen)
                                       << quint32(B::StatusReady | B::StatusClosed) << QStringList() << 1 << false;
    QTest::newRow("busy from error back to busy")
        << quint32(B::StatusError) << quint32(B::StatusError | B::StatusClosing)
        << QStringList{"Busy:Closing"} << 0 << false;
    // Bits 3, 5 and 19, and an all-zero word, are not interpreted, so the state stays as it was.
    QTest::newRow("uninterpreted bits keep the state")
        << quint32(B::StatusError) << quint32(B::StatusError | (1u << 3) | (1u << 5) | (1u << 19))
        << QStringList() << 0 << false;
    QTest::newRow("nothing keeps the state") << quint32(B::StatusError) << 0u << QStringList() << 0 << false;
}

void TestBarrier::statusBits()
{
    QFETCH(quint32, before);
    QFETCH(quint32, status);
    QFETCH(QStringList, states);
    QFETCH(int, openChanges);
    QFETCH(bool, open);
    // Connected but not polling: the status words come from the test alone.
    Barrier* barrier = connectBarrier(3600 * 1000);
    QCOMPARE(barrier->state(), Barrier::Ready);
    // Applied before the log and spy attach, so its own transitions are not counted.
    barrier->setStatus(before);
    StateLog log(*barrier);
    QSignalSpy openChanged(barrier, &Barrier::isOpenChanged);
    barrier->setStatus(status);
    QCOMPARE(log.states, states);
    QCOMPARE(openChanged.count(), openChanges);
    QCOMPARE(barrier->isOpen(), open);
    // active is expected to hold exactly in Busy and Ready.
    QCOMPARE(barrier->active(), barrier->state() == Barrier::Busy || barrier->state() == Barrier::Ready);
}

void TestBarrier::unchangedStatusIsIgnored()
{
    Barrier* barrier = connectBarrier(3600 * 1000);
    const quint32 closing = Barrier::StatusReady | Barrier::StatusClosing;
    // ignoreMessage both hides these two lines and fails the test if the first application does
    // not log them.
    QTest::ignoreMessage(QtInfoMsg, "[Barrier] State changed : (1) Busy (reason=Closing)");
    QTest::ignoreMessage(QtInfoMsg, "[Barrier] Boom is closing : 80 degrees");
    barrier->setStatus(closing | (80u << 24));
    StateLog log(*barrier);
    // Created after the first setStatus, so only output from the repeated and changed words is
    // captured.
    LogCapture capture;
    barrier->setStatus(closing | (80u << 24));
    QCOMPARE(capture.texts(), QStringList());
    // A moving boom changes the angle bits: the whole status is applied again.
    barrier->setStatus(closing | (60u << 24));
    // The changed word is applied in full: the Ready bit first returns the state to Ready (2),
    // then the closing bit sets Busy (1).
    QCOMPARE(capture.texts(), (QStringList{"[Barrier] State changed : (2) Ready ",
                                           "[Barrier] State changed : (1) Busy (reason=Closing)",
                                           "[Barrier] Boom is closing : 60 degrees"}));
    QCOMPARE(log.states, (QStringList{"Ready:", "Busy:Closing"}));
}

void TestBarrier::loopRegisters()
{
    Barrier* barrier = connectBarrier(3600 * 1000);
    barrier->setStatus(Barrier::StatusReady);
    QSignalSpy loopA(barrier, &Barrier::loopAChanged);
    QSignalSpy loopB(barrier, &Barrier::loopBChanged);
    StateLog log(*barrier);

    // The register is logged in hex without a prefix, so 0x1001 appears as 1001.
    QTest::ignoreMessage(QtInfoMsg, "[Barrier] Loop A changed : 1001");
    // Bit 0 is the loop flag and 0x1000 the short-circuit fault, so 0x1001 sets loopA and an Error
    // with that reason.
    barrier->setLoopA(0x1001);
    QCOMPARE(loopA.count(), 1);
    QVERIFY(barrier->loopA());
    QCOMPARE(log.states, QStringList{"Error:Loop A short-circuit"});

    // The same register value is not applied again, even after the status
    // has returned the state to Ready.
    barrier->setStatus(0);
    barrier->setStatus(Barrier::StatusReady);
    barrier->setLoopA(0x1001);
    QCOMPARE(stateText(*barrier), QStringLiteral("Ready:"));
    QCOMPARE(loopA.count(), 1);

    // Bit 0 unchanged: no loopAChanged.
    QTest::ignoreMessage(QtInfoMsg, "[Barrier] Loop A changed : 8001");
    // 0x8000 is the loop error fault; bit 0 stays set, so only the state changes.
    barrier->setLoopA(0x8001);
    QCOMPARE(loopA.count(), 1);
    QCOMPARE(stateText(*barrier), QStringLiteral("Error:Loop A error"));

    QTest::ignoreMessage(QtInfoMsg, "[Barrier] Loop A changed : 9000");
    // 0x9000 carries both fault bits, and they are applied short-circuit first, then error. Bit 0
    // is cleared, so loopAChanged fires a second time.
    barrier->setLoopA(0x9000);
    QCOMPARE(loopA.count(), 2);
    QVERIFY(!barrier->loopA());
    QCOMPARE(log.states.mid(log.states.size() - 2),
             (QStringList{"Error:Loop A short-circuit", "Error:Loop A error"}));

    QTest::ignoreMessage(QtInfoMsg, "[Barrier] Loop A changed : 0");
    // A zero register is still logged as a change, but loopA is already false, so no signal
    // follows.
    barrier->setLoopA(0);
    QCOMPARE(loopA.count(), 2);
    QCOMPARE(loopB.count(), 0);
}

void TestBarrier::loopBRegister()
{
    // No setStatus here: the state is Ready from the connection alone.
    Barrier* barrier = connectBarrier(3600 * 1000);
    QSignalSpy loopA(barrier, &Barrier::loopAChanged);
    QSignalSpy loopB(barrier, &Barrier::loopBChanged);
    QTest::ignoreMessage(QtInfoMsg, "[Barrier] Loop B changed : 1");
    // Loop B uses the same layout as loop A: bit 0 is the flag, 0x1000 short-circuit and 0x8000
    // error. Value 1 carries no fault, so the state stays Ready.
    barrier->setLoopB(1);
    QVERIFY(barrier->loopB());
    QCOMPARE(loopB.count(), 1);
    QCOMPARE(stateText(*barrier), QStringLiteral("Ready:"));
    // 0x1000 clears bit 0, which is the second loopBChanged counted below.
    barrier->setLoopB(0x1000);
    QCOMPARE(stateText(*barrier), QStringLiteral("Error:Loop B short-circuit"));
    barrier->setLoopB(0x8000);
    QCOMPARE(stateText(*barrier), QStringLiteral("Error:Loop B error"));
    QCOMPARE(loopB.count(), 2);
    QCOMPARE(loopA.count(), 0);
    QVERIFY(!barrier->loopA());
}

void TestBarrier::pollsController()
{
    m_peer->setStatus(BarrierController::Ready | BarrierController::Closed);
    // Fast polling, so each setStatus on the peer reaches the barrier on a later read.
    Barrier* barrier = connectBarrier();
    QCOMPARE(stateText(*barrier), QStringLiteral("Ready:"));
    QVERIFY(barrier->active());

    // HomingMissing without the Ready flag gives Error, and Error is not active.
    m_peer->setStatus(BarrierController::HomingMissing);
    QTRY_COMPARE_WITH_TIMEOUT(
        stateText(*barrier), QStringLiteral("Error:Homing not performed"), TestTime::signal());
    QVERIFY(!barrier->active());

    QSignalSpy opened(barrier, &Barrier::barrierOpened);
    QSignalSpy closed(barrier, &Barrier::barrierClosed);
    m_peer->setStatus(BarrierController::Ready | BarrierController::Open);
    QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, TestTime::signal());
    QVERIFY(barrier->isOpen());
    QCOMPARE(stateText(*barrier), QStringLiteral("Ready:"));

    m_peer->setLoopA(1);
    // Loop A's value 1 carries no fault, so loop B's error is the state left standing.
    m_peer->setLoopB(0x8001);
    QTRY_COMPARE_WITH_TIMEOUT(stateText(*barrier), QStringLiteral("Error:Loop B error"), TestTime::signal());
    QVERIFY(barrier->loopA());
    QVERIFY(barrier->loopB());

    m_peer->setStatus(BarrierController::Ready | BarrierController::Closed);
    // barrierClosed fires once on the way back to closed, and barrierOpened does not fire again.
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, TestTime::signal());
    QVERIFY(!barrier->isOpen());
    QCOMPARE(opened.count(), 1);
}

void TestBarrier::openSeenByController()
{
    m_peer->setStatus(BarrierController::Ready | BarrierController::Closed);
    // Polling is off, so isOpen can only come from the barrier's handling of its own successful
    // write.
    Barrier* barrier = connectBarrier(3600 * 1000);
    QSignalSpy opened(barrier, &Barrier::barrierOpened);
    QSignalSpy commanded(m_peer.data(), &BarrierController::openCommanded);

    // Across these tests, a Deferred reaching state 1 means success and state 2 means failure.
    Deferred<> result = barrier->open();
    QTRY_COMPARE_WITH_TIMEOUT(result.state(), 1, TestTime::signal());
    QCOMPARE(commanded.count(), 1);
    QCOMPARE(m_peer->openCommands(), 1);
    QVERIFY(barrier->isOpen());
    QCOMPARE(opened.count(), 1);

    // Already open: acknowledged again, no second barrierOpened.
    Deferred<> again = barrier->open();
    QTRY_COMPARE_WITH_TIMEOUT(again.state(), 1, TestTime::signal());
    // The write is sent again and counted by the peer, but isOpen was already true, so nothing is
    // emitted.
    QCOMPARE(m_peer->openCommands(), 2);
    QCOMPARE(opened.count(), 1);
}

void TestBarrier::openRefusedByController()
{
    Barrier* barrier = connectBarrier(3600 * 1000);
    QSignalSpy openChanged(barrier, &Barrier::isOpenChanged);
    // The peer answers the write with a Modbus exception instead of accepting it.
    m_peer->setWriteException(QModbusPdu::ServerDeviceFailure);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[Barrier\\] ERROR: Write failed : .+"));
    Deferred<> result = barrier->open();
    QTRY_COMPARE_WITH_TIMEOUT(result.state(), 2, TestTime::signal());
    QVERIFY(!barrier->isOpen());
    QCOMPARE(openChanged.count(), 0);
    // The peer counts only accepted open commands, so the refused write adds none.
    QCOMPARE(m_peer->openCommands(), 0);
}

void TestBarrier::openWhileDisconnected()
{
    Barrier* barrier = connectBarrier(3600 * 1000);
    // Stopping the peer drops the connection, which the barrier reports as Error:Disconnected.
    m_peer->stop();
    QTRY_COMPARE_WITH_TIMEOUT(stateText(*barrier), QStringLiteral("Error:Disconnected"), TestTime::signal());
    QTest::ignoreMessage(QtCriticalMsg, "[Barrier] ERROR: Not connected");
    Deferred<> result = barrier->open();
    // Checked without waiting: open() fails before any request is sent.
    QCOMPARE(result.state(), 2);
    QVERIFY(!barrier->isOpen());
}

void TestBarrier::readExceptionChangesNothing()
{
    m_peer->setStatus(BarrierController::ErrorPresent);
    Barrier* barrier = connectBarrier();
    QTRY_COMPARE_WITH_TIMEOUT(stateText(*barrier), QStringLiteral("Error:Error present"), TestTime::signal());

    // The exception is set before the Ready status, so Ready can only arrive through a read that
    // fails.
    m_peer->setReadException(QModbusPdu::IllegalDataAddress);
    m_peer->setStatus(BarrierController::Ready);
    LogCapture capture;
    const int reads = m_peer->readRequests();
    // Three further requests are enough that a successful read would have delivered Ready.
    QTRY_VERIFY_WITH_TIMEOUT(m_peer->readRequests() >= reads + 3, TestTime::signal());
    // The client's own handling of the answers, which may still be on their way back.
    QTRY_VERIFY_WITH_TIMEOUT(capture.count("[Barrier] ERROR: Read failed : ") >= 2, TestTime::signal());
    QCOMPARE(stateText(*barrier), QStringLiteral("Error:Error present"));

    // Clearing the exception with 0 lets the next read succeed, and the waiting Ready status is
    // applied.
    m_peer->setReadException(0);
    QTRY_COMPARE_WITH_TIMEOUT(stateText(*barrier), QStringLiteral("Ready:"), TestTime::signal());
}

void TestBarrier::shortReadChangesNothing()
{
    m_peer->setStatus(BarrierController::Ready);
    m_peer->setLoopA(0x1000);
    Barrier* barrier = connectBarrier();
    QTRY_COMPARE_WITH_TIMEOUT(
        stateText(*barrier), QStringLiteral("Error:Loop A short-circuit"), TestTime::signal());

    // Registers missing from a reply must not read as "no fault".
    m_peer->setShortRead(2);
    LogCapture capture;
    const int reads = m_peer->readRequests();
    QTRY_VERIFY_WITH_TIMEOUT(m_peer->readRequests() >= reads + 3, TestTime::signal());
    QTRY_VERIFY_WITH_TIMEOUT(
        capture.count("[Barrier] ERROR: Read failed : short reply, 2 of 6 registers") >= 2,
        TestTime::signal());
    // The loop A fault stands because the short reply is rejected as a whole, not read as zeros.
    QCOMPARE(stateText(*barrier), QStringLiteral("Error:Loop A short-circuit"));
}

void TestBarrier::silentController_data()
{
    QTest::addColumn<uint>("statusMeanwhile");
    QTest::addColumn<QString>("afterwards");
    // The state text expected once answers resume after the silent period.
    QTest::newRow("fault meanwhile") << uint(BarrierController::ErrorPresent) << "Error:Error present";
    // An unchanged status must still take the state back.
    QTest::newRow("status unchanged") << uint(BarrierController::Ready | BarrierController::Open) << "Ready:";
}

void TestBarrier::silentController()
{
    QFETCH(uint, statusMeanwhile);
    QFETCH(QString, afterwards);
    m_peer->setStatus(BarrierController::Ready | BarrierController::Open);
    Barrier* barrier = connectBarrier();
    QTRY_VERIFY_WITH_TIMEOUT(barrier->isOpen(), TestTime::signal());

    // The connection stays open; only the answers stop.
    m_peer->setSilent(true);
    m_peer->setStatus(statusMeanwhile);
    StateLog log(*barrier);
    LogCapture capture;
    int failuresBefore = -1;
    // Records the number of failed reads logged when the first state change arrives, which should
    // be the switch to "No answer".
    connect(barrier, &Barrier::stateChanged, this, [&] {
        if (failuresBefore < 0)
            failuresBefore = capture.count("[Barrier] ERROR: Read failed : ");
    });
    QTRY_COMPARE_WITH_TIMEOUT(stateText(*barrier), QStringLiteral("Error:No answer"), TestTime::signal());
    // One lost answer is not a silent controller.
    QVERIFY2(failuresBefore >= Barrier::UnansweredLimit - 1, qPrintable(QString::number(failuresBefore)));
    // Silence alone does not change isOpen: the last known position is kept.
    QVERIFY(barrier->isOpen());

    m_peer->setSilent(false);
    QTRY_COMPARE_WITH_TIMEOUT(stateText(*barrier), afterwards, TestTime::signal());
    // The barrier is expected to pass through Ready when answers return; a fault is appended only
    // if statusMeanwhile holds one.
    QStringList expected { "Error:No answer", "Ready:" };
    if (afterwards != expected.last())
        expected << afterwards;
    QCOMPARE(log.states, expected);
}

void TestBarrier::reconnectAppliesFaultsAgain()
{
    m_peer->setStatus(BarrierController::ErrorPresent);
    m_peer->setLoopB(0x8000);
    // Built without setReconnectInterval, so the barrier's own reconnect delay applies; that is
    // why the wait below uses TestTime::step().
    m_barrier.reset(new Barrier(*m_config));
    m_barrier->setPollInterval(FastPollMs);
    Barrier* barrier = m_barrier.data();
    QTRY_COMPARE_WITH_TIMEOUT(stateText(*barrier), QStringLiteral("Error:Loop B error"), TestTime::signal());

    StateLog log(*barrier);
    m_peer->stop();
    QTRY_COMPARE_WITH_TIMEOUT(stateText(*barrier), QStringLiteral("Error:Disconnected"), TestTime::signal());
    QVERIFY(m_peer->restart());

    // Reconnected after the production delay, then the controller's faults,
    // unchanged since before the loss, are applied again.
    QTRY_COMPARE_WITH_TIMEOUT(stateText(*barrier), QStringLiteral("Error:Loop B error"), TestTime::step());
    // The last "Ready:" marks the reconnection; it must have an earlier entry so the state before
    // it can be checked.
    const int ready = log.states.lastIndexOf("Ready:");
    QVERIFY2(ready > 0, qPrintable(log.states.join(", ")));
    // Both faults are applied again after reconnecting, even though the register values match
    // those read before the loss.
    QCOMPARE(log.states.mid(ready), (QStringList{"Ready:", "Error:Error present", "Error:Loop B error"}));
    QCOMPARE(log.states.at(ready - 1), QStringLiteral("Init:Connecting"));
}

void TestBarrier::configChangeAppliedOnce()
{
    Barrier* barrier = connectBarrier(3600 * 1000);
    {
        LogCapture capture;
        // Each barrier key set here reinitializes the client. gui/locale is not a barrier key, so
        // it logs nothing.
        m_config->set("barrier/timeout", 700);
        m_config->set("barrier/retries", 2);
        m_config->set("gui/locale", "en_US");
        QCOMPARE(capture.count("[Barrier] WARN: Configuration changed. Applying."), 2);
        // Only the reinitialization after retries was set carries both new values, so exactly one
        // line matches.
        QCOMPARE(capture.count(QStringLiteral("[Barrier] Initializing client : address=%1, timeout=700 msec, retries=2")
                                   .arg(m_peer->url())),
                 1);
    }
    auto* client = barrier->findChild<QModbusTcpClient*>();
    QCOMPARE(client->timeout(), 700);
    QCOMPARE(client->numberOfRetries(), 2);
    // Reinitializing does not change the state, so the barrier is still Ready.
    QCOMPARE(stateText(*barrier), QStringLiteral("Ready:"));

    // Each client event is handled once, however often the settings changed.
    LogCapture capture;
    m_peer->stop();
    QTRY_COMPARE_WITH_TIMEOUT(stateText(*barrier), QStringLiteral("Error:Disconnected"), TestTime::signal());
    // One line despite two reinitializations: the client's signals were not connected more than
    // once.
    QCOMPARE(capture.count("[Barrier] Disconnected from : "), 1);
}

void TestBarrier::newAddressAtNextConnection()
{
    Barrier* barrier = connectBarrier();
    BarrierController second;
    QVERIFY(second.start());
    // The second controller has a distinctive fault, so reaching it shows in the state text.
    second.setStatus(BarrierController::OverTemperature);

    m_config->set("barrier/address", second.url());
    // Still connected: the running connection is kept.
    const int reads = m_peer->readRequests();
    // Two more reads on the first peer, and none on the second, show the new address is not used
    // while connected.
    QTRY_VERIFY_WITH_TIMEOUT(m_peer->readRequests() >= reads + 2, TestTime::signal());
    QCOMPARE(second.readRequests(), 0);

    // Losing the first peer forces a reconnection, which now uses the address from the config.
    m_peer->stop();
    QTRY_COMPARE_WITH_TIMEOUT(
        stateText(*barrier), QStringLiteral("Error:Control temperature exceeded"), TestTime::signal());
    QVERIFY(second.readRequests() > 0);
}

void TestBarrier::destroyedWithRequestPending()
{
    Barrier* barrier = connectBarrier(3600 * 1000);
    // A silent peer leaves the open write unanswered, so its result is still pending when the
    // barrier is destroyed.
    m_peer->setSilent(true);
    Deferred<> result = barrier->open();
    QVERIFY(result.isPending());
    m_barrier.reset();
    // The request died with the client: its result is settled, not left hanging.
    QTRY_COMPARE_WITH_TIMEOUT(result.state(), 2, TestTime::signal());
}

void TestBarrier::controllerRunsBoomAfterOpen()
{
    m_peer->setStatus(BarrierController::Ready | BarrierController::Closed);
    // The peer moves the boom itself after an open, with timing taken from these two arguments.
    m_peer->setBoomSimulation(true, 150, 300);
    Barrier* barrier = connectBarrier();
    StateLog log(*barrier);
    QSignalSpy opened(barrier, &Barrier::barrierOpened);
    QSignalSpy closed(barrier, &Barrier::barrierClosed);

    // The Deferred resolves on the open, and the peer then runs the whole cycle back to closed,
    // which the barrier follows through polling.
    Deferred<> result = barrier->open();
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, TestTime::signal());
    QCOMPARE(result.state(), 1);
    QCOMPARE(opened.count(), 1);
    QVERIFY(!barrier->isOpen());
    // The full cycle as seen through polling: opening and closing are Busy, each end position is
    // Ready.
    QCOMPARE(log.states, (QStringList{"Busy:Opening", "Ready:", "Busy:Closing", "Ready:"}));
    QCOMPARE(m_peer->status(), quint32(BarrierController::Ready | BarrierController::Closed));
}

// A QCoreApplication is enough: the sockets and the QTRY waits need only its event loop.
QTEST_GUILESS_MAIN(TestBarrier)
#include "tst_Barrier.moc"
