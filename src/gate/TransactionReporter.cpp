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

void TransactionReporter::onCardHandedOver()
{
    // On disk at once: a stop or a crash before the session closes must not lose the card's
    // transaction. Held back from the back office while the close may still change it.
    releaseHandedOver();
    m_handedOver = m_terminal.sessionTransaction(true);
    m_handedOverSession = m_session.uuid();
    m_cardBO.holdTransaction(m_handedOver);
    m_log.info(QStringLiteral("Card handed over, transaction held until the session closes : ")
        + m_handedOver->toString());
}

void TransactionReporter::onSessionFinished()
{
    // Every closed transaction is reported to the back office.
    using Backend::Transaction;
    Transaction::Ptr transaction = m_terminal.sessionTransaction(m_session.result());
    if (m_handedOver && m_handedOverSession == m_session.uuid()) {
        // The row stored at the hand-over is the one sent, with what the close found.
        const Transaction::Ptr closed = transaction;
        transaction = m_handedOver;
        m_handedOver.reset();
        transaction->setType(closed->type());
        transaction->setTimestamp(closed->timestamp());
        transaction->setDeviceSerial(closed->deviceSerial());
        transaction->setCardUid(closed->cardUid());
        transaction->setErrorDetails(closed->errorDetails());
    } else {
        releaseHandedOver();
    }
    m_log.info(QStringLiteral("Queueing transaction : ") + transaction->toString());
    m_cardBO.sendTransaction(transaction);
}

void TransactionReporter::releaseHandedOver()
{
    if (!m_handedOver)
        return;
    m_log.warning(
        QStringLiteral("Sending transaction of a session that did not close : ") + m_handedOver->toString());
    const Backend::Transaction::Ptr transaction = m_handedOver;
    m_handedOver.reset();
    m_cardBO.sendTransaction(transaction);
}
