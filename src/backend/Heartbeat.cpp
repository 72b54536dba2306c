/*
 * Turns a snapshot of the terminal (Status), the configuration, the blacklist version and the
 * pending-transaction count into one heartbeat JSON object. body() assembles the top-level fields
 * and delegates three parts: cardLevel() maps the issuer's level text to the back office's four
 * words, deviceStatus() builds the fixed list of component states, and config() lists the reported
 * configuration keys. config() filters the keys through isReported() and tags each value with
 * typeName(). Nothing is stored between calls; the only readings besides the arguments are the
 * current UTC time and the configuration's modification time.
 */
#include "backend/Heartbeat.h"

#include "Common/Config.h"

#include <QDateTime>
#include <QList>
#include <QRegularExpression>

namespace Backend {

QJsonObject Heartbeat::body(
    const Status& status, const Config& config, const QString& blacklistVersion, int pendingTransactions)
{
    // Report time is UTC, unlike the transaction dates, which are local time without an offset.
    const QString reportTime = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    // An invalid modification time is sent as an empty configUpdatedAt rather than as malformed
    // text.
    const QDateTime modified = config.lastModified();
    return QJsonObject {
        { QStringLiteral("reportTime"), reportTime },
        { QStringLiteral("deviceSerial"), status.serialNum },
        { QStringLiteral("softwareVersion"), status.softwareVersion },
        { QStringLiteral("blacklistVersion"), blacklistVersion },
        { QStringLiteral("cardLevel"), cardLevel(status.cardLevel) },
        { QStringLiteral("pendingTransactions"), pendingTransactions },
        { QStringLiteral("uptimeSec"), status.uptime },
        { QStringLiteral("network"),
            QJsonObject {
                { QStringLiteral("ipv4"), status.ipv4Address },
                { QStringLiteral("gway"), status.ipv4Gateway },
                { QStringLiteral("dns"), QJsonArray { status.dns0, status.dns1 } },
            } },
        { QStringLiteral("status"), deviceStatus(status) },
        { QStringLiteral("config"), Heartbeat::config(config) },
        { QStringLiteral("configUpdatedAt"),
            modified.isValid() ? modified.toUTC().toString(Qt::ISODate) : QString() },
    };
}

QString Heartbeat::cardLevel(const QString& level)
{
    // The comparisons are case-sensitive: "Normal" or "RESERVE" falls through to the empty result,
    // just like an unknown word.
    if (level.isEmpty() || level == QLatin1String("missing") || level == QLatin1String("empty"))
        return QStringLiteral("EMPTY");
    if (level == QLatin1String("reserve"))
        return QStringLiteral("LOW");
    if (level == QLatin1String("normal"))
        return QStringLiteral("OK");
    if (level == QLatin1String("full"))
        return QStringLiteral("FULL");
    return QString();
}

QJsonArray Heartbeat::deviceStatus(const Status& status)
{
    // Builds one {name, status, statusText} object; every component entry has these three keys.
    const auto entry = [](const char* name, const QString& state, const QString& text) {
        return QJsonObject {
            { QStringLiteral("name"), QString::fromLatin1(name) },
            { QStringLiteral("status"), state },
            { QStringLiteral("statusText"), text },
        };
    };
    const QString ok = QStringLiteral("OK");
    const QString error = QStringLiteral("ERROR");
    // Fixed order: RFID, Dispenser, Barrier, NTP. A healthy part repeats "OK" as its text. An
    // unsynced clock is a WARNING, never an ERROR. An inactive RFID with an empty rfidError is
    // sent as ERROR with empty text.
    return QJsonArray {
        status.rfidActive ? entry("RFID", ok, ok) : entry("RFID", error, status.rfidError),
        status.dispenserActive ? entry("Dispenser", ok, ok)
                               : entry("Dispenser", error, QStringLiteral("Dispenser is inactive")),
        status.barrierActive ? entry("Barrier", ok, ok) : entry("Barrier", error, status.barrierReason),
        status.ntpSynced ? entry("NTP", ok, ok)
                         : entry("NTP", QStringLiteral("WARNING"), QStringLiteral("Clock not synchronized")),
    };
}

QJsonArray Heartbeat::config(const Config& config)
{
    QJsonArray entries;
    // Keys come in the order config.keys() returns them; each value goes through
    // QJsonValue::fromVariant.
    for (const QString& key : config.keys()) {
        if (!isReported(key))
            continue;
        const QVariant value = config.get(key);
        entries.append(QJsonObject {
            { QStringLiteral("name"), key },
            { QStringLiteral("type"), typeName(value.type()) },
            { QStringLiteral("value"), QJsonValue::fromVariant(value) },
        });
    }
    return entries;
}

bool Heartbeat::isReported(const QString& key)
{
    // Built once, on the first call. match() is not anchored, so a key that merely contains a
    // pattern also counts; for example "old/barrier/x" matches the first pattern.
    static const QList<QRegularExpression> reported {
        QRegularExpression(QStringLiteral("barrier\\/.+")),
        QRegularExpression(QStringLiteral("cameras\\/.+")),
        QRegularExpression(QStringLiteral("card-bo\\/hbIntervalSec")),
        QRegularExpression(QStringLiteral("card-bo\\/hbPolicy")),
        QRegularExpression(QStringLiteral("terminal\\/collectTimeoutSec")),
    };
    for (const QRegularExpression& expression : reported) {
        if (expression.match(key).hasMatch())
            return true;
    }
    return false;
}

QString Heartbeat::typeName(QVariant::Type type)
{
    // Bool is reported as "STR". Every type not listed here, such as Int, Double or an invalid
    // variant, is reported as "NUM".
    switch (type) {
    case QVariant::Url:
        return QStringLiteral("URL");
    case QVariant::String:
    case QVariant::Bool:
        return QStringLiteral("STR");
    case QVariant::StringList:
        return QStringLiteral("CSV");
    default:
        return QStringLiteral("NUM");
    }
}

} // namespace Backend
