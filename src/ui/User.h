#pragma once

#include <QString>

// A maintenance user: who may open the maintenance menu, and with which PIN.
// Plain value.
class User {
public:
    User() = default;
    User(int id, const QString& firstName, const QString& lastName, const QString& pin);

    int id() const { return m_id; }
    QString firstName() const { return m_firstName; }
    QString lastName() const { return m_lastName; }
    QString pin() const { return m_pin; }

    // Exact, case-sensitive comparison. An empty PIN never matches: a PIN
    // cleared in the configuration must not open the menu to anybody.
    bool matchesPin(const QString& pin) const;

private:
    int m_id = 0;
    QString m_firstName;
    QString m_lastName;
    QString m_pin;
};
