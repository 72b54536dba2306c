/*
 * Loads the board library by file name and looks up its six entry points once, in the constructor.
 * Each public call then forwards its arguments to the matching entry point, or returns
 * StatusNotAvailable when that point was not found. A failed load logs the loader's error and
 * leaves every pointer null. A single missing symbol is logged, and only its own call is lost.
 */
#include "devices/SusiBoardLibrary.h"

#include "Common/Log.h"

namespace manager {

namespace {

const Log s_log(QStringLiteral("MIOBoard"));

// The cast does not check the signature: Fn must match what the library exports under that symbol.
template <typename Fn> Fn resolve(QLibrary& library, const char* symbol)
{
    Fn fn = reinterpret_cast<Fn>(library.resolve(symbol));
    if (!fn)
        s_log.warning(QStringLiteral("Board library lacks ") + QString::fromUtf8(symbol));
    return fn;
}

} // namespace

SusiBoardLibrary::SusiBoardLibrary(const QString& fileName)
    : m_library(fileName)
{
    if (!m_library.load()) {
        s_log.warning(QStringLiteral("Board library not available : ") + m_library.errorString());
        return;
    }
    m_initialize = resolve<InitializeFn>(m_library, "SusiLibInitialize");
    m_boardString = resolve<BoardStringFn>(m_library, "SusiBoardGetStringA");
    m_getDirection = resolve<GetFn>(m_library, "SusiGPIOGetDirection");
    m_setDirection = resolve<SetFn>(m_library, "SusiGPIOSetDirection");
    m_getLevel = resolve<GetFn>(m_library, "SusiGPIOGetLevel");
    m_setLevel = resolve<SetFn>(m_library, "SusiGPIOSetLevel");
}

// The library is deliberately never unloaded: the board keeps its state for
// the process's whole life.
SusiBoardLibrary::~SusiBoardLibrary() = default;

bool SusiBoardLibrary::isLoaded() const
{
    return m_library.isLoaded();
}

quint32 SusiBoardLibrary::initialize()
{
    return m_initialize ? m_initialize() : StatusNotAvailable;
}

// When the entry point is missing, buffer and length are left untouched; the GPIO getters below
// leave their output argument untouched in the same way.
quint32 SusiBoardLibrary::boardString(quint32 id, char* buffer, quint32* length)
{
    return m_boardString ? m_boardString(id, buffer, length) : StatusNotAvailable;
}

quint32 SusiBoardLibrary::gpioDirection(quint32 pin, quint32 bitmask, quint32* direction)
{
    return m_getDirection ? m_getDirection(pin, bitmask, direction) : StatusNotAvailable;
}

quint32 SusiBoardLibrary::setGpioDirection(quint32 pin, quint32 bitmask, quint32 direction)
{
    return m_setDirection ? m_setDirection(pin, bitmask, direction) : StatusNotAvailable;
}

quint32 SusiBoardLibrary::gpioLevel(quint32 pin, quint32 bitmask, quint32* level)
{
    return m_getLevel ? m_getLevel(pin, bitmask, level) : StatusNotAvailable;
}

quint32 SusiBoardLibrary::setGpioLevel(quint32 pin, quint32 bitmask, quint32 level)
{
    return m_setLevel ? m_setLevel(pin, bitmask, level) : StatusNotAvailable;
}

} // namespace manager
