#pragma once

#include "peers/CardPath.h"
#include "peers/SimService.h"

#include <QPointer>

// The board's RFID reader service, reading the card that lies on the RFID
// position of the shared card path.
//
// Messages in their usual order: "/enable" publishes state Searching, then
// answers; a card on the position is found `foundDelayMs` later with
// "/card/found" and then state CardFound (and "/card/autoread" when asked).
// A card leaving the position while found gives "/card/removed" and
// Searching. "/disable" answers, then publishes Idle. In racy order a card
// present at "/enable" is announced before the answer.
class RfidService : public SimService {
    Q_OBJECT

public:
    enum State : int { Init = 0, Idle = 1, Searching = 2, CardFound = 3, Updating = 4, Error = 5 };
    Q_ENUM(State)

    RfidService(CardPath& path, const QString& base, QObject* parent = nullptr);

    State state() const { return m_state; }
    QString errorText() const { return m_error; }
    bool isFieldOn() const { return m_fieldOn; }
    bool isAutoread() const { return m_autoread; }
    QString foundCard() const { return m_found; }

    // Time from the field reaching a card to "/card/found".
    int foundDelayMs() const { return m_foundDelayMs; }
    void setFoundDelayMs(int ms) { m_foundDelayMs = qMax(0, ms); }

    // A reader fault: state Error with the text, requests refused with it.
    void setReaderError(bool on, const QString& text = QStringLiteral("Reader not responding"));
    // A firmware update: state Updating, requests refused.
    void setUpdating(bool on);
    // Forces any state number, also one the clients do not know.
    void forceState(int state);

    // Announces a tag without a card under the field (a stray "/card/found").
    void announceFound(const QString& uid, int type);

    int beeps(const QString& kind) const { return m_beeps.value(kind); }

signals:
    void beeped(const QString& kind);

protected:
    Outcome serve(const Request& request) override;
    QJsonObject deviceStatus() const override;
    QJsonObject errorReply(int code, const QString& text) const override;

private:
    void setState(State state);
    void onCardArrived(const QString& uid);
    void onCardLeft(const QString& uid);
    void scheduleDetection();
    void detect();
    void onBeep(const QByteArray& payload, const QByteArray& topic);
    // The card under the field that the reader has found, or an error text.
    QString cardInField() const;
    static QJsonObject failed(const QString& what);

    CardPath& m_path;
    State m_state = Idle;
    QString m_error;
    bool m_fieldOn = false;
    bool m_autoread = false;
    QString m_found;
    int m_foundDelayMs = 100;
    quint64 m_detection = 0;
    QHash<QString, int> m_beeps;
};
