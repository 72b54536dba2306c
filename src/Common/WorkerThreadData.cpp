/*
 * Keeps the state behind WorkerThread handles: a QThread started at construction and a worker
 * object moved into it. Every request becomes a function posted as an event to that object and
 * runs in the worker thread. Loop bookkeeping is therefore touched only there, by posted
 * functions. Loop ids are handed out on the calling side. Quitting is a one-way flag after which
 * the public calls refuse.
 */
#include "Common/WorkerThreadData.h"

#include "Common/Log.h"
#include "Common/WorkerThreadDataEvent.h"

#include <QCoreApplication>
#include <QExplicitlySharedDataPointer>
#include <QThread>

#include <climits>

namespace {

// Held by a posted stop: when the thread ends before running it (stopped from
// outside), the stop is dropped unrun and its result fails rather than waiting
// for good.
std::shared_ptr<void> failIfDropped(const Deferred<>& result)
{
    // A shared_ptr made from nullptr with a deleter still calls it when its last copy goes. The
    // rejection only happens while the result is pending, so a stop that already settled is left
    // alone.
    return std::shared_ptr<void>(nullptr, [result](void*) {
        if (result.isPending())
            result.reject();
    });
}

} // namespace

WorkerThreadData::WorkerThreadData()
    : m_thread(new QThread)
    , m_object(new WorkerThreadObjectData)
    , m_threadId(QStringLiteral("QThread(0x%1)").arg(reinterpret_cast<quintptr>(m_thread), 0, 16))
    , m_link(m_object->link())
    , m_owners(std::make_shared<ThreadOwners>())
{
    // Posted events and the timers of the loops are handled in the worker thread because the
    // object lives there.
    m_object->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_object, &QObject::deleteLater);
    // Copies are captured rather than this, because the data may be gone by the time the thread
    // finishes.
    QThread* const thread = m_thread;
    std::shared_ptr<ThreadOwners> owners = m_owners;
    // The connection is direct, so the release runs in the finishing thread itself and does not
    // wait for the event loop of the thread that holds the QThread.
    QObject::connect(
        m_thread, &QThread::finished, m_thread, [thread, owners] { releaseThread(thread, owners); },
        Qt::DirectConnection);
    m_thread->start(QThread::InheritPriority);
}

WorkerThreadData::~WorkerThreadData()
{
    // The destructor asks the thread to quit and does not wait for it.
    if (!m_quitting.load() && !m_thread->isFinished())
        m_thread->quit();
    releaseThread(m_thread, m_owners);
}

void WorkerThreadData::releaseThread(QThread* thread, std::shared_ptr<ThreadOwners> const& owners)
{
    // fetch_sub returns the count before the decrement, so a result of 1 marks the last owner,
    // which deletes the QThread.
    if (owners->count.fetch_sub(1) == 1)
        thread->deleteLater();
}

bool WorkerThreadData::isRefusing() const
{
    return m_quitting.load() || !m_thread->isRunning();
}

bool WorkerThreadData::post(std::function<void()> function, Qt::EventPriority priority)
{
    // The object pointer is read and used under the link's mutex.
    QMutexLocker locker(&m_link->mutex);
    if (!m_link->object || !m_thread->isRunning())
        return false;
    auto* event = new WorkerThreadDataEvent;
    event->m_function = std::move(function);
    // The count is raised before the event is posted, so it never reads lower than the number of
    // functions still queued.
    m_link->object->incrementCallbackCount();
    QCoreApplication::postEvent(m_link->object, event, priority);
    return true;
}

bool WorkerThreadData::execInThread(std::function<void()> const& function, Qt::EventPriority const& priority)
{
    if (!function || isRefusing())
        return false;
    // post() checks again under the mutex, because the thread may stop after isRefusing().
    return post(function, priority);
}

int WorkerThreadData::startLoopInThread(std::function<void()> const& function, unsigned int const& intervalMs)
{
    // startTimer takes an int, so an interval such as 3000000000 is refused.
    if (!function || intervalMs > unsigned(INT_MAX) || isRefusing())
        return -1;
    // Ids are assigned under the mutex, so concurrent callers get distinct ids.
    QMutexLocker locker(&m_loopIdMutex);
    const int loopId = m_lastLoopId + 1;
    const int interval = int(intervalMs);
    // The posted functions keep the data alive: they may still be queued when
    // the last handle goes.
    QExplicitlySharedDataPointer<WorkerThreadData> self(this);
    const bool posted = post(
        [self, loopId, interval, function] {
            // When startTimer returns 0, the loop is never recorded, and a later stop of its id
            // rejects as unknown.
            const int timerId = self->m_object->startTimer(interval, Qt::CoarseTimer);
            if (timerId == 0)
                return;
            self->m_loops.insert(loopId, timerId);
            self->m_object->m_loopFunctions.insert(timerId, function);
        },
        Qt::HighEventPriority);
    if (!posted)
        return -1;
    // The id is kept only once posted: after id 2, a refused start still leaves 3 for the next
    // one.
    m_lastLoopId = loopId;
    return loopId;
}

