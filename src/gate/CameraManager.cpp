/*
 * Builds one camera client per valid configured camera URL, keyed by the IPv4 address of its host,
 * and routes each HTTP post the server receives to the camera whose address matches the sender.
 * cameraProcess fixes the cycle id. cameraTriggerReceived waits the configured delay, then
 * runCycle triggers every camera, waits for each one's result post and resolves once every camera
 * has answered or failed. A per-camera use count lets initCameras replace cameras while a cycle
 * still waits on them; those retired cameras are deleted when the last cycle releases them. A
 * configuration change, arriving either from Config or over the MQTT config topic, rebuilds the
 * table.
 */
#include "gate/CameraManager.h"

#include "Common/Config.h"
#include "Common/ConfigKeys.h"
#include "Common/Log.h"
#include "Common/MqttClient.h"
#include "gate/Container.h"
#include "gate/Plate.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>
#include <QUuid>

namespace manager {

namespace {

const QString ConfigTopic = QStringLiteral("ui/config");

const Log s_log(QStringLiteral("CameraManager"));

// Compares addresses through HttpServer::normalizedPeer so that a configured host and a
// connection's peer address are compared in the same form; returns false when the address has no
// IPv4 form.
bool ipv4Of(const QHostAddress& address, quint32* value)
{
    bool ok = false;
    *value = HttpServer::normalizedPeer(address).toIPv4Address(&ok);
    return ok;
}

} // namespace

// Each name is both the suffix of its camera URL key and the camera's type; a name containing
// "alpr" gives a Plate and one containing "ccr" gives a Container.
const QStringList CameraManager::CAMERA_TYPES { QStringLiteral("alpr1"), QStringLiteral("alpr2"),
    QStringLiteral("ccr1"), QStringLiteral("ccr2") };

CameraManager::CameraManager(
    Config& config, MqttClient& mqtt, QObject* parent, const QHostAddress& listenAddress, int devicePort)
    : QObject(parent)
    , m_config(config)
    , m_mqtt(mqtt)
    , m_devicePort(devicePort)
{
    m_server.setListenAddress(listenAddress);
    // The direct connection makes the server listen before setPort returns. It is made before
    // initCameras, whose setPort call would otherwise change m_port unheard, and later calls with
    // the same port are skipped.
    connect(
        this, &CameraManager::portChanged, this, [this](int port) { m_server.listen(port); },
        Qt::DirectConnection);
    connect(&m_config, &Config::configChanged, this, &CameraManager::onConfigChanged);
    initCameras();
    connect(&m_server, &HttpServer::requestReceived, this, &CameraManager::onRequestReceived);
}

CameraManager::~CameraManager() = default;

void CameraManager::initCameras()
{
    s_log.info(QStringLiteral("initCameras"));
    // A QMap iterates its names in key order (alpr1, alpr2, ccr1, ccr2), so of two names
    // configured on one host, the later in that order keeps the address.
    QMap<QString, QUrl> urls;
    for (const QString& name : CAMERA_TYPES)
        urls.insert(name, QUrl(m_config.get(ConfigKeys::cameraUrl(name)).toString()));

    // A camera that is no longer configured must not be triggered, polled or filed under its old
    // name any more.
    const QList<VAXCamera*> previous = m_cameras.values();
    // The table is emptied before retiring, so no post or cycle can find a retired camera under
    // its old address.
    m_cameras.clear();
    for (VAXCamera* camera : previous)
        retireCamera(camera);
    if (!previous.isEmpty())
        emit camerasIPsChanged();

    for (auto it = urls.constBegin(); it != urls.constEnd(); ++it) {
        const QString& name = it.key();
        const QUrl& url = it.value();
        // A URL that fails to parse or is not set is skipped, leaving that name without a camera.
        if (!url.isValid() || !CAMERA_TYPES.contains(name))
            continue;
        quint32 address = 0;
        // The host must be a literal IPv4 address; host names are not resolved, so such a camera
        // is left out.
        if (!ipv4Of(QHostAddress(url.host()), &address)) {
            // Posts are told apart by the sender's IPv4 address only.
            s_log.warning(QStringLiteral("Camera host is not an IPv4 address : ") + url.toDisplayString());
            continue;
        }
        // Example: alpr2 and ccr1 both on the same host; ccr1 comes later, takes alpr2's slot, and
        // alpr2 is retired.
        if (VAXCamera* existing = m_cameras.take(address))
            retireCamera(existing);

        VAXCamera* camera = nullptr;
        if (name.contains(QLatin1String("alpr"))) {
            s_log.info(QStringLiteral("ALPR camera : ") + url.toDisplayString());
            camera = new Plate(url, this, m_devicePort);
        } else if (name.contains(QLatin1String("ccr"))) {
            s_log.info(QStringLiteral("CCR camera : ") + url.toDisplayString());
            camera = new Container(url, this, m_devicePort);
        } else {
            continue;
        }
        camera->setResponseTimeoutMsec(m_config.get(ConfigKeys::CamerasResponseTimeoutMsec).toInt());
        camera->setStatusIntervalMsec(m_config.get(ConfigKeys::CamerasStatusIntervalMsec).toInt());
        camera->setType(name);
        // Every camera gets the same sent-ids object, so a replacement still recognises ids its
        // predecessor sent.
        camera->setSentIds(m_sentIds);

        // The URL's port is where this server listens, not the camera's own port; with several
        // ports configured, the last camera processed decides.
        if (url.port() < 0)
            s_log.warning(QStringLiteral("Camera URL without port : ") + url.toDisplayString());
        else
            setPort(url.port());

        m_cameras.insert(address, camera);
        emit camerasIPsChanged();
    }
}

void CameraManager::setPort(int port)
{
    s_log.info(QStringLiteral("setPort value : ") + QString::number(port));
    if (m_port == port)
        return;
    m_port = port;
    emit portChanged(port);
}

QVariantList CameraManager::camerasIPsList() const
{
    QVariantList list;
    // QHash order is unspecified, so the list's order carries no meaning.
    for (VAXCamera* camera : m_cameras)
        list.append(QVariant::fromValue<QObject*>(camera));
    return list;
}

void CameraManager::setResultWaitMsec(int msec)
{
    m_resultWaitMsec = msec;
}

void CameraManager::onRequestReceived(const QHostAddress& peer, const HttpServer::Request& request)
{
    quint32 address = 0;
    const bool isIPv4 = ipv4Of(peer, &address);
    QList<VAXCamera*> targets;
    // Peers without an IPv4 form get no target and end up in the unknown-peer warning.
    if (isIPv4) {
        if (VAXCamera* camera = m_cameras.value(address))
            targets.append(camera);
        // A camera replaced while a cycle waits on it still takes its own result.
        for (VAXCamera* camera : qAsConst(m_retired)) {
            quint32 retiredAddress = 0;
            if (ipv4Of(QHostAddress(camera->url().host()), &retiredAddress) && retiredAddress == address)
                targets.append(camera);
        }
    }
    if (targets.isEmpty()) {
        s_log.line(QtWarningMsg,
            QStringLiteral("Unknown peer address : ") + HttpServer::normalizedPeer(peer).toString());
        return;
    }
    for (VAXCamera* camera : qAsConst(targets))
        camera->handleTCPMessage(request.path, request.body);
}

Deferred<CameraManager::Readings> CameraManager::cameraProcess(const QString& id)
{
    s_log.info(QStringLiteral("cameraProcess"));
    // Stored before the delayed trigger, which captures it in cameraTriggerReceived.
    m_id = id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : id;

    Deferred<Readings> result;
    cameraTriggerReceived().done(this, [this, result](const QList<VAXCamera::Result>& list) {
        s_log.info(QStringLiteral("Camera data received, check plates"));
        parseCameraResults(list);
        // Resolves with the manager-wide map, which the next cycle's parse will replace.
        result.resolve(m_results);
    });
    return result;
}

Deferred<QList<VAXCamera::Result>> CameraManager::cameraTriggerReceived()
{
    s_log.info(QStringLiteral("cameraTriggerReceived"));
    Deferred<QList<VAXCamera::Result>> result;
    const int delay = m_config.get(ConfigKeys::CamerasTriggerDelayMsec).toInt();
    // The cycle keeps its own id: a cycle started meanwhile must not take its posts.
    const QString id = m_id;
    // Negative delays are clamped: -100 fires on the next event-loop pass, 500 fires after half a
    // second.
    QTimer::singleShot(qMax(0, delay), this, [this, result, id]() { runCycle(result, id); });
    return result;
}

void CameraManager::runCycle(const Deferred<QList<VAXCamera::Result>>& result, const QString& id)
{
    // A snapshot taken when the cycle starts: cameras added during the cycle are not triggered,
    // and those in it stay retained.
    const QList<VAXCamera*> cameras = m_cameras.values();
    // Shared so that each camera's callbacks append to one list that outlives this call; appends
    // follow arrival order.
    const auto results = QSharedPointer<QList<VAXCamera::Result>>::create();
    const int retries = m_config.get(ConfigKeys::CamerasNumberOfRetries).toInt();
    // Read once, so a later setResultWaitMsec affects only the next cycle.
    const int wait = m_resultWaitMsec;

    // Every marker is resolved on each path (trigger failed, post failed, post received) and never
    // rejected, so the wait below ends only once each camera has finished one way or the other.
    QList<Deferred<QString>> markers;
    for (VAXCamera* camera : cameras) {
        retainCamera(camera);
        const QString host = camera->url().host();
        Deferred<QString> marker;
        markers.append(marker);
        // The camera is retained until the cycle completes, so it outlives these callbacks.
        camera->startCameraProcess(id, retries)
            .done([camera, host, marker, results, wait, id](const QString&) {
                s_log.info(QStringLiteral("Successful trigger, wait data message : ") + host);
                camera->waitTCPDataMessage(wait, id)
                    .done([host, marker, results](const VAXCamera::Result& posted) {
                        s_log.info(QStringLiteral("Camera ") + host + QStringLiteral(" data received"));
                        results->append(posted);
                        marker.resolve(QStringLiteral("Camera ") + host + QStringLiteral(" data received"));
                    })
                    .fail([host, marker](const VAXCamera::Result& posted) {
                        s_log.warning(QStringLiteral("Camera ") + host
                            + QStringLiteral(" data message error : ") + posted.error);
                        marker.resolve(
                            QStringLiteral("Camera [%1] data message error : [%2]").arg(host, posted.error));
                    });
            })
            .fail([host, marker](const QString& error) {
                s_log.warning(QStringLiteral("Camera ") + host + QStringLiteral(" failed: ") + error);
                marker.resolve(QStringLiteral("Camera ") + host + QStringLiteral(" failed: ") + error);
            });
    }

    const int count = cameras.size();
    Deferred<>::when(markers).done(this, [this, result, results, cameras, count]() {
        s_log.info(
            QStringLiteral("Received all cameras data. Number of cameras : ") + QString::number(count));
        // Each camera retained above is released once, which may delete a camera retired during
        // the cycle.
        for (VAXCamera* camera : cameras)
            releaseCamera(camera);
        // Copied out before the shared list is cleared, so the caller gets its own list.
        const QList<VAXCamera::Result> collected = *results;
        results->clear();
        result.resolve(collected);
    });
}

void CameraManager::parseCameraResults(const QList<VAXCamera::Result>& results)
{
    // Cleared first, so an empty or all-null input leaves an empty map rather than the previous
    // cycle's readings.
    m_results.clear();
    s_log.info(QStringLiteral("parseCameraResults"));
    if (results.isEmpty()) {
        s_log.warning(QStringLiteral("No results received from cameras"));
        return;
    }
    s_log.info(QStringLiteral("Received results from ") + QString::number(results.size())
        + QStringLiteral(" cameras"));
    for (const VAXCamera::Result& result : results) {
        // Keyed by reading type: two readings of one type keep the later one, and results without
        // a reading are skipped.
        if (result.reading)
            m_results.insert(result.reading->type(), result.reading);
    }
}

void CameraManager::onConfigChanged(const QVariantMap& changes)
{
    // Only changes whose keys fall under "cameras/" rebuild the table; other settings are ignored.
    if (!Config::contains(changes, QStringLiteral("cameras\\/.+")))
        return;
    s_log.warning(QStringLiteral("Configuration changed. Applying."));
    initCameras();
}

void CameraManager::subscribeToTopics()
{
    s_log.info(QStringLiteral("subscribeToTopics"));
    m_mqtt.subscribe(ConfigTopic, 0);
}

void CameraManager::onMqttMessageReceived(const QByteArray& payload, const QString& topic)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    // A message on another topic, invalid JSON or a non-object payload is dropped; an object is
    // treated like a Config change and filtered the same way.
    if (error.error != QJsonParseError::NoError || !document.isObject() || topic != ConfigTopic)
        return;
    onConfigChanged(document.object().toVariantMap());
}

void CameraManager::retainCamera(VAXCamera* camera)
{
    // Counted per cycle, so overlapping cycles each hold the camera.
    ++m_inUse[camera];
}

void CameraManager::releaseCamera(VAXCamera* camera)
{
    auto it = m_inUse.find(camera);
    // Releasing a camera that no cycle holds does nothing.
    if (it == m_inUse.end())
        return;
    if (--it.value() > 0)
        return;
    m_inUse.erase(it);
    // Only a retired camera is deleted; a camera still in the table just stops being counted.
    if (m_retired.remove(camera))
        camera->deleteLater();
}

void CameraManager::retireCamera(VAXCamera* camera)
{
    // No cycle holds it, so it can go at once; deleteLater leaves callbacks queued in the event
    // loop to finish first.
    if (!m_inUse.contains(camera)) {
        camera->deleteLater();
        return;
    }
    // Kept for the cycle that waits on it, but no longer polled.
    camera->setStatusIntervalMsec(0);
    m_retired.insert(camera);
}

} // namespace manager
