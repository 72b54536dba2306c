#pragma once

#include "Common/Deferred.h"
#include "Common/HttpServer.h"
#include "gate/VAXCamera.h"
#include "gate/VAXReading.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

class Config;

namespace manager {

class MqttClient;

// The gate's cameras: one client per configured camera URL ("cameras/alpr1", "cameras/alpr2",
// "cameras/ccr1", "cameras/ccr2"), the terminal's HTTP server on which the cameras post, routed to
// the camera by the poster's IPv4 address, and the trigger cycle the engines run per vehicle.
// Main thread only.
class CameraManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList camerasIPsList READ camerasIPsList NOTIFY camerasIPsChanged)

public:
    using Readings = QMap<QString, QSharedPointer<VAXReading>>;

    static const QStringList CAMERA_TYPES;
    static constexpr int DefaultResultWaitMsec = 10000;

    // The server listens on `listenAddress` at the port of the camera URLs; the cameras' own
    // interfaces are reached at `devicePort` of their hosts.
    CameraManager(Config& config, MqttClient& mqtt, QObject* parent = nullptr,
        const QHostAddress& listenAddress = QHostAddress(QHostAddress::AnyIPv4),
        int devicePort = VAXCamera::DefaultDevicePort);
    ~CameraManager() override;

    // One trigger cycle: after "cameras/triggerDelayMsec" every camera is triggered and its result
    // post awaited. Resolved exactly once, when every camera has answered or failed, with the
    // readings by camera name (a camera that failed has no entry, no camera gives an empty map);
    // never rejected. An empty id is replaced by a fresh UUID.
    Deferred<Readings> cameraProcess(const QString& id);
    // The delayed triggering and collection of one cycle, under the id current now: the results in
    // the order they arrived.
    Deferred<QList<VAXCamera::Result>> cameraTriggerReceived();
    void parseCameraResults(const QList<VAXCamera::Result>& results);
    // Rebuilds the cameras from the configuration; the table then holds exactly the configured
    // cameras. Cameras that a running cycle still waits on are released when it completes.
    void initCameras();
    void setPort(int port);
    int port() const { return m_port; }
    QVariantList camerasIPsList() const;

    // How long a triggered camera is given to post its result.
    void setResultWaitMsec(int msec);
    int resultWaitMsec() const { return m_resultWaitMsec; }
    QString id() const { return m_id; }
    // The readings of the last completed cycle.
    Readings results() const { return m_results; }
    bool isListening() const { return m_server.isListening(); }

    void subscribeToTopics();
    void onMqttMessageReceived(const QByteArray& payload, const QString& topic);

public slots:
    void onConfigChanged(const QVariantMap& changes);

signals:
    void camerasResultsChanged(QList<VAXCamera::Result> results);
    void portChanged(int port);
    void camerasIPsChanged();

private:
    // Triggers every camera with the cycle's `id` and takes only the posts answering it.
    void runCycle(const Deferred<QList<VAXCamera::Result>>& result, const QString& id);
    void onRequestReceived(const QHostAddress& peer, const HttpServer::Request& request);
    // Cycles hold the cameras they triggered; a camera replaced meanwhile goes when the last
    // of them is done with it.
    void retainCamera(VAXCamera* camera);
    void releaseCamera(VAXCamera* camera);
    void retireCamera(VAXCamera* camera);

    Config& m_config;
    MqttClient& m_mqtt;
    int m_port = 0;
    QHash<unsigned int, VAXCamera*> m_cameras;
    Readings m_results;
    QString m_id;
    HttpServer m_server;
    int m_devicePort;
    int m_resultWaitMsec = DefaultResultWaitMsec;
    // The trigger ids sent by every camera this manager made, the replaced ones included: a
    // post answering an earlier cycle is known as such by the camera that replaced its sender.
    VAXCamera::SentIds m_sentIds = VAXCamera::SentIds::create();
    QHash<VAXCamera*, int> m_inUse;
    QSet<VAXCamera*> m_retired;
};

} // namespace manager
