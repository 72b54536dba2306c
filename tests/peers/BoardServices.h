#pragma once

#include "peers/GpsService.h"
#include "peers/InspectorService.h"
#include "peers/NetworkService.h"
#include "peers/UpdateService.h"

#include <QJsonObject>
#include <QList>
#include <QObject>

// The simulated lane's board services: network manager (with the wired
// interface), system inspector, software update and GPS, on one broker.
// In-process tests use the services directly; the standalone lane drives
// them through control topics of its own:
//
//   <control>/control/<action>  payload: a JSON object (empty means {})
//   <control>/result/<action>   {"ok": bool, "error": text}, after each action
//
// Actions and their members ("service": network | inspector | update | gps |
// all, default all):
//   offline          "on": bool, "service"
//   silent           "on": bool, "service" (requests recorded, not answered)
//   drop             "service": the connection is closed and comes back
//   publish          "service", "path", "payload" (text), "retain": a raw message
//   status           publishes every status again
//   ethernet-state   "state": the wired interface's state object
//   ethernet-config  "config": the wired interface's configuration object
//   volume           "volume": the sound card's volume, as set on the board
//   update-offer     "version": what the next check finds ("" nothing)
//   update-fails     "on": installations fail
//   update-manager   "running": bool
//   gps-fix          "fix": number
//   gps-data         telemetry fields to publish (numbers)
//   gps-numbers      "text": bool, telemetry numbers as JSON strings or numbers
class BoardServices : public QObject {
    Q_OBJECT

public:
    static const QString DefaultControlBase;

    explicit BoardServices(const QString& networkBase = NetworkService::DefaultBase,
        const QString& inspectorBase = InspectorService::DefaultBase,
        const QString& updateBase = UpdateService::DefaultBase,
        const QString& gpsBase = GpsService::DefaultBase, QObject* parent = nullptr);

    NetworkService& network() { return m_network; }
    InspectorService& inspector() { return m_inspector; }
    UpdateService& update() { return m_update; }
    GpsService& gps() { return m_gps; }
    QList<BoardService*> all();

    void start(const QString& host, quint16 port);
    // Every service connected, subscribed and its status published.
    bool isReady() const;

    // Listens to the control topics below `base` (its own broker connection).
    void enableControl(const QString& base = DefaultControlBase);

    // One action as the control topics name it; the error text, empty on success.
    QString control(const QString& action, const QJsonObject& params = QJsonObject());

signals:
    void ready();

private:
    void onServiceReady();
    void onControl(const QByteArray& payload, const QByteArray& topic);
    QList<BoardService*> services(const QJsonObject& params, bool* ok);

    NetworkService m_network;
    InspectorService m_inspector;
    UpdateService m_update;
    GpsService m_gps;
    manager::MqttClient m_control;
    QString m_controlBase;
    QString m_host;
    quint16 m_port = 0;
};
