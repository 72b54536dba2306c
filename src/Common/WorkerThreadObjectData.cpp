#include "Common/WorkerThreadObjectData.h"

#include "Common/WorkerThreadDataEvent.h"

#include <QTimerEvent>

WorkerThreadObjectData::WorkerThreadObjectData()
    : QObject(nullptr)
    , m_link(std::make_shared<Link>())
{
    m_link->object = this;
}

WorkerThreadObjectData::~WorkerThreadObjectData()
{
    // Before QObject drops our queued events: their functions may release the
    // last handle, and nobody may post to us from here on.
    QMutexLocker locker(&m_link->mutex);
    m_link->object = nullptr;
}

bool WorkerThreadObjectData::event(QEvent* e)
{
    if (e->type() != WorkerThreadDataEvent::EventType)
        return QObject::event(e);
    auto* posted = static_cast<WorkerThreadDataEvent*>(e);
    if (posted->m_function)
        posted->m_function();
    decrementCallbackCount();
    return true;
}

int WorkerThreadObjectData::incrementCallbackCount()
{
    QMutexLocker locker(&m_mutex);
    return ++m_callbackCount;
}

int WorkerThreadObjectData::decrementCallbackCount()
{
    int count = 0;
    {
        QMutexLocker locker(&m_mutex);
        count = --m_callbackCount;
    }
    if (count == 0)
        emit finishedProcessingCallbacks();
    return count;
}

int WorkerThreadObjectData::callbackCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_callbackCount;
}

void WorkerThreadObjectData::timerEvent(QTimerEvent* e)
{
    const auto it = m_loopFunctions.constFind(e->timerId());
    if (it == m_loopFunctions.constEnd())
        return;
    // A copy: the loop function may stop its own loop.
    const std::function<void()> function = it.value();
    if (function)
        function();
}
