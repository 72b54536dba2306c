#pragma once

#include "peers/FakeCamera.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

// The gate's four cameras as the terminal's default configuration places them: plate cameras
// "alpr1" on 127.0.0.11 and "alpr2" on 127.0.0.12, container cameras "ccr1" on 127.0.0.13 and
// "ccr2" on 127.0.0.14, all listening at one common port and posting to one terminal server.
//
// The standalone lane drives them through control actions (see control()); "camera" names one
// camera or "all" (the default: for "plate" every plate camera, for "container" every container
// camera):
//   plate      "plate", "country" (optional): what the plate cameras read from the next trigger on
//   container  "code": what the container cameras read from the next trigger on
//   fault      "mode": normal | silent (trigger never answered) | error (trigger answered 500) |
//              drop (trigger connection closed) | no-post | garbage (a post that is no JSON
//              object) | slow (the post "delayMs" after the trigger, default 3000)
class FakeCameras : public QObject {
    Q_OBJECT

public:
    static const QStringList Names;

    explicit FakeCameras(QObject* parent = nullptr);
    ~FakeCameras() override;

    // Starts all four at `port`; 0 picks a port that is free on all four addresses.
    bool start(quint16 port = 0);
    void stop();
    quint16 port() const { return m_port; }

    FakeCamera* camera(const QString& name) const { return m_cameras.value(name); }
    QList<FakeCamera*> cameras() const;
    static QHostAddress addressOf(const QString& name);

    void setPostTarget(quint16 port, const QHostAddress& host = QHostAddress(QHostAddress::LocalHost));
    // "cameras/<name>" keys whose URLs name each camera's address, the user name and password and
    // the terminal server's port.
    QMap<QString, QVariant> config(quint16 serverPort, const QString& user = QStringLiteral("oruv"),
        const QString& password = QStringLiteral("plox")) const;
    int triggerCount() const;
    void clear();

    // One control action as the standalone lane names it; the error text, empty on success.
    QString control(const QString& action, const QJsonObject& params = QJsonObject());
    // Per camera: address, fault mode, reading, triggers and posts.
    QJsonObject state() const;

private:
    // The cameras a control action names; empty when the name is unknown.
    QList<FakeCamera*> named(const QJsonObject& params, const QString& all) const;

    QMap<QString, FakeCamera*> m_cameras;
    QMap<QString, QString> m_modes;
    quint16 m_port = 0;
};
