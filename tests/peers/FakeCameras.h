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

    // A port that nothing listens on at 127.0.0.1 right now.
    static quint16 freeLocalPort();

private:
    QMap<QString, FakeCamera*> m_cameras;
    quint16 m_port = 0;
};
