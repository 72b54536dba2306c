#pragma once

#include "Common/Deferred.h"

#include <QMetaObject>
#include <QSharedPointer>

namespace manager {

class Dispenser;

// One dispenser sensor awaited around one card movement. Watching starts at construction,
// before the movement's request goes out, because the service may report the change before it
// answers; until then only a change to the awaited reading counts, so that a change still
// arriving from the previous movement does not pass for this one. await(), called on the
// movement's reply, allows `timeoutMs` from then: it resolves at once when the change has been
// seen, otherwise at the next emission of the sensor's signal, and rejects when the time runs
// out (or stays pending when the dispenser goes first). Copies share one watch; stop() and
// await() end the early watching. Used on the dispenser's thread.
class SensorWatch {
public:
    using Signal = void (Dispenser::*)();
    using Reading = bool (Dispenser::*)() const;

    // Nothing watched early: await() waits for the next emission only.
    SensorWatch(Dispenser& dispenser, Signal signal);
    SensorWatch(Dispenser& dispenser, Signal signal, Reading awaited);

    void stop() const;
    Deferred<> await(int timeoutMs) const;

private:
    Dispenser* m_dispenser;
    Signal m_signal;
    Deferred<> m_seen;
    QSharedPointer<QMetaObject::Connection> m_connection;
};

} // namespace manager
