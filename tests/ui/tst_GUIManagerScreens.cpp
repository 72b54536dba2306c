/*
 * Tests which screen and message GUIManager shows, and how its screen and display-off timers run,
 * from session states, the terminal's readiness and type, the maintenance login, broker losses and
 * its own time-outs. Each test function and data row gets a fresh GuiRig from init, destroyed in
 * cleanup. The first group builds only the GUI with makeGui, so the terminal has no type and its
 * idle screen is OutOfOrder; the second starts the simulated lane with start() and drives
 * vehicles, cards, jams and broker stops through it. Screens are read from gui.screen(), the rig's
 * shown list or the info log, and timers are inspected directly.
 */
#include "ui/GuiRig.h"

#include "support/TestTime.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <limits>

namespace {

// Short time-out for screen timers, the login page, session expiry and the PIN lock, so the QTRY
// waits bounded by TestTime::step() see it run out; TestTime::afterDeadline(kShortTimerMs) waits
// past it to prove something did not fire.
constexpr int kShortTimerMs = 300;

} // namespace

// Which screen the root object shows: from the terminal's readiness and type, the transaction's
// state, the maintenance login, broker losses and the screen timers.
class TstGUIManagerScreens : public QObject {
    Q_OBJECT

private slots:
    // initTestCase runs once before all tests; init and cleanup run around every test function and
    // every data row.
    void initTestCase();
    void init();
    void cleanup();

    // Without a lane: the terminal lacks its type, so the idle screen is "OutOfOrder".
    void startUpShowsBusyThenTheIdleScreen();
    void transactionStates_data();
    void transactionStates();
    void sameScreenWithoutTimeoutKeepsTheTimer();
    void sameScreenWithTimeoutRestartsTheTimer();
    void otherScreenStopsTheTimer();
    void expiredTimerChoosesTheIdleScreen();
    void maintenanceButtonTogglesLogin();
    void loginPageSurvivesTerminalErrors();
    void loginPageTimesOutToTheErrorScreen();
    void maintenanceSessionHoldsTheScreen();
    void maintenanceSessionExpires();
    void pinLockReachesThePage();
    void outOfOrderRequest_data();
    void outOfOrderRequest();
    void displayOffTimer_data();
    void displayOffTimer();
    void unregisteredTerminalShowsInitPage();
    void powerScreens_data();
    void powerScreens();
    void exitLeavesTheEventLoop();

    // With the simulated lane.
    void readyTerminalShowsItsTypesScreen_data();
    void readyTerminalShowsItsTypesScreen();
    void vehicleAtTheEntrance();
    void brokerLossShowsOutOfOrderUntilBack();
    void brokerLossWhileACardIsHeldOut();
    void loginPageGivesBackTheCardHeldOut_data();
    void loginPageGivesBackTheCardHeldOut();
    void maintenanceSessionGivesBackTheIdleScreen();
    void brokerLossLeavesInitPage();
    void maintenanceSessionOutlastsReadiness();
    void maintenancePageOutlastsATransaction_data();
    void maintenancePageOutlastsATransaction();
    void powerRequestsReachTheInspector();

private:
    // What happens to the terminal while a technician is on a maintenance page.
    enum LaneEvent { TerminalStateChanges, TerminalTypeChanges, BrokerComesBack };

    // A driver at the entrance with the card held out, which waits longer than any test step.
    bool holdCardOut();

    // Built in init and reset in cleanup, so no timer, broker state or removed id file carries
    // over into the next test or row.
    std::unique_ptr<GuiRig> m_rig;
};

void TstGUIManagerScreens::initTestCase()
{
    QCoreApplication::setApplicationVersion(QStringLiteral("0.0.3-60-g6fa1c8b"));
}

void TstGUIManagerScreens::init()
{
    m_rig = std::make_unique<GuiRig>();
    // A failure here fails the current test before its body runs.
    QVERIFY(m_rig->env.isValid());
    // A registered terminal: without a lane its only fault is the missing type.
    m_rig->setApiKey(QStringLiteral("lane-key"));
}

void TstGUIManagerScreens::cleanup()
{
    m_rig.reset();
}

void TstGUIManagerScreens::startUpShowsBusyThenTheIdleScreen()
{
    GUIManager& gui = m_rig->makeGui();
    QStringList screens;
    // Collects the screens set so far from the info log, in order, with the prefix cut off;
    // value() gives an empty string past the end, so a missing entry fails the comparison instead
    // of reading out of range.
    for (const QString& line : m_rig->log.texts(QtInfoMsg)) {
        if (line.startsWith(QLatin1String("[GUIManager] Setting screen : ")))
            screens << line.mid(int(qstrlen("[GUIManager] Setting screen : ")));
    }
    // The start-up Busy screen carries a 10000 ms time-out, which the idle choice replaces.
    QCOMPARE(screens.value(0), QStringLiteral("Busy (timeout=10000 msec)"));
    QCOMPARE(screens.value(1), QStringLiteral("OutOfOrder"));
    QCOMPARE(gui.screen(), QStringLiteral("OutOfOrder"));
    QCOMPARE(gui.terminal().reason(), QStringLiteral("Missing Terminal type"));
    // The idle choice stopped the start-up time-out; the message stays for the next screens.
    QVERIFY(!gui.screenTimer().isActive());
    QCOMPARE(gui.message(), QStringLiteral("Initializing"));
}

