/*
 * Tests MIOBoard against a SimulatedBoard that counts calls per operation and can be set to fail
 * them. The GPIO tests cover setting and reading direction and level, and rejecting pins outside 0
 * to 7. They also cover polling on a child QTimer, which runs only while some pin is watched as an
 * input and reports level changes for those pins. The brightness tests cover parsing and
 * formatting, and reading and setting through an xrandr installed by FakeCommands. This includes
 * failures and hangs that must be killed after 1000 ms. runningFakes scans /proc to prove that no
 * fake command process is left running afterwards.
 */
#include "devices/MIOBoard.h"
#include "devices/SusiBoardLibrary.h"
#include "peers/SimulatedBoard.h"
#include "support/FakeCommands.h"
#include "support/FakeXrandr.h"
#include "support/TestTime.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <unistd.h>

using manager::MIOBoard;

namespace {

// Processes other than this one that were started with the fake commands
// first on their PATH and are still running (zombies count as ended).
QList<int> runningFakes(const QString& binDir)
{
    QList<int> found;
    // Each numeric directory under /proc is a process id; other entries fail toInt and are
    // skipped.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        // This test process is excluded.
        if (!isPid || pid == int(::getpid()))
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        // Matches binDir anywhere in the environment block. Processes that have ended or cannot be
        // read are skipped.
        if (!environ.open(QIODevice::ReadOnly) || !environ.readAll().contains(binDir.toUtf8()))
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The process name in parentheses may itself contain ')' or spaces, so the state letter is
        // found after the last ')'. For "123 (sh) S", ')' is at 7 and the state 'S' is at 9.
        const int close = text.lastIndexOf(')');
        if (close > 0 && text.mid(close + 2, 1) != "Z")
            found << pid;
    }
    return found;
}

} // namespace

class TestMIOBoard : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void constructionReadsBoard();
    void constructionSurvivesFailedInitialisation();
    void runsWithoutVendorLibrary();

    void pollReportsWatchedPinsOnly();
    void firstPollReportsInputAtZero();
    void setGpioDirSameDirection();
    void pollRunsWhileAPinIsWatched();
    void setGpioDirFailedRead();
    void missedChangeReportedAtNextGoodRead();
    void gpioReads();
    void setGpioState();
    void pinOutsideBoardRefused_data();
    void pinOutsideBoardRefused();

    void parseBrightness_data();
    void parseBrightness();
    void everyPercentReadsBack();

    void brightnessRoundTrip_data();
    void brightnessRoundTrip();
    void brightnessUnchangedRunsNothing();
    void brightnessQueryRunsEachRead();
    void brightnessQueryFailures_data();
    void brightnessQueryFailures();
    void brightnessSetFails();
    void brightnessQueryHangKilled();
    void brightnessSetHangKilled();

private:
    QSharedPointer<SimulatedBoard> m_sim;
};

void TestMIOBoard::init()
{
    m_sim.reset(new SimulatedBoard);
}

void TestMIOBoard::constructionReadsBoard()
{
    // Only the model and firmware come from the board, as the two BoardString calls show; the
    // manufacturer is fixed.
    m_sim->setBoardString(1, "MIO-5271");
    m_sim->setBoardString(7, "V1.10");
    QTest::ignoreMessage(QtDebugMsg, "[MIOBoard] SUSI library initialized");
    MIOBoard board(m_sim);
    QCOMPARE(board.manufacturer(), QStringLiteral("Advantech"));
    QCOMPARE(board.model(), QStringLiteral("MIO-5271"));
    QCOMPARE(board.firmware(), QStringLiteral("V1.10"));
    QCOMPARE(board.property("model").toString(), QStringLiteral("MIO-5271"));
    QCOMPARE(m_sim->calls(SimulatedBoard::Initialize), 1);
    QCOMPARE(m_sim->calls(SimulatedBoard::BoardString), 2);
}

void TestMIOBoard::constructionSurvivesFailedInitialisation()
{
    // The failure code is logged as unsigned decimal: 0xFFFFF1FF prints as 4294963711.
    m_sim->setFailure(SimulatedBoard::Initialize, 0xFFFFF1FFu);
    m_sim->setFailure(SimulatedBoard::BoardString, 5);
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to initialize Susi4 library, code 4294963711");
    MIOBoard board(m_sim);
    QCOMPARE(board.manufacturer(), QStringLiteral("Advantech"));
    QCOMPARE(board.model(), QString());
    QCOMPARE(board.firmware(), QString());

    // Later calls are still made: the board may answer them.
    QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
    // Even after a failed initialisation, the direction reaches the board and the pin's first poll
    // reports level 0.
    board.setGpioDir(3, 1);
    QCOMPARE(m_sim->direction(3), 1u);
    QVERIFY(changes.wait(TestTime::signal()));
    QCOMPARE(changes.takeFirst(), (QVariantList{3, 0}));
}

