#include "ui/ScreenRules.h"

#include "ui/Test.h"

#include <QObject>

#include <limits>

const QString ScreenRules::Busy = QStringLiteral("Busy");
const QString ScreenRules::CollectScreen = QStringLiteral("CollectScreen");
const QString ScreenRules::DispenseScreen = QStringLiteral("DispenseScreen");
const QString ScreenRules::ErrorScreen = QStringLiteral("ErrorScreen");
const QString ScreenRules::InitPage = QStringLiteral("InitPage");
const QString ScreenRules::Login = QStringLiteral("Login");
const QString ScreenRules::OutOfOrder = QStringLiteral("OutOfOrder");
const QString ScreenRules::OutOfService = QStringLiteral("OutOfService");
const QString ScreenRules::Settings = QStringLiteral("Settings");
const QString ScreenRules::Success = QStringLiteral("Success");

namespace {

// "1 of 3 (33%)": cards done, cards requested and the percentage.
QString counts(const Test& test)
{
    return QStringLiteral("%1 of %2 (%3%)")
        .arg(test.currCardIndex())
        .arg(test.numberOfCards())
        .arg(test.percent());
}

} // namespace

QStringList ScreenRules::screens()
{
    return { Busy, CollectScreen, DispenseScreen, ErrorScreen, InitPage, Login, OutOfOrder, Settings,
        Success };
}

ScreenRules::ScreenRules(int initScreenMs, int loginScreenMs)
    : m_initScreenMs(initScreenMs)
    , m_loginScreenMs(loginScreenMs)
{
}

bool ScreenRules::holdsMaintenancePage(const Situation& now)
{
    return now.maintenance && (now.screen == Settings || now.screen == Login);
}

ScreenRules::Choice ScreenRules::idle(const Situation& now, bool leavingLogin) const
{
    // The maintenance pages stay whatever the terminal does; a screen of the lane shown meanwhile
    // (a vehicle served, a card test) does not.
    Choice choice;
    choice.idle = true;
    if (holdsMaintenancePage(now))
        return choice;

    switch (now.terminalState) {
    case Terminal::Init:
        // Chosen again when it runs out, as long as the terminal initialises.
        choice.screen = Busy;
        choice.timeoutMs = m_initScreenMs;
        break;
    case Terminal::Ready:
        choice.screen = now.terminalType == Terminal::VendingType ? DispenseScreen : CollectScreen;
        break;
    case Terminal::Error:
        // A PIN being typed is not interrupted by the error; a login page that timed out or was
        // closed gives way to it.
        if (now.screen != Login || leavingLogin)
            choice.screen
                = now.terminalReason.contains(QLatin1String("not registered")) ? InitPage : OutOfOrder;
        break;
    default:
        // Busy or stopped (a card test): the screen stays, but the maintenance pages do not
        // outlive the session that opened them.
        if (now.screen == Settings || (now.screen == Login && leavingLogin))
            choice.screen = Busy;
        break;
    }
    // A login page that stays keeps its time-out, or nothing would take it away again.
    choice.keepTimer = choice.screen.isEmpty() && now.screen == Login && !leavingLogin;
    return choice;
}

ScreenRules::Choice ScreenRules::maintenance(const Situation& now) const
{
    if (now.maintenance) {
        Choice choice;
        choice.screen = Settings;
        // Shown again it changes nothing, a running time-out included.
        choice.keepTimer = true;
        return choice;
    }
    if (now.screen == Login)
        return idle(now, true);
    Choice choice;
    choice.screen = Login;
    choice.timeoutMs = m_loginScreenMs;
    return choice;
}

bool ScreenRules::allowsOutOfOrder(const Situation& now)
{
    return now.screen != Login && now.screen != InitPage && !now.maintenance;
}

ScreenRules::Showing ScreenRules::transaction(Session::State state, bool buttonPressed, const QString& error)
{
    switch (state) {
    case Session::Idle:
    case Session::WaitUser:
        return { Showing::Idle, QString(), QString() };
    case Session::DataCollect:
        if (!buttonPressed)
            return { Showing::Idle, QString(), QString() };
        return { Showing::Show, Busy, QObject::tr("Please wait") };
    case Session::Permission:
    case Session::CardProcess:
        return { Showing::Show, Busy, QObject::tr("Please wait") };
    case Session::WaitCollect:
        return { Showing::Show, Success, QStringLiteral("Please collect your card") };
    case Session::Exit:
    case Session::PostExit:
        return { Showing::Show, Success, QStringLiteral("Thank you") };
    case Session::Error:
        return { Showing::Show, ErrorScreen, error };
    case Session::Stopped:
        break;
    }
    return Showing();
}

ScreenRules::Showing ScreenRules::testStarted(const QString& mode)
{
    return { Showing::Show, Busy,
        mode == QLatin1String("dispense") ? QStringLiteral("Dispensing card")
                                          : QStringLiteral("Insert card") };
}

ScreenRules::Showing ScreenRules::testProgress(const Test& test)
{
    return { Showing::Show, Busy, QStringLiteral("Test ") + counts(test) };
}

ScreenRules::Showing ScreenRules::testFinished(const Test& test)
{
    if (test.result())
        return { Showing::Show, Success, QStringLiteral("Success ") + counts(test) };
    return { Showing::Show, ErrorScreen,
        QStringLiteral("Failed ") + counts(test) + QLatin1Char('\n') + test.error() };
}

ScreenRules::DisplayOff ScreenRules::displayOff(const QString& screen, int minutes)
{
    if (minutes <= 0)
        return DisplayKeep;
    return screen == OutOfOrder || screen == OutOfService ? DisplayStart : DisplayStop;
}

int ScreenRules::displayOffMs(int minutes)
{
    const qint64 ms = qint64(qMax(0, minutes)) * 60000;
    return int(qMin<qint64>(ms, std::numeric_limits<int>::max()));
}
