#pragma once

#include <QTimer>

class Log;

namespace manager {

// The periodic refresh of a board service's readings: its timeout() is the refresh, and
// monitor() starts and stops it with the service's log lines.
class ServiceMonitor : public QTimer {
public:
    // `log` outlives the monitor.
    explicit ServiceMonitor(const Log& log, QObject* parent = nullptr);

    // A refresh every `msec` from now ("Monitor started : <msec> msec(s)"), or none with 0
    // ("Monitor stopped"). True when it runs.
    bool monitor(int msec);

private:
    const Log& m_log;
};

} // namespace manager
