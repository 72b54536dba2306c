#pragma once

#include "devices/Card.h"
#include "gate/Engine.h"

#include <QString>
#include <QTimer>

// Engine of the card-collection terminal at the exit: lets the dispenser
// accept cards, starts a transaction when a vehicle arrives or a driver
// inserts a card, collects the camera readings, checks that the card belongs
// to the terminal's customs office, writes it back and releases the vehicle.
class CollectEngine : public Engine {
    Q_OBJECT

public:
    CollectEngine(Host* terminal, QObject* parent = nullptr);
    ~CollectEngine() override;

public slots:
    void start() override;
    void stop() override;
    // The exit has no button step: nothing happens.
    void simButtonPressed() override;

    void onVehicleLeft();
    // A card for the transaction waiting for one; a card inserted while a transaction holds its
    // own stays on the reader and starts the next transaction.
    void onCardInserted(Card::Ptr card);
    // A card the exit cannot use goes back to the driver, whatever the session does.
    void onCardUnusable(const QString& reason);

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
    void ejectToMouth();
    // A card on the reader that no transaction holds, none is reading and none is
    // being handed back blocks the lane: it goes back to the driver. Checked a
    // while after the lane became idle with a card there, or a hand-back failed,
    // so that a card just being taken in is read first.
    // The same for a card that reached the reader unannounced while the lane waits for
    // the driver's card: it is read as the inserted card.
    void scheduleReaderCheck();
    void checkReaderFree();
    // The card whose hand-back failed, once nothing stops it any more, while its driver may
    // still wait (error screen), the lane is idle or the next driver is yet to insert a card.
    void retryHandBack(const QString& why);
    bool waitingForCard() const;
    // A card lies on the reader that no read, hand-back or later transaction holds.
    bool unclaimedCardOnReader() const;

    // Read while the session held another card; served when the session is idle.
    Card::Ptr m_waitingCard;
    int m_handBacks = 0;
    // One retry of acceptance due at a time, however often it failed meanwhile.
    QTimer m_acceptRetry;
    // The reader looked at once things settle: a while after the last reason to.
    QTimer m_readerCheck;
    // The last hand-back failed and the card is still on the reader: it is no driver's
    // insertion, even when it is first looked at while the next vehicle waits.
    bool m_handBackFailed = false;
};