// Each row: the session state to enter, whether the driver pressed the button, and the screen and
// message expected after it.
void TstGUIManagerScreens::transactionStates_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("buttonPressed");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("message");

    // Idle and WaitUser leave the idle screen, which without a terminal type is OutOfOrder, with
    // an empty message.
    QTest::newRow("Idle") << int(Session::Idle) << false << "OutOfOrder"
                          << "";
    QTest::newRow("WaitUser") << int(Session::WaitUser) << true << "OutOfOrder"
                              << "";
    // DataCollect shows Busy only once the driver has pressed the button; without it the idle
    // screen stays.
    QTest::newRow("DataCollect, button pressed") << int(Session::DataCollect) << true << "Busy"
                                                 << "Please wait";
    QTest::newRow("DataCollect, no button") << int(Session::DataCollect) << false << "OutOfOrder"
                                            << "";
    QTest::newRow("Permission") << int(Session::Permission) << false << "Busy"
                                << "Please wait";
    QTest::newRow("CardProcess") << int(Session::CardProcess) << false << "Busy"
                                 << "Please wait";
    QTest::newRow("WaitCollect") << int(Session::WaitCollect) << false << "Success"
                                 << "Please collect your card";
    QTest::newRow("Exit") << int(Session::Exit) << false << "Success"
                          << "Thank you";
    QTest::newRow("PostExit") << int(Session::PostExit) << false << "Success"
                              << "Thank you";
    // The Error row expects the session's own error text, set by the test body, as the message.
    QTest::newRow("Error") << int(Session::Error) << false << "ErrorScreen"
                           << "Card could not be written";
    // Stopped changes nothing: the baseline screen and message set in the body must survive.
    QTest::newRow("Stopped: unchanged") << int(Session::Stopped) << false << "Settings"
                                        << "before";
}

void TstGUIManagerScreens::transactionStates()
{
    QFETCH(int, state);
    QFETCH(bool, buttonPressed);
    QFETCH(QString, screen);
    QFETCH(QString, message);

    GUIManager& gui = m_rig->makeGui();
    Session* session = m_rig->session();
    // No engine runs without a type: the test drives the transaction itself.
    QVERIFY(!gui.terminal().engine());
    // The session starts from a different state so entering the row's state is a change: Stopped
    // for every row but the Stopped row, which starts from Idle.
    session->setState(state == Session::Stopped ? Session::Idle : Session::Stopped);
    session->setButtonPressed(buttonPressed);
    session->setError(QStringLiteral("Card could not be written"));
    // Settings and "before" are a baseline no row expects, so any row that leaves them visibly
    // acted.
    gui.setScreen(QStringLiteral("Settings"));
    gui.setMessage(QStringLiteral("before"));

    // The message is in place before the screen changes.
    QStringList messageAtChange;
    // One entry equal to the expected message proves the message was set first and the screen
    // changed once; the Stopped row expects no screen change at all.
    connect(&gui, &GUIManager::screenChanged, this, [&] { messageAtChange << gui.message(); });
    session->setState(Session::State(state));
    QCOMPARE(gui.screen(), screen);
    QCOMPARE(gui.message(), message);
    if (screen != QLatin1String("Settings"))
        QCOMPARE(messageAtChange, QStringList { message });
    else
        QVERIFY(messageAtChange.isEmpty());
    // None of the transaction screens leaves a screen time-out running.
    QVERIFY(!gui.screenTimer().isActive());
}

void TstGUIManagerScreens::sameScreenWithoutTimeoutKeepsTheTimer()
{
    GUIManager& gui = m_rig->makeGui();
    gui.setScreen(QStringLiteral("Busy"), kShortTimerMs);
    QSignalSpy changed(&gui, &GUIManager::screenChanged);
    // The same screen without a time-out emits nothing and leaves the 300 ms timer running as it
    // was.
    gui.setScreen(QStringLiteral("Busy"));
    QCOMPARE(changed.count(), 0);
    QVERIFY(gui.screenTimer().isActive());
    // ...and it fires.
    QTRY_COMPARE_WITH_TIMEOUT(gui.screen(), QStringLiteral("OutOfOrder"), TestTime::step());
}

void TstGUIManagerScreens::sameScreenWithTimeoutRestartsTheTimer()
{
    GUIManager& gui = m_rig->makeGui();
    gui.setScreen(QStringLiteral("Busy"), 1000);
    QSignalSpy changed(&gui, &GUIManager::screenChanged);
    // The same screen with a new time-out counts as a change: one screenChanged, the interval
    // replaced from 1000 to 5000 ms, and the timer started afresh, since more than 4000 ms remain.
    gui.setScreen(QStringLiteral("Busy"), 5000);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(gui.screenTimer().interval(), 5000);
    QVERIFY(gui.screenTimer().remainingTime() > 4000);
    QVERIFY(m_rig->log.contains(QStringLiteral("[GUIManager] Setting screen : Busy (timeout=5000 msec)")));
}

