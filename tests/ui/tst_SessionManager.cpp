/*
 * Tests SessionManager, which opens a PIN-checked session with a countdown timer and locks PIN
 * entry after too many wrong PINs in a row. Before each test function, init builds a fresh
 * TestEnvironment and a Config loaded with GUIManager::Defaults. Each test then creates its own
 * manager through makeManager, with short timeouts where it has to wait. QSignalSpy and direct
 * lambda connections record the count and order of accessGranted, accessDenied,
 * sessionActiveChanged, expired and pinLockedChanged. LogCapture checks the exact log lines and
 * that no entered PIN ever shows in them.
 */
#include "Common/Config.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"
#include "ui/GUIManager.h"
#include "ui/SessionManager.h"
#include "ui/User.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// A session short enough to expire within a test.
constexpr int ShortSessionMs = 400;

// The PIN a Config built from GUIManager::Defaults accepts, as the "default pin" row of login
// shows; once a test changes gui/settingsPin it expects a denial instead.
const QString DefaultPin = QStringLiteral("7305");

} // namespace

// QtTest runs init before each private slot and cleanup after it, and feeds every row of a _data
// slot to the slot with the same name.
class TstSessionManager : public QObject {
    Q_OBJECT

private slots:
    // A new environment per test keeps a settingsPin written by one test out of the next; a failed
    // QVERIFY here aborts only the current test.
    void init();
    // The Config goes first, before the environment whose configPath it was opened on.
    void cleanup();

    void login_data();
    void login();
    void grantSignalsInOrder();
    void loginDuringSessionRestartsTimer();
    void wrongPinDuringSessionKeepsIt();
    void logout();
    void logoutWithoutSessionEmitsNothing();
    void expiry();
    void pinChangeKeepsSessionAndAppliesToNextLogin();
    void emptyPinNeverGrants();
    void pinNeverLogged();
    void resetTimer();
    void resetTimerWithoutSession();
    void pinLock_data();
    void pinLock();
    void pinLockEnds();

private:
    // Defaults are the production timeouts. Managers are locals of each test, so they are gone
    // before cleanup releases the Config they were given by reference.
    std::unique_ptr<SessionManager> makeManager(
        int sessionMs = SessionManager::SessionTimeoutMs, int pinLockMs = SessionManager::PinLockMs);

    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<Config> m_config;
};

void TstSessionManager::init()
{
    m_env = std::make_unique<TestEnvironment>();
    QVERIFY(m_env->isValid());
    m_config = std::make_unique<Config>(m_env->configPath(), GUIManager::Defaults);
}

void TstSessionManager::cleanup()
{
    m_config.reset();
    m_env.reset();
}

std::unique_ptr<SessionManager> TstSessionManager::makeManager(int sessionMs, int pinLockMs)
{
    return std::make_unique<SessionManager>(*m_config, nullptr, sessionMs, pinLockMs);
}

// Only an exact match grants: no blanks are trimmed, and neither a longer entry nor a prefix of
// the PIN is taken.
void TstSessionManager::login_data()
{
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("granted");

    QTest::newRow("default pin") << DefaultPin << true;
    QTest::newRow("trailing blank") << "7305 " << false;
    QTest::newRow("leading blank") << " 7305" << false;
    QTest::newRow("longer") << "73050" << false;
    QTest::newRow("prefix") << "730" << false;
    QTest::newRow("other") << "1234" << false;
    QTest::newRow("empty") << "" << false;
}

