/*
 * Captures Qt log messages by installing a static handler for the capture's lifetime. The handler
 * finds the live capture through a file-level pointer, stores each line under a mutex and forwards
 * it to the handler that was installed before. The destructor puts that earlier handler back.
 */
#include "support/LogCapture.h"

#include <QMutexLocker>

namespace {
LogCapture* s_active = nullptr;
}

LogCapture::LogCapture()
{
    // Only one capture may exist at a time, because the handler reaches it through this single
    // pointer.
    Q_ASSERT(!s_active);
    s_active = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    s_active = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Messages that arrive after the capture has been destroyed are dropped.
    LogCapture* self = s_active;
    if (!self)
        return;
    {
        // Messages may be logged from any thread, so appends are locked.
        QMutexLocker lock(&self->m_mutex);
        self->m_lines.append(Line { type, text });
    }
    // Forwarding happens outside the lock, so the earlier handler runs without holding the mutex.
    if (self->m_previous)
        self->m_previous(type, context, text);
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

QStringList LogCapture::texts(QtMsgType type) const
{
    QStringList result;
    // lines() copies under the lock, so the filtering runs on a snapshot.
    for (const Line& line : lines()) {
        if (line.type == type)
            result.append(line.text);
    }
    return result;
}

QStringList LogCapture::texts() const
{
    QStringList result;
    for (const Line& line : lines())
        result.append(line.text);
    return result;
}

int LogCapture::count(const QString& part) const
{
    int n = 0;
    for (const Line& line : lines()) {
        if (line.text.contains(part))
            ++n;
    }
    return n;
}

void LogCapture::clear()
{
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}
