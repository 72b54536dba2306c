#pragma once

#include "peers/CardPath.h"
#include "peers/DispenserService.h"
#include "peers/RfidService.h"

#include <QJsonObject>
#include <QObject>
#include <QTimer>

// The simulated lane's device services: the RFID reader and the card
// dispenser on one broker, sharing one card path. In-process tests drive it
// through this API; the standalone lane drives it through control topics,
// which do the same things:
//
//   <control>/control/<action>  payload: a JSON object (empty means {})
//   <control>/result/<action>   {"ok": bool, "error": text}, after each action
//   <control>/state             retained: the card path with every card memory
//
// Actions and their members:
//   take-card        the driver takes the card from the mouth
//   forget           "uid": a card of the driver's hand or of the bin leaves the lane
//   insert-card      "card": card object, or "uid" of a known card; neither:
//                    the last card the driver holds, or a new blank card
//   place            "where": "rfid" | "mouth", "uid": a known card ("" clears)
//   jam              "on": bool
//   door             "open": bool
//   active           "on": bool (the dispenser device)
//   cartridge        "count", "capacity" (optional)
//   offline          "on": bool, "service": "rfid" | "dispenser" | "all"
//   reader-error     "on": bool, "text"
//   reader-updating  "on": bool
//   reader-state     "state": number, also one the clients do not know
//   reply            "service", "path" ("" = any), "times" (0 = until cleared),
//                    "mode": normal|silent|lost|error|incomplete|garbage|empty|raw,
//                    "delayMs", "code", "text", "payload"
//   clear-replies    "service" (optional)
//   racy             "on": bool, "service" (optional)
//   inserted-first   "on": bool: the dispenser's "/card/inserted" before the status
//                    that shows the card drawn in (default: after it)
//   timing           "serviceDelayMs", "sensorDelayMs", "foundDelayMs" (each optional)
//   model            "model": the dispenser model ("QTN40317" entrance, "QTK5521" exit); a
//                    new model is another dispenser: the blank card the old one had ready on
//                    the reader goes back into the cartridge
//   publish          "service", "path", "payload" (text), "retain": a raw message
//   status           publishes both statuses again
//   quit             asks the program to stop
class DeviceServices : public QObject {
    Q_OBJECT

public:
    static const QString DefaultRfidBase;
    static const QString DefaultDispenserBase;
    static const QString DefaultControlBase;

    explicit DeviceServices(const QString& rfidBase = DefaultRfidBase,
        const QString& dispenserBase = DefaultDispenserBase, QObject* parent = nullptr);

    CardPath& path() { return m_path; }
    RfidService& rfid() { return m_rfid; }
    DispenserService& dispenser() { return m_dispenser; }

    void start(const QString& host, quint16 port);
    // Both services connected and subscribed.
    bool isReady() const { return m_rfid.isReady() && m_dispenser.isReady(); }

    // Listens to the control topics below `base` and publishes the state there.
    void enableControl(const QString& base = DefaultControlBase);

    // Driver actions.
    bool takeCard() { return m_path.takeCard(); }
    bool insertCard(const QString& uid) { return m_path.insertCard(uid); }
    bool insertCard(const CardMemory& card) { return m_path.insertCard(card); }

    // Faults and settings.
    void setJammed(bool jammed) { m_path.setJammed(jammed); }
    void setDoorOpen(bool open) { m_path.setDoorOpen(open); }
    void setDispenserActive(bool active) { m_path.setActive(active); }
    void setCartridge(int count, int capacity = -1) { m_path.setCartridge(count, capacity); }
    void setOffline(bool offline);
    void setReaderError(bool on, const QString& text = QStringLiteral("Reader not responding"))
    {
        m_rfid.setReaderError(on, text);
    }
    void setRacy(bool racy);
    void setTiming(int serviceDelayMs, int sensorDelayMs, int foundDelayMs);
    void setModel(const QString& model) { m_dispenser.setModel(model); }

    // Announces both services offline, then emits stopped() once the broker
    // has the announcement (or after a second without a broker).
    void stop();

    // One action as the control topics name it; returns the error text, empty on success.
    QString control(const QString& action, const QJsonObject& params = QJsonObject());

signals:
    void ready();
    void quitRequested();
    void stopped();

private:
    void onServiceReady();
    void onControl(const QByteArray& payload, const QByteArray& topic);
    void scheduleState();
    void publishState();
    // The services a control message names ("all" or missing: both).
    QList<SimService*> services(const QJsonObject& params, bool* ok);

    CardPath m_path;
    RfidService m_rfid;
    DispenserService m_dispenser;
    QString m_controlBase;
    QTimer m_stateTimer;
    QTimer m_stopTimer;
    int m_stopEchoes = -1;
};
