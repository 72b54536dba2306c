#pragma once

#include <QtGlobal>

namespace manager {

// The board's own services as the I/O board uses them: library start-up, the
// board's identification strings and the general-purpose pins. Every call
// returns a status word, 0 meaning success. Pins are the library's GPIO ids;
// the bit mask selects pins within a group and is 0 for a single pin.
class BoardLibrary
{
public:
    // Returned by a back-end that cannot reach the board at all.
    static constexpr quint32 StatusNotAvailable = 0xFFFFFFFFu;

    virtual ~BoardLibrary() = default;

    virtual quint32 initialize() = 0;
    // On entry *length holds the buffer's size; on return the string's length.
    virtual quint32 boardString(quint32 id, char* buffer, quint32* length) = 0;
    virtual quint32 gpioDirection(quint32 pin, quint32 bitmask, quint32* direction) = 0;
    virtual quint32 setGpioDirection(quint32 pin, quint32 bitmask, quint32 direction) = 0;
    virtual quint32 gpioLevel(quint32 pin, quint32 bitmask, quint32* level) = 0;
    virtual quint32 setGpioLevel(quint32 pin, quint32 bitmask, quint32 level) = 0;
};

} // namespace manager
