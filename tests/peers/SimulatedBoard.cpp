/*
 * Simulates the board library in memory for tests. Every library call passes through enter(),
 * which counts it and picks its status. A one-shot failNext status comes before a lasting
 * setFailure status, and only a zero status lets the call touch the pin and string tables. The
 * test setters write to those same tables, so tests and the code under test see one board.
 */
#include "peers/SimulatedBoard.h"

#include <cstring>

SimulatedBoard::SimulatedBoard()
{
    // Every pin starts at level 0 and direction 0; board strings 1 and 7 are preset.
    for (int i = 0; i < PinCount; ++i) {
        m_levels.append(0);
        m_directions.append(0);
    }
    m_strings.insert(1, "SIM-BOARD-1");
    m_strings.insert(7, "SIM-FW 1.0");
}

void SimulatedBoard::setLevel(int pin, quint32 level)
{
    // Test setters silently ignore pins outside 0..PinCount-1, and the getters return 0 for them.
    if (pin >= 0 && pin < PinCount)
        m_levels[pin] = level;
}

quint32 SimulatedBoard::level(int pin) const
{
    return pin >= 0 && pin < PinCount ? m_levels.at(pin) : 0;
}

void SimulatedBoard::setDirection(int pin, quint32 direction)
{
    if (pin >= 0 && pin < PinCount)
        m_directions[pin] = direction;
}

quint32 SimulatedBoard::direction(int pin) const
{
    return pin >= 0 && pin < PinCount ? m_directions.at(pin) : 0;
}

void SimulatedBoard::setBoardString(quint32 id, const QByteArray& text)
{
    m_strings.insert(id, text);
}

void SimulatedBoard::setFailure(Call call, quint32 status)
{
    m_failures.insert(call, status);
}

void SimulatedBoard::failNext(Call call, quint32 status, int count)
{
    m_failNext.insert(call, qMakePair(status, count));
}

int SimulatedBoard::calls(Call call) const
{
    return m_calls.value(call);
}

void SimulatedBoard::clearCalls()
{
    m_calls.clear();
}

quint32 SimulatedBoard::enter(Call call)
{
    // Every call is counted, even one that then fails.
    ++m_calls[call];
    auto next = m_failNext.find(call);
    // An entry with its count used up stays in the map but falls through. For example,
    // failNext(GetLevel, 5, 2) makes two calls return 5; the third returns the setFailure status,
    // or 0.
    if (next != m_failNext.end() && next->second > 0) {
        --next->second;
        return next->first;
    }
    return m_failures.value(call, 0);
}

quint32 SimulatedBoard::initialize()
{
    return enter(Initialize);
}

quint32 SimulatedBoard::boardString(quint32 id, char* buffer, quint32* length)
{
    const quint32 status = enter(BoardString);
    if (status != 0)
        return status;
    // An unknown string id uses the same status as a bad pin.
    if (!m_strings.contains(id))
        return StatusBadPin;
    const QByteArray text = m_strings.value(id);
    // Like a C library: copy what fits, always terminated.
    const quint32 capacity = *length;
    if (capacity == 0)
        return StatusBadPin;
    const quint32 copied = qMin<quint32>(quint32(text.size()), capacity - 1);
    std::memcpy(buffer, text.constData(), copied);
    buffer[copied] = '\0';
    *length = copied;
    return 0;
}

quint32 SimulatedBoard::gpioDirection(quint32 pin, quint32, quint32* direction)
{
    const quint32 status = enter(GetDirection);
    if (status != 0)
        return status;
    // The bitmask is ignored, and an injected failure is returned before the pin is checked.
    if (pin >= PinCount)
        return StatusBadPin;
    *direction = m_directions.at(int(pin));
    return 0;
}

quint32 SimulatedBoard::setGpioDirection(quint32 pin, quint32, quint32 direction)
{
    const quint32 status = enter(SetDirection);
    if (status != 0)
        return status;
    if (pin >= PinCount)
        return StatusBadPin;
    m_directions[int(pin)] = direction;
    return 0;
}

quint32 SimulatedBoard::gpioLevel(quint32 pin, quint32, quint32* level)
{
    const quint32 status = enter(GetLevel);
    if (status != 0)
        return status;
    if (pin >= PinCount)
        return StatusBadPin;
    *level = m_levels.at(int(pin));
    return 0;
}

quint32 SimulatedBoard::setGpioLevel(quint32 pin, quint32, quint32 level)
{
    const quint32 status = enter(SetLevel);
    if (status != 0)
        return status;
    if (pin >= PinCount)
        return StatusBadPin;
    m_levels[int(pin)] = level;
    return 0;
}