void TstSessionManager::login()
{
    QFETCH(QString, pin);
    QFETCH(bool, granted);

    auto manager = makeManager();
    // A new manager starts with no session, no user and a timer reported as -1.
    QVERIFY(!manager->sessionActive());
    QCOMPARE(manager->remainingTime(), -1);
    QVERIFY(!manager->user());

    QSignalSpy grantedSpy(manager.get(), &SessionManager::accessGranted);
    QSignalSpy deniedSpy(manager.get(), &SessionManager::accessDenied);
    QSignalSpy activeSpy(manager.get(), &SessionManager::sessionActiveChanged);
    QSignalSpy expiredSpy(manager.get(), &SessionManager::expired);
    // Captured only from here, so the first info line is the one for this login request.
    LogCapture log;

    manager->loginRequest(pin);

    QCOMPARE(manager->sessionActive(), granted);
    QCOMPARE(grantedSpy.count(), granted ? 1 : 0);
    QCOMPARE(activeSpy.count(), granted ? 1 : 0);
    QCOMPARE(deniedSpy.count(), granted ? 0 : 1);
    QCOMPARE(expiredSpy.count(), 0);
    QCOMPARE(manager->property("sessionActive").toBool(), granted);
    if (granted) {
        QVERIFY(manager->user());
        QCOMPARE(manager->user()->id(), 0);
        QCOMPARE(manager->user()->firstName(), QStringLiteral("ORUV"));
        QCOMPARE(manager->user()->lastName(), QStringLiteral("Admin"));
        // The lower bound allows for time spent since the grant; with the production timeout the
        // remaining time must exceed SessionTimeoutMs minus 5000.
        QVERIFY(manager->remainingTime() > SessionManager::SessionTimeoutMs - 5000);
        // Qt's coarse timers may add up to 5 %.
        QVERIFY(manager->remainingTime() <= SessionManager::SessionTimeoutMs * 105 / 100);
        QVERIFY(
            log.texts(QtInfoMsg).contains(QStringLiteral("[SessionManager] User logged-in : ORUV, Admin")));
    } else {
        QVERIFY(!manager->user());
        QCOMPARE(manager->remainingTime(), -1);
        // A denial gives exactly one warning and no info line about a user.
        QCOMPARE(log.texts(QtWarningMsg), QStringList { "[SessionManager] WARN: User entered wrong pin" });
    }
    // This line comes first whatever the outcome, and it carries no PIN.
    QCOMPARE(log.texts(QtInfoMsg).first(), QStringLiteral("[SessionManager] Login requested with PIN"));
}

// Direct connections fill the list during loginRequest itself, and sessionActive is already true
// when sessionActiveChanged arrives.
void TstSessionManager::grantSignalsInOrder()
{
    auto manager = makeManager();
    QStringList order;
    connect(manager.get(), &SessionManager::accessGranted, this, [&order] { order << "granted"; });
    connect(manager.get(), &SessionManager::sessionActiveChanged, this,
        [&order, &manager] { order << (manager->sessionActive() ? "active" : "inactive"); });

    manager->loginRequest(DefaultPin);

    QCOMPARE(order, (QStringList { "granted", "active" }));
}

// Waits until at least 200 of the 2000 ms are spent. The second right PIN then emits accessGranted
// and sessionActiveChanged once more, even though the session was already active, and sets the
// countdown back above 1800.
void TstSessionManager::loginDuringSessionRestartsTimer()
{
    auto manager = makeManager(2000);
    manager->loginRequest(DefaultPin);
    QTRY_VERIFY_WITH_TIMEOUT(manager->remainingTime() < 1800, TestTime::signal());

    QSignalSpy grantedSpy(manager.get(), &SessionManager::accessGranted);
    QSignalSpy activeSpy(manager.get(), &SessionManager::sessionActiveChanged);
    manager->loginRequest(DefaultPin);

    QVERIFY(manager->sessionActive());
    QCOMPARE(grantedSpy.count(), 1);
    QCOMPARE(activeSpy.count(), 1);
    QVERIFY(manager->remainingTime() > 1800);
}

// A wrong PIN during a session emits only accessDenied; the user, the session and the running
// countdown stay as they were.
void TstSessionManager::wrongPinDuringSessionKeepsIt()
{
    auto manager = makeManager(2000);
    manager->loginRequest(DefaultPin);
    QTRY_VERIFY_WITH_TIMEOUT(manager->remainingTime() < 1800, TestTime::signal());
    const int before = manager->remainingTime();

    QSignalSpy grantedSpy(manager.get(), &SessionManager::accessGranted);
    QSignalSpy deniedSpy(manager.get(), &SessionManager::accessDenied);
    QSignalSpy activeSpy(manager.get(), &SessionManager::sessionActiveChanged);
    manager->loginRequest(QStringLiteral("0000"));

    QVERIFY(manager->sessionActive());
    QVERIFY(manager->user());
    QCOMPARE(deniedSpy.count(), 1);
    QCOMPARE(grantedSpy.count(), 0);
    QCOMPARE(activeSpy.count(), 0);
    // The timer runs on from where it was.
    QVERIFY(manager->remainingTime() <= before);
    QVERIFY(manager->remainingTime() > 0);
}

