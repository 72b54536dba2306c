#include "Common/DeferredDataBase.h"

#include "Common/DeferredProxyEvent.h"
#include "Common/DeferredProxyObject.h"
#include "Common/Log.h"

#include <QCoreApplication>
#include <QList>
#include <QThread>

#include <mutex>

QBasicMutex DeferredDataBase::s_mutex;
QMap<QThread*, DeferredProxyObject*> DeferredDataBase::s_threadMap;
QObject DeferredDataBase::s_objExitCleaner;
bool DeferredDataBase::s_postRoutineAdded = false;

DeferredProxyObject* DeferredDataBase::getObjectForThread(QThread* thread)
{
    static std::once_flag isFirstTime;
    std::call_once(isFirstTime, [] {
        QObject::connect(
            &s_objExitCleaner, &QObject::destroyed, &s_objExitCleaner,
            [] { Log::untagged().debug(QStringLiteral("DeferredDataBase was deleted.")); },
            Qt::DirectConnection);
    });

    QMutexLocker locker(&s_mutex);
    const auto it = s_threadMap.constFind(thread);
    if (it != s_threadMap.constEnd())
        return it.value();

    // A proxy made for another thread would live in the wrong thread, and one
    // made for a finishing thread would be filed under a QThread* that is about
    // to dangle (and could be handed to the next thread at that address).
    if (!thread || thread != QThread::currentThread() || thread->isFinished())
        return nullptr;

    QObject::connect(
        thread, &QThread::finished, thread, [thread] { onThreadFinished(thread); }, Qt::DirectConnection);
    auto* proxy = new DeferredProxyObject;
    s_threadMap.insert(thread, proxy);
    if (!s_postRoutineAdded) {
        qAddPostRoutine(&DeferredDataBase::onApplicationDestroyed);
        s_postRoutineAdded = true;
    }
    return proxy;
}

bool DeferredDataBase::hasObjectForThread(QThread* thread)
{
    QMutexLocker locker(&s_mutex);
    return s_threadMap.contains(thread);
}

bool DeferredDataBase::postToThread(QThread* thread, DeferredProxyEvent* event)
{
    {
        // Posting under the lock: the finishing thread removes its proxy under
        // the same lock before deleting it, so the receiver cannot vanish here.
        QMutexLocker locker(&s_mutex);
        DeferredProxyObject* proxy = s_threadMap.value(thread, nullptr);
        if (proxy) {
            QCoreApplication::postEvent(proxy, event, Qt::HighEventPriority);
            return true;
        }
    }
    // Dropped outside the lock: the event's function may release deferred states.
    delete event;
    return false;
}

void DeferredDataBase::onThreadFinished(QThread* thread)
{
    DeferredProxyObject* proxy = nullptr;
    {
        QMutexLocker locker(&s_mutex);
        proxy = s_threadMap.take(thread);
    }
    if (!proxy)
        return;
    // We run on the finishing thread, where the proxy lives: deleting it now
    // drops its queued deliveries and detaches its callback lists at once.
    if (proxy->thread() == QThread::currentThread())
        delete proxy;
    else
        proxy->deleteLater();
}

void DeferredDataBase::onApplicationDestroyed()
{
    // The main thread never finishes while the application object exists; its
    // proxy (and that of any thread ending with the application) goes here.
    QList<DeferredProxyObject*> proxies;
    {
        QMutexLocker locker(&s_mutex);
        s_postRoutineAdded = false;
        for (auto it = s_threadMap.begin(); it != s_threadMap.end();) {
            if (it.value()->thread() == QThread::currentThread()) {
                proxies.append(it.value());
                it = s_threadMap.erase(it);
            } else {
                ++it;
            }
        }
    }
    qDeleteAll(proxies);
}
