#pragma once

#include "backend/Transaction.h"

#include <QObject>
#include <QString>

class Log;
class Session;

namespace Backend {
class CardBO;
} // namespace Backend

// Reports the vehicle transactions to the back office. The transaction of a session whose card
// has left the terminal is stored at once and held back while the session may still change it;
// the session's close completes that row and releases it. Every other closed session is queued
// as it closes. Main thread only.
class TransactionReporter : public QObject {
    Q_OBJECT

public:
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
    // The card of the session under way has left the terminal: on disk at once.
    void onCardHandedOver();
    // The session under way has closed: its transaction goes to the back office.
    void onSessionFinished();

private:
    // A transaction stored at a hand-over whose session ended without a close goes as stored.
    void releaseHandedOver();

    const Session& m_session;
    Backend::CardBO& m_cardBO;
    const Host& m_terminal;
    const Log& m_log;
    // The transaction stored when the card of the session under way left the terminal, held back
    // until the session closes; the session's uid.
    Backend::Transaction::Ptr m_handedOver;
    QString m_handedOverSession;
};
