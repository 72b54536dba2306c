#pragma once

#include "Common/Deferred.h"
#include "Common/ServiceIntake.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Client of the board's card dispenser service. Mirrors the device's identity
// ("<base>/info") and sensors ("<base>/status"), turns the card events into
// signals and runs the mechanism's movements.
//
// Every movement settles its deferred exactly once, on the event-loop thread:
// resolved with {0, ""} on {"completed": true}; rejected with the service's
// error code and description, or with code -1 and the MQTT client's failure
// text ("Timeout", "Not connected", ...). A rejection may carry code 0, so
// success is told by resolve versus reject.
class Dispenser : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString software READ software NOTIFY softwareChanged)
    Q_PROPERTY(QString cartridge READ cartridge NOTIFY cartridgeChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool isJammed READ isJammed NOTIFY isJammedChanged)
    Q_PROPERTY(bool isDoorOpen READ isDoorOpen NOTIFY isDoorOpenChanged)
    Q_PROPERTY(bool cardInMouth READ cardInMouth NOTIFY cardInMouthChanged)
    Q_PROPERTY(bool cardInRfid READ cardInRfid NOTIFY cardInRfidChanged)
    Q_PROPERTY(int cartridgePercent READ cartridgePercent NOTIFY cartridgePercentChanged)

public:
    struct Result {
        int code = 0;
        QString description;
    };

    static constexpr int DefaultRequestTimeoutMs = 30000;
    // What waitCollect waits when it is given no positive time.
    static constexpr int DefaultCollectTimeoutSec = 60;

    Dispenser(MqttClient& mqtt, const QString& base, QObject* parent = nullptr,
        int requestTimeoutMs = DefaultRequestTimeoutMs, int collectTimeoutSec = DefaultCollectTimeoutSec);

    QString manufacturer() const { return m_manufacturer; }
    // The models of a vending dispenser (blank cards from a cartridge) and of a collecting one.
    static const QString VendingModel;
    static const QString CollectionModel;

    QString model() const { return m_model; }
    QString firmware() const { return m_firmware; }
    QString software() const { return m_software; }
    QString cartridge() const { return m_cartridge; }
    bool active() const { return m_active; }
    bool isJammed() const { return m_isJammed; }
    bool isDoorOpen() const { return m_isDoorOpen; }
    bool cardInMouth() const { return m_cardInMouth; }
    bool cardInRfid() const { return m_cardInRfid; }
    int cartridgePercent() const { return m_cartridgePercent; }

    // The card in the mouth back onto the RFID position.
    Deferred<Result> accept();
    // A new card from the cartridge onto the RFID position.
    Deferred<Result> issue();
    // The card on the RFID position into the bin.
    Deferred<Result> dispose();
    // The card on the RFID position out to the mouth.
    Deferred<Result> eject();
    Deferred<Result> collect();
    Deferred<Result> enableAccept();
    Deferred<Result> disableAccept();
    // Resolves at the next "<base>/card/removed" within the given seconds (the
    // default collect time when not positive); rejects with {-1, reason}.
    Deferred<Result> waitCollect(int seconds);

signals:
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void softwareChanged();
    void activeChanged();
    void isJammedChanged();
    void isDoorOpenChanged();
    void cardInMouthChanged();
    void cardInRfidChanged();
    void cartridgeChanged();
    void cartridgePercentChanged();
    void sensorsChanged();
    void cardInserted();
    void cardRemoved();
    void cardDisposed();

private slots:
    void onMqttReceived(const QByteArray& payload, const QString& topic);

private:
    void subscribeToTopics();
    Deferred<Result> executeRpc(const QString& path, const QJsonObject& params, int timeoutMs);
    QString nextRpcId();
    void onInfoReceived(const QJsonObject& obj, const QString& topic);
    void onStatusReceived(const QJsonObject& obj, const QString& topic);

    void setManufacturer(const QString& manufacturer);
    void setModel(const QString& model);
    void setFirmware(const QString& firmware);
    void setSoftware(const QString& software);
    void setActive(bool active);
    void setIsJammed(bool jammed);
    void setIsDoorOpen(bool open);
    void setCardInMouth(bool present);
    void setCardInRfid(bool present);
    void setCartridge(const QString& cartridge);
    void setCartridgePercent(int percent);

    MqttClient& m_mqtt;
    QString m_base;
    ServiceIntake m_intake;
    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    QString m_software;
    bool m_active = false;
    bool m_isJammed = false;
    bool m_isDoorOpen = false;
    bool m_cardInMouth = false;
    bool m_cardInRfid = false;
    QString m_cartridge;
    int m_cartridgePercent = 0;
    int m_rpcId = 0;
    int m_requestTimeoutMs;
    int m_collectTimeoutSec;
};

} // namespace manager

Q_DECLARE_METATYPE(manager::Dispenser::Result)
