#pragma once

#include <QByteArray>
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

    // utime + stime of a /proc/<pid>/stat text, in clock ticks; -1 when the text is no such line.
    // The command name in parentheses may itself hold blanks and parentheses.
    static qint64 cpuTicks(const QByteArray& stat);
    // VmRSS of a /proc/<pid>/status text in kB; -1 when it has none.
    static qint64 rssKb(const QByteArray& status);
};
