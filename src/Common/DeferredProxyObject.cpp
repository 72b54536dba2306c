#include "Common/DeferredProxyObject.h"

#include "Common/DeferredProxyEvent.h"

DeferredProxyObject::DeferredProxyObject()
    : QObject(nullptr)
{
}

DeferredProxyObject::~DeferredProxyObject() = default;

bool DeferredProxyObject::event(QEvent* e)
{
    if (e->type() == DeferredProxyEvent::EventType) {
        auto* proxyEvent = static_cast<DeferredProxyEvent*>(e);
        // An empty function would throw out of the event loop; nothing posts one.
        if (proxyEvent->m_eventFunc)
            proxyEvent->m_eventFunc();
        return true;
    }
    return QObject::event(e);
}