// Logout clears the user, stops the timer, emits one change and writes a single log line at any
// level.
void TstSessionManager::logout()
{
    auto manager = makeManager();
    manager->loginRequest(DefaultPin);
    QSignalSpy activeSpy(manager.get(), &SessionManager::sessionActiveChanged);
    LogCapture log;

    manager->logoutRequest();

    QVERIFY(!manager->sessionActive());
    QVERIFY(!manager->user());
    QCOMPARE(activeSpy.count(), 1);
    QCOMPARE(manager->remainingTime(), -1);
    QCOMPARE(log.texts(), QStringList { "[SessionManager] User logged-out : ORUV, Admin" });

    // A second logout finds no session.
    manager->logoutRequest();
    QCOMPARE(activeSpy.count(), 1);
}

// With no session, logout emits nothing, writes nothing and leaves the timer off.
void TstSessionManager::logoutWithoutSessionEmitsNothing()
{
    auto manager = makeManager();
    QSignalSpy activeSpy(manager.get(), &SessionManager::sessionActiveChanged);
    QSignalSpy grantedSpy(manager.get(), &SessionManager::accessGranted);
    QSignalSpy deniedSpy(manager.get(), &SessionManager::accessDenied);
    LogCapture log;

    manager->logoutRequest();

    QCOMPARE(activeSpy.count(), 0);
    QCOMPARE(grantedSpy.count(), 0);
    QCOMPARE(deniedSpy.count(), 0);
    QVERIFY(log.texts().isEmpty());
    QCOMPARE(manager->remainingTime(), -1);
}

// The spies are made after the login, so the single change counted is the one caused by expiry.
// Expiry writes its warning and then the same logged-out line that logoutRequest writes.
void TstSessionManager::expiry()
{
    auto manager = makeManager(ShortSessionMs);
    LogCapture log;
    manager->loginRequest(DefaultPin);
    QSignalSpy activeSpy(manager.get(), &SessionManager::sessionActiveChanged);
    QSignalSpy expiredSpy(manager.get(), &SessionManager::expired);

    QTRY_VERIFY_WITH_TIMEOUT(!manager->sessionActive(), TestTime::signal());

    QCOMPARE(activeSpy.count(), 1);
    QCOMPARE(expiredSpy.count(), 0);
    QVERIFY(!manager->user());
    QCOMPARE(manager->remainingTime(), -1);
    QCOMPARE(log.texts(QtWarningMsg), QStringList { "[SessionManager] Session expired" });
    QVERIFY(log.texts(QtInfoMsg).contains(QStringLiteral("[SessionManager] User logged-out : ORUV, Admin")));

    // Single-shot: nothing more happens, also once the session's time would have run out again.
    TestTime::afterDeadline(ShortSessionMs);
    QCOMPARE(activeSpy.count(), 1);
    QCOMPARE(log.count(QStringLiteral("Session expired")), 1);
}

// The manager follows Config changes while it runs: the session and its user stay, the user's PIN
// becomes the new value, the old PIN is now denied and the new one is granted.
void TstSessionManager::pinChangeKeepsSessionAndAppliesToNextLogin()
{
    auto manager = makeManager();
    manager->loginRequest(DefaultPin);
    QSignalSpy activeSpy(manager.get(), &SessionManager::sessionActiveChanged);

    m_config->set(QStringLiteral("gui/settingsPin"), QStringLiteral("2468"));

    QVERIFY(manager->sessionActive());
    QCOMPARE(activeSpy.count(), 0);
    QVERIFY(manager->user());
    QCOMPARE(manager->user()->pin(), QStringLiteral("2468"));

    QSignalSpy deniedSpy(manager.get(), &SessionManager::accessDenied);
    QSignalSpy grantedSpy(manager.get(), &SessionManager::accessGranted);
    manager->loginRequest(DefaultPin);
    QCOMPARE(deniedSpy.count(), 1);
    manager->loginRequest(QStringLiteral("2468"));
    QCOMPARE(grantedSpy.count(), 1);
}

// QCOMPARE passes because QString treats a null and an empty string as equal. Neither form of
// empty entry opens a session, and each request is denied.
void TstSessionManager::emptyPinNeverGrants()
{
    m_config->set(QStringLiteral("gui/settingsPin"), QStringLiteral(""));
    QCOMPARE(m_config->get(QStringLiteral("gui/settingsPin")).toString(), QString());
    auto manager = makeManager();
    QSignalSpy grantedSpy(manager.get(), &SessionManager::accessGranted);
    QSignalSpy deniedSpy(manager.get(), &SessionManager::accessDenied);

    manager->loginRequest(QString());
    manager->loginRequest(QStringLiteral(""));

    QVERIFY(!manager->sessionActive());
    QCOMPARE(grantedSpy.count(), 0);
    QCOMPARE(deniedSpy.count(), 2);
}