void TstGUIManagerScreens::otherScreenStopsTheTimer()
{
    GUIManager& gui = m_rig->makeGui();
    gui.setScreen(QStringLiteral("Success"), kShortTimerMs);
    // Another screen without a time-out stops the timer; waiting past its 300 ms deadline shows it
    // never fired.
    gui.setScreen(QStringLiteral("ErrorScreen"));
    QVERIFY(!gui.screenTimer().isActive());
    TestTime::afterDeadline(kShortTimerMs);
    QCOMPARE(gui.screen(), QStringLiteral("ErrorScreen"));
}

void TstGUIManagerScreens::expiredTimerChoosesTheIdleScreen()
{
    GUIManager& gui = m_rig->makeGui();
    gui.setScreen(QStringLiteral("Success"), kShortTimerMs);
    // When the timer runs out the idle screen is chosen, here OutOfOrder, and the time-out is
    // logged with the screen it ended.
    QTRY_COMPARE_WITH_TIMEOUT(gui.screen(), QStringLiteral("OutOfOrder"), TestTime::step());
    QVERIFY(m_rig->log.contains(QStringLiteral("[GUIManager] Screen timeout : Success")));

    // A time-out that cannot be a timer's returns to the idle screen at once instead of never.
    gui.setScreen(QStringLiteral("Success"), -5);
    QTRY_COMPARE_WITH_TIMEOUT(gui.screen(), QStringLiteral("OutOfOrder"), TestTime::step());
}

void TstGUIManagerScreens::maintenanceButtonTogglesLogin()
{
    GUIManager& gui = m_rig->makeGui();
    // The first press opens the PIN page with a 15000 ms time-out.
    gui.setMaintenanceScreen();
    QCOMPARE(gui.screen(), QStringLiteral("Login"));
    QVERIFY(gui.screenTimer().isActive());
    QCOMPARE(gui.screenTimer().interval(), 15000);

    // Pressed again it takes the PIN page away, with no time-out left running.
    gui.setMaintenanceScreen();
    QCOMPARE(gui.screen(), QStringLiteral("OutOfOrder"));
    QVERIFY(!gui.screenTimer().isActive());
}

void TstGUIManagerScreens::loginPageSurvivesTerminalErrors()
{
    GUIManager& gui = m_rig->makeGui();
    gui.setMaintenanceScreen();
    QSignalSpy stateChanged(&gui.terminal(), &Terminal::stateChanged);
    // Removing the serial number file makes the terminal report a missing device id and change
    // state, yet the PIN page and its timer stay.
    QVERIFY(QFile::remove(m_rig->idPath(QStringLiteral("serialnumber"))));
    QTRY_COMPARE_WITH_TIMEOUT(gui.terminal().reason(), QStringLiteral("Missing Device id"), TestTime::step());
    QVERIFY(stateChanged.count() >= 1);
    QCOMPARE(gui.screen(), QStringLiteral("Login"));
    QVERIFY(gui.screenTimer().isActive());
}

void TstGUIManagerScreens::loginPageTimesOutToTheErrorScreen()
{
    // Shortened so the login page's own time-out expires within one step.
    m_rig->environment.timing.loginScreenMs = kShortTimerMs;
    GUIManager& gui = m_rig->makeGui();
    gui.setMaintenanceScreen();
    QCOMPARE(gui.screen(), QStringLiteral("Login"));
    // Without a PIN the login page gives way to the terminal's error; it does not stay for good.
    QTRY_COMPARE_WITH_TIMEOUT(gui.screen(), QStringLiteral("OutOfOrder"), TestTime::step());
    QVERIFY(m_rig->log.contains(QStringLiteral("[GUIManager] Screen timeout : Login")));
}

void TstGUIManagerScreens::maintenanceSessionHoldsTheScreen()
{
    GUIManager& gui = m_rig->makeGui();
    QSignalSpy granted(&gui, &GUIManager::settingsAccessGranted);
    QSignalSpy denied(&gui, &GUIManager::settingsAccessDenied);
    gui.setMaintenanceScreen();

    // A wrong PIN is denied once and opens no session.
    gui.settingsLoginRequest(QStringLiteral("0000"));
    QCOMPARE(denied.count(), 1);
    QCOMPARE(granted.count(), 0);
    QVERIFY(!gui.sessionManager().sessionActive());

    gui.settingsLoginRequest(QStringLiteral("7305"));
    QCOMPARE(granted.count(), 1);
    QVERIFY(gui.sessionManager().sessionActive());
    // The event list's first entry is the newest: the login here, the logout further down.
    QCOMPARE(gui.eventManager().data().value<QList<QObject*>>().value(0)->property("name").toString(),
        QStringLiteral("Maintenance login"));
    gui.setScreen(QStringLiteral("Settings"));

    // Neither the terminal, nor a broker loss, nor the idle rule moves the technician.
    gui.setIdleScreen();
    gui.setOutOfOrderScreen(QStringLiteral("Disconnected"));
    QVERIFY(QFile::remove(m_rig->idPath(QStringLiteral("customsId"))));
    QTRY_COMPARE_WITH_TIMEOUT(
        gui.terminal().reason(), QStringLiteral("Missing Customs id"), TestTime::step());
    QCOMPARE(gui.screen(), QStringLiteral("Settings"));
    // The out-of-order message is not written over the technician's page either.
    QVERIFY(gui.message() != QLatin1String("Disconnected"));
    // The maintenance button leads to the menu while the session lasts.
    gui.setScreen(QStringLiteral("Busy"));
    // With a session open the maintenance button goes straight to Settings instead of the PIN
    // page.
    gui.setMaintenanceScreen();
    QCOMPARE(gui.screen(), QStringLiteral("Settings"));

    gui.settingsLogoutRequest();
    QVERIFY(!gui.sessionManager().sessionActive());
    // The logout hands the screen back to the idle rule, OutOfOrder without a type.
    QCOMPARE(gui.screen(), QStringLiteral("OutOfOrder"));
    QObject* logout = gui.eventManager().data().value<QList<QObject*>>().value(0);
    QVERIFY(logout);
    QCOMPARE(logout->property("category").toString(), QStringLiteral("General"));
    QCOMPARE(logout->property("name").toString(), QStringLiteral("Maintenance logout"));
    QVERIFY(logout->property("description").toString().startsWith(QLatin1String("Date : ")));
}

