#pragma once

#include "Common/ServiceIntake.h"
#include "Common/ServiceMonitor.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

namespace manager {

class MqttClient;

// Client of the board's system inspector service: sound card volume and
// playback, system shutdown and reboot, service version and liveness.
// Requests are published without awaiting an answer; the service's own
// messages carry the results.
class Inspector : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap info READ info NOTIFY infoChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QVariantMap memory READ memory NOTIFY memoryChanged)
    Q_PROPERTY(QVariantMap cpu READ cpu NOTIFY cpuChanged)
    Q_PROPERTY(QVariantMap disks READ disks NOTIFY disksChanged)
    Q_PROPERTY(int audioVolume READ audioVolume WRITE setAudioVolume NOTIFY audioVolumeChanged)

public:
    static constexpr int PowerRequestDelayMs = 2000;

    // powerDelayMs: time between a shutdown or reboot call and its request,
    // during which the screens tell the operator what is coming.
    Inspector(MqttClient& mqtt, const QString& base, QObject* parent = nullptr,
        int powerDelayMs = PowerRequestDelayMs);

    QVariantMap info() const { return m_info; }
    QString status() const { return m_status; }
    QVariantMap memory() const { return m_memory; }
    QVariantMap cpu() const { return m_cpu; }
    QVariantMap disks() const { return m_disks; }
    int audioVolume() const;

public slots:
    void refresh();
    void monitor(int msec);
    void setAudioVolume(int value);
    void audioPlay(QString file);
    void systemReboot();
    void systemShutdown();
    void scheduleShutdown(int sec);
    void abortShutdown();

signals:
    void infoChanged();
    void statusChanged();
    void memoryChanged();
    void cpuChanged();
    void disksChanged();
    void audioVolumeChanged();
    void systemRebootStarted();
    void systemShutdownStarted();

private:
    void onMqttReceived(const QByteArray& payload, const QString& topic);
    void onInfoReceived(const QJsonObject& object, const QString& topic);
    void onStatusReceived(const QJsonObject& object, const QString& topic);
    void onAudioReceived(const QJsonObject& object);
    void subscribe();
    void publish(const QString& suffix, const QByteArray& payload);

    MqttClient& m_mqtt;
    const QString m_base;
    ServiceIntake m_intake;
    const int m_powerDelayMs;
    QVariantMap m_info;
    QString m_status;
    QVariantMap m_memory;
    QVariantMap m_cpu;
    QVariantMap m_disks;
    QVariantMap m_audio;
    ServiceMonitor m_monitor;
    QTimer m_shutdownTimer;
};

} // namespace manager