// The second entry is wrong and the logout ends the first session, so no user is left. Each debug
// line holds one star per entered character: "90817" gives five, and "55231 " with its blank gives
// six.
void TstSessionManager::pinNeverLogged()
{
    m_config->set(QStringLiteral("gui/settingsPin"), QStringLiteral("90817"));
    auto manager = makeManager();
    LogCapture log;

    manager->loginRequest(QStringLiteral("90817"));
    manager->loginRequest(QStringLiteral("55231 "));
    manager->logoutRequest();

    QVERIFY(manager->user() == nullptr);
    QCOMPARE(log.count(QStringLiteral("90817")), 0);
    QCOMPARE(log.count(QStringLiteral("55231")), 0);
    // The debug line shows only how long the entry was.
    QCOMPARE(log.texts(QtDebugMsg),
        (QStringList {
            "[SessionManager] Entered PIN    : *****", "[SessionManager] Entered PIN    : ******" }));
}

// resetTimer sets the countdown back to the full session length without emitting a change.
void TstSessionManager::resetTimer()
{
    auto manager = makeManager(2000);
    manager->loginRequest(DefaultPin);
    QTRY_VERIFY_WITH_TIMEOUT(manager->remainingTime() < 1800, TestTime::signal());
    QSignalSpy activeSpy(manager.get(), &SessionManager::sessionActiveChanged);

    manager->resetTimer();

    QVERIFY(manager->remainingTime() > 1800);
    QVERIFY(manager->sessionActive());
    QCOMPARE(activeSpy.count(), 0);
}

// Without a session, resetTimer starts nothing. The two changes counted come from the login and
// the logout, and waiting past the short deadline adds no expiry.
void TstSessionManager::resetTimerWithoutSession()
{
    auto manager = makeManager(ShortSessionMs);
    QSignalSpy activeSpy(manager.get(), &SessionManager::sessionActiveChanged);
    LogCapture log;

    manager->resetTimer();
    QCOMPARE(manager->remainingTime(), -1);

    // After a logout too: the timer stays off and nothing fires.
    manager->loginRequest(DefaultPin);
    manager->logoutRequest();
    manager->resetTimer();
    QCOMPARE(manager->remainingTime(), -1);
    QCOMPARE(activeSpy.count(), 2);
    TestTime::afterDeadline(ShortSessionMs);
    QCOMPARE(activeSpy.count(), 2);
    QVERIFY(!manager->sessionActive());
    QCOMPARE(log.count(QStringLiteral("Session expired")), 0);
}

// Worked rows: "wwwwrowwww" has four wrong PINs, a grant that resets the count, a logout, then
// only four more, so it stays unlocked. "wwwwwr" locks on the fifth wrong PIN, and the right one
// is refused. "rwwwww" shows that wrong PINs entered during a session also count.
void TstSessionManager::pinLock_data()
{
    // Entries in order: w a wrong PIN, r the right one, o a logout.
    QTest::addColumn<QString>("entries");
    QTest::addColumn<bool>("locked");
    // Expected number of accessGranted emissions for the whole sequence.
    QTest::addColumn<int>("granted");

    QTest::newRow("four wrong") << "wwww" << false << 0;
    QTest::newRow("five wrong") << "wwwww" << true << 0;
    QTest::newRow("right one resets the count") << "wwwwrowwww" << false << 1;
    QTest::newRow("five after the right one") << "wwwwrowwwww" << true << 1;
    QTest::newRow("locked: the right one is refused") << "wwwwwr" << true << 0;
    QTest::newRow("locked: more wrong ones are refused too") << "wwwwwwwwww" << true << 0;
    QTest::newRow("wrong ones during a session count") << "rwwwww" << true << 1;
}

