#pragma once

#include "Common/Deferred.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QTimer>

namespace Utils {

// A value-less deferred already resolved: the answer of an operation with nothing to wait for.
inline Deferred<> resolved()
{
    Deferred<> result;
    result.resolve();
    return result;
}

// Resolves at the first emission of `signal` of `obj` (its arguments are
// dropped), rejects when `timeoutMs` elapses first; no time-out when
// timeoutMs <= 0. Call it on obj's thread. Settles once: a late or repeated
// emission (e.g. one already queued from another thread) does nothing.
// If obj is destroyed first the result stays pending.
template <class T, class Signal> Deferred<> waitSignal(T* obj, Signal signal, int timeoutMs)
{
    Deferred<> result;
    QPointer<QTimer> timer = new QTimer(obj);
    auto connection = QSharedPointer<QMetaObject::Connection>::create();

    *connection = QObject::connect(
        obj, signal, obj,
        [result, timer, connection]() {
            QObject::disconnect(*connection);
            if (timer) {
                timer->stop();
                timer->deleteLater();
            }
            if (result.isPending())
                result.resolve();
        },
        Qt::AutoConnection);

    QObject::connect(
        timer.data(), &QTimer::timeout, obj,
        [result, timer, connection]() {
            QObject::disconnect(*connection);
            if (timer)
                timer->deleteLater();
            if (result.isPending())
                result.reject();
        },
        Qt::AutoConnection);

    if (timeoutMs > 0) {
        timer->setSingleShot(true);
        timer->setInterval(timeoutMs);
        timer->start();
    }
    return result;
}

} // namespace Utils
