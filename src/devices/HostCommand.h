#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace manager {

// Runs a host command to its end, blocking for at most the time-out. A command
// still running then is killed together with every process it started, so a
// hung tool never outlives the call.
class HostCommand
{
public:
    struct Result
    {
        bool started = false;
        bool timedOut = false;
        bool crashed = false;
        int exitCode = -1;  // valid only for a command that exited by itself
        QByteArray output;  // standard output

        bool succeeded() const { return started && !timedOut && !crashed && exitCode == 0; }
    };

    static Result run(const QString& program, const QStringList& arguments, int timeoutMs);
};

} // namespace manager
