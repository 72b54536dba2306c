/*
 * Watches one board pin through the board's gpioStateChanged signal and turns its level into a
 * pressed state, a time of the last press and pressed()/released() signals, but only while the
 * button is enabled. The constructor sets the pin's direction and reads its level once, so
 * isPressed() is right before the first change arrives. waitPress() builds a Deferred from the
 * next pressed() signal, with an optional one-shot timer that rejects it.
 */
#include "devices/Button.h"

#include "Common/Log.h"
#include "devices/MIOBoard.h"

#include <QSharedPointer>
#include <QTimer>

namespace manager {

namespace {

const Log s_log(QStringLiteral("Button"));

} // namespace

Button::Button(MIOBoard& board, int pin, QObject* parent)
    : QObject(parent)
    , m_board(board)
    , m_pin(pin)
{
    connect(&m_board, &MIOBoard::gpioStateChanged, this, &Button::onGpioStateChanged);
    m_board.setGpioDir(m_pin, 1);
    // A level above zero counts as pressed; zero or a negative reading counts as not pressed.
    m_pressed = m_board.gpioState(m_pin) > 0;
}

bool Button::isEnabled() const
{
    return m_enabled;
}

bool Button::isPressed() const
{
    return m_pressed;
}

QDateTime Button::lastPress() const
{
    return m_lastPress;
}

void Button::enable()
{
    // Enabling twice logs and emits nothing the second time; disable() does the same.
    if (m_enabled)
        return;
    s_log.info(QStringLiteral("User button enabled"));
    m_enabled = true;
    emit isEnabledChanged();
}

void Button::disable()
{
    if (!m_enabled)
        return;
    s_log.info(QStringLiteral("User button disabled"));
    m_enabled = false;
    emit isEnabledChanged();
}

Deferred<> Button::waitPress(int sec)
{
    Deferred<> result;
    // The timer is parented to the button. For sec < 1 it never starts, so only a press, or the
    // button's destruction, removes it.
    auto* timer = new QTimer(this);
    // Each wait detaches only its own handler: other waits and every other
    // listener of pressed() stay connected.
    auto connection = QSharedPointer<QMetaObject::Connection>::create();

    *connection = connect(this, &Button::pressed, this, [timer, connection, result]() {
        timer->stop();
        timer->deleteLater();
        QObject::disconnect(*connection);
        result.resolve();
    });
    connect(timer, &QTimer::timeout, this, [timer, connection, result]() {
        timer->stop();
        timer->deleteLater();
        QObject::disconnect(*connection);
        result.reject();
    });

    // Example: waitPress(5) starts a 5000 ms single-shot timer, while waitPress(0) returns a wait
    // that can only end with a press.
    if (sec < 1)
        return result;
    timer->setSingleShot(true);
    timer->setInterval(sec * 1000);
    timer->start();
    return result;
}

void Button::onGpioStateChanged(int pin, int state)
{
    // While the button is disabled, changes are dropped entirely, so m_pressed keeps the value it
    // had before disable().
    if (pin != m_pin || !m_enabled)
        return;
    s_log.info(QStringLiteral("User Button state changed : ")
        + (state != 0 ? QStringLiteral("pressed") : QStringLiteral("not pressed")));
    if (state != 0) {
        m_pressed = true;
        // The time is stored before the signals go out, so a handler of pressed() already reads
        // the new lastPress().
        m_lastPress = QDateTime::currentDateTime();
        emit lastPressChanged();
        emit isPressedChanged();
        emit pressed();
    } else {
        m_pressed = false;
        emit isPressedChanged();
        emit released();
    }
}

} // namespace manager
