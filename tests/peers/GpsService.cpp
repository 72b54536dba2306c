/*
 * Simulates the board's GPS service on top of BoardService. It keeps a telemetry object that is
 * seeded in the constructor and merged with each publishTelemetry() call, and it answers the
 * enable and disable requests by storing the switch and publishing the status again.
 */
#include "peers/GpsService.h"

const QString GpsService::DefaultBase = QStringLiteral("oruv/gps");

GpsService::GpsService(const QString& base, QObject* parent)
    : BoardService(QStringLiteral("gps"), base, parent)
{
    // Every seeded field is a number, so while numbers are sent as text each of them goes out as a
    // string.
    m_telemetry = QJsonObject { { "latitude", 37.9838 }, { "longitude", 23.7275 }, { "altitude", 70.0 },
        { "direction", 0.0 }, { "groundSpeed", 0.0 }, { "verticalSpeed", 0.0 }, { "verticalAccuracy", 3.5 },
        { "horizontalAccuracy", 2.5 }, { "magneticVariation", 4.9 } };
}

QJsonObject GpsService::info() const
{
    return QJsonObject { { "device",
                             QJsonObject { { "firmware", "ROM SPG 3.01" }, { "manufacturer", "u-blox" },
                                 { "model", "NEO-M8N" }, { "imei", "356938035643809" },
                                 { "assisted", true } } },
        { "service", QJsonObject { { "type", "gnss" }, { "version", "0.9.1" } } } };
}

QJsonObject GpsService::status() const
{
    // "state" is derived from m_enabled: 1 after "/enable", 0 after "/disable".
    return QJsonObject { { "service", isOnline() }, { "simulation", true },
        { "device",
            QJsonObject { { "fix", m_fix }, { "state", m_enabled ? 1 : 0 }, { "error", QJsonValue() } } } };
}

void GpsService::setFix(int fix)
{
    m_fix = fix;
    publishStatus();
}

void GpsService::publishTelemetry(const QJsonObject& values)
{
    // Merging keeps the stored values as JSON numbers, so setNumbersAsText() only changes how the
    // next publish formats them.
    for (auto it = values.begin(); it != values.end(); ++it)
        m_telemetry.insert(it.key(), it.value());
    QJsonObject data;
    for (auto it = m_telemetry.begin(); it != m_telemetry.end(); ++it) {
        // Only doubles are turned into text, with up to 12 significant digits: 37.9838 is sent as
        // "37.9838". Other values pass through unchanged.
        if (m_numbersAsText && it.value().isDouble())
            data.insert(it.key(), QString::number(it.value().toDouble(), 'g', 12));
        else
            data.insert(it.key(), it.value());
    }
    publishJson(QStringLiteral("/data"), data);
}

QStringList GpsService::requestPaths() const
{
    return { "/enable", "/disable" };
}

void GpsService::publishOnConnect()
{
    publishJson(QStringLiteral("/info"), info(), true);
}

void GpsService::serve(const Request& request)
{
    // Any path other than "/enable" switches the receiver off.
    m_enabled = request.path == QLatin1String("/enable");
    publishStatus();
}
