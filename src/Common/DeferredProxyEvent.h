#pragma once

#include <QEvent>

#include <functional>

// Carries one function to the thread of a DeferredProxyObject.
class DeferredProxyEvent : public QEvent {
public:
    static constexpr QEvent::Type EventType = QEvent::Type(1123);

    DeferredProxyEvent();
    ~DeferredProxyEvent() override;

    std::function<void()> m_eventFunc;
};
