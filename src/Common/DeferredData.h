/*
 * Holds the one-time outcome of a deferred and the callbacks waiting for it, grouped by the thread
 * that registered them. resolve, reject and rejectZero set the state once under a recursive mutex.
 * They then walk a snapshot of the per-thread lists, running each entry at once or posting it as a
 * DeferredProxyEvent through DeferredDataBase. The settled values stay in m_finishedFunction, so
 * late done or fail registrations run at once. When a thread's proxy object is destroyed, its
 * lists are removed through a Control record shared with the connection handler, which also
 * outlives this state.
 */
#pragma once

#include "Common/DeferredDataBase.h"
#include "Common/DeferredProxyEvent.h"
#include "Common/DeferredProxyObject.h"
#include "Common/Log.h"

#include <QAtomicInt>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QMutex>
#include <QSharedData>
#include <QThread>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

template <typename... Types> class Deferred;

namespace deferred_detail {

template <typename... Types>
void finishedFunctionTemplate(std::function<void(Types...)> const& callback, Types&... values)
{
    if (callback)
        callback(values...);
}

} // namespace deferred_detail

// Shared state behind Deferred<Types...>: settled once, callbacks grouped by the
// thread that registered them. All members are reached through a handle.
template <typename... Types> class DeferredData : public QSharedData {
public:
    // Called with the stored values, which it receives as copies.
    using Callback = std::function<void(Types...)>;
    using CallbackZero = std::function<void()>;

    struct CallbackData {
        Callback callback;
        Qt::ConnectionType type;
    };

    struct CallbackDataZero {
        CallbackZero callback;
        Qt::ConnectionType type;
    };

    // One thread's callbacks: value lists for done, fail and progress, and value-less lists for
    // done and fail.
    struct DeferredAllCallbacks {
        std::vector<CallbackData> listDone;
        std::vector<CallbackData> listFail;
        std::vector<CallbackData> listProgress;
        std::vector<CallbackDataZero> listDoneZero;
        std::vector<CallbackDataZero> listFailZero;
    };

    DeferredData() = default;
    DeferredData(const DeferredData&) = delete;
    DeferredData& operator=(const DeferredData&) = delete;

    ~DeferredData()
    {
        // Cleared under the control mutex, so a handler running on another thread either finishes
        // before this point or sees null afterwards.
        if (m_control) {
            // A proxy of another thread may be going away right now; once this
            // is cleared its handler no longer reaches into this state.
            QMutexLocker locker(&m_control->mutex);
            m_control->state = nullptr;
        }
        for (const QMetaObject::Connection& connection : qAsConst(m_connections))
            QObject::disconnect(connection);
        // The member map is emptied before the lists are freed, since freeing callbacks may
        // release handles of other states.
        QMap<QThread*, DeferredAllCallbacks*> lists;
        lists.swap(m_mapCallbacks);
        qDeleteAll(lists);
    }

    int state() const { return m_state.load(std::memory_order_acquire); }

    void done(Callback const& callback, Qt::ConnectionType const& type)
    {
        if (!callback)
            return;
        std::lock_guard<std::recursive_mutex> locker(m_mutex);
        // Already resolved: runs at once on the calling thread with the stored values, whatever
        // the connection type.
        if (state() == 1) {
            m_finishedFunction(callback);
            return;
        }
        if (DeferredAllCallbacks* lists = getCallbacksForThread())
            lists->listDone.push_back(CallbackData { callback, type });
    }

    void fail(Callback const& callback, Qt::ConnectionType const& type)
    {
        if (!callback)
            return;
        std::lock_guard<std::recursive_mutex> locker(m_mutex);
        // After rejectZero there are no values to pass, so the callback is queued instead; no
        // later settling dispatches it.
        if (state() == 2 && m_finishedFunction) {
            m_finishedFunction(callback);
            return;
        }
        if (DeferredAllCallbacks* lists = getCallbacksForThread())
            lists->listFail.push_back(CallbackData { callback, type });
    }

    void progress(Callback const& callback, Qt::ConnectionType const& type)
    {
        if (!callback)
            return;
        std::lock_guard<std::recursive_mutex> locker(m_mutex);
        // Progress callbacks are only queued; notify reaches them while the state is pending.
        if (DeferredAllCallbacks* lists = getCallbacksForThread())
            lists->listProgress.push_back(CallbackData { callback, type });
    }

    void doneZero(CallbackZero const& callback, Qt::ConnectionType const& type)
    {
        if (!callback)
            return;
        std::lock_guard<std::recursive_mutex> locker(m_mutex);
        if (state() == 1) {
            callback();
            return;
        }
        if (DeferredAllCallbacks* lists = getCallbacksForThread())
            lists->listDoneZero.push_back(CallbackDataZero { callback, type });
    }

    void failZero(CallbackZero const& callback, Qt::ConnectionType const& type)
    {
        if (!callback)
            return;
        std::lock_guard<std::recursive_mutex> locker(m_mutex);
        // State 2 covers both rejection with values and rejectZero.
        if (state() == 2) {
            callback();
            return;
        }
        if (DeferredAllCallbacks* lists = getCallbacksForThread())
            lists->listFailZero.push_back(CallbackDataZero { callback, type });
    }

    void resolve(Deferred<Types...> self, Types&... values)
    {
        std::lock_guard<std::recursive_mutex> locker(m_mutex);
        // A second settling only logs a warning, and the first outcome stands.
        if (state() != 0) {
            Log::untagged().line(
                QtWarningMsg, QStringLiteral("Cannot resolve already processed deferred object."));
            return;
        }
        settle(self, 1, &DeferredAllCallbacks::listDone, &DeferredAllCallbacks::listDoneZero, values...);
    }

    void reject(Deferred<Types...> self, Types&... values)
    {
        std::lock_guard<std::recursive_mutex> locker(m_mutex);
        if (state() != 0) {
            Log::untagged().line(
                QtWarningMsg, QStringLiteral("Cannot reject already processed deferred object."));
            return;
        }
        settle(self, 2, &DeferredAllCallbacks::listFail, &DeferredAllCallbacks::listFailZero, values...);
    }

    void rejectZero(Deferred<Types...> self)
    {
        std::lock_guard<std::recursive_mutex> locker(m_mutex);
        if (state() != 0) {
            Log::untagged().line(
                QtWarningMsg, QStringLiteral("Cannot reject already processed deferred object."));
            return;
        }
        // No values are stored, and only value-less fail lists are dispatched. The value lists are
        // left as they are.
        m_state.store(2, std::memory_order_release);
        QThread* const current = QThread::currentThread();
        // A copy, because a callback run here may register from another thread and add to the map,
        // which the recursive mutex allows.
        const QMap<QThread*, DeferredAllCallbacks*> snapshot = m_mapCallbacks;
        for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
            DeferredAllCallbacks* const lists = it.value();
            dispatchZero(self, it.key(), lists, current, &DeferredAllCallbacks::listFailZero);
            lists->listDoneZero.clear();
            lists->listFailZero.clear();
        }
    }

    void notify(Deferred<Types...> self, Types&... values)
    {
        std::lock_guard<std::recursive_mutex> locker(m_mutex);
        if (state() != 0) {
            Log::untagged().line(
                QtWarningMsg, QStringLiteral("Cannot notify already processed deferred object."));
            return;
        }
        QThread* const current = QThread::currentThread();
        const QMap<QThread*, DeferredAllCallbacks*> snapshot = m_mapCallbacks;
        for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
            // consume is false, so progress callbacks stay in place for the next notify. A posted
            // copy captures self, which keeps this state alive until the event runs.
            dispatch(
                it.key(), it.value(), current, &DeferredAllCallbacks::listProgress, false,
                [&](const Callback& callback) {
                    deferred_detail::finishedFunctionTemplate<Types...>(callback, values...);
                },
                [&](Callback&& callback) {
                    return std::function<void()>([self, callback = std::move(callback), values...]() mutable {
                        deferred_detail::finishedFunctionTemplate<Types...>(callback, values...);
                    });
                });
        }
    }

    // The calling thread's lists, made on first use; nullptr when the calling
    // thread is finishing (what it registers then would never run).
    DeferredAllCallbacks* getCallbacksForThread()
    {
        std::lock_guard<std::recursive_mutex> locker(m_mutex);
        QThread* const thread = QThread::currentThread();
        if (DeferredAllCallbacks* lists = m_mapCallbacks.value(thread, nullptr))
            return lists;
        // Without a proxy the thread is finishing, and nothing is registered.
        DeferredProxyObject* proxy = DeferredDataBase::getObjectForThread(thread);
        if (!proxy)
            return nullptr;
        // One Control for the whole state, shared by every proxy-destroyed connection.
        if (!m_control)
            m_control = std::make_shared<Control>(this);
        std::shared_ptr<Control> control = m_control;
        // Direct, so the handler runs on whichever thread destroys the proxy, while the proxy
        // still exists.
        m_connections.append(QObject::connect(
            proxy, &QObject::destroyed, proxy, [control, thread] { onProxyDestroyed(control, thread); },
            Qt::DirectConnection));
        auto* lists = new DeferredAllCallbacks;
        m_mapCallbacks.insert(thread, lists);
        return lists;
    }

    // Counts inputs of when() that have resolved; the result resolves when the count reaches their
    // total.
    QAtomicInt m_whenCount;

