#pragma once

#include "Common/Deferred.h"
#include "devices/Card.h"
#include "devices/CardIssuerResult.h"
#include "devices/CardReadiness.h"
#include "devices/CardSelfTests.h"
#include "devices/Dispenser.h"
#include "devices/RFID.h"

#include <QObject>
#include <QString>

#include <memory>

namespace manager {

class CardAcceptor;
class CardSteps;

// Runs every card movement of the gate over the dispenser and the RFID reader,
// and judges from their states whether a card can be handed out (state and
// reason, fail counter of disposed cards, the card on the RFID position).
//
// Every operation returns a pending deferred at once and settles it exactly
// once, on the event-loop thread: resolved with the card concerned (or a null
// tag), or rejected with a null tag and one message naming the failed step,
// " : " and the cause; that message is logged once as "ERROR: ". The final
// RFID disable of a read or write never fails the operation: the card is read
// or written by then, so the failure is logged and the result still resolves.
// Operations still running when the issuer is destroyed end without settling.
// It owns the steps its operations share, with the card on the reader (CardSteps), the accepting
// operations (CardAcceptor) and the self-tests (CardSelfTests), which it hosts with its own.
class CardIssuer : public QObject, private CardSelfTests::Host {
    Q_OBJECT

public:
    using State = CardReadiness::State;
    static constexpr State Init = CardReadiness::Init;
    static constexpr State Busy = CardReadiness::Busy;
    static constexpr State Ready = CardReadiness::Ready;
    static constexpr State Error = CardReadiness::Error;

    using Result = CardIssuerResult;

    static constexpr int DefaultSensorTimeoutMs = 1000;
    static constexpr int DefaultCardSearchTimeoutMs = 1000;
    static constexpr int DefaultSelfTestInsertTimeoutSec = 60;

    // The time-outs: a sensor change after a movement's reply, a card found
    // after enabling the reader, the card awaited by testAcceptDispose.
    CardIssuer(RFID& rfid, Dispenser& dispenser, QObject* parent = nullptr,
        int sensorTimeoutMs = DefaultSensorTimeoutMs, int cardSearchTimeoutMs = DefaultCardSearchTimeoutMs,
        int selfTestInsertTimeoutSec = DefaultSelfTestInsertTimeoutSec);
    ~CardIssuer() override;

    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    Tag::Ptr currCard() const;
    int failCount() const { return m_failCount; }
    // True while a card that the dispenser took in is being read (cardInserted or cardUnusable
    // still to come for it).
    bool isReadingInserted() const;
    RFID& rfid() { return m_rfid; }
    Dispenser& dispenser() { return m_dispenser; }

    // The cartridge level on a vending terminal, "empty" on a collecting one,
    // "missing" for any other dispenser model.
    QString cardLevel() const;

    static QString stateToStr(State state) { return CardReadiness::stateToStr(state); }

    // Dispensing (entrance).
    // A blank card onto the RFID position and its UID read; refused at once
    // with the reason while the issuer is in Error or the reader is updating.
    // A failed read disposes the card (counted) before the rejection.
    Deferred<Result> prepareCard();
    Deferred<Result> moveCardOnRfid() override;
    Deferred<Result> readCardUid() override;
    Deferred<Result> createCard(Card::Ptr card);
    // createCard, preparing a card first when none is known on the reader. Any
    // failure disposes the card (counted) before the caller hears of it.
    Deferred<Result> issueCard(Card::Ptr card);
    // eject, then waitRemoved: "Eject failed: ..." or "Card not collected". An eject answered as
    // done whose mouth sensor does not follow is still waited on: a card taken then is collected,
    // otherwise it is retracted and the eject failure reported.
    Deferred<Result> presentCard(int seconds);
    // A card not taken within `seconds` is retracted; one taken while it is being retracted
    // counts as collected, and so does one seen in the mouth that the retraction does not find
    // while the dispenser shows no card left in it (the removal report was lost).
    Deferred<Result> waitRemoved(int seconds);
    Deferred<Result> eject() override;
    Deferred<Result> retract() override;
    // noCount true: the disposal does not count towards "Too many failures".
    Deferred<Result> dispose(bool noCount) override;

    // Accepting (exit).
    Deferred<Result> enableAccept();
    Deferred<Result> disableAccept();
    Deferred<Result> acceptCard(int seconds) override;
    Deferred<Result> waitCardInRfid(int seconds);
    Deferred<Result> waitInserted(int seconds);
    Deferred<Result> readCard();
    Deferred<Result> writeCard(Card::Ptr card);
    // writeCard, then eject.
    Deferred<Result> returnCard(Card::Ptr card);
    Deferred<Result> collectCard();

    // Maintenance self-tests; their disposals are never counted.
    Deferred<Result> testDispense();
    Deferred<Result> testAcceptEject();
    Deferred<Result> testAcceptDispose();

signals:
    void stateChanged();
    void cardInserted(Card::Ptr card);
    // A card that the dispenser took in and that cannot be used: it could not be read, or its
    // template is unknown. It still lies on the RFID position; `reason` is the logged text
    // without "ERROR: ".
    void cardUnusable(const QString& reason);
    void cardPrepared(Tag::Ptr tag);
    void cardDisposed(Tag::Ptr tag);
    void cardEjected(Tag::Ptr tag);
    void cardRemoved(Tag::Ptr tag);

public slots:
    // Reads the card the dispenser took in, on its insertion event. An event for the card that
    // reached the reader last, once that card is read or being read (the event came late), reads
    // nothing: while the card lies on the reader, and, for a card read before its event came,
    // until it has left the card path. Once a read card has left, the next event is read.
    void onCardInserted();
    // Reads a card found on the reader whose insertion event has not arrived (taken in while the
    // broker was away, or the event is late).
    void readUnannouncedCard();

private slots:
    void checkState();
    void onCardFound(Tag::Ptr tag);
    void onCardRemoved();
    void onCardDisposed();

private:
    void connectSignals();
    void setState(State state, const QString& reason);
    void incrFailCount();
    void resetFailCount();

    RFID& m_rfid;
    Dispenser& m_dispenser;
    State m_state = Init;
    QString m_reason;
    int m_failCount = 0;
    // Destroyed in reverse order: the operations' callbacks go with the part that runs them.
    std::unique_ptr<CardSteps> m_steps;
    std::unique_ptr<CardAcceptor> m_acceptor;
    std::unique_ptr<CardSelfTests> m_selfTests;
};

} // namespace manager