void TstSessionManager::pinLock()
{
    QFETCH(QString, entries);
    QFETCH(bool, locked);
    QFETCH(int, granted);

    // The production lock: it cannot end within the synchronous calls below.
    auto manager = makeManager();
    QSignalSpy grantedSpy(manager.get(), &SessionManager::accessGranted);
    QSignalSpy deniedSpy(manager.get(), &SessionManager::accessDenied);
    QSignalSpy lockSpy(manager.get(), &SessionManager::pinLockedChanged);
    LogCapture log;

    // 'o' logs out, 'r' enters DefaultPin and any other character enters a wrong PIN.
    for (const QChar entry : entries) {
        if (entry == QLatin1Char('o'))
            manager->logoutRequest();
        else
            manager->loginRequest(entry == QLatin1Char('r') ? DefaultPin : QStringLiteral("1234"));
    }

    QCOMPARE(manager->pinLocked(), locked);
    QCOMPARE(manager->property("pinLocked").toBool(), locked);
    // The lock signal fires once, however many entries follow while locked.
    QCOMPARE(lockSpy.count(), locked ? 1 : 0);
    QCOMPARE(grantedSpy.count(), granted);
    // Every login request, refused while locked or not, ends in exactly one granted or denied
    // signal, and a logout emits neither; "wwwwwr" gives 0 + 6 = 6.
    QCOMPARE(grantedSpy.count() + deniedSpy.count(),
        entries.count(QLatin1Char('w')) + entries.count(QLatin1Char('r')));
    // Written once, when the lock starts.
    QCOMPARE(log.count(
                 QStringLiteral("[SessionManager] WARN: 5 wrong PINs in a row, PIN entry locked for 60 sec")),
        locked ? 1 : 0);
    // Neither PIN shows in any line.
    QCOMPARE(log.count(DefaultPin), 0);
    QCOMPARE(log.count(QStringLiteral("1234")), 0);
}

void TstSessionManager::pinLockEnds()
{
    // A short lock, so the test can wait for it to end.
    constexpr int ShortLockMs = 300;
    auto manager = makeManager(SessionManager::SessionTimeoutMs, ShortLockMs);
    QSignalSpy grantedSpy(manager.get(), &SessionManager::accessGranted);
    QSignalSpy deniedSpy(manager.get(), &SessionManager::accessDenied);
    QSignalSpy lockSpy(manager.get(), &SessionManager::pinLockedChanged);
    LogCapture log;

    // The page learns of the lock before the denial that caused it.
    QStringList order;
    connect(manager.get(), &SessionManager::pinLockedChanged, this,
        [&order, &manager] { order << (manager->pinLocked() ? "locked" : "unlocked"); });
    connect(manager.get(), &SessionManager::accessDenied, this, [&order] { order << "denied"; });
    for (int i = 0; i < SessionManager::MaxWrongPins; ++i)
        manager->loginRequest(QStringLiteral("0000"));
    // The list reads four denials, then the lock, then the fifth denial.
    QCOMPARE(order, QStringList({ "denied", "denied", "denied", "denied", "locked", "denied" }));
    // While locked, even the right PIN is refused, with one warning of its own.
    manager->loginRequest(DefaultPin);
    QVERIFY(!manager->sessionActive());
    QCOMPARE(log.count(QStringLiteral("[SessionManager] WARN: PIN entry is locked, request refused")), 1);

    // The lock ends by itself; the right PIN then opens a session and the count starts again.
    QVERIFY(lockSpy.wait(TestTime::signal()));
    QVERIFY(!manager->pinLocked());
    QCOMPARE(lockSpy.count(), 2);
    QVERIFY(log.contains(QStringLiteral("[SessionManager] PIN entry unlocked")));
    manager->loginRequest(DefaultPin);
    QVERIFY(manager->sessionActive());
    QCOMPARE(grantedSpy.count(), 1);
    // The count started again after the grant, so one fewer than MaxWrongPins leaves entry
    // unlocked.
    for (int i = 0; i < SessionManager::MaxWrongPins - 1; ++i)
        manager->loginRequest(QStringLiteral("0000"));
    QVERIFY(!manager->pinLocked());
    // Wrong PINs up to the lock, one refused right PIN and the later wrong ones: with the five
    // shown above that is 5 + 1 + 4 = 10.
    QCOMPARE(deniedSpy.count(), SessionManager::MaxWrongPins + 1 + SessionManager::MaxWrongPins - 1);
    QCOMPARE(log.count(DefaultPin), 0);
    QCOMPARE(log.count(QStringLiteral("0000")), 0);
}

// A QCoreApplication without GUI runs the tests; its event loop drives the timers during QTRY and
// wait.
QTEST_GUILESS_MAIN(TstSessionManager)
#include "tst_SessionManager.moc"
