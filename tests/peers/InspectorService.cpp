/*
 * Simulates the board's system inspector on top of BoardService. It keeps a version and a volume
 * and publishes them on connect or when they change. serve() answers the audio and stats requests
 * by publishing, and it turns power requests into the powerRequested signal. The play requests are
 * only recorded, and playedFiles() reads them back.
 */
#include "peers/InspectorService.h"

const QString InspectorService::DefaultBase = QStringLiteral("oruv/inspector");

InspectorService::InspectorService(const QString& base, QObject* parent)
    : BoardService(QStringLiteral("inspector"), base, parent)
{
}

QJsonObject InspectorService::status() const
{
    return QJsonObject { { "service", isOnline() } };
}

void InspectorService::setVersion(const QString& version)
{
    m_version = version;
    // /info is published again at once, so a connected client sees the new version without a
    // reconnect.
    publishOnConnect();
}

void InspectorService::setVolume(int volume)
{
    // The volume is clamped before it is published: 150 becomes 100 and -5 becomes 0.
    m_volume = qBound(0, volume, 100);
    publishAudio();
}

void InspectorService::publishAudio()
{
    publishJson(
        QStringLiteral("/audio"), QJsonObject { { "internal", QJsonObject { { "volume", m_volume } } } });
}

QStringList InspectorService::playedFiles() const
{
    QStringList files;
    // A play request without "filepath" adds an empty string, so the list keeps one entry per
    // request.
    for (const Request& request : requests(QStringLiteral("/audio/play")))
        files << request.params.value(QStringLiteral("filepath")).toString();
    return files;
}

QStringList InspectorService::requestPaths() const
{
    return { "/audio/get", "/audio/set", "/audio/play", "/stats/+/get", "/power/+/request/+" };
}

void InspectorService::publishOnConnect()
{
    publishJson(QStringLiteral("/info"),
        QJsonObject { { "service", QJsonObject { { "version", m_version } } } }, true);
}

void InspectorService::serve(const Request& request)
{
    if (request.path == QLatin1String("/audio/get")) {
        publishAudio();
    } else if (request.path == QLatin1String("/audio/set")) {
        // Only a numeric "internal.volume" changes the volume; anything else leaves it unchanged
        // and publishes nothing.
        const QJsonValue volume = request.params.value(QStringLiteral("internal")).toObject().value("volume");
        if (volume.isDouble())
            setVolume(volume.toInt());
    } else if (request.path.startsWith(QLatin1String("/stats/"))) {
        // "/stats/cpu/get" splits on '/' into "", "stats", "cpu", "get", so section 2 is "cpu" and
        // an empty object goes out on "/stats/cpu".
        const QString kind = request.path.section(QLatin1Char('/'), 2, 2);
        publishJson(QStringLiteral("/stats/") + kind, QJsonObject());
    } else if (request.path.startsWith(QLatin1String("/power/"))) {
        // "/power/reboot/request/7" emits "reboot"; the trailing id is dropped.
        emit powerRequested(request.path.section(QLatin1Char('/'), 2, 2));
    }
}
