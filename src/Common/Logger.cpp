/*
 * Routes every Qt message through one process-wide handler. The handler formats the text with Qt's
 * message pattern, stamps it with the seconds since the Logger was created, and writes it to
 * syslog, standard error, or both. A single mutex keeps output lines whole across threads and
 * orders them with changes to the outputs, the pattern and the filter rules. Levels are applied as
 * logging-category filter rules, and colour only selects a different message pattern.
 */
#include "Common/Logger.h"

#include <QLoggingCategory>
#include <QMutexLocker>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <syslog.h>

namespace {

// Wall-clock milliseconds: stamps follow the system clock when it is set.
double millis()
{
    // CLOCK_REALTIME follows changes to the system clock, which is why stamps shift when the clock
    // is set.
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds become milliseconds: 2 s plus 500000000 ns gives 2500.0.
    return (double(ts.tv_sec) * 1e9 + double(ts.tv_nsec)) / 1e6;
}

// Only fatal messages get a function, file, line and thread prefix; every other message is printed
// as it is.
const char* const kPlainPattern
    = "%{if-fatal}%{function} at %{file}:%{line} (%{pid}:%{threadid}:%{qthreadptr}) - %{endif}%{message}";

// Adds the category name, then wraps warning, debug and critical text in an ANSI colour that is
// reset after the message; info text stays uncoloured.
const char* const kColorPattern
    = "%{if-category}[%{category}] %{endif}"
      "%{if-info}%{message}%{endif}"
      "%{if-warning}\x1b[33m%{message}\x1b[39m%{endif}"
      "%{if-debug}\x1b[35m%{message}\x1b[39m%{endif}"
      "%{if-critical}\x1b[31m%{message}\x1b[39m%{endif}"
      "%{if-fatal}%{function} at %{file}:%{line} (%{pid}:%{threadid}:%{qthreadptr}) - "
      "\x1b[31m%{message}\x1b[39m%{endif}";

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    manager::Logger* logger = manager::Logger::instance();
    QMutex* mutex = logger->getMutex();
    // Held for the whole message, so lines from different threads never interleave.
    mutex->lock();

    const QByteArray text = qFormatLogMessage(type, context, message).toUtf8();
    // The stamp is in seconds and printed as %9.03f, so a message 2500 ms after start shows "[
    // 2.500]".
    const double t = (millis() - logger->getStartTime()) / 1000.0;

    // Info lines carry no level word, while the other levels name theirs after the stamp.
    if (logger->getSyslog()) {
        switch (type) {
        case QtDebugMsg:
            syslog(LOG_DEBUG, "[%9.03f] [debug] %s", t, text.constData());
            break;
        case QtWarningMsg:
            syslog(LOG_WARNING, "[%9.03f] [warning] %s", t, text.constData());
            break;
        case QtCriticalMsg:
            syslog(LOG_CRIT, "[%9.03f] [error] %s", t, text.constData());
            break;
        case QtFatalMsg:
            syslog(LOG_ERR, "[%9.03f] [fatal] %s", t, text.constData());
            break;
        case QtInfoMsg:
            syslog(LOG_INFO, "[%9.03f] %s", t, text.constData());
            break;
        }
    }
    // Both outputs can be on at once, and each receives the same stamped text.
    if (logger->getStderr())
        fprintf(stderr, "[%9.03f] %s\n", t, text.constData());

    // A fatal message stops the process only after every enabled output has it.
    if (type == QtFatalMsg)
        abort();
    mutex->unlock();
}

} // namespace

namespace manager {

Logger* Logger::mInstance = nullptr;

// The instance is created on the first call and never deleted.
Logger* Logger::instance()
{
    if (!mInstance)
        mInstance = new Logger();
    return mInstance;
}

Logger::Logger()
    : mStartTime(millis())
{
    // Starts with the plain pattern and the Info level, then installs the handler so that every
    // later Qt message goes through it.
    setColor(false);
    setLevel(Info);
    qInstallMessageHandler(handler);
}

void Logger::setLevel(int level)
{
    // Info (2) is covered by the default branch, so it ends up in the same place as any unknown
    // value.
    switch (level) {
    case Error:
    case Warning:
    case Debug:
    case All:
        setLevel(static_cast<Level>(level));
        break;
    default:
        setLevel(Info);
        break;
    }
}

void Logger::setLevel(Level level)
{
    QStringList rules;
    switch (level) {
    case Error:
        // Later rules override earlier ones: everything is enabled, then the lower levels are
        // disabled. qt.* categories stay off at every level except All.
        rules = QStringList { "*=true", "*.warning=false", "*.info=false", "*.debug=false", "qt.*=false" };
        break;
    case Warning:
        rules = QStringList { "*=true", "*.info=false", "*.debug=false", "qt.*=false" };
        break;
    case Info:
        rules = QStringList { "*=true", "*.debug=false", "qt.*=false" };
        break;
    case Debug:
        rules = QStringList { "*=true", "qt.*=false" };
        break;
    case All:
        rules = QStringList { "*=true" };
        break;
    default:
        return;
    }
    // The rules are changed under the same mutex, so they never change while a message is being
    // written.
    QMutexLocker lock(&mMutex);
    QLoggingCategory::setFilterRules(rules.join(QLatin1Char('\n')));
}

void Logger::setSyslog(bool on)
{
    QMutexLocker lock(&mMutex);
    mSyslog = on;
}

void Logger::setStderr(bool on)
{
    QMutexLocker lock(&mMutex);
    mStderr = on;
}

void Logger::setColor(bool on)
{
    QMutexLocker lock(&mMutex);
    // Both patterns are static strings; switching only swaps which one Qt applies to later
    // messages.
    qSetMessagePattern(QString::fromLatin1(on ? kColorPattern : kPlainPattern));
}

QMutex* Logger::getMutex()
{
    return &mMutex;
}

bool Logger::getSyslog() const
{
    return mSyslog;
}

bool Logger::getStderr() const
{
    return mStderr;
}

double Logger::getStartTime() const
{
    return mStartTime;
}

} // namespace manager
