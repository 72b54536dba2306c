#include "Common/Log.h"

#include <QLoggingCategory>
#include <QtDebug>

namespace {

QString bracketed(const QString& name)
{
    return QLatin1Char('[') + name + QLatin1Char(']');
}

} // namespace

Log::Log(const QString& name)
    : m_prefix(bracketed(name) + QLatin1Char(' '))
{
}

Log::Log(const Log& parent, const QString& name)
    : m_prefix((parent.m_prefix.isEmpty() ? QString() : parent.m_prefix.chopped(1)) + bracketed(name)
        + QLatin1Char(' '))
{
}

Log Log::instance(const QString& name) const
{
    Log log(*this);
    log.m_prefix += bracketed(name) + QLatin1Char(' ');
    return log;
}

Log Log::untagged()
{
    return Log();
}

bool Log::debugEnabled()
{
    return QLoggingCategory::defaultCategory()->isDebugEnabled();
}

void Log::debug(const QString& text) const
{
    line(QtDebugMsg, text);
}

void Log::info(const QString& text) const
{
    line(QtInfoMsg, text);
}

void Log::warning(const QString& text) const
{
    line(QtWarningMsg, QStringLiteral("WARN: ") + text);
}

void Log::error(const QString& text) const
{
    line(QtCriticalMsg, QStringLiteral("ERROR: ") + text);
}

void Log::line(QtMsgType type, const QString& text) const
{
    const QString whole = m_prefix + text;
    if (type == QtFatalMsg)
        qFatal("%s", qUtf8Printable(whole));
    // Straight to the message handler, filtered by the default category as qInfo() and its kin
    // are: a stream object per line cost more than the line itself.
    static const QMessageLogContext context(nullptr, 0, nullptr, "default");
    qt_message_output(type, context, whole);
}
