#pragma once

#include "Common/Deferred.h"
#include "devices/Card.h"
#include "devices/CardIssuerResult.h"

#include <QObject>

namespace manager {

class CardSteps;
class Dispenser;
class SensorWatch;

// The card issuer's accepting operations (the exit): card acceptance, the wait for a card on the
// reader, the reading of an inserted card, and the write of it. The issuer owns it, hands on its
// operations and its insertion events, and passes its signals on as its own.
class CardAcceptor : public QObject {
    Q_OBJECT

public:
    using Result = CardIssuerResult;

    explicit CardAcceptor(CardSteps& steps);
    ~CardAcceptor() override;

    // The dispenser's signals that follow the card on the reader; made after the issuer's own, so
    // that its readiness is judged first.
    void connectSignals();

    bool isReadingInserted() const { return m_insertedReads > 0; }

    Deferred<Result> enableAccept();
    Deferred<Result> disableAccept();
    Deferred<Result> acceptCard(int seconds);
    Deferred<Result> waitCardInRfid(int seconds);
    Deferred<Result> readCard();
    Deferred<Result> writeCard(Card::Ptr card);
    Deferred<Result> collectCard();

    void onCardInserted();
    void readUnannouncedCard();

signals:
    // The card that the dispenser took in, read; the card on the reader is already this card.
    void cardInserted(Card::Ptr card);
    // A card taken in that could not be read, or whose template is unknown.
    void cardUnusable(const QString& reason);

private:
    // The read card has left the reader (or the card path, when its announcement is due): an
    // announcement now is another card's.
    void forgetLeftCard();
    void readInserted();
    Deferred<Result> waitCardInRfidWatched(int seconds, const SensorWatch& watch);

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
