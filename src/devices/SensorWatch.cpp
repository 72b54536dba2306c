/*
 * Implements the watch with one lambda on the dispenser's signal that checks the awaited reading.
 * The connection handle lives behind a shared pointer, so the lambda can cut itself off and any
 * copy's stop() or await() cuts the same connection.
 */
#include "devices/SensorWatch.h"

#include "Common/Utils.h"
#include "devices/Dispenser.h"

namespace manager {

SensorWatch::SensorWatch(Dispenser& dispenser, Signal signal)
    : m_dispenser(&dispenser)
    , m_signal(signal)
    , m_connection(QSharedPointer<QMetaObject::Connection>::create())
{
}

SensorWatch::SensorWatch(Dispenser& dispenser, Signal signal, Reading awaited)
    : SensorWatch(dispenser, signal)
{
    const Deferred<> seen = m_seen;
    const QSharedPointer<QMetaObject::Connection> connection = m_connection;
    Dispenser* const watched = m_dispenser;
    *m_connection = QObject::connect(watched, signal, watched, [seen, connection, watched, awaited]() {
        if (!(watched->*awaited)())
            return;
        QObject::disconnect(*connection);
        if (seen.isPending())
            seen.resolve();
    });
}

void SensorWatch::stop() const
{
    QObject::disconnect(*m_connection);
}

Deferred<> SensorWatch::await(int timeoutMs) const
{
    // Stopping first keeps the early watch from resolving after await() has chosen its path.
    stop();
    if (m_seen.isResolved())
        return m_seen;
    return Utils::waitSignal(m_dispenser, m_signal, timeoutMs);
}

} // namespace manager
