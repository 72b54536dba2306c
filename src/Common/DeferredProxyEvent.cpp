/*
 * Builds the event with the custom type that DeferredProxyObject::event runs.
 */
#include "Common/DeferredProxyEvent.h"

DeferredProxyEvent::DeferredProxyEvent()
    : QEvent(EventType)
{
}

DeferredProxyEvent::~DeferredProxyEvent() = default;
