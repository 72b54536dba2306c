#include "ProcessStats.h"

#include <QFile>
#include <QList>

#include <unistd.h>

namespace {

QByteArray readProc(qint64 pid, const char* name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

} // namespace

ProcessStats::Sample ProcessStats::read(qint64 pid)
{
    Sample sample;
    const qint64 ticks = cpuTicks(readProc(pid, "stat"));
    const qint64 rss = rssKb(readProc(pid, "status"));
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (ticks < 0 || rss < 0 || perSecond <= 0)
        return sample;
    sample.valid = true;
    sample.cpuMs = ticks * 1000 / perSecond;
    sample.rssKb = rss;
    return sample;
}

qint64 ProcessStats::cpuTicks(const QByteArray& stat)
{
    // "pid (comm) state ppid ..." : the fields after the last ')' start with the state (field 3);
    // utime and stime are fields 14 and 15.
    const int close = stat.lastIndexOf(')');
    if (close < 0 || stat.indexOf('(') < 0 || stat.indexOf('(') > close)
        return -1;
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
    for (const QByteArray& line : status.split('\n')) {
        if (!line.startsWith("VmRSS:"))
            continue;
        const QList<QByteArray> parts = line.mid(6).simplified().split(' ');
        bool ok = false;
        const qint64 value = parts.value(0).toLongLong(&ok);
        if (!ok || value < 0 || parts.value(1) != "kB")
            return -1;
        return value;
    }
    return -1;
}
