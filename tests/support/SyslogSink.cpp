/*
 * Captures what a child program sends to syslog. start() binds a nonblocking datagram socket named
 * log in the sink's temporary directory, and setProgram() makes the child run under unshare with a
 * shell script that mounts a fresh /dev whose log entry links to that socket. A socket notifier
 * calls onReadable(), which drains every waiting datagram into a Record and emits received() once
 * per batch. isSupported() probes once per process whether such a namespace can be made, by
 * running test -L /dev/log through the same wrapper.
 */
#include "support/SyslogSink.h"

#include "support/TestTime.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Mounts a copy of /dev in the new namespace: the old /dev stays reachable below `olddev`, the
// new /dev links to its entries and adds log -> the sink's socket.
const char* const kScript
    = "set -e\n"
      "olddev=$1; sock=$2; shift 2\n"
      "mount --rbind /dev \"$olddev\"\n"
      "mount -t tmpfs -o mode=0755 zelk-test-dev /dev\n"
      "for entry in \"$olddev\"/* \"$olddev\"/.[!.]*; do\n"
      "  name=${entry##*/}\n"
      "  [ \"$name\" = log ] && continue\n"
      "  if [ -e \"$entry\" ] || [ -L \"$entry\" ]; then ln -s \"$entry\" \"/dev/$name\"; fi\n"
      "done\n"
      "ln -s \"$sock\" /dev/log\n"
      "exec \"$@\"\n";

// As root, a mount namespace alone is enough; otherwise -r also makes a user namespace in which
// the caller is root, so the script may mount. Private propagation keeps the namespace's mounts
// from reaching the host.
QStringList unshareArguments()
{
    if (::geteuid() == 0)
        return { QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private") };
    return { QStringLiteral("-r"), QStringLiteral("-m"), QStringLiteral("--propagation"),
        QStringLiteral("private") };
}

} // namespace

SyslogSink::SyslogSink(QObject* parent)
    : QObject(parent)
{
}

SyslogSink::~SyslogSink()
{
    // The notifier goes before the descriptor it watches is closed.
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

bool SyslogSink::isSupported(QString* reason)
{
    // Kept in statics, so the probe runs only on the first call and later calls return the same
    // answer and reason.
    static int supported = -1;
    static QString why;
    if (supported < 0) {
        QTemporaryDir dir;
        QDir(dir.path()).mkdir(QStringLiteral("olddev"));
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        // The probe needs no socket: test -L succeeds when /dev/log in the new /dev is a symbolic
        // link, which the script makes whether or not its target exists.
        probe.start(QStringLiteral("unshare"),
            wrapper(dir.filePath(QStringLiteral("olddev")), dir.filePath(QStringLiteral("log")),
                QStringLiteral("test"), { QStringLiteral("-L"), QStringLiteral("/dev/log") }));
        if (!probe.waitForStarted(TestTime::step())) {
            why = QStringLiteral("unshare cannot be run: ") + probe.errorString();
        } else if (!probe.waitForFinished(TestTime::step())) {
            probe.kill();
            probe.waitForFinished();
            why = QStringLiteral("unshare did not finish");
        } else if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
            why = QStringLiteral("no private mount namespace here: ")
                + QString::fromLocal8Bit(probe.readAll()).trimmed();
        }
        supported = why.isEmpty() ? 1 : 0;
    }
    if (reason)
        *reason = why;
    return supported == 1;
}

bool SyslogSink::start()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    QDir(m_dir.path()).mkdir(QStringLiteral("olddev"));
    const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("log")));
    sockaddr_un address {};
    // The path and its terminating zero must fit in sun_path; the zero comes from the
    // zero-initialised address.
    if (size_t(path.size()) >= sizeof(address.sun_path)) {
        m_error = QStringLiteral("socket path too long");
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));

    // Nonblocking, so onReadable() can read until recv fails without blocking.
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read);
    connect(m_notifier, &QSocketNotifier::activated, this, &SyslogSink::onReadable);
    return true;
}

QString SyslogSink::errorString() const
{
    return m_error;
}

void SyslogSink::setProgram(QProcess& process, const QString& program, const QStringList& arguments) const
{
    process.setProgram(QStringLiteral("unshare"));
    process.setArguments(wrapper(
        m_dir.filePath(QStringLiteral("olddev")), m_dir.filePath(QStringLiteral("log")), program, arguments));
}

QStringList SyslogSink::wrapper(
    const QString& oldDev, const QString& socket, const QString& program, const QStringList& arguments)
{
    // Traced: sh -c script sh oldDev socket program args gives the script $0 = sh, $1 = oldDev and
    // $2 = socket. After shift 2, "$@" is the program and its arguments, which exec runs.
    return unshareArguments()
        + QStringList { QStringLiteral("sh"), QStringLiteral("-c"), QString::fromLatin1(kScript),
              QStringLiteral("sh"), oldDev, socket, program }
    + arguments;
}

QList<SyslogSink::Record> SyslogSink::records() const
{
    return m_records;
}

QStringList SyslogSink::messages() const
{
    QStringList result;
    for (const Record& record : m_records)
        result.append(record.message);
    return result;
}

void SyslogSink::clear()
{
    m_records.clear();
}

void SyslogSink::onReadable()
{
    // "<priority>Mmm dd hh:mm:ss identity[pid]: message"
    static const QRegularExpression format(
        QStringLiteral("^<(\\d+)>[A-Z][a-z]{2} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d [^:]*: (.*)$"),
        QRegularExpression::DotMatchesEverythingOption);
    bool any = false;
    for (;;) {
        QByteArray buffer(65536, Qt::Uninitialized);
        // Each recv takes one datagram, and a longer one is cut to the 65536-byte buffer.
        const ssize_t size = ::recv(m_fd, buffer.data(), size_t(buffer.size()), 0);
        // A nonblocking recv fails once the queue is empty, which ends the drain.
        if (size < 0)
            break;
        buffer.resize(int(size));
        Record record;
        record.raw = buffer;
        const QRegularExpressionMatch match = format.match(QString::fromUtf8(buffer));
        // A datagram not in the expected form is still kept, with priority -1, an empty message
        // and its raw bytes.
        if (match.hasMatch()) {
            record.priority = match.captured(1).toInt();
            record.message = match.captured(2);
        }
        m_records.append(record);
        any = true;
    }
    if (any)
        emit received();
}
