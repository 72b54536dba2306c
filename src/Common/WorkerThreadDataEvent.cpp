/*
 * Gives each posted-function event its own fixed event type.
 */
#include "Common/WorkerThreadDataEvent.h"

WorkerThreadDataEvent::WorkerThreadDataEvent()
    : QEvent(EventType)
{
}

WorkerThreadDataEvent::~WorkerThreadDataEvent() = default;
