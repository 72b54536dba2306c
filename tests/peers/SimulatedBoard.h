#pragma once

#include "devices/BoardLibrary.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>

// A board in memory: tests set input levels and pin directions, choose the
// board strings, make any call fail with a status of their choice and count
// the calls made.
class SimulatedBoard : public manager::BoardLibrary
{
public:
    enum Call { Initialize, BoardString, GetDirection, SetDirection, GetLevel, SetLevel };
    static constexpr int PinCount = 8;

    SimulatedBoard();

    // What the board reports (set by tests, or by the set calls).
    void setLevel(int pin, quint32 level);
    quint32 level(int pin) const;
    void setDirection(int pin, quint32 direction);
    quint32 direction(int pin) const;
    void setBoardString(quint32 id, const QByteArray& text);

    // Status returned by every later call of that kind (0: succeed again).
    void setFailure(Call call, quint32 status);
    // Status returned by the next `count` calls of that kind only.
    void failNext(Call call, quint32 status, int count = 1);
    int calls(Call call) const;
    void clearCalls();

    quint32 initialize() override;
    quint32 boardString(quint32 id, char* buffer, quint32* length) override;
    quint32 gpioDirection(quint32 pin, quint32 bitmask, quint32* direction) override;
    quint32 setGpioDirection(quint32 pin, quint32 bitmask, quint32 direction) override;
    quint32 gpioLevel(quint32 pin, quint32 bitmask, quint32* level) override;
    quint32 setGpioLevel(quint32 pin, quint32 bitmask, quint32 level) override;

private:
    quint32 enter(Call call);

    // A status returned for a pin that the board does not have.
    static constexpr quint32 StatusBadPin = 0xFFFFF0FFu;

    QList<quint32> m_levels;
    QList<quint32> m_directions;
    QHash<quint32, QByteArray> m_strings;
    QHash<int, quint32> m_failures;
    QHash<int, QPair<quint32, int>> m_failNext;
    QHash<int, int> m_calls;
};
