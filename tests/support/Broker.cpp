#include "support/Broker.h"

#include "support/FreePort.h"
#include "support/TestTime.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtDebug>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
const int StartAttempts = 3;
} // namespace

// Takes the broker down with the test, also when the test crashes or is killed before its
// destructors run.
class Broker::Process : public QProcess {
protected:
    void setupChildProcess() override
    {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == 1)
            ::_exit(1);
    }
};

Broker::Broker(quint16 port)
    : m_port(port)
{
}

Broker::~Broker()
{
    stop();
}

QString Broker::host() const
{
    return QStringLiteral("127.0.0.1");
}

quint16 Broker::port() const
{
    return m_port;
}

bool Broker::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

bool Broker::writeConfig()
{
    QFile file(m_dir.filePath(QStringLiteral("mosquitto.conf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray config;
    config += "listener " + QByteArray::number(m_port) + " 127.0.0.1\n";
    config += "allow_anonymous true\n";
    config += "persistence false\n";
    // Without it a QoS 1 exchange with a peer can stall for the peer's delayed ACK (~40 ms).
    config += "set_tcp_nodelay true\n";
    config += "log_dest file " + m_dir.filePath(QStringLiteral("mosquitto.log")).toUtf8() + "\n";
    config += "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    // mosquitto drops root privileges to "mosquitto" unless told otherwise; that user cannot
    // write into our private directory.
    if (::geteuid() == 0)
        config += "user root\n";
    return file.write(config) == config.size();
}

bool Broker::start()
{
    if (isRunning())
        return true;
    if (!m_dir.isValid()) {
        qWarning() << "Broker: no temporary directory";
        return false;
    }
    const bool portFixed = m_port != 0;
    for (int attempt = 0; attempt < StartAttempts; ++attempt) {
        if (!portFixed)
            m_port = FreePort::local();
        if (m_port == 0 || !writeConfig()) {
            qWarning() << "Broker: cannot prepare a configuration";
            return false;
        }
        const int runs = runCount() + 1;
        m_process = std::make_unique<Process>();
        m_process->setStandardOutputFile(m_dir.filePath(QStringLiteral("stdout.log")), QIODevice::Append);
        m_process->setStandardErrorFile(m_dir.filePath(QStringLiteral("stderr.log")), QIODevice::Append);
        m_process->start(QStringLiteral("mosquitto"),
            { QStringLiteral("-c"), m_dir.filePath(QStringLiteral("mosquitto.conf")) });
        if (m_process->waitForStarted(TestTime::start()) && waitUntilAccepting(runs, TestTime::start()))
            return true;
        qWarning().noquote() << "Broker: mosquitto did not come up on port" << m_port << "\n" << logTail();
        stop();
        // Someone else may have taken the port between probing and binding: a first start picks
        // another; a restart must keep its port and tries it again, as another test's probe of
        // free ports holds one only for a moment.
        if (!portFixed)
            m_port = 0;
    }
    return false;
}

void Broker::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(TestTime::signal())) {
            m_process->kill();
            m_process->waitForFinished(TestTime::signal());
        }
    }
    m_process.reset();
}

bool Broker::restart()
{
    stop();
    return start();
}

bool Broker::waitUntilAccepting(int runs, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Polls again shortly, and notices meanwhile when mosquitto has exited (it cannot bind).
    const auto exited
        = [this] { return m_process->waitForFinished(10) || m_process->state() != QProcess::Running; };
    while (!deadline.hasExpired()) {
        // A connection alone does not show that the port is this broker's: another test's
        // broker may have bound it between probing and binding, and this one is then about to
        // exit. It says in its log once its listener is open.
        if (runCount() < runs) {
            if (exited())
                return false;
            continue;
        }
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        if (probe.waitForConnected(200)) {
            probe.abort();
            return true;
        }
        probe.abort();
        if (exited())
            return false;
    }
    return false;
}

int Broker::runCount() const
{
    static const QRegularExpression running(
        QStringLiteral("^\\d+: mosquitto version \\S+ running$"), QRegularExpression::MultilineOption);
    int count = 0;
    for (QRegularExpressionMatchIterator it = running.globalMatch(QString::fromUtf8(log())); it.hasNext();
         it.next())
        ++count;
    return count;
}

QString Broker::logTail() const
{
    QString text;
    for (const char* name : { "stderr.log", "mosquitto.log" }) {
        QFile file(m_dir.filePath(QLatin1String(name)));
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray all = file.readAll();
            text += QString::fromUtf8(all.right(2000));
        }
    }
    return text;
}

QByteArray Broker::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("mosquitto.log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
