#pragma once

#include <QMap>
#include <QMutex>
#include <QObject>

#include <functional>
#include <memory>

// Lives in the worker thread: runs the posted functions and the loop timers.
class WorkerThreadObjectData : public QObject {
    Q_OBJECT

public:
    // Lets other threads post to this object only while it exists.
    struct Link {
        QMutex mutex;
        WorkerThreadObjectData* object = nullptr;
    };

    WorkerThreadObjectData();
    ~WorkerThreadObjectData() override;

    bool event(QEvent* e) override;

    int incrementCallbackCount();
    int decrementCallbackCount();
    int callbackCount() const;

    std::shared_ptr<Link> link() const { return m_link; }

    // Timer id to loop function; touched only in the worker thread.
    QMap<int, std::function<void()>> m_loopFunctions;

signals:
    // Each time the last pending posted function has run.
    void finishedProcessingCallbacks();

protected:
    void timerEvent(QTimerEvent* e) override;

private:
    int m_callbackCount = 0;
    mutable QMutex m_mutex;
    std::shared_ptr<Link> m_link;
};