void TstGUIManagerScreens::maintenanceSessionExpires()
{
    // Shortened so the maintenance session ends on its own, taking Settings away for the idle
    // screen.
    m_rig->environment.sessionTimeoutMs = kShortTimerMs;
    GUIManager& gui = m_rig->makeGui();
    gui.settingsLoginRequest(QStringLiteral("7305"));
    gui.setScreen(QStringLiteral("Settings"));
    QTRY_VERIFY_WITH_TIMEOUT(!gui.sessionManager().sessionActive(), TestTime::step());
    QCOMPARE(gui.screen(), QStringLiteral("OutOfOrder"));
}

void TstGUIManagerScreens::pinLockReachesThePage()
{
    m_rig->environment.pinLockMs = kShortTimerMs;
    GUIManager& gui = m_rig->makeGui();
    QSignalSpy locked(&gui, &GUIManager::pinLockedChanged);
    QSignalSpy denied(&gui, &GUIManager::settingsAccessDenied);
    gui.setMaintenanceScreen();

    // MaxWrongPins wrong PINs in a row lock the page; pinLockedChanged fires once for it.
    for (int i = 0; i < SessionManager::MaxWrongPins; ++i)
        gui.settingsLoginRequest(QStringLiteral("0000"));
    QVERIFY(gui.pinLocked());
    // The lock is also readable by name through the meta-object property.
    QVERIFY(gui.property("pinLocked").toBool());
    QCOMPARE(locked.count(), 1);
    gui.settingsLoginRequest(QStringLiteral("7305"));
    // While locked even the accepted PIN is denied, so the denials are MaxWrongPins plus this one.
    QCOMPARE(denied.count(), SessionManager::MaxWrongPins + 1);
    QVERIFY(!gui.sessionManager().sessionActive());

    // The next pinLockedChanged comes when the lock lapses after pinLockMs; after it the accepted
    // PIN opens a session.
    QVERIFY(locked.wait(TestTime::signal()));
    QVERIFY(!gui.pinLocked());
    gui.settingsLoginRequest(QStringLiteral("7305"));
    QVERIFY(gui.sessionManager().sessionActive());
}

void TstGUIManagerScreens::outOfOrderRequest_data()
{
    // An out-of-order request replaces Busy and the idle screen with OutOfOrder and its message,
    // but leaves the PIN page and InitPage, and their message, alone.
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("changes");
    QTest::newRow("Busy") << "Busy" << true;
    QTest::newRow("DispenseScreen") << "DispenseScreen" << true;
    QTest::newRow("Login") << "Login" << false;
    QTest::newRow("InitPage") << "InitPage" << false;
}

void TstGUIManagerScreens::outOfOrderRequest()
{
    QFETCH(QString, from);
    QFETCH(bool, changes);
    GUIManager& gui = m_rig->makeGui();
    gui.setScreen(from);
    gui.setMessage(QStringLiteral("before"));
    gui.setOutOfOrderScreen(QStringLiteral("Disconnected"));
    QCOMPARE(gui.screen(), changes ? QStringLiteral("OutOfOrder") : from);
    QCOMPARE(gui.message(), changes ? QStringLiteral("Disconnected") : QStringLiteral("before"));
}

void TstGUIManagerScreens::displayOffTimer_data()
{
    // The expected interval is minutes times 60000 ms: 2 gives 120000, 1 gives 60000; zero or
    // negative minutes and screens other than OutOfOrder and OutOfService start nothing.
    QTest::addColumn<int>("minutes");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<int>("interval"); // -1: not started

    QTest::newRow("off") << 0 << "OutOfOrder" << -1;
    QTest::newRow("negative is off") << -4 << "OutOfOrder" << -1;
    QTest::newRow("out of order") << 2 << "OutOfOrder" << 120000;
    QTest::newRow("out of service") << 1 << "OutOfService" << 60000;
    QTest::newRow("another screen") << 2 << "ErrorScreen" << -1;
    // 40000 minutes is 2400000000 ms, beyond int's 2147483647, so the interval is held at int's
    // maximum.
    QTest::newRow("beyond the timer's range") << 40000 << "OutOfOrder" << std::numeric_limits<int>::max();
}

