#include "gate/TransactionReporter.h"

#include "Common/Log.h"
#include "backend/CardBO.h"
#include "gate/Session.h"

TransactionReporter::TransactionReporter(
    const Session& session, Backend::CardBO& cardBO, const Host& terminal, const Log& log, QObject* parent)
    : QObject(parent)
    , m_session(session)
    , m_cardBO(cardBO)
    , m_terminal(terminal)
    , m_log(log)
{
}

TransactionReporter::~TransactionReporter() = default;

const QString TransactionReporter::NotSeenTaken
    = QStringLiteral("Terminal stopped before the card was seen taken");

namespace {

// The content of `fresh` on `held`, which keeps its uid and send details.
void takeContent(Backend::Transaction& held, const Backend::Transaction& fresh)
{
    held.setType(fresh.type());
    held.setTimestamp(fresh.timestamp());
    held.setDeviceSerial(fresh.deviceSerial());
    held.setCardUid(fresh.cardUid());
    held.setErrorDetails(fresh.errorDetails());
}

} // namespace

void TransactionReporter::onCardOffered()
{
    // On disk before the card can leave: a crash or a power cut while it lies in the slot must
    // not leave a written card that no transaction records.
    const Backend::Transaction::Ptr failed = m_terminal.sessionTransaction(false);
    failed->setErrorDetails(NotSeenTaken);
    hold(failed);
    m_log.info(QStringLiteral("Card offered, transaction held as failed until the card is taken : ")
        + m_held->toString());
}

void TransactionReporter::onCardHandedOver()
{
    // On disk at once: a stop or a crash before the session closes must not lose the card's
    // transaction. Held back from the back office while the close may still change it.
    hold(m_terminal.sessionTransaction(true));
    m_log.info(QStringLiteral("Card handed over, transaction held until the session closes : ")
        + m_held->toString());
}

void TransactionReporter::onSessionFinished()
{
    // Every closed transaction is reported to the back office.
    using Backend::Transaction;
    Transaction::Ptr transaction = m_terminal.sessionTransaction(m_session.result());
    if (m_held && m_heldSession == m_session.uuid()) {
        // The row stored for the session is the one sent, with what the close found.
        takeContent(*m_held, *transaction);
        transaction = m_held;
        m_held.reset();
    } else {
        releaseHeld();
    }
    m_log.info(QStringLiteral("Queueing transaction : ") + transaction->toString());
    m_cardBO.sendTransaction(transaction);
}

void TransactionReporter::hold(const Backend::Transaction::Ptr& fresh)
{
    if (m_held && m_heldSession == m_session.uuid()) {
        takeContent(*m_held, *fresh);
    } else {
        releaseHeld();
        m_held = fresh;
        m_heldSession = m_session.uuid();
    }
    m_cardBO.holdTransaction(m_held);
}

void TransactionReporter::releaseHeld()
{
    if (!m_held)
        return;
    m_log.warning(
        QStringLiteral("Sending transaction of a session that did not close : ") + m_held->toString());
    const Backend::Transaction::Ptr transaction = m_held;
    m_held.reset();
    m_cardBO.sendTransaction(transaction);
}