void TestMIOBoard::runsWithoutVendorLibrary()
{
    // The library file does not exist, so every call fails with the all-ones 32-bit code
    // 4294967295.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^\\[MIOBoard\\] WARN: Board library not available"));
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to initialize Susi4 library, code 4294967295");
    MIOBoard board(QSharedPointer<manager::BoardLibrary>(new manager::SusiBoardLibrary(
        QStringLiteral("libzelk-no-such-board-library.so.1"))));
    QCOMPARE(board.model(), QString());

    QSignalSpy dirs(&board, &MIOBoard::gpioDirChanged);
    QSignalSpy states(&board, &MIOBoard::gpioStateChanged);
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to get mode for GPIO-0, SUSI_STATUS code4294967295");
    board.setGpioDir(0, 1);
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to get mode for GPIO-0");
    QCOMPARE(board.gpioState(0), -1);
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to get mode for GPIO-0");
    QCOMPARE(board.gpioDir(0), -1);
    // A failed set-up watches no pin, so a poll emits nothing.
    board.onGpiosMonitor();
    QCOMPARE(dirs.count(), 0);
    QCOMPARE(states.count(), 0);
}

void TestMIOBoard::pollReportsWatchedPinsOnly()
{
    m_sim->setLevel(2, 1);
    m_sim->setLevel(4, 0);
    MIOBoard board(m_sim);
    QSignalSpy dirs(&board, &MIOBoard::gpioDirChanged);
    QSignalSpy states(&board, &MIOBoard::gpioStateChanged);

    QTest::ignoreMessage(QtInfoMsg, "[MIOBoard] Succesfully set GPIO-2 to direction 1");
    // Direction 1 makes pin 2 an input and adds it to the poll; one gpioDirChanged is emitted.
    board.setGpioDir(2, 1);
    QCOMPARE(dirs.count(), 1);
    QCOMPARE(dirs.takeFirst(), (QVariantList{2, 1}));
    QCOMPARE(m_sim->direction(2), 1u);

    // Level 1 equals the monitor's initial state: nothing to report.
    board.onGpiosMonitor();
    QCOMPARE(states.count(), 0);

    m_sim->setLevel(2, 0);
    // Pin 4 was never set as an input, so its change must produce no signal.
    m_sim->setLevel(4, 1); // not watched
    QTest::ignoreMessage(QtInfoMsg, "[MIOBoard] GPIO-2 state change from 1 to 0");
    // No explicit onGpiosMonitor call here: the report can only come from the running poll timer.
    QVERIFY(states.wait(TestTime::signal()));
    QCOMPARE(states.takeFirst(), (QVariantList{2, 0}));

    m_sim->setLevel(2, 1);
    QVERIFY(states.wait(TestTime::signal()));
    QCOMPARE(states.takeFirst(), (QVariantList{2, 1}));

    // The level has not changed since the last report.
    board.onGpiosMonitor();
    QCOMPARE(states.count(), 0);

    // Leaving the poll: changes are no longer reported.
    QTest::ignoreMessage(QtInfoMsg, "[MIOBoard] Succesfully set GPIO-2 to direction 0");
    board.setGpioDir(2, 0);
    m_sim->setLevel(2, 0);
    board.onGpiosMonitor();
    QCOMPARE(states.count(), 0);
}

void TestMIOBoard::firstPollReportsInputAtZero()
{
    MIOBoard board(m_sim);
    QSignalSpy states(&board, &MIOBoard::gpioStateChanged);
    // With no level set, pin 6 reads 0. The first poll reports that once, and the second sees no
    // change.
    board.setGpioDir(6, 1);
    board.onGpiosMonitor();
    QCOMPARE(states.count(), 1);
    QCOMPARE(states.takeFirst(), (QVariantList{6, 0}));
    board.onGpiosMonitor();
    QCOMPARE(states.count(), 0);
}