Deferred<> WorkerThreadData::stopLoopInThread(int const& loopId)
{
    Deferred<> result;
    if (isRefusing()) {
        result.reject();
        return result;
    }
    QExplicitlySharedDataPointer<WorkerThreadData> self(this);
    // The result of the post is ignored here: a function that is not posted is destroyed, and the
    // holder from failIfDropped rejects the result.
    post([self, loopId, result, dropped = failIfDropped(result)] { self->stopLoopNow(loopId, result); },
        Qt::HighEventPriority);
    return result;
}

// Runs in the worker thread. An id that was never started or was already stopped gets the warning
// and a rejection.
void WorkerThreadData::stopLoopNow(int loopId, Deferred<> const& result)
{
    const auto it = m_loops.find(loopId);
    if (it == m_loops.end()) {
        Log::untagged().line(
            QtWarningMsg, QStringLiteral("WorkerThread::stopLoopInThread : Invalid loop Id."));
        result.reject();
        return;
    }
    const int timerId = it.value();
    m_loops.erase(it);
    m_object->m_loopFunctions.remove(timerId);
    m_object->killTimer(timerId);
    result.resolve();
}

Deferred<> WorkerThreadData::stopAllLoopsInThread()
{
    Deferred<> result;
    if (isRefusing()) {
        result.reject();
        return result;
    }
    QExplicitlySharedDataPointer<WorkerThreadData> self(this);
    post(
        [self, result, dropped = failIfDropped(result)] {
            self->stopAllLoopsNow();
            result.resolve();
        },
        Qt::HighEventPriority);
    return result;
}

void WorkerThreadData::stopAllLoopsNow()
{
    // Takes loops one at a time until the map is empty, killing the timer of each and dropping its
    // function.
    while (!m_loops.isEmpty()) {
        const int timerId = m_loops.take(m_loops.firstKey());
        m_object->m_loopFunctions.remove(timerId);
        m_object->killTimer(timerId);
    }
}

Deferred<> WorkerThreadData::quitThread()
{
    Deferred<> result;
    // exchange lets only the first caller go on; any later caller gets an at once resolved result.
    if (m_thread->isFinished() || m_quitting.exchange(true)) {
        result.resolve();
        return result;
    }

    // Resolved once, from whichever of the two paths below sees the end first.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    auto resolveOnce = [result, settled] {
        if (!settled->exchange(true))
            result.resolve();
    };
    {
        QMutexLocker locker(&m_link->mutex);
        // The object lives in the worker thread, so the slot runs there when the thread finishes.
        if (m_link->object)
            QObject::connect(m_thread, &QThread::finished, m_link->object, resolveOnce);
    }
    // The thread may have finished before the connection was made. The settled flag keeps this
    // resolve and the signal from both settling the result.
    if (m_thread->isFinished()) {
        resolveOnce();
        return result;
    }

    // Stops the loops and arms the quit in the worker thread itself, so the
    // quit depends neither on when the calling thread registers anything nor on
    // that thread outliving the call. The count includes this very function,
    // so the idle signal is still to come. Quitting is already set, so this
    // posts past the refusal of the public calls.
    QExplicitlySharedDataPointer<WorkerThreadData> self(this);
    QThread* const thread = m_thread;
    const bool posted = post(
        [self, thread] {
            self->stopAllLoopsNow();
            WorkerThreadObjectData* const object = self->m_object;
            QObject::connect(object, &WorkerThreadObjectData::finishedProcessingCallbacks, object,
                [thread] { thread->quit(); });
        },
        Qt::HighEventPriority);
    // When nothing could be posted, the thread is asked to quit directly.
    if (!posted)
        m_thread->quit();
    return result;
}

bool WorkerThreadData::moveQObjectToThread(QObject* object)
{
    if (!object || isRefusing())
        return false;
    // moveToThread gives no result, so the object's thread is compared afterwards.
    object->moveToThread(m_thread);
    return object->thread() == m_thread;
}

QThread* WorkerThreadData::getThread() const
{
    return m_thread;
}

QString WorkerThreadData::getThreadId() const
{
    // Fixed at construction, so it stays the same after the QThread is deleted.
    return m_threadId;
}
