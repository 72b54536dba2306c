#pragma once

#include "peers/CardMemory.h"

#include <QMap>
#include <QObject>
#include <QStringList>

// The mechanics of a simulated card dispenser with an RFID reader inside:
// a cartridge of blank cards, the RFID position, the mouth, the bin, the
// cards the driver holds and the memory of every card by UID. No I/O: the
// device services turn its changes into messages.
//
// Movements check their preconditions first (check*) so that a service can
// answer a request before the card actually moves.
class CardPath : public QObject {
    Q_OBJECT

public:
    // The dispenser service's error codes.
    enum Error {
        NoError = 0,
        NotActive = 10,
        Jammed = 11,
        DoorOpen = 12,
        CartridgeEmpty = 13,
        CardAtRfid = 14,
        NoCardAtRfid = 15,
        NoCardInMouth = 16,
        MouthOccupied = 17,
    };
    Q_ENUM(Error)
    static QString errorText(int error);

    explicit CardPath(QObject* parent = nullptr);

    // Sensors and device state.
    bool isActive() const { return m_active; }
    bool isJammed() const { return m_jammed; }
    bool isDoorOpen() const { return m_doorOpen; }
    bool isAcceptEnabled() const { return m_acceptEnabled; }
    bool cardInMouth() const { return !m_mouth.isEmpty(); }
    bool cardInRfid() const { return !m_rfid.isEmpty(); }
    int cartridgeCount() const { return m_cartridge; }
    int cartridgeCapacity() const { return m_capacity; }
    int cartridgePercent() const;
    // "empty", "reserve", "normal" or "full".
    QString cartridgeLevel() const;

    // Where the cards are.
    QString rfidCard() const { return m_rfid; }
    QString mouthCard() const { return m_mouth; }
    QStringList bin() const { return m_bin; }
    QStringList hand() const { return m_hand; }
    bool hasCard(const QString& uid) const { return m_cards.contains(uid); }
    CardMemory card(const QString& uid) const { return m_cards.value(uid); }
    QList<CardMemory> cards() const { return m_cards.values(); }
    void storeCard(const CardMemory& card);

    void setActive(bool active);
    void setJammed(bool jammed);
    void setDoorOpen(bool open);
    void setAcceptEnabled(bool enabled);
    void setCartridge(int count, int capacity = -1);
    // Type given to the blank cards of the cartridge.
    void setBlankType(int type) { m_blankType = type; }

    // Dispenser movements. Each returns an Error; on NoError the card moved.
    int checkIssue() const;
    int issue();
    int checkEject() const;
    int eject();
    int checkAccept() const;
    int accept();
    int checkDispose() const;
    int dispose();
    int checkCollect() const;
    int collect();

    // Driver actions.
    // Takes the card out of the mouth into the driver's hand.
    bool takeCard();
    // Puts a card the path knows (in the driver's hand or not) into the mouth;
    // with acceptance on and the RFID position free the dispenser draws it in.
    bool insertCard(const QString& uid);
    // Stores the memory (replacing a card of the same UID) and inserts it.
    bool insertCard(const CardMemory& card);
    // A new blank card, handed to the driver.
    QString newBlankCard();
    // The driver leaves with a card of the hand (or it is emptied from the bin): the path
    // forgets it and its memory. False for a card elsewhere or unknown.
    bool forgetCard(const QString& uid);
    // Places a known card directly, as a technician would (empty uid clears).
    void placeAtRfid(const QString& uid);
    void placeInMouth(const QString& uid);
    // A blank card on the reader goes back into the cartridge, as a technician swapping the
    // dispenser leaves it; a written card stays. The uid taken back, empty when none was.
    QString returnBlankToCartridge();

    // Everything above as one object, for observers of the standalone lane.
    QJsonObject toJson() const;

signals:
    // Any change of the sensors, the device flags or the cartridge.
    void changed();
    void cardArrivedAtRfid(const QString& uid);
    void cardLeftRfid(const QString& uid);
    // The dispenser is about to draw an inserted card in: changed() and cardInserted() follow.
    void cardDrawingIn(const QString& uid);
    // The dispenser drew an inserted card in.
    void cardInserted(const QString& uid);
    // The driver took the card from the mouth.
    void cardTaken(const QString& uid);
    void cardDisposed(const QString& uid);
    // A card's memory was stored or rewritten.
    void memoryChanged(const QString& uid);

private:
    int checkDevice() const;
    QString makeUid();
    void setRfid(const QString& uid);
    void removeEverywhere(const QString& uid);

    bool m_active = true;
    bool m_jammed = false;
    bool m_doorOpen = false;
    bool m_acceptEnabled = false;
    int m_cartridge = 50;
    int m_capacity = 100;
    int m_blankType = CardMemory::DefaultType;
    quint64 m_serial = 0;
    QString m_rfid;
    QString m_mouth;
    QStringList m_bin;
    QStringList m_hand;
    QMap<QString, CardMemory> m_cards;
};
