/*
 * Reads /proc for a process's CPU time, resident memory, per-thread scheduler time and any mapped
 * sanitizer runtimes. The parsers take the raw file text and return -1 on anything unexpected.
 * That lets read and threadsCpuNs pass the empty text of an unreadable file straight through and
 * get -1. threadsCpuNs readings are taken twice and handed to cpuNsBetween to get the CPU time of
 * a window.
 */
#include "ProcessStats.h"

#include <QDir>
#include <QFile>
#include <QList>

#include <algorithm>

#include <unistd.h>

namespace {

QByteArray readFile(const QString& path)
{
    // Returns empty when the file cannot be opened, for example once the process has exited. Every
    // parser turns an empty text into -1 or false.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QByteArray readProc(qint64 pid, const char* name)
{
    return readFile(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
}

} // namespace

ProcessStats::Sample ProcessStats::read(qint64 pid)
{
    Sample sample;
    const qint64 ticks = cpuTicks(readProc(pid, "stat"));
    const qint64 rss = rssKb(readProc(pid, "status"));
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    // The sample stays invalid unless both files parse and the tick rate is positive.
    if (ticks < 0 || rss < 0 || perSecond <= 0)
        return sample;
    sample.valid = true;
    // Multiplying first keeps precision. For example, 250 ticks at 100 per second give 2500 ms.
    sample.cpuMs = ticks * 1000 / perSecond;
    sample.rssKb = rss;
    return sample;
}

QHash<qint64, qint64> ProcessStats::threadsCpuNs(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    QHash<qint64, qint64> threads;
    // Each directory under task is named by a thread id.
    for (const QString& thread : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 tid = thread.toLongLong(&ok);
        // A thread may end between the listing and the read: it is left out.
        const qint64 ns = schedstatNs(readFile(tasks.filePath(thread + QStringLiteral("/schedstat"))));
        // Skips entries whose name is not a number and entries whose schedstat is missing or
        // malformed.
        if (ok && ns >= 0)
            threads.insert(tid, ns);
    }
    return threads;
}

// Adds up each thread's growth, starting from 0 for a thread that is new in `to`. For example,
// from {1: 100, 2: 50} and to {1: 160, 2: 70, 3: 30} give 60 + 20 + 30 = 110.
qint64 ProcessStats::cpuNsBetween(const QHash<qint64, qint64>& from, const QHash<qint64, qint64>& to)
{
    if (from.isEmpty() || to.isEmpty())
        return -1;
    qint64 spent = 0;
    for (auto it = to.cbegin(); it != to.cend(); ++it)
        spent += it.value() - from.value(it.key(), 0);
    for (auto it = from.cbegin(); it != from.cend(); ++it) {
        // Gone, or another thread now under its id: what it did since is not there.
        if (!to.contains(it.key()) || to.value(it.key()) < it.value())
            return -1;
    }
    return spent;
}

qint64 ProcessStats::schedstatNs(const QByteArray& schedstat)
{
    // "<time on a CPU> <time waiting to run> <time slices>", in nanoseconds.
    const QList<QByteArray> fields = schedstat.simplified().split(' ');
    // Fewer than three fields means the text is truncated or is not a schedstat line.
    if (fields.size() < 3)
        return -1;
    bool ok = false;
    const qint64 ns = fields.first().toLongLong(&ok);
    return ok && ns >= 0 ? ns : -1;
}

qint64 ProcessStats::cpuTicks(const QByteArray& stat)
{
    // "pid (comm) state ppid ..." : the fields after the last ')' start with the state (field 3);
    // utime and stime are fields 14 and 15.
    const int close = stat.lastIndexOf(')');
    // Uses the last ')' because the name may itself contain ')'. An opening '(' must come before
    // that last ')'.
    if (close < 0 || stat.indexOf('(') < 0 || stat.indexOf('(') > close)
        return -1;
    // fields[0] is the state (field 3), so field n is at index n - 3. utime (14) is at index 11
    // and stime (15) at index 12, which is why at least 13 fields are needed.
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    if (fields.size() < 13)
        return -1;
    bool userOk = false;
    bool systemOk = false;
    const qint64 user = fields.at(11).toLongLong(&userOk);
    const qint64 system = fields.at(12).toLongLong(&systemOk);
    return userOk && systemOk && user >= 0 && system >= 0 ? user + system : -1;
}

qint64 ProcessStats::rssKb(const QByteArray& status)
{
    // The first VmRSS line decides the result. A value in any unit but kB is rejected, not
    // converted.
    for (const QByteArray& line : status.split('\n')) {
        if (!line.startsWith("VmRSS:"))
            continue;
        // mid(6) skips "VmRSS:". For example, "VmRSS:   10240 kB" gives the parts "10240" and
        // "kB".
        const QList<QByteArray> parts = line.mid(6).simplified().split(' ');
        bool ok = false;
        const qint64 value = parts.value(0).toLongLong(&ok);
        if (!ok || value < 0 || parts.value(1) != "kB")
            return -1;
        return value;
    }
    return -1;
}

bool ProcessStats::sanitized(qint64 pid)
{
    return mapsSanitizer(readProc(pid, "maps"));
}

bool ProcessStats::mapsSanitizer(const QByteArray& maps)
{
    // Library names match by prefix, so a versioned file such as libasan.so.8 also counts.
    static const QList<QByteArray> runtimes { "libasan.so", "libtsan.so", "libubsan.so", "liblsan.so",
        "libclang_rt.asan", "libclang_rt.tsan", "libclang_rt.ubsan", "libclang_rt.msan" };
    for (const QByteArray& line : maps.split('\n')) {
        // A mapped file is the line's last field, an absolute path.
        if (!line.contains('/'))
            continue;
        // Takes the file name after the last slash. Lines with no path, such as anonymous
        // mappings, were skipped above.
        const QByteArray name = line.mid(line.lastIndexOf('/') + 1);
        if (std::any_of(runtimes.cbegin(), runtimes.cend(),
                [&name](const QByteArray& runtime) { return name.startsWith(runtime); }))
            return true;
    }
    return false;
}
