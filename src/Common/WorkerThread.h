#pragma once

#include "Common/Deferred.h"
#include "Common/WorkerThreadData.h"

#include <QExplicitlySharedDataPointer>
#include <QString>
#include <Qt>

#include <functional>

class QObject;
class QThread;

// Handle on a thread of its own: post functions to it, run periodic loops in
// it, move objects into it, quit it. Copies share one thread. When the last
// handle goes the thread is asked to quit (without waiting); the QThread and
// its helper object delete themselves once it has finished.
//
// After quitThread() every posting call refuses (false, -1 or a rejected
// deferred), as it does once the thread no longer runs. Stop and quit results
// are settled in the worker thread and delivered to the registering thread.
class WorkerThread {
public:
    WorkerThread();

    // True when the function was posted; false once quitting or not running.
    bool execInThread(
        std::function<void()> const& function, Qt::EventPriority const& priority = Qt::NormalEventPriority);

    // Calls `function` every `intervalMs` in the worker thread from when the
    // posted start runs. Returns the loop id (1, 2, ...), or -1 when refused.
    int startLoopInThread(std::function<void()> const& function, unsigned int const& intervalMs);

    // Resolved once the loop is stopped in the worker thread; rejected for an
    // unknown loop id (with the warning "WorkerThread::stopLoopInThread :
    // Invalid loop Id.") or at once when refused.
    Deferred<> stopLoopInThread(int const& loopId);
    Deferred<> stopAllLoopsInThread();

    // Stops all loops, lets already posted functions run, then quits; resolved
    // when the thread has finished (at once if it is already quitting or gone).
    Deferred<> quitThread();

    // True when the object now lives in the worker thread (Qt only moves an
    // object without parent from the thread it lives in).
    bool moveQObjectToThread(QObject* object);

    QThread* getThread() const;
    // "QThread(0x" + lowercase hex address of the QThread + ")".
    QString getThreadId() const;

private:
    QExplicitlySharedDataPointer<WorkerThreadData> m_data;
};
