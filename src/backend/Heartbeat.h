#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVariant>

class Config;

namespace Backend {

// The body of a heartbeat: what the terminal reports of itself to the back office, built from
// a snapshot of the terminal and its configuration. No requests; the configuration file's time
// is its only outside reading.
class Heartbeat {
public:
    // The terminal as the back office sees it, read anew for each registration and heartbeat.
    // Empty texts and false flags for parts the terminal does not have.
    struct Status {
        QString serialNum;
        QString customsId;
        QString locationId;
        QString type;
        qint64 uptime = 0;
        // As the card issuer gives it: "normal", "reserve", "empty", "full", "missing"...
        QString cardLevel;
        bool rfidActive = false;
        QString rfidError;
        bool dispenserActive = false;
        bool barrierActive = false;
        QString barrierReason;
        bool ntpSynced = false;
        QString ipv4Address;
        QString ipv4Gateway;
        QString dns0;
        QString dns1;
        QString softwareVersion;
    };

    static QJsonObject body(
        const Status& status, const Config& config, const QString& blacklistVersion, int pendingTransactions);

    // "EMPTY" (also for no level or a missing cartridge), "LOW", "OK", "FULL"; empty otherwise.
    static QString cardLevel(const QString& level);
    // RFID, Dispenser, Barrier and NTP, each "OK" or what is wrong.
    static QJsonArray deviceStatus(const Status& status);
    // The configuration keys the back office manages, with their types.
    static QJsonArray config(const Config& config);
    static bool isReported(const QString& key);
    static QString typeName(QVariant::Type type);
};

} // namespace Backend
