#pragma once

#include <QDateTime>
#include <QObject>

namespace manager {

class MIOBoard;

// The magnetic vehicle loop on one board input: a non-zero level is occupied.
class Loop : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isOccupied READ isOccupied NOTIFY isOccupiedChanged)
    Q_PROPERTY(QDateTime lastChange READ lastChange NOTIFY lastChangeChanged)

public:
    Loop(MIOBoard& board, int pin, QObject* parent = nullptr);

    bool isOccupied() const;
    // Time of the last arrival; null before the first.
    QDateTime lastChange() const;

signals:
    void isOccupiedChanged();
    void lastChangeChanged();
    void vehiclePresent();
    void vehicleLeft();

public slots:
    void onGpioStateChanged(int pin, int state);

private:
    MIOBoard& m_board;
    int m_pin;
    bool m_occupied = false;
    QDateTime m_lastChange;
};

} // namespace manager
