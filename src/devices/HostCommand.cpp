/*
 * Starts a program in a process group of its own and waits for it to start and then to finish,
 * both within one shared time budget. The outcome goes into a Result, and a command still running
 * at the end is killed together with its whole group.
 */
#include "devices/HostCommand.h"

#include <QElapsedTimer>
#include <QProcess>

#include <signal.h>
#include <unistd.h>

namespace manager {

namespace {

// Puts the command in a process group of its own, so that a pipeline run
// through the shell can be killed as a whole.
class GroupProcess : public QProcess
{
protected:
    // Runs in the child before the program is executed, making it the leader of a group whose id
    // is its pid.
    void setupChildProcess() override { ::setpgid(0, 0); }
};

} // namespace

HostCommand::Result HostCommand::run(const QString& program, const QStringList& arguments, int timeoutMs)
{
    Result result;
    QElapsedTimer clock;
    clock.start();
    GroupProcess process;
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(timeoutMs)) {
        result.timedOut = process.state() != QProcess::NotRunning;
        if (result.timedOut) {
            process.kill();
            process.waitForFinished(-1);
        }
        return result;
    }
    result.started = true;
    process.closeWriteChannel();

    // Starting used up part of the budget: 1000 ms with 150 ms spent starting leaves 850, and the
    // value is never below 0.
    const int remainingMs = int(qMax<qint64>(0, timeoutMs - clock.elapsed()));
    if (!process.waitForFinished(remainingMs) && process.state() != QProcess::NotRunning) {
        result.timedOut = true;
        const qint64 pid = process.processId();
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        process.kill();
        process.waitForFinished(-1);
        result.output = process.readAllStandardOutput();
        return result;
    }
    result.output = process.readAllStandardOutput();
    result.crashed = process.exitStatus() != QProcess::NormalExit;
    if (!result.crashed)
        result.exitCode = process.exitCode();
    return result;
}

} // namespace manager
