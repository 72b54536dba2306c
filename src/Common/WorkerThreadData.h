#pragma once

#include "Common/Deferred.h"
#include "Common/WorkerThreadObjectData.h"

#include <QMap>
#include <QMutex>
#include <QSharedData>
#include <QString>
#include <Qt>

#include <atomic>
#include <functional>
#include <memory>

class QObject;
class QThread;

// Shared data of the WorkerThread handles; see WorkerThread for the contract.
class WorkerThreadData : public QSharedData {
public:
    WorkerThreadData();
    WorkerThreadData(const WorkerThreadData&) = delete;
    WorkerThreadData& operator=(const WorkerThreadData&) = delete;
    ~WorkerThreadData();

    bool execInThread(std::function<void()> const& function, Qt::EventPriority const& priority);
    int startLoopInThread(std::function<void()> const& function, unsigned int const& intervalMs);
    Deferred<> stopLoopInThread(int const& loopId);
    Deferred<> stopAllLoopsInThread();
    Deferred<> quitThread();
    bool moveQObjectToThread(QObject* object);
    QThread* getThread() const;
    QString getThreadId() const;

private:
    // Deletes the QThread once both the thread has finished and the data is
    // gone, whichever comes last, so that a handle never sees a dead QThread.
    struct ThreadOwners {
        std::atomic<int> count { 2 };
    };

    bool isRefusing() const;
    bool post(std::function<void()> function, Qt::EventPriority priority);
    void stopLoopNow(int loopId, Deferred<> const& result);
    void stopAllLoopsNow();
    static void releaseThread(QThread* thread, std::shared_ptr<ThreadOwners> const& owners);

    QThread* m_thread = nullptr;
    WorkerThreadObjectData* m_object = nullptr;
    QString m_threadId;
    QMap<int, int> m_loops; // loop id to timer id; touched only in the worker thread
    int m_lastLoopId = 0; // guarded by m_loopIdMutex
    std::atomic<bool> m_quitting { false };
    QMutex m_loopIdMutex;
    std::shared_ptr<WorkerThreadObjectData::Link> m_link;
    std::shared_ptr<ThreadOwners> m_owners;
};
