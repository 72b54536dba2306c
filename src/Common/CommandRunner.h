#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace manager {

// Runs one host program directly (no shell) and waits for it, blocking the
// calling thread for at most the given time. A program that does not finish
// in time is killed before run() returns, together with every process it
// started, so no child outlives the call. run() returns when the program
// ends, even if a process it left behind still holds its output open.
class CommandRunner {
public:
    // Output kept per stream; the rest is read and dropped.
    static constexpr int MaxOutputBytes = 1024 * 1024;

    enum class Outcome {
        Exited, // finished on its own; see exitCode
        NotStarted, // program missing or not executable
        Crashed, // ended by a signal
        TimedOut, // still running after the wait; it was killed
    };

    struct Result {
        Outcome outcome = Outcome::NotStarted;
        // QProcess::ProcessError of a failed run (0 not started, 1 crashed,
        // 2 timed out, ...); -1 when the process exited normally.
        int processError = -1;
        int exitCode = -1;
        QByteArray output; // standard output
        QByteArray errorOutput; // standard error

        bool succeeded() const { return outcome == Outcome::Exited && exitCode == 0; }
    };

    static Result run(const QString& program, const QStringList& arguments, int waitMs);

    // The command line as a person would type it, for log lines: arguments
    // holding blanks or quotes are shown in single quotes.
    static QString commandLine(const QString& program, const QStringList& arguments);
};

} // namespace manager
