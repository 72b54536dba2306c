#include "TestTime.h"

#include <QString>
#include <QtGlobal>

#include <cmath>

namespace TestTime {

double scale()
{
    static const double factor = [] {
        bool ok = false;
        const double value = qEnvironmentVariable("ZELK_TEST_TIME_SCALE").toDouble(&ok);
        return ok && value >= 1.0 ? value : 1.0;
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

} // namespace TestTime
