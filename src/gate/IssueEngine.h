#pragma once

#include "Common/Deferred.h"
#include "devices/Tag.h"
#include "gate/Engine.h"

#include <QSharedPointer>
#include <QString>
#include <QTimer>

class ZELKv1Card;

// Engine of the card-vending terminal at the entrance: keeps a blank card
// ready on the reader, collects the camera readings when a vehicle arrives,
// waits for the driver's button, writes and hands out a card with the
// terminal's customs office and an entry record, and releases the vehicle.
class IssueEngine : public Engine {
    Q_OBJECT

public:
    IssueEngine(Host* terminal, QObject* parent = nullptr);
    ~IssueEngine() override;

    // Also once a preparation under way has ended, whatever its outcome.
    Deferred<> cardMovementDone() const override;

public slots:
    void start() override;
    void simButtonPressed() override;

    void onVehicleLeft();
    void onButtonPressed();
    void onCardDisposed(Tag::Ptr tag);
    void onCardCollected(Tag::Ptr tag);

protected:
    // A card kept ready, and a vehicle already on the loop served at once.
    void enterIdle() override;
    void readingsCollected() override;
    // Writes and hands out the card.
    void processCard() override;

private:
    void prepareCard();
    // Runs the data-collected step once the readings of the current
    // transaction and a prepared card are both in.
    void checkDataCollected();
    QSharedPointer<ZELKv1Card> createCard() const;
    // A failed preparation is repeated while a vehicle may need the card.
    void retryPreparation();
    bool preparationWanted() const;
    // Idle or collecting data: a card should be ready on the reader.
    bool keepsCardReady() const;
    void onIssuerStateChanged();

    // The card preparation: pending while under way, resolved while its card
    // is ready, rejected when there is none (never prepared, failed, or the
    // card gone).
    Deferred<> m_prepared;
    // The transaction whose camera readings are in.
    QString m_readingsOf;
    // One retry due at a time, however often preparations failed meanwhile.
    QTimer m_retryTimer;
};
