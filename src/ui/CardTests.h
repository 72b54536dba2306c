#pragma once

#include "Common/Deferred.h"
#include "devices/CardIssuer.h"
#include "devices/Tag.h"
#include "ui/Test.h"

#include <QObject>
#include <QString>
#include <QTimer>

class Log;

// The card tests of the dispenser and reader: a number of cards, one after another, outside any
// vehicle transaction, in one of the modes "dispense", "acceptEject", "acceptDiscard" or
// "acceptDispose". One test at a time; the terminal is stopped while it runs and left so.
// Event-loop thread only.
class CardTests : public QObject {
    Q_OBJECT

public:
    // What the card tests use of the gate terminal.
    class Host {
    public:
        virtual ~Host() = default;
        virtual manager::CardIssuer* cardIssuer() = 0;
        // Display name of the vehicle transaction's state ("Idle", "Stopped"...).
        virtual QString sessionState() const = 0;
        // Stops the terminal and its gate engine.
        virtual void stop() = 0;
        // Resolves once the card that the stopped gate engine may still be moving has arrived;
        // resolved already when there is none.
        virtual Deferred<> cardMovementDone() const;
    };

    static constexpr int DefaultCardWaitSec = 60;
    // How long a dispense test waits for the dispenser's report of a card put in the bin, once
    // the card's operation has ended; without it the test fails instead of waiting for good.
    static constexpr int DefaultDisposalWaitMs = 10000;

    // A request as its requester sees it at once.
    struct Request {
        // The test runs and the terminal is stopped; false: refused, and the result is settled
        // already, failed with the reason.
        bool accepted = false;
        Deferred<Test> result;
    };

    // `terminal` and `log` outlive this object; the lines go to `log`.
    CardTests(Host& terminal, const Log& log, QObject* parent = nullptr);
    ~CardTests() override;

    // The time a test waits for the technician's card.
    void setCardWaitSec(int seconds) { m_cardWaitSec = seconds; }
    void setDisposalWaitMs(int msec) { m_disposalWait.setInterval(msec); }

    // Starts a test of `name` for numberOfCards cards, stopping the terminal. The result is
    // resolved exactly once, with the final record (failed with its error for a refused request:
    // a vehicle transaction or another test under way, an unknown mode), and notified after each
    // card.
    Request request(const QString& name, int numberOfCards, const QString& id);
    // Marks a test in progress cancelled; it ends at its next card.
    bool cancel();
    Test current() const { return m_test; }

signals:
    void started(const Test& test);
    void progress(const Test& test);
    void finished(const Test& test);

private:
    bool isCurrent(int serial) const { return m_testOpen && serial == m_testSerial; }
    Request refuse(const QString& name, int numberOfCards, const QString& id, const QString& error);
    void runStep();
    // The card issuer for the next operation of test `serial`; without one that test fails.
    manager::CardIssuer* issuerOrFail(int serial);
    // One card's operation of test `serial`: its end counts the card (nextDelayMs as for
    // onCardDone), its failure ends the test. Dropped once this object is gone.
    void watchCard(const Deferred<manager::CardIssuer::Result>& operation, int serial, int nextDelayMs);
    void performDispenseTest();
    void performAcceptEjectTest();
    // The accepted card of test `serial` ejected again.
    void ejectCard(int serial, int nextDelayMs);
    void performAcceptDisposeTest();
    void onCardDone(int serial, const Tag::Ptr& tag, int nextDelayMs);
    void onCardFailed(int serial, const QString& error, const Tag::Ptr& tag);
    void onCardDisposed(Tag::Ptr tag);
    void onDisposalNotReported();
    void scheduleNext(int delayMs);
    void finishCurrent();
    void announceStart();
    void announceProgress();
    void announceFinish(const Test& test);

    Host& m_terminal;
    const Log& m_log;
    Test m_test;
    int m_cardWaitSec = DefaultCardWaitSec;
    // The current test runs from its start until it is finished; steps and
    // reports of an earlier test (by serial) are ignored.
    int m_testSerial = 0;
    bool m_testOpen = false;
    // A dispensed card counts once its operation succeeded and its disposal
    // was reported, in whichever order the two arrive.
    bool m_cardDone = false;
    bool m_cardDisposed = false;
    QTimer m_disposalWait;
};
