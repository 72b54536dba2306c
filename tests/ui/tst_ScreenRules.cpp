/*
 * Exercises ScreenRules as pure decisions over a Situation made of terminal state, terminal type,
 * reason text, maintenance flag and current screen, with nothing else running. idle and
 * maintenance return a Choice: the next screen, where empty means the current one stays, a
 * time-out, where -1 means none is started, and whether a running timer must be kept. Static
 * helpers map transaction session states, card test records and display-off settings to a Showing
 * or a display action. A single rules object is built with the two time-outs that the expected
 * values refer to, and each data row is checked field by field with QTEST.
 */
#include "ui/ScreenRules.h"
#include "ui/Test.h"

#include <QtTest>

#include <limits>

namespace {

// Expected back as the time-out when the terminal is still initialising (InitMs) or when the login
// page opens (LoginMs).
constexpr int InitMs = 30000;
constexpr int LoginMs = 15000;

// Type matching is exact, so the same word in lower case falls through to the collection screen.
const QString Vending = QStringLiteral("CARD_VENDING_MACHINE");
const QString Collection = QStringLiteral("CARD_COLLECTION_MACHINE");
// Only this exact reason leads to the registration page; any other reason, even the same words in
// another case, is an ordinary error.
const QString NotRegistered = QStringLiteral("Terminal not registered");

ScreenRules::Situation situation(Terminal::State state, const QString& type, const QString& reason,
    bool maintenance, const QString& screen)
{
    ScreenRules::Situation now;
    now.terminalState = state;
    now.terminalType = type;
    now.terminalReason = reason;
    now.maintenance = maintenance;
    now.screen = screen;
    return now;
}

// A record of `cards` cards of which `done` are through, ended as `passed` says.
Test record(const QString& mode, int cards, int done, bool passed, const QString& error = QString())
{
    // Each incrCardIndex counts one more card as done; a failed record carries the error text and
    // a default Tag::Ptr.
    Test test = Test::create(mode, cards, QStringLiteral("id"));
    for (int i = 0; i < done; ++i)
        test.incrCardIndex();
    if (passed)
        test.setPass();
    else
        test.setFail(error, Tag::Ptr());
    return test;
}

} // namespace

// The screen rules on their own: what the display shows for each state of the terminal, the
// transaction, the maintenance login and the card tests, with no lane and no broker.
class TstScreenRules : public QObject {
    Q_OBJECT

private slots:
    void idle_data();
    void idle();
    void maintenanceButton_data();
    void maintenanceButton();
    void outOfOrder_data();
    void outOfOrder();
    void transaction_data();
    void transaction();
    void cardTests();
    void displayOff_data();
    void displayOff();
    void displayOffInterval_data();
    void displayOffInterval();

private:
    // Shared by every idle and maintenance row; it is only queried, never changed.
    const ScreenRules m_rules { InitMs, LoginMs };
};

