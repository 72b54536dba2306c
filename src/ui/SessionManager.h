#pragma once

#include "ui/User.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVector>

class Config;

// Guards the maintenance menu with a PIN. A correct PIN opens (or renews) a
// maintenance session that ends by logout or ten minutes after the last
// login; the users are rebuilt from the configuration on every change, and a
// running session survives that. After MaxWrongPins wrong PINs in a row no PIN
// is checked for a minute: a 4-digit PIN on an unattended terminal must not
// yield to trying them all. Event-loop thread only.
class SessionManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool sessionActive READ sessionActive NOTIFY sessionActiveChanged)
    Q_PROPERTY(bool pinLocked READ pinLocked NOTIFY pinLockedChanged)

public:
    static constexpr int SessionTimeoutMs = 600000;
    static constexpr int MaxWrongPins = 5;
    static constexpr int PinLockMs = 60000;

    explicit SessionManager(Config& config, QObject* parent = nullptr,
        int sessionTimeoutMs = SessionTimeoutMs, int pinLockMs = PinLockMs);

    bool sessionActive() const { return m_currentUser >= 0; }
    // PIN checks are refused after MaxWrongPins wrong PINs in a row, for pinLockMs.
    bool pinLocked() const { return m_lockTimer.isActive(); }
    // Milliseconds until the session times out; -1 without a running session.
    int remainingTime() const { return m_timer.remainingTime(); }
    // The logged-in user, or nullptr. Valid until the next call into this object.
    const User* user() const;

public slots:
    // Correct PIN: accessGranted, then sessionActiveChanged (also when a
    // session was already open; its time restarts), and the count of wrong
    // PINs starts again. Wrong PIN: accessDenied, and an open session carries
    // on unchanged; the last one allowed locks first (pinLockedChanged). While
    // locked: accessDenied without a check.
    void loginRequest(const QString& pin);
    // Ends an open session (sessionActiveChanged); nothing without one.
    void logoutRequest();
    // Gives an open session its full time again; nothing without one.
    void resetTimer();
    void loadUsers();

signals:
    void sessionActiveChanged();
    void pinLockedChanged();
    void accessGranted();
    void accessDenied();
    // Part of the interface for the root object; a time-out is announced
    // through sessionActiveChanged.
    void expired();

private slots:
    void onExpired();
    void onUnlocked();

private:
    Config& m_config;
    QTimer m_timer;
    // Index into m_users: the list is rebuilt on configuration changes, so a
    // pointer into it would not survive them.
    int m_currentUser = -1;
    QVector<User> m_users;
    const int m_sessionTimeoutMs;
    QTimer m_lockTimer;
    int m_wrongPins = 0;
    const int m_pinLockMs;
};