void TstGUIManagerScreens::displayOffTimer()
{
    QFETCH(int, minutes);
    QFETCH(QString, screen);
    QFETCH(int, interval);

    GUIManager& gui = m_rig->makeGui();
    // The start-up idle screen started it with the default of 3 minutes; another screen stops it.
    QVERIFY(gui.displayOffTimer().isActive());
    // Three minutes, 180000 ms, started by the start-up idle screen.
    QCOMPARE(gui.displayOffTimer().interval(), 180000);
    gui.setScreen(QStringLiteral("Busy"));
    QVERIFY(!gui.displayOffTimer().isActive());
    QVERIFY(m_rig->log.contains(QStringLiteral("[GUIManager] Stopping Display OFF timer.")));

    gui.setDisplayOffMin(minutes);
    QCOMPARE(gui.displayOffMin(), minutes);
    // Cleared so the counts below cover only the next screen change.
    m_rig->log.clear();
    gui.setScreen(screen);
    QCOMPARE(gui.displayOffTimer().isActive(), interval >= 0);
    if (interval >= 0) {
        QCOMPARE(gui.displayOffTimer().interval(), interval);
        // The start is logged exactly once, with the minutes as set.
        QCOMPARE(m_rig->log.count(
                     QStringLiteral("[GUIManager] Staring Display OFF timer : %1 min(s)").arg(minutes)),
            1);
    } else {
        // When the timer is not started nothing about it is logged at all.
        QCOMPARE(m_rig->log.count(QStringLiteral("Display OFF timer")), 0);
    }
    // No message naming QTimer or startTimer appears, so no row handed the timer an interval it
    // refused.
    QCOMPARE(m_rig->log.count(QStringLiteral("QTimer")) + m_rig->log.count(QStringLiteral("startTimer")), 0);
}

void TstGUIManagerScreens::unregisteredTerminalShowsInitPage()
{
    // Without an API key the terminal reports itself unregistered, which replaces even the idle
    // screen with InitPage, and the display-off timer does not run there.
    m_rig->setApiKey(QString());
    GUIManager& gui = m_rig->makeGui();
    gui.setScreen(QStringLiteral("DispenseScreen"));
    QTRY_COMPARE_WITH_TIMEOUT(
        gui.terminal().reason(), QStringLiteral("Terminal not registered"), TestTime::step());
    QCOMPARE(gui.screen(), QStringLiteral("InitPage"));
    QVERIFY(!gui.displayOffTimer().isActive());
}

void TstGUIManagerScreens::powerScreens_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("message");
    // Each row names an invokable slot and the message its Busy screen shows.
    QTest::newRow("shutdown") << "shutdownRequest"
                              << "Shutting down";
    QTest::newRow("reboot") << "rebootRequest"
                            << "Rebooting";
    QTest::newRow("exit") << "exitRequest"
                          << "Exiting";
}

void TstGUIManagerScreens::powerScreens()
{
    QFETCH(QString, request);
    QFETCH(QString, message);
    // A long exit delay keeps the exit request from completing during the check.
    m_rig->environment.timing.exitDelayMs = 60000;
    GUIManager& gui = m_rig->makeGui();
    // invokeMethod by name returns false if the slot does not exist, so a renamed slot fails here.
    QVERIFY(QMetaObject::invokeMethod(&gui, request.toLatin1().constData()));
    QCOMPARE(gui.screen(), QStringLiteral("Busy"));
    QCOMPARE(gui.message(), message);
    QVERIFY(gui.screenTimer().isActive());
    // Each power request shows Busy with a 30000 ms time-out.
    QCOMPARE(gui.screenTimer().interval(), 30000);
}

void TstGUIManagerScreens::exitLeavesTheEventLoop()
{
    m_rig->environment.timing.exitDelayMs = kShortTimerMs;
    GUIManager& gui = m_rig->makeGui();

    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    // The guard ends the loop with 7 after one step if the GUI never does.
    connect(&guard, &QTimer::timeout, &loop, [&loop] { loop.exit(7); });
    guard.start(TestTime::step());
    QElapsedTimer elapsed;
    elapsed.start();
    // Queued so that the request runs inside loop.exec() below.
    QTimer::singleShot(0, &gui, &GUIManager::exitRequest);
    // 0 rather than the guard's 7 shows the GUI's own exit ended the loop, and only after the
    // configured delay had passed.
    QCOMPARE(loop.exec(), 0);
    QVERIFY(elapsed.elapsed() >= TestTime::earliest(kShortTimerMs));
    QCOMPARE(gui.screen(), QStringLiteral("Busy"));
    QCOMPARE(gui.message(), QStringLiteral("Exiting"));
}

void TstGUIManagerScreens::readyTerminalShowsItsTypesScreen_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("screen");
    // Each row pairs the model the simulated dispenser reports with the idle screen its terminal
    // type should show.
    QTest::newRow("vending") << "QTN40317"
                             << "DispenseScreen";
    QTest::newRow("collection") << "QTK5521"
                                << "CollectScreen";
}

