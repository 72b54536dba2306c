#pragma once

#include "Common/Deferred.h"
#include "Common/Log.h"
#include "devices/CardIssuer.h"
#include "gate/Session.h"

#include <QObject>
#include <QString>

#include <functional>

class Config;

namespace manager {
class Button;
class CameraManager;
class Dispenser;
class Loop;
} // namespace manager

// Base of the gate engines. An engine drives the terminal's one Session through
// its states in answer to the gate's events; the base opens, closes and resets
// the transaction and marks its start and end. Main thread only.
class Engine : public QObject {
    Q_OBJECT

public:
    // What an engine reaches of the terminal that owns it, anew at each use: the parts it drives
    // and the ids a new transaction takes.
    class Host {
    public:
        virtual ~Host() = default;
        virtual Session* session() = 0;
        virtual manager::Loop* loop() = 0;
        virtual manager::Button* button() = 0;
        virtual manager::CardIssuer* cardIssuer() = 0;
        virtual manager::Dispenser* dispenser() = 0;
        virtual manager::CameraManager* cameras() = 0;
        virtual Config& config() = 0;
        virtual QString type() const = 0;
        virtual QString serialNum() const = 0;
        virtual QString customsId() const = 0;
        virtual QString locationId() const = 0;
    };

    // The engines' fixed delays, in milliseconds.
    struct Timing {
        int permissionMs = 500; // Permission -> CardProcess
        int barrierMs = 3000; // Exit -> PostExit
        int resetMs = 3000; // closed transaction -> Idle
        int reprepareMs = 1000; // disposed card -> next preparation
        // A failed card preparation or card-acceptance request is tried again
        // after this, so that the lane never waits on a request that will not
        // be repeated.
        int retryMs = 5000;
    };

    // `terminal` owns the engine and outlives it.
    Engine(Host* terminal, QObject* parent = nullptr);
    ~Engine() override;

    Host* terminal() const { return m_terminal; }
    Session* session() const { return m_session; }

    Timing timing() const { return m_timing; }
    void setTiming(const Timing& timing) { m_timing = timing; }

    // Resolves once no card movement that the engine started is under way any more (a stopped
    // engine lets one finish); resolved already when there is none.
    virtual Deferred<> cardMovementDone() const;

    // A vehicle's session still under way is closed now as it would be at its end, so that its
    // transaction is reported: as done once the card has changed hands (Exit), else as failed
    // with `why`. Nothing for a session not started or already closed. Before stop().
    void closeUnfinished(const QString& why);

public slots:
    // Connects the event sources and brings the session to Idle (stopping a
    // running session first, so connections are never doubled).
    virtual void start() = 0;
    // Session to Stopped (still connected, so the change is seen), then
    // disconnects from every event source.
    virtual void stop();
    virtual void simLoopPresent();
    virtual void simButtonPressed() = 0;

    void onVehiclePresent();
    void onBarrierClosed();
    // Runs the step of the state entered.
    void onStateChanged(Session::State prev, Session::State curr);

signals:
    void sessionStarted();
    void sessionFinished();
    // The written card of the transaction under way is about to be offered to the driver
    // (presented at the entrance, written back and handed out at the exit): until it is seen
    // taken, the transaction stands as failed. Emitted before the card issuer is asked to move it.
    void cardOffered();
    // The card of the transaction under way has left the terminal (taken by the driver at the
    // entrance, written back and handed out at the exit): the transaction stands, whatever comes
    // before the session closes. Emitted once the session has moved on to Exit.
    void cardHandedOver();

protected:
    // The part of start() every engine shares: a running session stopped
    // first, then the vehicle's arrival and the session's changes connected.
    // The engine connects its own sources, then brings the session to Idle.
    void connectCommon();

    // Steps of the states that differ per engine. Idle: the session reset
    // and the lane readied for the next vehicle (the base only resets).
    virtual void enterIdle() { resetSession(); }
    // The camera readings of the current transaction are in the session.
    virtual void readingsCollected() { }
    virtual void processCard() { }

    // The "DATA COLLECTED" block; `describe` gives one camera's line.
    void logDataCollected(const std::function<QString(const QSharedPointer<VAXReading>&)>& describe) const;
    void requestEntry();
    void presentCard();
    void openBarrier();

    // The driver's go-ahead (button, card) in session state `state`: an idle session starts
    // collecting, a waiting one asks for permission; any other state ignores it.
    void driverActed(Session::State state);
    // False, with the ignore line, once the session has left `state`.
    bool stillIn(Session::State state) const;
    // The fail callback of a card step taken in `state`: the error logged, and
    // the session to Error with it while still in `state`. Registered tied to
    // the engine.
    std::function<void(manager::CardIssuer::Result)> failIn(Session::State state);

    // Start time now, then sessionStarted.
    void openSession();
    // Result and end time, sessionFinished, and the session back to Idle after
    // Timing::resetMs whatever its state is then (unless the engine is gone, the
    // session stopped or a later transaction begun).
    void closeSession(bool ok);
    // Fresh transaction id, the terminal's ids, empty readings, no card.
    // Leaves the state alone.
    void resetSession();

    // A change decided while another change is being announced: made once
    // every listener has seen the present one (so all of them see the states
    // in order), and only if the session is still in `from` by then.
    void moveOn(Session::State from, Session::State to);

    // This engine's log, named after its class.
    Log log() const;
    // "WARN: Ignoring in current state : " and the session state.
    void logIgnored() const;
    void logStateChange(Session::State prev, Session::State curr) const;

    Timing m_timing;

private:
    // Camera readings of the current transaction into the session, then
    // readingsCollected(); readings arriving after the transaction changed
    // are dropped.
    void collectData();

    Host* m_terminal;
    Session* m_session;
};
