#pragma once

#include "Common/Deferred.h"
#include "devices/CardIssuer.h"

#include <QObject>

namespace manager {

class CardSteps;
class SensorWatch;

// The card issuer's accepting operations (the exit): card acceptance, the wait for a card on the
// reader, the reading of an inserted card, and the write and return of it. The issuer owns it and
// hands on its operations, its insertion events and its card-inserted and card-unusable signals.
class CardAcceptor : public QObject {
    Q_OBJECT

public:
    using Result = CardIssuer::Result;

    CardAcceptor(CardIssuer& issuer, CardSteps& steps);
    ~CardAcceptor() override;

    // The dispenser's signals that follow the card on the reader; made after the issuer's own, so
    // that its readiness is judged first.
    void connectSignals();

    bool isReadingInserted() const { return m_insertedReads > 0; }

    Deferred<Result> enableAccept();
    Deferred<Result> disableAccept();
    Deferred<Result> acceptCard(int seconds);
    Deferred<Result> waitCardInRfid(int seconds);
    Deferred<Result> waitInserted(int seconds);
    Deferred<Result> readCard();
    Deferred<Result> writeCard(Card::Ptr card);
    Deferred<Result> returnCard(Card::Ptr card);
    Deferred<Result> collectCard();

    void onCardInserted();
    void readUnannouncedCard();

private:
    // The read card has left the reader (or the card path, when its announcement is due): an
    // announcement now is another card's.
    void forgetLeftCard();
    void readInserted();
    Deferred<Result> waitCardInRfidWatched(int seconds, const SensorWatch& watch);

    CardIssuer& m_issuer;
    CardSteps& m_steps;
    Dispenser& m_dispenser;
    int m_insertedReads = 0;
    // The card that reached the RFID position last has been read, or is being read, as an
    // inserted card.
    bool m_insertionRead = false;
    // That card was read before the dispenser announced it: the announcement may still come,
    // even once the card lies in the mouth.
    bool m_announcementDue = false;
};

} // namespace manager
