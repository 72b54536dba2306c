#pragma once

#include <QEvent>

#include <functional>

// Carries one function posted to a worker thread.
class WorkerThreadDataEvent : public QEvent {
public:
    static constexpr QEvent::Type EventType = QEvent::Type(1666);

    WorkerThreadDataEvent();
    ~WorkerThreadDataEvent() override;

    std::function<void()> m_function;
};
