#include "TestTime.h"

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <cmath>

namespace TestTime {

namespace {

double factorOf(const char* name)
{
    bool ok = false;
    const double value = qEnvironmentVariable(name).toDouble(&ok);
    return ok && value >= 1.0 ? value : 0.0;
}

// A coarse timer fires up to 5 % of its interval early or late, and whole milliseconds of either
// clock lose up to one more.
int coarseness(int ms)
{
    return (ms + 19) / 20 + 1;
}

} // namespace

double scale()
{
    static const double factor = [] {
        const double own = factorOf("ZELK_TEST_TIME_SCALE");
        if (own > 0.0)
            return own;
        const double build = factorOf("ZELK_TEST_TIME_SCALE_DEFAULT");
        return build > 0.0 ? build : 1.0;
    }();
    return factor;
}

int scaled(int ms)
{
    return static_cast<int>(std::ceil(ms * scale()));
}

int signal()
{
    return scaled(5000);
}

int step()
{
    return scaled(10000);
}

int start()
{
    return scaled(20000);
}

int process()
{
    return scaled(60000);
}

int jitter()
{
    return scaled(300);
}

qint64 earliest(int ms)
{
    return ms - coarseness(ms);
}

qint64 latest(int ms)
{
    return qint64(ms) + jitter();
}

void afterDeadline(int ms)
{
    bool delivered = false;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&timer, &delivered] {
        // Posted after whatever the earlier timers posted, so delivered after it.
        QMetaObject::invokeMethod(
            &timer, [&delivered] { delivered = true; }, Qt::QueuedConnection);
    });
    timer.start(ms + coarseness(ms) + 1);
    while (!delivered)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace TestTime
