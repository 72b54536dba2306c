/*
 * Logs each start and stop of a repeating timer whose interval monitor() sets.
 */
#include "Common/ServiceMonitor.h"

#include "Common/Log.h"

namespace manager {

ServiceMonitor::ServiceMonitor(const Log& log, QObject* parent)
    : QTimer(parent)
    , m_log(log)
{
    setSingleShot(false);
}

bool ServiceMonitor::monitor(int msec)
{
    if (msec == 0) {
        m_log.info(QStringLiteral("Monitor stopped"));
        stop();
        return false;
    }
    m_log.info(QStringLiteral("Monitor started : ") + QString::number(msec) + QStringLiteral(" msec(s)"));
    setInterval(msec);
    // start() on a running timer restarts it, so a new interval counts from now.
    start();
    return true;
}

} // namespace manager
