#pragma once

#include <QByteArray>
#include <QHash>
#include <QtGlobal>

// What /proc says about one process: its own CPU time (user and system, children not
// included) and its resident memory.
class ProcessStats {
public:
    struct Sample {
        bool valid = false;
        qint64 cpuMs = 0;
        qint64 rssKb = 0;
    };

    static Sample read(qint64 pid);
    // Time on a CPU of each thread alive now, in nanoseconds by thread id, from the scheduler's
    // statistics: the clock ticks of `read` are too coarse for the few milliseconds an idle
    // program spends in a short window. Empty when none can be read.
    static QHash<qint64, qint64> threadsCpuNs(qint64 pid);
    // What the threads spent between two readings, in nanoseconds; a thread new in the second
    // counts whole. -1 when a thread of the first is gone (its last moments are lost) or a
    // reading is empty.
    static qint64 cpuNsBetween(const QHash<qint64, qint64>& from, const QHash<qint64, qint64>& to);

    // utime + stime of a /proc/<pid>/stat text, in clock ticks; -1 when the text is no such line.
    // The command name in parentheses may itself hold blanks and parentheses.
    static qint64 cpuTicks(const QByteArray& stat);
    // Time on a CPU in nanoseconds, the first field of a /proc/<pid>/task/<tid>/schedstat text;
    // -1 when the text is no such line.
    static qint64 schedstatNs(const QByteArray& schedstat);
    // VmRSS of a /proc/<pid>/status text in kB; -1 when it has none.
    static qint64 rssKb(const QByteArray& status);
    // Whether the process runs under a sanitizer runtime: its CPU time and memory are then the
    // sanitizers' more than its own.
    static bool sanitized(qint64 pid);
    // Whether a /proc/<pid>/maps text maps a sanitizer runtime library.
    static bool mapsSanitizer(const QByteArray& maps);
};
