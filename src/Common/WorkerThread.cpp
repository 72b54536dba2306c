/*
 * Each call forwards to the shared data, so every copy of a handle acts on the same thread and
 * state.
 */
#include "Common/WorkerThread.h"

// Each constructed handle starts a thread of its own; only copies share one.
WorkerThread::WorkerThread()
    : m_data(new WorkerThreadData)
{
}

bool WorkerThread::execInThread(std::function<void()> const& function, Qt::EventPriority const& priority)
{
    return m_data->execInThread(function, priority);
}

int WorkerThread::startLoopInThread(std::function<void()> const& function, unsigned int const& intervalMs)
{
    return m_data->startLoopInThread(function, intervalMs);
}

Deferred<> WorkerThread::stopLoopInThread(int const& loopId)
{
    return m_data->stopLoopInThread(loopId);
}

Deferred<> WorkerThread::stopAllLoopsInThread()
{
    return m_data->stopAllLoopsInThread();
}

Deferred<> WorkerThread::quitThread()
{
    return m_data->quitThread();
}

bool WorkerThread::moveQObjectToThread(QObject* object)
{
    return m_data->moveQObjectToThread(object);
}

QThread* WorkerThread::getThread() const
{
    return m_data->getThread();
}

QString WorkerThread::getThreadId() const
{
    return m_data->getThreadId();
}
