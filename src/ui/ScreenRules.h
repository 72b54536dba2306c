#pragma once

#include "gate/Session.h"
#include "gate/Terminal.h"

#include <QString>
#include <QStringList>

class Test;

// The rules that name the screen the touch display shows: from the terminal's readiness and
// type, the vehicle transaction's state, the maintenance login and the remote card tests.
// Pure: it holds the screens' time-outs and acts on nothing; the root object applies its
// answers to the screen, the message and the screen timer.
class ScreenRules {
public:
    static const QString Busy;
    static const QString CollectScreen;
    static const QString DispenseScreen;
    static const QString ErrorScreen;
    static const QString InitPage;
    static const QString Login;
    static const QString OutOfOrder;
    // No screen bears it; the display-off rule still counts it as an out-of-order notice.
    static const QString OutOfService;
    static const QString Settings;
    static const QString Success;

    // Every name above that a screen bears. The main window's screen list holds a file of the
    // resources for each; the QML test fails when the three disagree.
    static QStringList screens();

    static constexpr int NoTimeout = -1;

    // What the terminal and the display are doing when a screen is chosen.
    struct Situation {
        Terminal::State terminalState = Terminal::Init;
        QString terminalType;
        QString terminalReason;
        // A maintenance session is active.
        bool maintenance = false;
        // The screen shown now.
        QString screen;
    };

    // A screen under the screen timer. An empty name leaves the screen as it is.
    struct Choice {
        QString screen;
        // Negative (NoTimeout): the screen stays until the next choice.
        int timeoutMs = NoTimeout;
        // The running screen timer is left alone instead of stopped.
        bool keepTimer = false;
        // The lane's idle choice: a transaction under way shows its own screen instead.
        bool idle = false;
    };

    // A message with the screen that shows it (no time-out); the message is set first.
    struct Showing {
        enum Action {
            Keep, // screen and message stay
            Idle, // the message, then the idle choice
            Show, // the message, then the screen
        };
        Action action = Keep;
        QString screen;
        QString message;
    };

    enum DisplayOff { DisplayKeep, DisplayStart, DisplayStop };

    ScreenRules(int initScreenMs, int loginScreenMs);

    // A maintenance session holds its pages: no idle choice, nor the screen of a transaction
    // under way, takes them from the technician.
    static bool holdsMaintenancePage(const Situation& now);
    // The idle screen. leavingLogin: the login page closes (time-out or toggle) and gives way
    // to an error screen; a login page being used is not interrupted.
    Choice idle(const Situation& now, bool leavingLogin) const;
    // The hidden maintenance button: the menu in a session, else the login page, which the
    // button also toggles away.
    Choice maintenance(const Situation& now) const;
    // An out-of-order notice does not take the login page, the registration page or the menu.
    static bool allowsOutOfOrder(const Situation& now);

    // The vehicle transaction's new state.
    static Showing transaction(Session::State state, bool buttonPressed, const QString& error);

    // The remote card tests: accepted, after each card, and ended.
    static Showing testStarted(const QString& mode);
    static Showing testProgress(const Test& test);
    static Showing testFinished(const Test& test);

    // The display-off timer on a new screen; minutes <= 0: off.
    static DisplayOff displayOff(const QString& screen, int minutes);
    // The timer's interval, the longest it can hold beyond its range.
    static int displayOffMs(int minutes);

private:
    int m_initScreenMs;
    int m_loginScreenMs;
};