void TestMIOBoard::setGpioDirSameDirection()
{
    m_sim->setDirection(5, 1);
    MIOBoard board(m_sim);
    QSignalSpy dirs(&board, &MIOBoard::gpioDirChanged);
    QSignalSpy states(&board, &MIOBoard::gpioStateChanged);
    QTest::ignoreMessage(QtInfoMsg, "[MIOBoard] GPIO-5 already set to direction 1");
    board.setGpioDir(5, 1);
    QCOMPARE(dirs.count(), 0);
    // The direction already matched, so nothing was written to the board.
    QCOMPARE(m_sim->calls(SimulatedBoard::SetDirection), 0);
    // ... but the pin joined the poll all the same.
    board.onGpiosMonitor();
    QCOMPARE(states.count(), 1);
    QCOMPARE(states.takeFirst(), (QVariantList{5, 0}));
}

void TestMIOBoard::pollRunsWhileAPinIsWatched()
{
    m_sim->setDirection(5, 1);
    MIOBoard board(m_sim);
    // The poll is the board's child QTimer; it is inactive while no pin is watched.
    auto* poll = board.findChild<QTimer*>();
    QVERIFY(poll);
    QVERIFY(!poll->isActive());

    // A failed set-up watches nothing.
    m_sim->failNext(SimulatedBoard::GetDirection, 9);
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to get mode for GPIO-1, SUSI_STATUS code9");
    board.setGpioDir(1, 1);
    QVERIFY(!poll->isActive());

    board.setGpioDir(2, 1);
    QVERIFY(poll->isActive());
    // Pin 5 counts as watched even though no write happened, so removing pin 2 leaves the poll
    // running until pin 5 is removed too.
    board.setGpioDir(5, 1); // already an input
    board.setGpioDir(2, 0);
    QVERIFY(poll->isActive());
    board.setGpioDir(5, 0);
    QVERIFY(!poll->isActive());
}

void TestMIOBoard::setGpioDirFailedRead()
{
    MIOBoard board(m_sim);
    QSignalSpy dirs(&board, &MIOBoard::gpioDirChanged);
    QSignalSpy states(&board, &MIOBoard::gpioStateChanged);
    m_sim->failNext(SimulatedBoard::GetDirection, 9);
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to get mode for GPIO-1, SUSI_STATUS code9");
    board.setGpioDir(1, 1);
    QCOMPARE(dirs.count(), 0);
    QCOMPARE(m_sim->calls(SimulatedBoard::SetDirection), 0);
    board.onGpiosMonitor();
    QCOMPARE(states.count(), 0);
}

void TestMIOBoard::missedChangeReportedAtNextGoodRead()
{
    m_sim->setLevel(0, 1);
    MIOBoard board(m_sim);
    QSignalSpy states(&board, &MIOBoard::gpioStateChanged);
    board.setGpioDir(0, 1);
    board.onGpiosMonitor();
    QCOMPARE(states.count(), 0);

    // Every GetLevel now fails with code 3 until the failure is reset to 0.
    m_sim->setFailure(SimulatedBoard::GetLevel, 3);
    m_sim->setLevel(0, 0);
    const int readsBefore = m_sim->calls(SimulatedBoard::GetLevel);
    // Several failed polls pass silently.
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->calls(SimulatedBoard::GetLevel) >= readsBefore + 3, TestTime::signal());
    QCOMPARE(states.count(), 0);

    m_sim->setFailure(SimulatedBoard::GetLevel, 0);
    QVERIFY(states.wait(TestTime::signal()));
    // Once reads succeed, the 1 to 0 change missed during the failures is reported.
    QCOMPARE(states.takeFirst(), (QVariantList{0, 0}));
}

void TestMIOBoard::gpioReads()
{
    m_sim->setDirection(3, 1);
    m_sim->setLevel(3, 1);
    MIOBoard board(m_sim);
    QTest::ignoreMessage(QtDebugMsg, "[MIOBoard] Got direction-1 for GPIO-3");
    QCOMPARE(board.gpioDir(3), 1);
    QTest::ignoreMessage(QtDebugMsg, "[MIOBoard] Got state-1 for GPIO-3");
    QCOMPARE(board.gpioState(3), 1);

    // Each failed read returns -1 and logs the failure.
    m_sim->failNext(SimulatedBoard::GetDirection, 2);
    m_sim->failNext(SimulatedBoard::GetLevel, 2);
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to get mode for GPIO-3");
    QCOMPARE(board.gpioDir(3), -1);
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to get mode for GPIO-3");
    QCOMPARE(board.gpioState(3), -1);
}

