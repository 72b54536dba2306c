#include "ui/User.h"

User::User(int id, const QString& firstName, const QString& lastName, const QString& pin)
    : m_id(id)
    , m_firstName(firstName)
    , m_lastName(lastName)
    , m_pin(pin)
{
}

bool User::matchesPin(const QString& pin) const
{
    return !m_pin.isEmpty() && pin == m_pin;
}
