#pragma once

#include <QtGlobal>

// A port for a listener that binds it later: nothing listens on it at 127.0.0.1 now, and it lies
// below the range the kernel hands to outgoing connections, so no connection made meanwhile on a
// busy machine takes it. 0 when none can be found.
class FreePort {
public:
    static quint16 local();
};