void TestMIOBoard::setGpioState()
{
    MIOBoard board(m_sim);
    QSignalSpy states(&board, &MIOBoard::gpioStateChanged);

    // Writing the current level makes no SetLevel call and emits nothing.
    QTest::ignoreMessage(QtInfoMsg, "[MIOBoard] GPIO-7 already has state 0");
    board.setGpioState(7, 0);
    QCOMPARE(m_sim->calls(SimulatedBoard::SetLevel), 0);
    QCOMPARE(states.count(), 0);

    // 5 reaches the board as level 1, while the signal carries the 5 that was given.
    board.setGpioState(7, 5);
    QCOMPARE(m_sim->calls(SimulatedBoard::SetLevel), 1);
    QCOMPARE(m_sim->level(7), 1u);
    QCOMPARE(states.count(), 1);
    QCOMPARE(states.takeFirst(), (QVariantList{7, 5}));

    // The level is read before writing. When that read fails, nothing is written: the level stays
    // 1 and no signal is emitted.
    m_sim->failNext(SimulatedBoard::GetLevel, 4);
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to get mode for GPIO-7, SUSI_STATUS code 4");
    board.setGpioState(7, 0);
    QCOMPARE(m_sim->level(7), 1u);
    QCOMPARE(states.count(), 0);
}

void TestMIOBoard::pinOutsideBoardRefused_data()
{
    QTest::addColumn<int>("pin");
    // Values just below, just above and far above the valid range 0 to 7.
    QTest::newRow("negative") << -1;
    QTest::newRow("eight") << 8;
    QTest::newRow("large") << 1000;
}

void TestMIOBoard::pinOutsideBoardRefused()
{
    QFETCH(int, pin);
    MIOBoard board(m_sim);
    QSignalSpy dirs(&board, &MIOBoard::gpioDirChanged);
    QSignalSpy states(&board, &MIOBoard::gpioStateChanged);
    // Clears the calls made during construction, so the counts below cover only the four refused
    // requests.
    m_sim->clearCalls();
    const QString message = QStringLiteral("[MIOBoard] ERROR: Invalid GPIO-%1, the board has GPIO-0 to GPIO-7").arg(pin);

    QTest::ignoreMessage(QtCriticalMsg, message.toUtf8().constData());
    board.setGpioDir(pin, 1);
    QTest::ignoreMessage(QtCriticalMsg, message.toUtf8().constData());
    board.setGpioState(pin, 1);
    QTest::ignoreMessage(QtCriticalMsg, message.toUtf8().constData());
    QCOMPARE(board.gpioDir(pin), -1);
    QTest::ignoreMessage(QtCriticalMsg, message.toUtf8().constData());
    QCOMPARE(board.gpioState(pin), -1);

    QCOMPARE(dirs.count(), 0);
    QCOMPARE(states.count(), 0);
    QCOMPARE(m_sim->calls(SimulatedBoard::GetDirection), 0);
    QCOMPARE(m_sim->calls(SimulatedBoard::SetDirection), 0);
    QCOMPARE(m_sim->calls(SimulatedBoard::GetLevel), 0);
    QCOMPARE(m_sim->calls(SimulatedBoard::SetLevel), 0);
}

void TestMIOBoard::parseBrightness_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("percent");
    QTest::newRow("full") << "\tBrightness: 1.00\n" << 100;
    // Truncation would fail the 0.58 row: 0.58 times 100 in double is just under 58.
    QTest::newRow("0.53 rounds, not truncates") << "Brightness: 0.53" << 53;
    QTest::newRow("0.59") << "Brightness: 0.59" << 59;
    QTest::newRow("0.58") << "Brightness: 0.58" << 58;
    QTest::newRow("zero") << "Brightness: 0.00" << 0;
    QTest::newRow("one decimal") << "Brightness: 0.7" << 70;
    // Values above 1 are accepted and scale past 100.
    QTest::newRow("over one") << "Brightness: 1.20" << 120;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("blank") << " \n\t " << -1;
    QTest::newRow("no colon") << "Brightness 1.00" << -1;
    QTest::newRow("not a number") << "Brightness: bright" << -1;
    QTest::newRow("nothing after colon") << "Brightness:" << -1;
    QTest::newRow("negative") << "Brightness: -0.5" << -1;
    QTest::newRow("not finite") << "Brightness: inf" << -1;
}

void TestMIOBoard::parseBrightness()
{
    QFETCH(QString, output);
    QFETCH(int, percent);
    // Every -1 row must also log a critical message.
    if (percent < 0)
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[MIOBoard\\] ERROR: "));
    QCOMPARE(MIOBoard::parseBrightness(output), percent);
}

