#include "support/FreePort.h"

#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QTcpServer>

quint16 FreePort::local()
{
    int firstEphemeral = 0;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly))
        firstEphemeral
            = QString::fromLatin1(range.readAll()).simplified().section(QLatin1Char(' '), 0, 0).toInt();
    const int low = 10000;
    // Random picks need at least 1000 ports of room. With a range starting at 32768, ports 10000
    // to 32767 are tried, up to 100 times. An unreadable file leaves 0 and skips straight to the
    // fallback.
    for (int attempt = 0; firstEphemeral > low + 1000 && attempt < 100; ++attempt) {
        const auto port = quint16(QRandomGenerator::global()->bounded(low, firstEphemeral));
        // The probe listener closes when it goes out of scope, which frees the port for the
        // caller.
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    // A range that leaves no room below it: the kernel's choice.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}
