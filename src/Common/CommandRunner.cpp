#include "Common/CommandRunner.h"

#include <QProcess>
#include <QRegularExpression>

#include <signal.h>
#include <unistd.h>

namespace manager {

namespace {

// Puts the program in a process group of its own, so that a pipeline run
// through the shell is killed as a whole on a time-out, not just the shell.
class GroupProcess : public QProcess {
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

void killGroup(QProcess& process)
{
    const qint64 pid = process.processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    process.kill();
}

} // namespace

CommandRunner::Result CommandRunner::run(const QString& program, const QStringList& arguments, int waitMs)
{
    Result result;
    GroupProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments, QIODevice::ReadWrite);
    // Nothing is ever written to the program; EOF on its input keeps a command
    // that reads standard input from waiting for us until the time-out.
    process.closeWriteChannel();

    if (!process.waitForFinished(waitMs)) {
        result.processError = static_cast<int>(process.error());
        if (process.state() != QProcess::NotRunning) {
            killGroup(process);
            process.waitForFinished(1000);
            result.processError = static_cast<int>(QProcess::Timedout);
            result.outcome = Outcome::TimedOut;
        } else if (process.error() == QProcess::FailedToStart) {
            result.outcome = Outcome::NotStarted;
        } else {
            result.outcome
                = process.exitStatus() == QProcess::CrashExit ? Outcome::Crashed : Outcome::NotStarted;
        }
        return result;
    }

    result.output = process.readAllStandardOutput();
    result.errorOutput = process.readAllStandardError();
    if (process.exitStatus() == QProcess::CrashExit) {
        result.outcome = Outcome::Crashed;
        result.processError = static_cast<int>(QProcess::Crashed);
        return result;
    }
    result.outcome = Outcome::Exited;
    result.exitCode = process.exitCode();
    return result;
}

QString CommandRunner::commandLine(const QString& program, const QStringList& arguments)
{
    static const QRegularExpression needsQuotes(QStringLiteral("[\\s'\"\\\\]"));
    QStringList parts { program };
    for (const QString& argument : arguments) {
        if (argument.isEmpty() || argument.contains(needsQuotes))
            parts << QLatin1Char('\'') + argument + QLatin1Char('\'');
        else
            parts << argument;
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace manager
