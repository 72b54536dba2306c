#include "ProcessStats.h"

#include <QtTest>

#include <unistd.h>

namespace {

// A /proc/<pid>/stat line whose command is `comm`, with utime 1500 and stime 250.
QByteArray statLine(const QByteArray& comm)
{
    return "4242 (" + comm
        + ") S 1 4242 4242 0 -1 4194560 2300 0 0 0 1500 250 0 0 20 0 5 0 123456 987654321 8000 "
          "18446744073709551615 1 1 0 0 0 0 0 4096 17154 0 0 0 17 3 0 0 0 0 0\n";
}

} // namespace

// The two figures the soak reads of the program from /proc, parsed from the kernel's texts.
class tst_ProcessStats : public QObject {
    Q_OBJECT

private slots:
    void cpuTicks_data();
    void cpuTicks();
    void rssKb_data();
    void rssKb();
    void readsALiveProcess();
};

void tst_ProcessStats::cpuTicks_data()
{
    QTest::addColumn<QByteArray>("stat");
    QTest::addColumn<qint64>("ticks");
    QTest::newRow("plain command") << statLine("zelk-terminal-u") << qint64(1750);
    // A command may be named anything: blanks, parentheses and digits count as its name.
    QTest::newRow("blanks and parentheses in the command") << statLine("a) S 1 2 (b 99") << qint64(1750);
    QTest::newRow("empty command") << statLine("") << qint64(1750);
    QTest::newRow("cut before stime") << statLine("x").left(statLine("x").indexOf(" 250 ")) << qint64(-1);
    QTest::newRow("no parentheses") << QByteArray("4242 x S 1 2 3 4 5 6 7 8 9 10 11 12 13") << qint64(-1);
    QTest::newRow("parentheses the wrong way")
        << QByteArray("4242 )x( S 1 2 3 4 5 6 7 8 9 10 11 12 13") << qint64(-1);
    QTest::newRow("not a number") << statLine("x").replace(" 1500 ", " 15x0 ") << qint64(-1);
    QTest::newRow("negative") << statLine("x").replace(" 250 ", " -250 ") << qint64(-1);
    QTest::newRow("empty") << QByteArray() << qint64(-1);
}

void tst_ProcessStats::cpuTicks()
{
    QFETCH(QByteArray, stat);
    QFETCH(qint64, ticks);
    QCOMPARE(ProcessStats::cpuTicks(stat), ticks);
}

void tst_ProcessStats::rssKb_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<qint64>("kb");
    const QByteArray head
        = "Name:\tzelk-terminal-u\nState:\tS (sleeping)\nVmPeak:\t  912345 kB\nVmHWM:\t  99999 kB\n";
    QTest::newRow("resident") << head + "VmRSS:\t   81234 kB\nRssAnon:\t   50000 kB\n" << qint64(81234);
    // Other lines that hold "RSS" do not count.
    QTest::newRow("only its parts") << head + "RssAnon:\t   50000 kB\nRssFile:\t   1000 kB\n" << qint64(-1);
    QTest::newRow("other unit") << head + "VmRSS:\t   81 MB\n" << qint64(-1);
    QTest::newRow("no number") << head + "VmRSS:\t kB\n" << qint64(-1);
    QTest::newRow("last line without end") << head + "VmRSS:\t 7 kB" << qint64(7);
    QTest::newRow("empty") << QByteArray() << qint64(-1);
}

void tst_ProcessStats::rssKb()
{
    QFETCH(QByteArray, status);
    QFETCH(qint64, kb);
    QCOMPARE(ProcessStats::rssKb(status), kb);
}

void tst_ProcessStats::readsALiveProcess()
{
    const ProcessStats::Sample own = ProcessStats::read(::getpid());
    QVERIFY(own.valid);
    QVERIFY(own.rssKb > 0);
    QVERIFY(own.cpuMs >= 0);

    // Beyond the kernel's largest process id: nothing to read.
    QVERIFY(!ProcessStats::read(0x7ffffff0).valid);
}

QTEST_GUILESS_MAIN(tst_ProcessStats)
#include "tst_ProcessStats.moc"
