/*
 * Declares the GPS client and its three plain records. Each record is delivered by value through
 * its own signal and can also be read through the matching getter.
 */
#pragma once

#include "Common/ServiceIntake.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Client of the board's GPS service: receiver identity, fix status and the
// latest position and motion, each announced whole after every message.
class GPSManager : public QObject {
    Q_OBJECT

public:
    struct Info {
        QString firmware;
        QString manufacturer;
        QString model;
        QString imei;
        bool assisted = false;
        QString type;
        QString version;
    };

    struct Status {
        // fix and state are taken from the device block as sent; state is -1 when the service
        // reports itself offline.
        int fix = 0;
        int state = 0;
        bool simulation = false;
        QString error;
    };

    struct Telemetry {
        double latitude = 0;
        double longitude = 0;
        double altitude = 0;
        double direction = 0;
        double groundSpeed = 0;
        double verticalSpeed = 0;
        double verticalAccuracy = 0;
        double horizontalAccuracy = 0;
        double magneticVariation = 0;
        QDateTime timestamp;
    };

    GPSManager(MqttClient& mqtt, const QString& base, QObject* parent = nullptr);

    Info info() const { return m_info; }
    Status status() const { return m_status; }
    // Each getter returns a copy of the last record, which holds default-constructed values before
    // any message arrives.
    Telemetry telemetry() const { return m_telemetry; }

    void enable();
    void disable();

    // Message bodies to records; no I/O.
    static Info parseInfo(const QJsonObject& object);
    static Status parseStatus(const QJsonObject& object);
    static Telemetry parseTelemetry(const QJsonObject& object);

signals:
    // Fully qualified type names in the signals keep them matching the names registered with
    // qRegisterMetaType, which queued connections look up as text.
    void infoChanged(manager::GPSManager::Info info);
    void statusChanged(manager::GPSManager::Status status);
    void telemetryChanged(manager::GPSManager::Telemetry data);

private:
    void onMqttReceived(const QByteArray& payload, const QString& topic);

    MqttClient& m_mqtt;
    const QString m_base;
    ServiceIntake m_intake;
    Info m_info;
    Status m_status;
    Telemetry m_telemetry;
};

} // namespace manager

// Placed outside the namespace, as the macro requires, so the records can be held in QVariant.
Q_DECLARE_METATYPE(manager::GPSManager::Info)
Q_DECLARE_METATYPE(manager::GPSManager::Status)
Q_DECLARE_METATYPE(manager::GPSManager::Telemetry)
