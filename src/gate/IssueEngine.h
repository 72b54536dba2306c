#pragma once

#include "Common/Deferred.h"
#include "devices/Tag.h"
#include "gate/Engine.h"

#include <QSharedPointer>
#include <QString>

class ZELKv1Card;

// Engine of the card-vending terminal at the entrance: keeps a blank card
// ready on the reader, collects the camera readings when a vehicle arrives,
// waits for the driver's button, writes and hands out a card with the
// terminal's customs office and an entry record, and releases the vehicle.
class IssueEngine : public Engine {
    Q_OBJECT

public:
    IssueEngine(Terminal* terminal, QObject* parent = nullptr);
    ~IssueEngine() override;

public slots:
    void start() override;
    void stop() override;
    void simLoopPresent() override;
    void simButtonPressed() override;

    void onVehiclePresent();
    void onVehicleLeft();
    void onButtonPressed();
    void onCardDisposed(Tag::Ptr tag);
    void onCardCollected(Tag::Ptr tag);
    void onBarrierClosed();
    void onStateChanged(Session::State prev, Session::State curr);

private:
    void prepareCard();
    void collectData();
    // Runs the data-collected step once the readings of the current
    // transaction and a prepared card are both in.
    void checkDataCollected();
    void requestEntry();
    void issueCard();
    QSharedPointer<ZELKv1Card> createCard() const;
    void presentCard();
    void openBarrier();
    // A failed preparation is repeated while a vehicle may need the card.
    void retryPreparation();
    bool preparationWanted() const;
    void onIssuerStateChanged();

    // Wraps a callback so that it does nothing once the engine is gone.
    template <typename F> auto guard(F f);

    QSharedPointer<Deferred<>> m_prepared;
    // The transaction whose camera readings are in.
    QString m_readingsOf;
};
