#pragma once

#include "Common/ServiceIntake.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

namespace manager {

class MqttClient;

// Client of the board's software-update service: installed and pending
// versions, check, install and download requests, and the service's
// progress. With an empty base topic the service is taken as not configured:
// nothing is subscribed, received or published, and a check answers at once
// that updates are off instead of reporting a result nobody gave.
class Update : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString current READ current NOTIFY currentChanged)
    Q_PROPERTY(QString pending READ pending NOTIFY pendingChanged)
    Q_PROPERTY(QString progressMessage READ progressMessage NOTIFY progressMessageChanged)
    Q_PROPERTY(int progressPercent READ progressPercent NOTIFY progressPercentChanged)
    Q_PROPERTY(bool configured READ isConfigured CONSTANT)

public:
    static constexpr int CheckWindowMs = 10000;
    // The status a check gives without an update topic.
    static const QString OffStatus;

    // checkWindowMs: how long check() waits for the service's progress
    // before it settles the status from the pending version.
    Update(
        MqttClient& mqtt, const QString& base, QObject* parent = nullptr, int checkWindowMs = CheckWindowMs);

    QString status() const { return m_status; }
    QString current() const { return m_current; }
    QString pending() const { return m_pending; }
    QString progressMessage() const { return m_progressMessage; }
    int progressPercent() const { return m_progressPercent; }

    bool isConfigured() const { return !m_base.isEmpty(); }

public slots:
    void check();
    void install();
    void trigger(QString version, QString uri, QString checksum = QString());

signals:
    void statusChanged();
    void currentChanged();
    void pendingChanged();
    void progressMessageChanged();
    void progressPercentChanged();

private:
    void onMqttReceived(const QByteArray& payload, const QString& topic);
    void onStatusReceived(const QJsonObject& object);
    void onProgressReceived(const QJsonObject& object);
    void onCheckExpired();
    void refresh();
    void subscribe();
    void publish(const QString& suffix, const QByteArray& payload);

    void setStatus(const QString& value);
    void setCurrent(const QString& value);
    void setPending(const QString& value);
    void setProgressMessage(const QString& value);
    void setProgressPercent(int value);

    MqttClient& m_mqtt;
    const QString m_base;
    ServiceIntake m_intake;
    QString m_status;
    QString m_current;
    QString m_pending;
    QString m_progressMessage;
    int m_progressPercent = 0;
    QTimer m_checkTimer;
};

} // namespace manager
