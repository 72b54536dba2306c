/*
 * Turns SIGTERM and SIGINT into a quit of the event loop. The handler writes the signal number as
 * one byte into one end of a socket pair. A notifier on the other end then calls onSignal() on the
 * event loop, which logs and exits. s_received makes a later signal take the default action.
 */
#include "Common/QuitSignals.h"

#include "Common/Log.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const Log s_log(QStringLiteral("QuitSignals"));

// Written by the handler, read by the event loop.
int s_pair[2] = { -1, -1 };
volatile sig_atomic_t s_received = 0;

void onSignalHandler(int number)
{
    if (s_received != 0) {
        // The program is being stopped already and is asked again: ends it now.
        ::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    s_received = number;
    // The write may change errno, and the code the signal interrupted may still be reading it.
    const int saved = errno;
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(s_pair[0], &byte, 1);
    errno = saved;
}

QString signalName(int number)
{
    switch (number) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    default:
        return QString::number(number);
    }
}

} // namespace

QuitSignals::QuitSignals(QObject* parent)
    : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s_pair) != 0) {
        s_log.error(QStringLiteral("Cannot handle SIGTERM and SIGINT : ") + qt_error_string(errno));
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(s_pair[1], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &QuitSignals::onSignal);
    struct sigaction action = {};
    action.sa_handler = onSignalHandler;
    sigemptyset(&action.sa_mask);
    // Lets system calls that the signal interrupts resume, rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

QuitSignals::~QuitSignals()
{
    if (!m_notifier)
        return;
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // The notifier goes before the descriptor it watches is closed.
    m_notifier.reset();
    ::close(s_pair[0]);
    ::close(s_pair[1]);
    s_pair[0] = s_pair[1] = -1;
}

void QuitSignals::onSignal()
{
    char byte = 0;
    if (::read(s_pair[1], &byte, 1) != 1)
        return;
    // The byte holds the signal number that the handler wrote, which fits in one char for SIGTERM
    // and SIGINT.
    s_log.info(QStringLiteral("Quitting on signal : ") + signalName(byte));
    QCoreApplication::exit(0);
}
