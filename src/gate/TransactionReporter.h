#pragma once

#include "backend/Transaction.h"

#include <QObject>
#include <QString>

class Log;
class Session;

namespace Backend {
class CardBO;
} // namespace Backend

// Reports the vehicle transactions to the back office. The transaction of a session whose written
// card is offered to the driver is stored at once, as failed because the terminal stopped before
// the card was seen taken, and held back while the session may still change it; the card's taking
// rewrites that row as done, and the session's close completes it and releases it. Every other
// closed session is queued as it closes. Main thread only.
class TransactionReporter : public QObject {
    Q_OBJECT

public:
    // What a transaction stored before its card was seen taken says, should the program end there.
    static const QString NotSeenTaken;

    // What the reporter reads of the terminal that owns it.
    class Host {
    public:
        virtual ~Host() = default;
        // The transaction the session reports as it stands now: done (`ok`) or failed with its
        // error.
        virtual Backend::Transaction::Ptr sessionTransaction(bool ok) const = 0;
    };

    // Every argument outlives this object; the lines go to `log`.
    TransactionReporter(const Session& session, Backend::CardBO& cardBO, const Host& terminal, const Log& log,
        QObject* parent = nullptr);
    ~TransactionReporter() override;

public slots:
    // The written card of the session under way is about to be offered: on disk at once, failed.
    void onCardOffered();
    // The card of the session under way has left the terminal: on disk at once, done.
    void onCardHandedOver();
    // The session under way has closed: its transaction goes to the back office.
    void onSessionFinished();

private:
    // Stores `fresh` as the session's held transaction: over the row held for it already, or
    // as a new one.
    void hold(const Backend::Transaction::Ptr& fresh);
    // A transaction held for a session that ended without a close goes as stored.
    void releaseHeld();

    const Session& m_session;
    Backend::CardBO& m_cardBO;
    const Host& m_terminal;
    const Log& m_log;
    // The transaction stored for the session under way, held back until the session closes; the
    // session's uid.
    Backend::Transaction::Ptr m_held;
    QString m_heldSession;
};