void TstScreenRules::idle_data()
{
    QTest::addColumn<Terminal::State>("state");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("maintenance");
    QTest::addColumn<QString>("screen");
    // True when the login page itself is being closed, which lets a pending error or stop replace
    // it.
    QTest::addColumn<bool>("leavingLogin");
    QTest::addColumn<QString>("next");
    QTest::addColumn<int>("timeoutMs");
    // True when a time-out already running, such as the login page's, must not be cancelled.
    QTest::addColumn<bool>("keepTimer");

    const QString none;
    // While initialising, the busy screen is chosen again together with an InitMs time-out.
    QTest::newRow("initialising: busy, asked again")
        << Terminal::Init << none << none << false << "Busy" << false << "Busy" << InitMs << false;
    QTest::newRow("ready vending") << Terminal::Ready << Vending << none << false << "Busy" << false
                                   << "DispenseScreen" << -1 << false;
    QTest::newRow("ready collection") << Terminal::Ready << Collection << none << false << "Busy" << false
                                      << "CollectScreen" << -1 << false;
    QTest::newRow("ready, type in other case") << Terminal::Ready << Vending.toLower() << none << false
                                               << "Busy" << false << "CollectScreen" << -1 << false;
    // A ready terminal replaces the login page with its idle screen when no maintenance session
    // holds it.
    QTest::newRow("ready takes the login page")
        << Terminal::Ready << Vending << none << false << "Login" << false << "DispenseScreen" << -1 << false;
    QTest::newRow("not registered") << Terminal::Error << Vending << NotRegistered << false
                                    << "DispenseScreen" << false << "InitPage" << -1 << false;
    QTest::newRow("Not Registered, other case")
        << Terminal::Error << Vending << "Terminal Not Registered" << false << "DispenseScreen" << false
        << "OutOfOrder" << -1 << false;
    QTest::newRow("error") << Terminal::Error << Vending << "Barrier error" << false << "DispenseScreen"
                           << false << "OutOfOrder" << -1 << false;
    // An error leaves the login page in place and keeps its timer running; once leavingLogin is
    // set, the row below shows the error's screen is chosen.
    QTest::newRow("error spares a PIN being typed")
        << Terminal::Error << Vending << "Barrier error" << false << "Login" << false << none << -1 << true;
    QTest::newRow("error after the login page") << Terminal::Error << Vending << NotRegistered << false
                                                << "Login" << true << "InitPage" << -1 << false;
    QTest::newRow("busy: the screen stays")
        << Terminal::Busy << Vending << none << false << "Success" << false << none << -1 << false;
    // A stop also keeps the login page and its timer until the page is left, then shows the busy
    // screen.
    QTest::newRow("stopped keeps the login time-out")
        << Terminal::Stopped << Vending << none << false << "Login" << false << none << -1 << true;
    QTest::newRow("stopped after the login page")
        << Terminal::Stopped << Vending << none << false << "Login" << true << "Busy" << -1 << false;
    QTest::newRow("stopped: the menu closes with its session")
        << Terminal::Stopped << Vending << none << false << "Settings" << false << "Busy" << -1 << false;
    QTest::newRow("busy: the menu closes with its session")
        << Terminal::Busy << Vending << none << false << "Settings" << false << "Busy" << -1 << false;
    // A maintenance session holds the menu and the login page through any state, while other
    // screens give way to the idle or error screen; only a busy terminal leaves a Success screen
    // standing.
    QTest::newRow("maintenance holds the menu")
        << Terminal::Ready << Vending << none << true << "Settings" << false << none << -1 << false;
    QTest::newRow("maintenance holds through errors")
        << Terminal::Error << Vending << NotRegistered << true << "Settings" << true << none << -1 << false;
    QTest::newRow("maintenance holds the login page")
        << Terminal::Ready << Vending << none << true << "Login" << false << none << -1 << false;
    QTest::newRow("maintenance: a vehicle's last screen gives way")
        << Terminal::Ready << Vending << none << true << "Success" << false << "DispenseScreen" << -1
        << false;
    QTest::newRow("maintenance: a test's screen gives way to the error")
        << Terminal::Error << Collection << "Barrier error" << true << "Success" << false << "OutOfOrder"
        << -1 << false;
    QTest::newRow("maintenance, busy: a test's screen stays")
        << Terminal::Busy << Vending << none << true << "Success" << false << none << -1 << false;
}

void TstScreenRules::idle()
{
    QFETCH(Terminal::State, state);
    QFETCH(QString, type);
    QFETCH(QString, reason);
    QFETCH(bool, maintenance);
    QFETCH(QString, screen);
    QFETCH(bool, leavingLogin);

    const ScreenRules::Choice choice
        = m_rules.idle(situation(state, type, reason, maintenance, screen), leavingLogin);
    QTEST(choice.screen, "next");
    QTEST(choice.timeoutMs, "timeoutMs");
    QTEST(choice.keepTimer, "keepTimer");
}

void TstScreenRules::maintenanceButton_data()
{
    QTest::addColumn<Terminal::State>("state");
    QTest::addColumn<bool>("maintenance");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("next");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("keepTimer");

    // Outside a session the button opens the login page with LoginMs and, pressed again there,
    // returns to the idle or error screen; inside a session it opens the menu and keeps the timer.
    QTest::newRow("idle screen: login page for a while") << Terminal::Ready << false << "DispenseScreen"
                                                         << "Login" << LoginMs << false;
    QTest::newRow("out of order: login page") << Terminal::Error << false << "OutOfOrder"
                                              << "Login" << LoginMs << false;
    QTest::newRow("login page toggles back") << Terminal::Ready << false << "Login"
                                             << "DispenseScreen" << -1 << false;
    QTest::newRow("login page gives way to the error") << Terminal::Error << false << "Login"
                                                       << "OutOfOrder" << -1 << false;
    // No idle screen to go back to: the busy one, with no time-out left running.
    QTest::newRow("login page, terminal stopped") << Terminal::Stopped << false << "Login"
                                                  << "Busy" << -1 << false;
    QTest::newRow("in a session: the menu") << Terminal::Ready << true << "DispenseScreen"
                                            << "Settings" << -1 << true;
    QTest::newRow("in a session on the login page") << Terminal::Error << true << "Login"
                                                    << "Settings" << -1 << true;
}

