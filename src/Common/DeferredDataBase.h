#pragma once

#include <QMap>
#include <QMutex>
#include <QObject>
#include <Qt>

#include <functional>

class DeferredProxyObject;
class DeferredProxyEvent;
class QThread;

// Process-wide part of the deferred results: one proxy object per registering
// thread, removed when that thread finishes.
class DeferredDataBase {
public:
    // The proxy of `thread`, made on first use. A proxy is only ever made for
    // the calling thread and never for a thread that is finishing: returns
    // nullptr then (callbacks of such a thread are never run).
    static DeferredProxyObject* getObjectForThread(QThread* thread);

    // True while `thread` has a proxy, i.e. it registered and has not finished.
    static bool hasObjectForThread(QThread* thread);

    // Posts `event` at high priority to the proxy of `thread`. Takes ownership;
    // when the thread has no proxy (any more) the event is dropped: false.
    static bool postToThread(QThread* thread, DeferredProxyEvent* event);

    // Registers `count` (value-less done) and `failure` (value-less fail) on
    // every input, in argument order.
    template <typename First, typename... Rest>
    static void whenInternal(
        std::function<void()> count, std::function<void()> failure, First first, Rest... rest)
    {
        first.m_data->doneZero(count, Qt::AutoConnection);
        first.m_data->failZero(failure, Qt::AutoConnection);
        whenInternal(count, failure, rest...);
    }

    static void whenInternal(std::function<void()>, std::function<void()>) { }

private:
    static void onThreadFinished(QThread* thread);
    static void onApplicationDestroyed();

    static QBasicMutex s_mutex;
    static QMap<QThread*, DeferredProxyObject*> s_threadMap;
    static QObject s_objExitCleaner;
    static bool s_postRoutineAdded;
};
