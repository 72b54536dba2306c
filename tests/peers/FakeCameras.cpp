#include "peers/FakeCameras.h"

#include <QTcpServer>

const QStringList FakeCameras::Names { QStringLiteral("alpr1"), QStringLiteral("alpr2"),
    QStringLiteral("ccr1"), QStringLiteral("ccr2") };

FakeCameras::FakeCameras(QObject* parent)
    : QObject(parent)
{
    for (const QString& name : Names) {
        const auto kind
            = name.startsWith(QLatin1String("alpr")) ? FakeCamera::Kind::Plate : FakeCamera::Kind::Container;
        m_cameras.insert(name, new FakeCamera(kind, addressOf(name), this));
    }
}

FakeCameras::~FakeCameras()
{
    stop();
}

QHostAddress FakeCameras::addressOf(const QString& name)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(11 + Names.indexOf(name)));
}

QList<FakeCamera*> FakeCameras::cameras() const
{
    QList<FakeCamera*> list;
    for (const QString& name : Names)
        list.append(m_cameras.value(name));
    return list;
}

bool FakeCameras::start(quint16 port)
{
    stop();
    const int attempts = port == 0 ? 20 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        FakeCamera* first = m_cameras.value(Names.first());
        if (!first->start(port))
            continue;
        bool all = true;
        for (const QString& name : Names.mid(1))
            all = all && m_cameras.value(name)->start(first->port());
        if (all) {
            m_port = first->port();
            return true;
        }
        stop();
    }
    return false;
}

void FakeCameras::stop()
{
    for (FakeCamera* camera : qAsConst(m_cameras))
        camera->stop();
    m_port = 0;
}

void FakeCameras::setPostTarget(quint16 port, const QHostAddress& host)
{
    for (FakeCamera* camera : qAsConst(m_cameras))
        camera->setPostTarget(port, host);
}

QMap<QString, QVariant> FakeCameras::config(
    quint16 serverPort, const QString& user, const QString& password) const
{
    QMap<QString, QVariant> values;
    for (const QString& name : Names) {
        values.insert(QStringLiteral("cameras/") + name,
            QStringLiteral("https://%1:%2@%3:%4")
                .arg(user, password, addressOf(name).toString(), QString::number(serverPort)));
    }
    return values;
}

int FakeCameras::triggerCount() const
{
    int count = 0;
    for (FakeCamera* camera : m_cameras)
        count += camera->triggerCount();
    return count;
}

void FakeCameras::clear()
{
    for (FakeCamera* camera : qAsConst(m_cameras))
        camera->clear();
}

quint16 FakeCameras::freeLocalPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}
