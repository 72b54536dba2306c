#include "ProcessStats.h"

#include "support/TestTime.h"

#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

#include <unistd.h>

namespace {

using Threads = QHash<qint64, qint64>;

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
    void schedstatNs_data();
    void schedstatNs();
    void cpuNsBetween_data();
    void cpuNsBetween();
    void mapsSanitizer_data();
    void mapsSanitizer();
    void readsALiveProcess();
    void readsEachThread();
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

void tst_ProcessStats::schedstatNs_data()
{
    QTest::addColumn<QByteArray>("schedstat");
    QTest::addColumn<qint64>("ns");
    QTest::newRow("thread") << QByteArray("1254373201 88213006 9120\n") << qint64(1254373201);
    QTest::newRow("never ran") << QByteArray("0 0 0\n") << qint64(0);
    // Beyond 32 bits: a thread that has run for more than four seconds.
    QTest::newRow("large") << QByteArray("9007199254740993 1 1") << qint64(9007199254740993LL);
    QTest::newRow("too few fields") << QByteArray("1254373201 88213006\n") << qint64(-1);
    QTest::newRow("not a number") << QByteArray("12x4 8 9\n") << qint64(-1);
    QTest::newRow("negative") << QByteArray("-5 8 9\n") << qint64(-1);
    QTest::newRow("empty") << QByteArray() << qint64(-1);
}

void tst_ProcessStats::schedstatNs()
{
    QFETCH(QByteArray, schedstat);
    QFETCH(qint64, ns);
    QCOMPARE(ProcessStats::schedstatNs(schedstat), ns);
}

void tst_ProcessStats::cpuNsBetween_data()
{
    QTest::addColumn<Threads>("from");
    QTest::addColumn<Threads>("to");
    QTest::addColumn<qint64>("ns");
    const Threads from { { 100, 5000 }, { 101, 700 } };
    QTest::newRow("same threads") << from << Threads { { 100, 5600 }, { 101, 750 } } << qint64(650);
    QTest::newRow("idle") << from << from << qint64(0);
    QTest::newRow("a thread started meanwhile")
        << from << Threads { { 100, 5600 }, { 101, 700 }, { 102, 40 } } << qint64(640);
    // Its time since the first reading is nowhere: rather no figure than one too low.
    QTest::newRow("a thread ended meanwhile") << from << Threads { { 100, 9000 } } << qint64(-1);
    QTest::newRow("its id taken by a new thread")
        << from << Threads { { 100, 5600 }, { 101, 20 } } << qint64(-1);
    QTest::newRow("first unreadable") << Threads() << from << qint64(-1);
    QTest::newRow("second unreadable") << from << Threads() << qint64(-1);
}

void tst_ProcessStats::cpuNsBetween()
{
    QFETCH(Threads, from);
    QFETCH(Threads, to);
    QFETCH(qint64, ns);
    QCOMPARE(ProcessStats::cpuNsBetween(from, to), ns);
}

void tst_ProcessStats::readsALiveProcess()
{
    // This test is built as the program is: with the sanitizers in the sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
    QVERIFY(ProcessStats::sanitized(qint64(::getpid())));
#else
    QVERIFY(!ProcessStats::sanitized(qint64(::getpid())));
#endif

    const ProcessStats::Sample own = ProcessStats::read(::getpid());
    QVERIFY(own.valid);
    QVERIFY(own.rssKb > 0);
    QVERIFY(own.cpuMs >= 0);

    // Beyond the kernel's largest process id: nothing to read.
    QVERIFY(!ProcessStats::read(0x7ffffff0).valid);
}

void tst_ProcessStats::readsEachThread()
{
    const Threads before = ProcessStats::threadsCpuNs(::getpid());
    QVERIFY(before.contains(::getpid()));

    // A thread that works until it has been seen, then waits to be let go.
    QSemaphore seen;
    std::atomic<qint64> tid { 0 };
    std::unique_ptr<QThread> worker(QThread::create([&] {
        tid = ::gettid();
        volatile quint64 sum = 0;
        while (!seen.tryAcquire()) {
            for (int i = 0; i < 100000; ++i)
                sum = sum + quint64(i);
        }
    }));
    worker->start();
    Threads during;
    QVERIFY(QTest::qWaitFor(
        [&] {
            during = ProcessStats::threadsCpuNs(::getpid());
            return tid != 0 && during.value(tid) > 0;
        },
        TestTime::signal()));
    QVERIFY(ProcessStats::cpuNsBetween(before, during) >= during.value(tid));
    seen.release();
    worker->wait();

    // Once it has ended, the time since the last reading is lost with it. The thread leaves the
    // kernel's list a moment after it has told it is done.
    QVERIFY(QTest::qWaitFor(
        [&] { return ProcessStats::cpuNsBetween(during, ProcessStats::threadsCpuNs(::getpid())) == -1; },
        TestTime::signal()));
    QVERIFY(ProcessStats::threadsCpuNs(0x7ffffff0).isEmpty());
}

void tst_ProcessStats::mapsSanitizer_data()
{
    QTest::addColumn<QByteArray>("maps");
    QTest::addColumn<bool>("sanitized");
    const QByteArray program
        = "55d0c8a00000-55d0c8a42000 r--p 00000000 08:01 1312 /opt/zelk/zelk-terminal-ui\n"
          "7f3a1c000000-7f3a1c021000 rw-p 00000000 00:00 0 \n"
          "7f3a1d400000-7f3a1d428000 r--p 00000000 08:01 2210 "
          "/usr/lib/x86_64-linux-gnu/libc.so.6\n"
          "7ffd5a1e0000-7ffd5a201000 rw-p 00000000 00:00 0 [stack]\n";
    const auto with = [&program](const QByteArray& library) {
        return program + "7f3a1e000000-7f3a1e1c8000 r-xp 00000000 08:01 4411 " + library + "\n";
    };
    QTest::newRow("plain program") << program << false;
    QTest::newRow("GCC's AddressSanitizer") << with("/usr/lib/x86_64-linux-gnu/libasan.so.8.0.0") << true;
    QTest::newRow("GCC's UndefinedBehaviorSanitizer")
        << with("/usr/lib/x86_64-linux-gnu/libubsan.so.1.0.0") << true;
    QTest::newRow("clang's runtime") << with("/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/"
                                             "libclang_rt.asan-x86_64.so")
                                     << true;
    // Only a library's own name counts, not a directory or another library named like it.
    QTest::newRow("in a directory named like one") << with("/home/libasan.so/lib/libqt5core.so.5") << false;
    QTest::newRow("a name that only contains one") << with("/usr/lib/mylibasan.so.1") << false;
    QTest::newRow("anonymous mapping named like one") << program + "7f3a 0 0 [libasan.so]\n" << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void tst_ProcessStats::mapsSanitizer()
{
    QFETCH(QByteArray, maps);
    QFETCH(bool, sanitized);
    QCOMPARE(ProcessStats::mapsSanitizer(maps), sanitized);
}

QTEST_GUILESS_MAIN(tst_ProcessStats)
#include "tst_ProcessStats.moc"