private:
    // Shared with the proxy-destroyed handlers, which may run on another thread
    // while this state is being destroyed.
    struct Control {
        explicit Control(DeferredData* s)
            : state(s)
        {
        }
        QMutex mutex;
        DeferredData* state;
    };

    static void onProxyDestroyed(const std::shared_ptr<Control>& control, QThread* thread)
    {
        DeferredAllCallbacks* taken = nullptr;
        {
            QMutexLocker controlLocker(&control->mutex);
            // Lock order is control mutex, then state mutex. The destructor takes only the control
            // mutex, so the two cannot wait on each other.
            if (control->state) {
                std::lock_guard<std::recursive_mutex> stateLocker(control->state->m_mutex);
                taken = control->state->m_mapCallbacks.take(thread);
            }
        }
        // The thread has finished: its callbacks never run. Freed outside the
        // locks, since destroying them may release other deferred states.
        delete taken;
    }

    // Runs or posts the entries of one thread's list. With `consume` the
    // callbacks are moved out (the list is cleared right after), which spares
    // a copy per delivery.
    // `lists` stays valid throughout: only the proxy-destroyed handler takes
    // lists out, and it needs m_mutex, which the settling thread holds.
    template <typename Entry, typename InvokeNow, typename MakeFunction>
    void dispatch(QThread* thread, DeferredAllCallbacks* lists, QThread* current,
        std::vector<Entry> DeferredAllCallbacks::*list, bool consume, InvokeNow invokeNow,
        MakeFunction makeFunction)
    {
        // Whether `thread` still has its proxy; asked only when an entry of
        // another thread is to run here. A posted entry finds out when posting.
        int alive = thread == current ? 1 : -1;
        // By index, rereading the list: a callback run here may register again.
        for (std::size_t i = 0; i < (lists->*list).size(); ++i) {
            Entry& entry = (lists->*list)[i];
            const Qt::ConnectionType type = entry.type;
            // Thread A registered and B settles. With AutoConnection the entry is posted to A;
            // with DirectConnection it runs on B if A is alive. Other connection types are
            // skipped.
            const bool now
                = type == Qt::DirectConnection || (type == Qt::AutoConnection && thread == current);
            const bool post
                = type == Qt::QueuedConnection || (type == Qt::AutoConnection && thread != current);
            if (!now && !post)
                continue;
            // Asked once per call, and only when an entry of another thread must run now.
            if (now && alive < 0)
                alive = DeferredDataBase::hasObjectForThread(thread) ? 1 : 0;
            if (now && alive == 0)
                continue;
            // When consumed, the callback is moved out and settle clears the list afterwards.
            auto callback = consume ? std::move(entry.callback) : entry.callback;
            if (now) {
                invokeNow(callback);
            } else {
                auto* event = new DeferredProxyEvent;
                event->m_eventFunc = makeFunction(std::move(callback));
                DeferredDataBase::postToThread(thread, event);
            }
        }
    }

    void dispatchValues(const Deferred<Types...>& self, QThread* thread, DeferredAllCallbacks* lists,
        QThread* current, std::vector<CallbackData> DeferredAllCallbacks::*list)
    {
        dispatch(
            thread, lists, current, list, true,
            [this](const Callback& callback) { m_finishedFunction(callback); },
            [this, &self](Callback&& callback) {
                // The posted function holds a copy of self, so the state behind this pointer lives
                // until the event has run.
                DeferredData* const state = this;
                return std::function<void()>(
                    [self, state, callback = std::move(callback)]() { state->m_finishedFunction(callback); });
            });
    }

    void dispatchZero(const Deferred<Types...>& self, QThread* thread, DeferredAllCallbacks* lists,
        QThread* current, std::vector<CallbackDataZero> DeferredAllCallbacks::*list)
    {
        dispatch(
            thread, lists, current, list, true, [](const CallbackZero& callback) { callback(); },
            [&self](CallbackZero&& callback) {
                return std::function<void()>([self, callback = std::move(callback)]() { callback(); });
            });
    }

    void settle(const Deferred<Types...>& self, int newState,
        std::vector<CallbackData> DeferredAllCallbacks::*list,
        std::vector<CallbackDataZero> DeferredAllCallbacks::*listZero, Types&... values)
    {
        // Values are captured once and shared by immediate and posted deliveries and late
        // registrations; mutable because the helper takes them by reference.
        m_finishedFunction = [values...](Callback const& callback) mutable {
            deferred_detail::finishedFunctionTemplate<Types...>(callback, values...);
        };
        m_state.store(newState, std::memory_order_release);
        QThread* const current = QThread::currentThread();
        const QMap<QThread*, DeferredAllCallbacks*> snapshot = m_mapCallbacks;
        for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
            DeferredAllCallbacks* const lists = it.value();
            // Per thread, value callbacks run before value-less ones.
            dispatchValues(self, it.key(), lists, current, list);
            dispatchZero(self, it.key(), lists, current, listZero);
            // Both outcomes' lists are cleared, so callbacks for the other outcome are dropped;
            // progress callbacks remain.
            lists->listDone.clear();
            lists->listFail.clear();
            lists->listDoneZero.clear();
            lists->listFailZero.clear();
        }
    }

    // Empty until resolve or reject; rejectZero leaves it empty.
    std::function<void(Callback const&)> m_finishedFunction;
    // Keyed by registering thread; entries are added by getCallbacksForThread and removed by
    // onProxyDestroyed or the destructor.
    QMap<QThread*, DeferredAllCallbacks*> m_mapCallbacks;
    std::atomic<int> m_state { 0 };
    mutable std::recursive_mutex m_mutex;
    QList<QMetaObject::Connection> m_connections;
    std::shared_ptr<Control> m_control;
};
