/*
 * Declares the run-time-loaded board library: a QLibrary plus one nullable function pointer per
 * entry point, all set by the constructor and never changed afterwards.
 */
#pragma once

#include "devices/BoardLibrary.h"

#include <QLibrary>
#include <QString>

namespace manager {

// The vendor's board library, loaded at run time so that the program also
// runs on a machine without it: every call then returns StatusNotAvailable.
class SusiBoardLibrary : public BoardLibrary
{
public:
    explicit SusiBoardLibrary(const QString& fileName = QStringLiteral("libSUSI-4.00.so.1"));
    ~SusiBoardLibrary() override;
    // Not copyable: it owns the QLibrary whose resolved pointers it holds.
    SusiBoardLibrary(const SusiBoardLibrary&) = delete;
    SusiBoardLibrary& operator=(const SusiBoardLibrary&) = delete;

    // True does not mean every entry point was found; each call reports that for itself.
    bool isLoaded() const;

    quint32 initialize() override;
    quint32 boardString(quint32 id, char* buffer, quint32* length) override;
    quint32 gpioDirection(quint32 pin, quint32 bitmask, quint32* direction) override;
    quint32 setGpioDirection(quint32 pin, quint32 bitmask, quint32 direction) override;
    quint32 gpioLevel(quint32 pin, quint32 bitmask, quint32* level) override;
    quint32 setGpioLevel(quint32 pin, quint32 bitmask, quint32 level) override;

private:
    using InitializeFn = quint32 (*)();
    using BoardStringFn = quint32 (*)(quint32, char*, quint32*);
    using GetFn = quint32 (*)(quint32, quint32, quint32*);
    using SetFn = quint32 (*)(quint32, quint32, quint32);

    QLibrary m_library;
    // Null until resolved; stays null when the load or that symbol's lookup fails.
    InitializeFn m_initialize = nullptr;
    BoardStringFn m_boardString = nullptr;
    GetFn m_getDirection = nullptr;
    SetFn m_setDirection = nullptr;
    GetFn m_getLevel = nullptr;
    SetFn m_setLevel = nullptr;
};

} // namespace manager
