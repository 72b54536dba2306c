#include "ui/SessionManager.h"

#include "Common/Config.h"
#include "Common/ConfigKeys.h"
#include "Common/Log.h"

namespace {

const Log s_log(QStringLiteral("SessionManager"));

QString fullName(const User& user)
{
    return user.firstName() + QStringLiteral(", ") + user.lastName();
}

} // namespace

SessionManager::SessionManager(Config& config, QObject* parent, int sessionTimeoutMs, int pinLockMs)
    : QObject(parent)
    , m_config(config)
    , m_sessionTimeoutMs(sessionTimeoutMs)
    , m_pinLockMs(pinLockMs)
{
    connect(&m_timer, &QTimer::timeout, this, &SessionManager::onExpired);
    m_lockTimer.setSingleShot(true);
    connect(&m_lockTimer, &QTimer::timeout, this, &SessionManager::onUnlocked);
    connect(&m_config, &Config::configChanged, this, &SessionManager::loadUsers);
    loadUsers();
}

const User* SessionManager::user() const
{
    if (m_currentUser < 0 || m_currentUser >= m_users.size())
        return nullptr;
    return &m_users.at(m_currentUser);
}

void SessionManager::loadUsers()
{
    m_users.clear();
    m_users.append(User(0, QStringLiteral("ORUV"), QStringLiteral("Admin"),
        m_config.get(ConfigKeys::GuiSettingsPin).toString()));
}

void SessionManager::loginRequest(const QString& pin)
{
    s_log.info(QStringLiteral("Login requested with PIN"));
    // The PIN itself never goes to the log; its length tells a stray blank.
    s_log.debug(QStringLiteral("Entered PIN    : ") + QString(pin.size(), QLatin1Char('*')));
    if (pinLocked()) {
        s_log.warning(QStringLiteral("PIN entry is locked, request refused (%1 sec left)")
                          .arg((m_lockTimer.remainingTime() + 999) / 1000));
        emit accessDenied();
        return;
    }

    int found = -1;
    for (int i = 0; i < m_users.size(); ++i) {
        if (m_users.at(i).matchesPin(pin)) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        s_log.warning(QStringLiteral("User entered wrong pin"));
        if (++m_wrongPins >= MaxWrongPins) {
            m_wrongPins = 0;
            m_lockTimer.start(m_pinLockMs);
            s_log.warning(QStringLiteral("%1 wrong PINs in a row, PIN entry locked for %2 sec")
                              .arg(MaxWrongPins)
                              .arg((m_pinLockMs + 999) / 1000));
            emit pinLockedChanged();
        }
        emit accessDenied();
        return;
    }
    m_wrongPins = 0;

    m_timer.setSingleShot(true);
    m_timer.setInterval(m_sessionTimeoutMs);
    m_timer.start();
    m_currentUser = found;
    s_log.info(QStringLiteral("User logged-in : ") + fullName(m_users.at(found)));
    emit accessGranted();
    emit sessionActiveChanged();
}

void SessionManager::logoutRequest()
{
    const User* current = user();
    if (!current)
        return;
    s_log.info(QStringLiteral("User logged-out : ") + fullName(*current));
    m_timer.stop();
    m_currentUser = -1;
    emit sessionActiveChanged();
}

void SessionManager::resetTimer()
{
    // Without a session a restart would only make the timer fire for nothing.
    if (!sessionActive())
        return;
    m_timer.start(m_sessionTimeoutMs);
}

void SessionManager::onUnlocked()
{
    s_log.info(QStringLiteral("PIN entry unlocked"));
    emit pinLockedChanged();
}

void SessionManager::onExpired()
{
    s_log.line(QtWarningMsg, QStringLiteral("Session expired"));
    logoutRequest();
}