void TstScreenRules::maintenanceButton()
{
    QFETCH(Terminal::State, state);
    QFETCH(bool, maintenance);
    QFETCH(QString, screen);

    const ScreenRules::Choice choice = m_rules.maintenance(
        situation(state, Vending, QStringLiteral("Barrier error"), maintenance, screen));
    QTEST(choice.screen, "next");
    QTEST(choice.timeoutMs, "timeoutMs");
    QTEST(choice.keepTimer, "keepTimer");
}

void TstScreenRules::outOfOrder_data()
{
    QTest::addColumn<QString>("screen");
    QTest::addColumn<bool>("maintenance");
    QTest::addColumn<bool>("allowed");

    // Out of order may replace only idle, out-of-order and error screens outside a session; the
    // login and registration pages never give way to it.
    QTest::newRow("idle screen") << "DispenseScreen" << false << true;
    QTest::newRow("already out of order") << "OutOfOrder" << false << true;
    QTest::newRow("transaction error") << "ErrorScreen" << false << true;
    QTest::newRow("login page") << "Login" << false << false;
    QTest::newRow("registration page") << "InitPage" << false << false;
    QTest::newRow("maintenance session") << "DispenseScreen" << true << false;
    QTest::newRow("menu") << "Settings" << true << false;
}

void TstScreenRules::outOfOrder()
{
    QFETCH(QString, screen);
    QFETCH(bool, maintenance);
    QTEST(ScreenRules::allowsOutOfOrder(situation(Terminal::Ready, Vending, QString(), maintenance, screen)),
        "allowed");
}

void TstScreenRules::transaction_data()
{
    QTest::addColumn<Session::State>("state");
    QTest::addColumn<bool>("buttonPressed");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("message");

    // Actions are compared as ints through one column: Keep leaves the screen as it is, Idle
    // returns to the idle screen and Show displays the given screen and message.
    const int keep = ScreenRules::Showing::Keep;
    const int idle = ScreenRules::Showing::Idle;
    const int show = ScreenRules::Showing::Show;
    const QString none;
    QTest::newRow("idle") << Session::Idle << false << idle << none << none;
    QTest::newRow("waiting for the driver") << Session::WaitUser << true << idle << none << none;
    // Collecting data shows the busy screen only after the button press; without it the idle
    // screen stays.
    QTest::newRow("collecting data, button pressed") << Session::DataCollect << true << show << "Busy"
                                                     << "Please wait";
    QTest::newRow("collecting data, no button") << Session::DataCollect << false << idle << none << none;
    QTest::newRow("permission") << Session::Permission << false << show << "Busy"
                                << "Please wait";
    QTest::newRow("card") << Session::CardProcess << true << show << "Busy"
                          << "Please wait";
    QTest::newRow("collect") << Session::WaitCollect << false << show << "Success"
                             << "Please collect your card";
    QTest::newRow("exit") << Session::Exit << false << show << "Success"
                          << "Thank you";
    QTest::newRow("after the exit") << Session::PostExit << false << show << "Success"
                                    << "Thank you";
    // The error row shows the message handed to transaction, here "Card rejected".
    QTest::newRow("error") << Session::Error << false << show << "ErrorScreen"
                           << "Card rejected";
    // A stopped session keeps the screen even when the button was pressed.
    QTest::newRow("stopped: nothing changes") << Session::Stopped << true << keep << none << none;
}

void TstScreenRules::transaction()
{
    QFETCH(Session::State, state);
    QFETCH(bool, buttonPressed);

    const ScreenRules::Showing showing
        = ScreenRules::transaction(state, buttonPressed, QStringLiteral("Card rejected"));
    // Cast to int so it compares against the int action column.
    QTEST(int(showing.action), "action");
    QTEST(showing.screen, "screen");
    QTEST(showing.message, "message");
}

