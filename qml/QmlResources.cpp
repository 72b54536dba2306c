#include "QmlResources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE declares a function, which must not happen inside a namespace.
static bool initQmlResource()
{
    Q_INIT_RESOURCE(qml);
    Q_INIT_RESOURCE(translations);
    return true;
}

namespace QmlResources {

void init()
{
    static const bool done = initQmlResource();
    Q_UNUSED(done)
}

} // namespace QmlResources
