#pragma once

#include "peers/CardPath.h"
#include "peers/SimService.h"

// The board's card dispenser service, moving the cards of the shared card path.
//
// Messages in their usual order: "/issue", "/dispose" and "/collect" move the
// card (status, then "/card/disposed" for the bin) and then answer; "/eject"
// and "/accept" answer first and move the card `sensorDelayMs` later, so the
// mouth and RFID sensors change after the reply. In racy order it is the
// other way round. A card taken by the driver gives the status, then
// "/card/removed"; a card drawn in gives the status, then "/card/inserted",
// or "/card/inserted" first with insertedBeforeStatus (a real dispenser does
// not promise the order).
// Refused movements answer with the CardPath error codes (14: a card already
// lies on the RFID position).
class DispenserService : public SimService {
    Q_OBJECT

public:
    static const QString VendingModel; // entrance: writes and hands out cards
    static const QString CollectionModel; // exit: takes cards back

    DispenserService(CardPath& path, const QString& base, QObject* parent = nullptr);

    QString model() const { return m_model; }
    void setModel(const QString& model);

    int sensorDelayMs() const { return m_sensorDelayMs; }
    void setSensorDelayMs(int ms) { m_sensorDelayMs = qMax(0, ms); }

    // "/card/inserted" before the status that shows the card drawn in, instead of after it.
    bool insertedBeforeStatus() const { return m_insertedBeforeStatus; }
    void setInsertedBeforeStatus(bool before) { m_insertedBeforeStatus = before; }

protected:
    Outcome serve(const Request& request) override;
    QJsonObject deviceStatus() const override;
    QJsonObject errorReply(int code, const QString& text) const override;

private:
    enum Motion { Issue, Eject, Accept, Dispose, Collect };
    int check(Motion motion) const;
    int move(Motion motion);
    // Answers, then moves after the sensor delay (or the reverse when racy).
    Outcome moveAfterReply(Motion motion);
    // Moves, then answers (or the reverse when racy).
    Outcome moveBeforeReply(Motion motion);
    void publishEvent(const QString& path, const QString& uid);
    static QJsonObject failed(int code);

    CardPath& m_path;
    QString m_model;
    int m_sensorDelayMs = 100;
    bool m_insertedBeforeStatus = false;
    // The status of a card being drawn in waits for its "/card/inserted".
    bool m_statusHeld = false;
};
