#pragma once

#include "devices/Card.h"
#include "gate/Engine.h"

#include <QString>

// Engine of the card-collection terminal at the exit: lets the dispenser
// accept cards, starts a transaction when a vehicle arrives or a driver
// inserts a card, collects the camera readings, checks that the card belongs
// to the terminal's customs office, writes it back and releases the vehicle.
class CollectEngine : public Engine {
    Q_OBJECT

public:
    CollectEngine(Terminal* terminal, QObject* parent = nullptr);
    ~CollectEngine() override;

public slots:
    void start() override;
    // The exit has no button step: nothing happens.
    void simButtonPressed() override;

    void onVehicleLeft();
    void onCardInserted(Card::Ptr card);

protected:
    // Cards accepted again.
    void enterIdle() override;
    void readingsCollected() override;
    // Checks the card's customs office and writes it back.
    void processCard() override;

private:
    void enableAccept();
    // Hands a card that will not be processed back to the driver, so that it
    // is neither kept nor left blocking the card path.
    void handBack(const QString& why);
};