void TstGUIManagerScreens::readyTerminalShowsItsTypesScreen()
{
    QFETCH(QString, model);
    QFETCH(QString, screen);
    // Set before start so the terminal learns its type from the first answer.
    m_rig->services.setModel(model);
    QVERIFY(m_rig->start());
    QCOMPARE(m_rig->gui->screen(), screen);
    // A ready lane's idle screen has no message and no time-out, and the display-off timer runs
    // only on OutOfOrder and OutOfService.
    QCOMPARE(m_rig->gui->message(), QString());
    QVERIFY(!m_rig->gui->screenTimer().isActive());
    QVERIFY(!m_rig->gui->displayOffTimer().isActive());
    QCOMPARE(m_rig->gui->deviceId(), QStringLiteral("GATE-IN-1"));
}

void TstGUIManagerScreens::vehicleAtTheEntrance()
{
    QVERIFY(m_rig->start());
    GUIManager& gui = *m_rig->gui;
    QStringList messages;
    connect(&gui, &GUIManager::messageChanged, this, [&] { messages << gui.message(); });
    // Cleared so only the screens of this transaction are compared below.
    m_rig->shown.clear();

    QVERIFY(m_rig->vehicleArrives());
    QVERIFY(m_rig->waitSession(Session::WaitUser));
    // Collecting data without the driver's button leaves the idle screen up.
    QCOMPARE(gui.screen(), QStringLiteral("DispenseScreen"));
    QVERIFY(m_rig->pressButton());
    QVERIFY(m_rig->waitSession(Session::WaitCollect));
    QCOMPARE(gui.screen(), QStringLiteral("Success"));
    QCOMPARE(gui.message(), QStringLiteral("Please collect your card"));
    // Retried until the card can be taken, once it has reached the mouth.
    QVERIFY(QTest::qWaitFor([this] { return m_rig->services.takeCard(); }, TestTime::step()));
    QVERIFY(m_rig->waitSession(Session::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(gui.screen(), QStringLiteral("DispenseScreen"), TestTime::step());

    QCOMPARE(m_rig->shown,
        (QList<GuiRig::Shown> { { "Busy", "Please wait" }, { "Success", "Please collect your card" },
            { "DispenseScreen", "" } }));
    // "Thank you" is only a message: Exit keeps the Success screen, so shown gets no entry for it.
    QCOMPARE(messages, (QStringList { "Please wait", "Please collect your card", "Thank you", "" }));
}

void TstGUIManagerScreens::brokerLossShowsOutOfOrderUntilBack()
{
    QVERIFY(m_rig->start());
    GUIManager& gui = *m_rig->gui;
    m_rig->broker.stop();
    // The broker loss shows OutOfOrder with "Disconnected", where the display-off timer starts.
    QTRY_COMPARE_WITH_TIMEOUT(gui.message(), QStringLiteral("Disconnected"), TestTime::step());
    QCOMPARE(gui.screen(), QStringLiteral("OutOfOrder"));
    QVERIFY(m_rig->log.contains(QStringLiteral("[GUIManager] WARN: Disconnected from MQTT broker")));
    QVERIFY(gui.displayOffTimer().isActive());

    QVERIFY(m_rig->broker.restart());
    // Reconnecting takes up to three steps; back on the broker the idle screen returns and the
    // display-off timer stops.
    QTRY_COMPARE_WITH_TIMEOUT(gui.screen(), QStringLiteral("DispenseScreen"), 3 * TestTime::step());
    QVERIFY(!gui.displayOffTimer().isActive());
}

bool TstGUIManagerScreens::holdCardOut()
{
    // A 300 s collect time-out keeps WaitCollect far longer than any step; the chain stops at the
    // first step that fails.
    return m_rig->start({ { "terminal/collectTimeoutSec", 300 } }) && m_rig->vehicleArrives()
        && m_rig->waitSession(Session::WaitUser) && m_rig->pressButton()
        && m_rig->waitSession(Session::WaitCollect);
}

// Back on the broker, the driver whose card is held out is still told to take it.
void TstGUIManagerScreens::brokerLossWhileACardIsHeldOut()
{
    QVERIFY(holdCardOut());
    GUIManager& gui = *m_rig->gui;
    m_rig->broker.stop();
    // Losing the broker shows OutOfOrder even over the card held out.
    QTRY_COMPARE_WITH_TIMEOUT(gui.screen(), QStringLiteral("OutOfOrder"), TestTime::step());

    QVERIFY(m_rig->broker.restart());
    QTRY_VERIFY_WITH_TIMEOUT(gui.mqtt().isConnected(), 3 * TestTime::step());
    // The devices are back too: nothing takes the screen away from the driver.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->terminal().state(), Terminal::Ready, TestTime::step());
    QCOMPARE(m_rig->session()->state(), Session::WaitCollect);
    QCOMPARE(gui.screen(), QStringLiteral("Success"));
    QCOMPARE(gui.message(), QStringLiteral("Please collect your card"));
    QVERIFY(QTest::qWaitFor([this] { return m_rig->services.takeCard(); }, TestTime::step()));
    QTRY_COMPARE_WITH_TIMEOUT(gui.screen(), QStringLiteral("DispenseScreen"), TestTime::step());
}

void TstGUIManagerScreens::loginPageGivesBackTheCardHeldOut_data()
{
    QTest::addColumn<bool>("timesOut");
    QTest::newRow("login page toggled away") << false;
    QTest::newRow("login page timed out") << true;
}

// The login page opened over a card held out, and closed again without a PIN: the driver is told
// to take the card again, not shown the lane's idle screen.
void TstGUIManagerScreens::loginPageGivesBackTheCardHeldOut()
{
    QFETCH(bool, timesOut);
    // Shortened so the row that times out does so within one step.
    m_rig->environment.timing.loginScreenMs = kShortTimerMs;
    QVERIFY(holdCardOut());
    GUIManager& gui = *m_rig->gui;
    QCOMPARE(gui.screen(), QStringLiteral("Success"));

    gui.setMaintenanceScreen();
    QCOMPARE(gui.screen(), QStringLiteral("Login"));
    // The page closes either by its own time-out or by a second press of the maintenance button.
    if (timesOut) {
        QTRY_VERIFY_WITH_TIMEOUT(
            m_rig->log.contains(QStringLiteral("[GUIManager] Screen timeout : Login")), TestTime::step());
    } else {
        gui.setMaintenanceScreen();
    }
    QCOMPARE(m_rig->session()->state(), Session::WaitCollect);
    QCOMPARE(gui.screen(), QStringLiteral("Success"));
    QCOMPARE(gui.message(), QStringLiteral("Please collect your card"));
    // Back on Success no time-out is left running from the login page.
    QVERIFY(!gui.screenTimer().isActive());

    QVERIFY(QTest::qWaitFor([this] { return m_rig->services.takeCard(); }, TestTime::step()));
    QTRY_COMPARE_WITH_TIMEOUT(gui.screen(), QStringLiteral("DispenseScreen"), TestTime::step());
}

// A vehicle served while a technician is logged in takes the display; once it is done the lane's
// idle screen is back, not the vehicle's last screen for the rest of the session.
void TstGUIManagerScreens::maintenanceSessionGivesBackTheIdleScreen()
{
    QVERIFY(m_rig->start());
    GUIManager& gui = *m_rig->gui;
    // Logged in before the vehicle comes, with the menu on screen.
    gui.settingsLoginRequest(QStringLiteral("7305"));
    QVERIFY(gui.sessionManager().sessionActive());
    gui.setScreen(QStringLiteral("Settings"));

    QVERIFY(m_rig->vehicleArrives());
    QVERIFY(m_rig->waitSession(Session::WaitUser));
    // WaitUser does not take the screen from the technician.
    QCOMPARE(gui.screen(), QStringLiteral("Settings"));
    QVERIFY(m_rig->pressButton());
    QVERIFY(m_rig->waitSession(Session::WaitCollect));
    // From WaitCollect on, the driver's screens take the display despite the open session.
    QCOMPARE(gui.screen(), QStringLiteral("Success"));
    QVERIFY(QTest::qWaitFor([this] { return m_rig->services.takeCard(); }, TestTime::step()));
    QVERIFY(m_rig->waitSession(Session::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(gui.screen(), QStringLiteral("DispenseScreen"), TestTime::step());
    // The idle screen returns while the maintenance session is still open.
    QVERIFY(gui.sessionManager().sessionActive());
}

void TstGUIManagerScreens::brokerLossLeavesInitPage()
{
    m_rig->setApiKey(QString());
    // The lane starts before the GUI is built, so the GUI sees a connected broker and an
    // unregistered terminal.
    QVERIFY(m_rig->startLane());
    GUIManager& gui = m_rig->makeGui();
    QTRY_COMPARE_WITH_TIMEOUT(gui.screen(), QStringLiteral("InitPage"), TestTime::step());
    QVERIFY(gui.mqtt().isConnected());
    gui.setMessage(QStringLiteral("before"));
    m_rig->broker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(
        m_rig->log.contains(QStringLiteral("Disconnected from MQTT broker")), TestTime::step());
    // A broker loss neither leaves InitPage nor writes its message.
    QCOMPARE(gui.screen(), QStringLiteral("InitPage"));
    QCOMPARE(gui.message(), QStringLiteral("before"));
}

void TstGUIManagerScreens::maintenanceSessionOutlastsReadiness()
{
    m_rig->setApiKey(QStringLiteral("lane-key"));
    QVERIFY(m_rig->startLane());
    GUIManager& gui = m_rig->makeGui();
    // Logged in before the terminal is ready, so readiness arrives under the open session.
    gui.settingsLoginRequest(QStringLiteral("7305"));
    gui.setScreen(QStringLiteral("Settings"));
    QTRY_COMPARE_WITH_TIMEOUT(gui.terminal().state(), Terminal::Ready, TestTime::start());
    QTRY_VERIFY_WITH_TIMEOUT(gui.mqtt().isConnected(), TestTime::step());
    QCOMPARE(gui.screen(), QStringLiteral("Settings"));

    gui.settingsLogoutRequest();
    // The logout shows the ready lane's screen, not the one from before readiness.
    QCOMPARE(gui.screen(), QStringLiteral("DispenseScreen"));
}

void TstGUIManagerScreens::maintenancePageOutlastsATransaction_data()
{
    // Each page is tried with each lane event; afterLogout is ErrorScreen while the refused
    // transaction stays in Error, and DispenseScreen after a type change.
    QTest::addColumn<QString>("page");
    QTest::addColumn<int>("event");
    QTest::addColumn<QString>("afterLogout");
    for (const char* page : { "Settings", "Login" }) {
        QTest::addRow("%s, terminal state changes", page)
            << page << int(TerminalStateChanges) << "ErrorScreen";
        // The new type's engine starts the lane afresh.
        QTest::addRow("%s, terminal type changes", page)
            << page << int(TerminalTypeChanges) << "DispenseScreen";
        QTest::addRow("%s, broker back", page) << page << int(BrokerComesBack) << "ErrorScreen";
    }
}

// A technician on a maintenance page while a vehicle's transaction is under way (a card refused at
// the exit, its session in Error) stays there whatever the terminal does meanwhile; the logout
// brings back the screen of the lane.
void TstGUIManagerScreens::maintenancePageOutlastsATransaction()
{
    QFETCH(QString, page);
    QFETCH(int, event);
    QFETCH(QString, afterLogout);
    // The refused transaction stays in Error for the whole test.
    m_rig->environment.terminal.engineTiming.resetMs = 10 * 60 * 1000;
    m_rig->services.setModel(DispenserService::CollectionModel);
    QVERIFY(m_rig->start());
    GUIManager& gui = *m_rig->gui;
    // A card the collection lane refuses, which puts the session in Error and leaves the card at
    // the mouth.
    QVERIFY(m_rig->services.insertCard(LaneRig::zelkCard(QStringLiteral("BADC0DE1"), 99)));
    QVERIFY(m_rig->waitSession(Session::Error));
    QCOMPARE(gui.screen(), QStringLiteral("ErrorScreen"));
    QTRY_COMPARE_WITH_TIMEOUT(
        m_rig->services.path().mouthCard(), QStringLiteral("BADC0DE1"), TestTime::step());

    // Two orders: the PIN page first, or the PIN first and the button then leading to Settings;
    // both land on the row's page.
    if (page == QLatin1String("Login")) {
        gui.setMaintenanceScreen();
        gui.settingsLoginRequest(QStringLiteral("7305"));
    } else {
        gui.settingsLoginRequest(QStringLiteral("7305"));
        gui.setMaintenanceScreen();
    }
    QVERIFY(gui.sessionManager().sessionActive());
    QCOMPARE(gui.screen(), page);
    // Cleared so any screen the event shows, even briefly, is caught below.
    m_rig->shown.clear();

    Terminal& terminal = m_rig->terminal();
    switch (LaneEvent(event)) {
    case TerminalStateChanges:
        // A jam sends the terminal to Error and clearing it brings it back to Ready.
        m_rig->services.setJammed(true);
        QTRY_COMPARE_WITH_TIMEOUT(terminal.state(), Terminal::Error, TestTime::step());
        m_rig->services.setJammed(false);
        QTRY_COMPARE_WITH_TIMEOUT(terminal.state(), Terminal::Ready, TestTime::step());
        break;
    case TerminalTypeChanges:
        // The new model changes the type, whose engine starts the lane afresh with an Idle
        // session.
        m_rig->services.setModel(DispenserService::VendingModel);
        QTRY_COMPARE_WITH_TIMEOUT(terminal.type(), Terminal::VendingType, TestTime::step());
        QVERIFY(m_rig->waitSession(Session::Idle));
        QCOMPARE(terminal.state(), Terminal::Ready);
        break;
    case BrokerComesBack:
        // The broker goes away and comes back, followed by the terminal's readiness.
        m_rig->broker.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!gui.mqtt().isConnected(), TestTime::step());
        QVERIFY(m_rig->broker.restart());
        QTRY_VERIFY_WITH_TIMEOUT(gui.mqtt().isConnected(), 3 * TestTime::step());
        QTRY_COMPARE_WITH_TIMEOUT(terminal.state(), Terminal::Ready, TestTime::step());
        break;
    }
    // Every request sent so far has been handled: so has every change before it.
    QVERIFY(m_rig->settle());
    QCOMPARE(gui.screen(), page);
    // Not a single screen was shown over the page during the event.
    QCOMPARE(m_rig->shown, QList<GuiRig::Shown>());

    gui.settingsLogoutRequest();
    QCOMPARE(gui.screen(), afterLogout);
}

void TstGUIManagerScreens::powerRequestsReachTheInspector()
{
    QVERIFY(m_rig->start());
    GUIManager& gui = *m_rig->gui;
    InspectorService& inspector = m_rig->boardServices.inspector();

    // Each power request reaches the inspector service once; the reboot count still 1 afterwards
    // shows the shutdown sent no second reboot.
    gui.rebootRequest();
    QTRY_COMPARE_WITH_TIMEOUT(inspector.rebootRequests(), 1, TestTime::step());
    QCOMPARE(gui.message(), QStringLiteral("Rebooting"));
    gui.shutdownRequest();
    QTRY_COMPARE_WITH_TIMEOUT(inspector.shutdownRequests(), 1, TestTime::step());
    QCOMPARE(gui.screen(), QStringLiteral("Busy"));
    QCOMPARE(gui.message(), QStringLiteral("Shutting down"));
    QCOMPARE(inspector.rebootRequests(), 1);
}

QTEST_MAIN(TstGUIManagerScreens)
#include "tst_GUIManagerScreens.moc"