void TstScreenRules::cardTests()
{
    const auto check
        = [](const ScreenRules::Showing& showing, const QString& screen, const QString& message) {
              return showing.action == ScreenRules::Showing::Show && showing.screen == screen
                  && showing.message == message;
          };
    QVERIFY(check(ScreenRules::testStarted(QStringLiteral("dispense")), "Busy", "Dispensing card"));
    QVERIFY(check(ScreenRules::testStarted(QStringLiteral("acceptEject")), "Busy", "Insert card"));
    // Only the exact mode dispenses.
    QVERIFY(check(ScreenRules::testStarted(QStringLiteral("Dispense")), "Busy", "Insert card"));
    // An empty mode also gets the insert-card message.
    QVERIFY(check(ScreenRules::testStarted(QString()), "Busy", "Insert card"));

    Test running = Test::create(QStringLiteral("dispense"), 3, QStringLiteral("id"));
    running.incrCardIndex();
    // After one incrCardIndex of three cards the text reads 1 of 3, and 33.3 percent shows as 33.
    QVERIFY(check(ScreenRules::testProgress(running), "Busy", "Test 1 of 3 (33%)"));

    // A passed record shows the Success screen; a failed one shows ErrorScreen with the error text
    // on a second line.
    QVERIFY(check(ScreenRules::testFinished(record(QStringLiteral("dispense"), 2, 2, true)), "Success",
        "Success 2 of 2 (100%)"));
    QVERIFY(
        check(ScreenRules::testFinished(record(QStringLiteral("acceptEject"), 4, 1, false, "No card found")),
            "ErrorScreen", "Failed 1 of 4 (25%)\nNo card found"));
    // Zero cards gives 0%, with no division by zero.
    QVERIFY(check(ScreenRules::testFinished(record(QStringLiteral("dispense"), 0, 0, false, "Cancelled")),
        "ErrorScreen", "Failed 0 of 0 (0%)\nCancelled"));
}

void TstScreenRules::displayOff_data()
{
    QTest::addColumn<QString>("screen");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("action");

    // A positive minute count starts the display-off timer on the out-of-order and out-of-service
    // screens and stops it on any other screen.
    QTest::newRow("out of order") << "OutOfOrder" << 3 << int(ScreenRules::DisplayStart);
    QTest::newRow("out of service") << "OutOfService" << 1 << int(ScreenRules::DisplayStart);
    QTest::newRow("idle screen") << "DispenseScreen" << 3 << int(ScreenRules::DisplayStop);
    QTest::newRow("login page") << "Login" << 3 << int(ScreenRules::DisplayStop);
    // Zero or a negative count means the feature is off, so the timer is left as it is on every
    // screen.
    QTest::newRow("off: out of order") << "OutOfOrder" << 0 << int(ScreenRules::DisplayKeep);
    QTest::newRow("off: idle screen") << "DispenseScreen" << 0 << int(ScreenRules::DisplayKeep);
    QTest::newRow("negative counts as off") << "OutOfOrder" << -5 << int(ScreenRules::DisplayKeep);
}

void TstScreenRules::displayOff()
{
    QFETCH(QString, screen);
    QFETCH(int, minutes);
    QTEST(int(ScreenRules::displayOff(screen, minutes)), "action");
}

void TstScreenRules::displayOffInterval_data()
{
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("ms");

    // The interval is minutes times 60000 ms: 3 gives 180000, and 35791 gives 2147460000, which
    // still fits in an int.
    QTest::newRow("3 min") << 3 << 180000;
    QTest::newRow("largest that fits") << 35791 << 2147460000;
    // 35792 minutes would be 2147520000 ms, past the int limit of 2147483647, so the interval is
    // clamped to that limit instead of overflowing.
    QTest::newRow("one beyond: the longest interval") << 35792 << std::numeric_limits<int>::max();
    // Even the largest count clamps to the limit rather than wrapping to a negative value.
    QTest::newRow("largest count") << std::numeric_limits<int>::max() << std::numeric_limits<int>::max();
}

void TstScreenRules::displayOffInterval()
{
    QFETCH(int, minutes);
    QTEST(ScreenRules::displayOffMs(minutes), "ms");
}

QTEST_GUILESS_MAIN(TstScreenRules)
#include "tst_ScreenRules.moc"
