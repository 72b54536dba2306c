#include "Common/CommandRunner.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

extern char** environ;

namespace manager {

namespace {

// Same numbers as QProcess::ProcessError, which the log lines show.
constexpr int FailedToStart = 0;
constexpr int Crashed = 1;
constexpr int Timedout = 2;

// After a SIGKILL the process normally ends at once; this bounds the wait
// for one stuck in the kernel.
constexpr int ReapWaitMs = 1000;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;

    bool open()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        // Only our end: the program must be able to block on a full pipe.
        ::fcntl(read.get(), F_SETFL, ::fcntl(read.get(), F_GETFL) | O_NONBLOCK);
        return true;
    }
};

// Reads what is there without blocking; false once the pipe is at its end.
bool drain(int fd, QByteArray& into)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // A command that floods its output is still read, so it is not
            // blocked on a full pipe, but memory stays bounded.
            const int room = CommandRunner::MaxOutputBytes - into.size();
            if (room > 0)
                into.append(buffer, int(std::min<ssize_t>(n, room)));
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Readable once the child has ended; always closed on exec.
int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid)
    return -1;
#endif
}

// Status of a child that someone else reaped: how it ended is unknown.
constexpr int UnknownStatus = -1;

// Reaps the child if it has ended; fills status.
bool reaped(pid_t pid, int& status)
{
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r == 0)
            return false;
        if (errno == EINTR)
            continue;
        status = UnknownStatus;
        return true;
    }
}

// Waits for the child to end for at most waitMs, reading its output meanwhile. A descriptor
// below zero is not watched.
bool waitForExit(pid_t pid, int pidFd, int outFd, int errFd, QByteArray& output, QByteArray& errorOutput,
    int waitMs, int& status)
{
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        if (reaped(pid, status)) {
            if (outFd >= 0)
                drain(outFd, output);
            if (errFd >= 0)
                drain(errFd, errorOutput);
            return true;
        }
        const qint64 left = waitMs - elapsed.elapsed();
        if (left <= 0)
            return false;
        // poll() skips entries whose descriptor is below zero.
        pollfd fds[] = { { outFd, POLLIN, 0 }, { errFd, POLLIN, 0 }, { pidFd, POLLIN, 0 } };
        // Without a pid descriptor the end of the process is only seen by asking.
        const int timeout = pidFd >= 0 ? int(left) : int(std::min<qint64>(left, 10));
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        if (fds[0].revents != 0 && !drain(outFd, output))
            outFd = -1;
        if (fds[1].revents != 0 && !drain(errFd, errorOutput))
            errFd = -1;
    }
}

} // namespace

CommandRunner::Result CommandRunner::run(const QString& program, const QStringList& arguments, int waitMs)
{
    Result result;

    Pipe out;
    Pipe err;
    if (!out.open() || !err.open()) {
        result.processError = FailedToStart;
        return result;
    }

    const QByteArray file = QFile::encodeName(program);
    std::vector<QByteArray> encoded;
    encoded.reserve(size_t(arguments.size()) + 1);
    encoded.push_back(file);
    for (const QString& argument : arguments)
        encoded.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing is ever written to the program; EOF on its input keeps a command
    // that reads standard input from waiting for us until the time-out.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, so that a pipeline run through the shell is
    // killed as a whole on a time-out, not just the shell. Signals start as a
    // fresh program expects them, whatever this process blocks or ignores.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Spawned without copying this process's memory, which costs more the
    // larger the program grows; a name without a slash is looked up in PATH.
    pid_t pid = -1;
    const int spawnError = file.contains('/')
        ? ::posix_spawn(&pid, file.constData(), &actions, &attributes, argv.data(), environ)
        : ::posix_spawnp(&pid, file.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    out.write.reset();
    err.write.reset();
    if (spawnError != 0) {
        result.processError = FailedToStart;
        return result;
    }

    const Fd pidFd(openPidFd(pid));
    int status = 0;
    QByteArray output;
    QByteArray errorOutput;
    if (!waitForExit(pid, pidFd.get(), out.read.get(), err.read.get(), output, errorOutput, waitMs, status)) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        QByteArray ignored;
        waitForExit(pid, pidFd.get(), -1, -1, ignored, ignored, ReapWaitMs, status);
        result.processError = Timedout;
        result.outcome = Outcome::TimedOut;
        return result;
    }

    result.output = output;
    result.errorOutput = errorOutput;
    if (status == UnknownStatus || WIFSIGNALED(status)) {
        result.outcome = Outcome::Crashed;
        result.processError = Crashed;
        return result;
    }
    result.outcome = Outcome::Exited;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
