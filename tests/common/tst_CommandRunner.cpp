#include "Common/CommandRunner.h"

#include "support/FakeCommands.h"
#include "support/TestTime.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

using manager::CommandRunner;

Q_DECLARE_METATYPE(CommandRunner::Outcome)

class tst_CommandRunner : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void outcomes_data();
    void outcomes();
    void standardInputIsClosed();
    void argumentsPassedUnchanged();
    void timedOutPipelineIsKilledWhole();
    void returnsWhenTheProgramEnds();
    void floodedOutputIsBounded();
    void commandLine_data();
    void commandLine();

private:
    FakeCommands m_fake;
};

void tst_CommandRunner::initTestCase()
{
    QVERIFY(m_fake.isValid());
    QVERIFY(m_fake.addScript("hello", "printf 'hello\\n'; echo 'on stderr' >&2"));
    QVERIFY(m_fake.addScript("exit3", "printf 'partial'; exit 3"));
    QVERIFY(m_fake.addScript("hangs", "exit 0"));
    m_fake.setMode("hangs", FakeCommands::Mode::Hang);
    QVERIFY(m_fake.addScript("crashes", "exit 0"));
    m_fake.setMode("crashes", FakeCommands::Mode::Crash);
    QVERIFY(m_fake.addPassthrough("cat"));
}

void tst_CommandRunner::outcomes_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<CommandRunner::Outcome>("outcome");
    QTest::addColumn<int>("processError");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<bool>("succeeded");

    QTest::newRow("success") << "hello" << CommandRunner::Outcome::Exited << -1 << 0 << QByteArray("hello\n")
                             << true;
    QTest::newRow("exit code") << "exit3" << CommandRunner::Outcome::Exited << -1 << 3
                               << QByteArray("partial") << false;
    QTest::newRow("missing") << "no-such-program-here" << CommandRunner::Outcome::NotStarted << 0 << -1
                             << QByteArray() << false;
    QTest::newRow("hangs") << "hangs" << CommandRunner::Outcome::TimedOut << 2 << -1 << QByteArray() << false;
    QTest::newRow("crashes") << "crashes" << CommandRunner::Outcome::Crashed << 1 << -1 << QByteArray()
                             << false;
}

void tst_CommandRunner::outcomes()
{
    QFETCH(QString, program);
    QFETCH(CommandRunner::Outcome, outcome);
    QFETCH(int, processError);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    QFETCH(bool, succeeded);

    QElapsedTimer elapsed;
    elapsed.start();
    // Long enough for a command that ends to end on a loaded machine; one that hangs is cut.
    const int timeoutMs = TestTime::scaled(500);
    const CommandRunner::Result result = CommandRunner::run(program, {}, timeoutMs);
    QVERIFY(elapsed.elapsed() < TestTime::latest(timeoutMs + 2500));
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.processError, processError);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.output, output);
    QCOMPARE(result.succeeded(), succeeded);
    if (program == "hello")
        QCOMPARE(result.errorOutput, QByteArray("on stderr\n"));
}

void tst_CommandRunner::standardInputIsClosed()
{
    // cat without arguments reads standard input: it must see its end at once.
    QElapsedTimer elapsed;
    elapsed.start();
    const int timeoutMs = TestTime::scaled(10000);
    const CommandRunner::Result result = CommandRunner::run("cat", {}, timeoutMs);
    QVERIFY(result.succeeded());
    QVERIFY(elapsed.elapsed() < timeoutMs / 2);
}

void tst_CommandRunner::argumentsPassedUnchanged()
{
    m_fake.clearCalls();
    const QStringList arguments { "-i", "s/a b/'c'/", "", "$HOME;ls", "x\"y" };
    QVERIFY(CommandRunner::run("hello", arguments, 2000).succeeded());
    QCOMPARE(m_fake.calls("hello"), QList<QStringList> { arguments });
}

namespace {

// Gone, or ended and waiting to be reaped by whoever inherited it.
bool processEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

} // namespace

void tst_CommandRunner::timedOutPipelineIsKilledWhole()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pidFile = dir.filePath("pid");
    // The shell waits on a child of its own: killing only the shell would leave the child. The
    // wait leaves a loaded machine time to start both and write the child's number.
    const CommandRunner::Result result = CommandRunner::run("/bin/sh",
        { "-c", QStringLiteral("sleep 3600 & echo $! > '%1'; wait").arg(pidFile) }, TestTime::scaled(1500));
    QCOMPARE(result.outcome, CommandRunner::Outcome::TimedOut);
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    bool ok = false;
    const qint64 child = file.readAll().trimmed().toLongLong(&ok);
    QVERIFY(ok && child > 0);
    QTRY_VERIFY_WITH_TIMEOUT(processEnded(child), TestTime::latest(1000));
}

void tst_CommandRunner::returnsWhenTheProgramEnds()
{
    // The background sleep keeps the output pipe open after the shell ends.
    QElapsedTimer elapsed;
    elapsed.start();
    const int timeoutMs = TestTime::scaled(10000);
    const CommandRunner::Result result
        = CommandRunner::run("/bin/sh", { "-c", "sleep 3600 & echo $!" }, timeoutMs);
    const qint64 took = elapsed.elapsed();
    bool ok = false;
    const qint64 child = result.output.trimmed().toLongLong(&ok);
    if (ok && child > 0)
        ::kill(pid_t(child), SIGKILL);
    QVERIFY(result.succeeded());
    QVERIFY(ok);
    QVERIFY(took < timeoutMs / 2);
}

void tst_CommandRunner::floodedOutputIsBounded()
{
    // Far more than a pipe holds: the program must not block on it, and only the bound is kept.
    const CommandRunner::Result result = CommandRunner::run(
        "/bin/sh", { "-c", "head -c 3000000 /dev/zero; echo done >&2" }, TestTime::scaled(10000));
    QVERIFY(result.succeeded());
    QCOMPARE(result.output.size(), CommandRunner::MaxOutputBytes);
    QCOMPARE(result.output.count('\0'), CommandRunner::MaxOutputBytes);
    QCOMPARE(result.errorOutput, QByteArray("done\n"));
}

void tst_CommandRunner::commandLine_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << "timedatectl" << QStringList { "status" } << "timedatectl status";
    QTest::newRow("no arguments") << "/bin/sync" << QStringList() << "/bin/sync";
    QTest::newRow("script") << "sed" << QStringList { "-i", "-E", "s/^#?NTP=.*/NTP=a/", "/tmp/f" }
                            << "sed -i -E s/^#?NTP=.*/NTP=a/ /tmp/f";
    QTest::newRow("blank") << "echo" << QStringList { "a b", "" } << "echo 'a b' ''";
}

void tst_CommandRunner::commandLine()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, line);
    QCOMPARE(CommandRunner::commandLine(program, arguments), line);
}

QTEST_GUILESS_MAIN(tst_CommandRunner)
#include "tst_CommandRunner.moc"