void TestMIOBoard::everyPercentReadsBack()
{
    // Each percent from 0 to 100 formats to four characters, for example 55 as "0.55" and 100 as
    // "1.00", and parses back to the same percent.
    for (int percent = 0; percent <= 100; ++percent) {
        const QString factor = MIOBoard::brightnessFactor(percent);
        QCOMPARE(factor.size(), 4);
        QCOMPARE(MIOBoard::parseBrightness(QStringLiteral("Brightness: ") + factor), percent);
    }
    QCOMPARE(MIOBoard::brightnessFactor(55), QStringLiteral("0.55"));
    QCOMPARE(MIOBoard::brightnessFactor(100), QStringLiteral("1.00"));
}

void TestMIOBoard::brightnessRoundTrip_data()
{
    QTest::addColumn<int>("percent");
    QTest::newRow("0") << 0;
    QTest::newRow("29") << 29;
    QTest::newRow("53") << 53;
    QTest::newRow("57") << 57;
    QTest::newRow("59") << 59;
    QTest::newRow("99") << 99;
}

void TestMIOBoard::brightnessRoundTrip()
{
    QFETCH(int, percent);
    FakeCommands commands;
    // Installs a fake xrandr that the board runs; its initial brightness reads as 100.
    QVERIFY(FakeXrandr::install(commands));
    MIOBoard board(m_sim);
    QSignalSpy changed(&board, &MIOBoard::displayBrightnessChanged);
    QCOMPARE(board.displayBrightness(), 100);

    // setProperty returning true shows that displayBrightness is writable through the property
    // system. The write emits one change and runs xrandr with HDMI-1 and the formatted factor.
    QVERIFY(board.setProperty("displayBrightness", percent));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(FakeXrandr::brightness(commands), MIOBoard::brightnessFactor(percent));
    QCOMPARE(commands.calls(QStringLiteral("xrandr")).last(),
             (QStringList{"--output", "HDMI-1", "--brightness", MIOBoard::brightnessFactor(percent)}));
    QCOMPARE(board.displayBrightness(), percent);
}

void TestMIOBoard::brightnessUnchangedRunsNothing()
{
    FakeCommands commands;
    QVERIFY(FakeXrandr::install(commands));
    FakeXrandr::setBrightness(commands, QStringLiteral("0.53"));
    MIOBoard board(m_sim);
    QSignalSpy changed(&board, &MIOBoard::displayBrightnessChanged);
    QTest::ignoreMessage(QtInfoMsg, "[MIOBoard] Display brightness already set to: 53");
    // The value already matches, so only the --verbose query runs, with no set call and no signal.
    board.setDisplayBrightness(53);
    QCOMPARE(changed.count(), 0);
    const QList<QStringList> calls = commands.calls(QStringLiteral("xrandr"));
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.first(), QStringList{"--verbose"});
}

void TestMIOBoard::brightnessQueryRunsEachRead()
{
    FakeCommands commands;
    QVERIFY(FakeXrandr::install(commands));
    MIOBoard board(m_sim);
    QCOMPARE(board.displayBrightness(), 100);
    FakeXrandr::setBrightness(commands, QStringLiteral("0.40"));
    // Each read runs a new query: two reads make two xrandr calls and see the changed value.
    QCOMPARE(board.displayBrightness(), 40);
    QCOMPARE(commands.calls(QStringLiteral("xrandr")).size(), 2);
}

void TestMIOBoard::brightnessQueryFailures_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("message");
    // Every failure except the unparsable value logs this same message; that case logs the
    // offending line instead.
    const QString empty = "[MIOBoard] ERROR: xrandr query returned empty result. Is HDMI-1 connected?";
    QTest::newRow("output not connected") << "disconnected" << empty;
    QTest::newRow("empty output") << "empty" << empty;
    QTest::newRow("exit 1") << "fail" << empty;
    QTest::newRow("garbage") << "garbage" << empty;
    QTest::newRow("unparsable value") << "bad value"
                                      << "[MIOBoard] ERROR: Failed to parse xrandr response: Brightness: bright";
    QTest::newRow("crash") << "crash" << empty;
}

