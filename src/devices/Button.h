#pragma once

#include "Common/Deferred.h"

#include <QDateTime>
#include <QObject>

namespace manager {

class MIOBoard;

// The driver's push button on one board input: a non-zero level is pressed.
class Button : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(bool isPressed READ isPressed NOTIFY isPressedChanged)
    Q_PROPERTY(QDateTime lastPress READ lastPress NOTIFY lastPressChanged)

public:
    Button(MIOBoard& board, int pin, QObject* parent = nullptr);

    bool isEnabled() const;
    bool isPressed() const;
    QDateTime lastPress() const;

signals:
    void isEnabledChanged();
    void isPressedChanged();
    void lastPressChanged();
    void pressed();
    void released();

public slots:
    void enable();
    void disable();
    // Resolved at the next press, rejected (without values) after `sec`
    // seconds; never times out for `sec` < 1. Settled once, on this thread.
    // A disabled button reports no press, so such a wait can only time out.
    Deferred<> waitPress(int sec = 300);

    void onGpioStateChanged(int pin, int state);

private:
    MIOBoard& m_board;
    int m_pin;
    bool m_enabled = true;
    bool m_pressed = false;
    QDateTime m_lastPress;
};

} // namespace manager
