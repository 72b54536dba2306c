/*
 * Follows one board input as a vehicle loop. The constructor has the board watch the pin and reads
 * its level once, and an unreadable pin counts as free. After that, each change the board reports
 * for that pin updates occupancy and signals an arrival or a departure.
 */
#include "devices/Loop.h"

#include "Common/Log.h"
#include "devices/MIOBoard.h"

namespace manager {

namespace {

const Log s_log(QStringLiteral("Loop"));

} // namespace

Loop::Loop(MIOBoard& board, int pin, QObject* parent)
    : QObject(parent)
    , m_board(board)
    , m_pin(pin)
{
    connect(&m_board, &MIOBoard::gpioStateChanged, this, &Loop::onGpioStateChanged);
    m_board.setGpioDir(m_pin, 1);
    m_occupied = m_board.gpioState(m_pin) > 0;
}

bool Loop::isOccupied() const
{
    return m_occupied;
}

QDateTime Loop::lastChange() const
{
    return m_lastChange;
}

void Loop::onGpioStateChanged(int pin, int state)
{
    if (pin != m_pin)
        return;
    s_log.info(QStringLiteral("Magnetic Loop state changed : ")
        + (state != 0 ? QStringLiteral("occupied") : QStringLiteral("not-occupied")));
    // Only an arrival stamps the time, so lastChange still holds it after the vehicle leaves.
    if (state != 0) {
        m_occupied = true;
        m_lastChange = QDateTime::currentDateTime();
        emit lastChangeChanged();
        emit isOccupiedChanged();
        emit vehiclePresent();
    } else {
        m_occupied = false;
        emit isOccupiedChanged();
        emit vehicleLeft();
    }
}

} // namespace manager