void TestMIOBoard::brightnessQueryFailures()
{
    QFETCH(QString, failure);
    QFETCH(QString, message);
    FakeCommands commands;
    QVERIFY(FakeXrandr::install(commands));
    const QString xrandr = QStringLiteral("xrandr");
    if (failure == "disconnected") {
        FakeXrandr::setOutput(commands, QStringLiteral("HDMI-2"));
    } else if (failure == "empty") {
        commands.setGarbage(xrandr, QByteArray());
        commands.setMode(xrandr, FakeCommands::Mode::Garbage);
    } else if (failure == "fail") {
        commands.setMode(xrandr, FakeCommands::Mode::Fail);
    } else if (failure == "garbage") {
        commands.setMode(xrandr, FakeCommands::Mode::Garbage);
    } else if (failure == "bad value") {
        commands.setGarbage(xrandr, "HDMI-1 connected\n\tBrightness: bright\n");
        commands.setMode(xrandr, FakeCommands::Mode::Garbage);
    } else if (failure == "crash") {
        commands.setMode(xrandr, FakeCommands::Mode::Crash);
    }
    MIOBoard board(m_sim);
    QSignalSpy changed(&board, &MIOBoard::displayBrightnessChanged);

    QTest::ignoreMessage(QtCriticalMsg, message.toUtf8().constData());
    // A failed query makes displayBrightness return -1.
    QCOMPARE(board.displayBrightness(), -1);

    commands.clearCalls();
    QTest::ignoreMessage(QtCriticalMsg, message.toUtf8().constData());
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to find Brightness value in xrandr output");
    // The set first queries and, on failure, logs both messages and stops before any set call.
    board.setDisplayBrightness(30);
    QCOMPARE(changed.count(), 0);
    // Only the query ran: nothing was set.
    const QList<QStringList> calls = commands.calls(xrandr);
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.first(), QStringList{"--verbose"});
}

void TestMIOBoard::brightnessSetFails()
{
    FakeCommands commands;
    QVERIFY(FakeXrandr::install(commands));
    FakeXrandr::setBrightness(commands, QStringLiteral("0.80"));
    // The query still succeeds and reports 80, while the set call exits with code 1, as shown
    // below by the two calls and the unchanged 0.80.
    commands.setMode(QStringLiteral("xrandr"), FakeCommands::Mode::Fail, 1);
    MIOBoard board(m_sim);
    QSignalSpy changed(&board, &MIOBoard::displayBrightnessChanged);
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to set brightness to: 20 code: 1");
    board.setDisplayBrightness(20);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(commands.calls(QStringLiteral("xrandr")).size(), 2);
    QCOMPARE(FakeXrandr::brightness(commands), QStringLiteral("0.80"));
}

void TestMIOBoard::brightnessQueryHangKilled()
{
    FakeCommands commands;
    QVERIFY(FakeXrandr::install(commands));
    commands.setMode(QStringLiteral("xrandr"), FakeCommands::Mode::Hang);
    MIOBoard board(m_sim);
    QElapsedTimer clock;
    clock.start();
    // The hung query is killed after 1000 ms. With no output, it also logs the empty-result error
    // and returns -1.
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: xrandr query did not finish within 1000 msec, killed");
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: xrandr query returned empty result. Is HDMI-1 connected?");
    QCOMPARE(board.displayBrightness(), -1);
    // The elapsed-time bound proves the hang was cut off rather than waited out.
    QVERIFY2(clock.elapsed() < TestTime::latest(5000), qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(commands.calls(QStringLiteral("xrandr")).size(), 1);
    // Neither the shell nor the hung xrandr below it is left running.
    QTRY_COMPARE_WITH_TIMEOUT(runningFakes(commands.binDir()), QList<int>(), TestTime::signal());
}

void TestMIOBoard::brightnessSetHangKilled()
{
    FakeCommands commands;
    QVERIFY(FakeXrandr::install(commands));
    // The query answers, but the set call hangs.
    commands.setMode(QStringLiteral("xrandr"), FakeCommands::Mode::Hang, 1);
    MIOBoard board(m_sim);
    QSignalSpy changed(&board, &MIOBoard::displayBrightnessChanged);
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: xrandr did not finish within 1000 msec, killed");
    // The killed set reports code -1, and no change signal is emitted.
    QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to set brightness to: 10 code: -1");
    board.setDisplayBrightness(10);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(commands.calls(QStringLiteral("xrandr")).size(), 2);
    // Neither the shell nor the hung xrandr below it may be left running.
    QTRY_COMPARE_WITH_TIMEOUT(runningFakes(commands.binDir()), QList<int>(), TestTime::signal());
}

QTEST_GUILESS_MAIN(TestMIOBoard)
#include "tst_MIOBoard.moc"
