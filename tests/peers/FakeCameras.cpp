/*
 * Builds the gate's four fake cameras from Names, runs them as one group on a shared port, and
 * turns the standalone lane's control actions into changes of their readings and fault modes. The
 * constructor creates one FakeCamera per name, parented to this object, with its kind taken from
 * the name's prefix and its address from addressOf(). start() binds all of them together.
 * control() picks its targets through named() and changes them. state() reports each camera
 * together with the fault mode text that control() kept in m_modes.
 */
#include "peers/FakeCameras.h"

#include <QJsonObject>

// The order matters: addressOf() derives each address from the index here, and cameras(), start()
// and state() walk the cameras in this order.
const QStringList FakeCameras::Names { QStringLiteral("alpr1"), QStringLiteral("alpr2"),
    QStringLiteral("ccr1"), QStringLiteral("ccr2") };

FakeCameras::FakeCameras(QObject* parent)
    : QObject(parent)
{
    for (const QString& name : Names) {
        // Any name starting with "alpr" is a plate camera; every other name is a container camera.
        const auto kind
            = name.startsWith(QLatin1String("alpr")) ? FakeCamera::Kind::Plate : FakeCamera::Kind::Container;
        m_cameras.insert(name, new FakeCamera(kind, addressOf(name), this));
    }
}

FakeCameras::~FakeCameras()
{
    // The cameras are children of this object and are deleted with it, so only their listening is
    // ended here.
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
    // Stopping first releases any ports still held from an earlier start, so a restart can bind
    // them again.
    stop();
    // With port 0 the first camera takes a port that is free on its own address, which may be
    // taken on another one, so up to 20 tries are made; a fixed port gets a single try.
    const int attempts = port == 0 ? 20 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        FakeCamera* first = m_cameras.value(Names.first());
        if (!first->start(port))
            continue;
        bool all = true;
        // Every other camera must bind the first camera's port on its own address; after the first
        // failure, && skips starting the rest.
        for (const QString& name : Names.mid(1))
            all = all && m_cameras.value(name)->start(first->port());
        if (all) {
            m_port = first->port();
            return true;
        }
        // One failure stops all four, so the next attempt begins with nothing bound.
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

QList<FakeCamera*> FakeCameras::named(const QJsonObject& params, const QString& all) const
{
    // A missing or non-string "camera" counts as "all".
    const QString name = params.value(QStringLiteral("camera")).toString(QStringLiteral("all"));
    QList<FakeCamera*> list;
    for (const QString& camera : Names) {
        // With "all", the `all` argument filters by prefix: "alpr" picks alpr1 and alpr2, "ccr"
        // the two container cameras, and an empty prefix every camera. An unknown name matches
        // nothing.
        if (name == camera || (name == QLatin1String("all") && camera.startsWith(all)))
            list.append(m_cameras.value(camera));
    }
    return list;
}

QString FakeCameras::control(const QString& action, const QJsonObject& params)
{
    if (action == QLatin1String("plate") || action == QLatin1String("container")) {
        const bool plate = action == QLatin1String("plate");
        const QString field = plate ? QStringLiteral("plate") : QStringLiteral("code");
        // A missing or non-string field is refused before any camera changes.
        if (!params.value(field).isString())
            return QStringLiteral("Missing %1").arg(field);
        const QList<FakeCamera*> cameras
            = named(params, plate ? QStringLiteral("alpr") : QStringLiteral("ccr"));
        if (cameras.isEmpty())
            return QStringLiteral("Unknown camera");
        const FakeCamera::Kind kind = plate ? FakeCamera::Kind::Plate : FakeCamera::Kind::Container;
        // All chosen cameras are checked before any is changed, so a mismatch leaves every reading
        // untouched; e.g. "plate" with "camera": "ccr1" returns "Camera ccr1 reads no plate".
        for (FakeCamera* camera : cameras) {
            if (camera->kind() != kind)
                return QStringLiteral("Camera %1 reads no %2").arg(m_cameras.key(camera), field);
        }
        for (FakeCamera* camera : cameras) {
            // The stored reading is copied, changed and set back, so its other fields survive.
            // "country" is set only for plates, and only when it is given as a string.
            QJsonObject reading = camera->reading();
            reading.insert(field, params.value(field));
            if (plate && params.value(QStringLiteral("country")).isString())
                reading.insert(QStringLiteral("country"), params.value(QStringLiteral("country")));
            camera->setReading(reading);
        }
        return QString();
    }
    if (action == QLatin1String("fault")) {
        const QList<FakeCamera*> cameras = named(params, QString());
        if (cameras.isEmpty())
            return QStringLiteral("Unknown camera");
        const QString mode = params.value(QStringLiteral("mode")).toString(QStringLiteral("normal"));
        // Every mode starts from these defaults, so each fault call replaces all earlier faults of
        // the chosen cameras, and "normal" clears them.
        FakeCamera::TriggerMode trigger = FakeCamera::TriggerMode::Answer;
        FakeCamera::PostMode post = FakeCamera::PostMode::Reading;
        int delayMs = 0;
        if (mode == QLatin1String("silent"))
            trigger = FakeCamera::TriggerMode::Silence;
        else if (mode == QLatin1String("error"))
            trigger = FakeCamera::TriggerMode::Error;
        else if (mode == QLatin1String("drop"))
            trigger = FakeCamera::TriggerMode::Drop;
        else if (mode == QLatin1String("no-post"))
            post = FakeCamera::PostMode::None;
        else if (mode == QLatin1String("garbage"))
            post = FakeCamera::PostMode::Malformed;
        else if (mode == QLatin1String("slow"))
            delayMs = params.value(QStringLiteral("delayMs")).toInt(3000);
        else if (mode != QLatin1String("normal"))
            return QStringLiteral("Unknown mode");
        // Only "slow" sets a delay, and a missing or non-numeric "delayMs" falls back to 3000. A
        // negative delay is refused here, and an unknown mode above, in both cases before any
        // camera is changed.
        if (delayMs < 0)
            return QStringLiteral("Bad delay");
        for (FakeCamera* camera : cameras) {
            camera->setTriggerMode(trigger);
            camera->setPostMode(post);
            camera->setPostDelay(delayMs);
            // The mode text is kept here because the cameras offer no way to read their modes
            // back, and state() reports it.
            m_modes.insert(m_cameras.key(camera), mode);
        }
        return QString();
    }
    return QStringLiteral("Unknown action");
}

QJsonObject FakeCameras::state() const
{
    QJsonObject cameras;
    for (const QString& name : Names) {
        const FakeCamera* camera = m_cameras.value(name);
        const QJsonObject reading = camera->reading();
        // "reading" shows the plate for plate cameras and the code for container cameras; "mode"
        // is "normal" for any camera that no fault call has named.
        cameras.insert(name,
            QJsonObject { { "address", camera->address().toString() }, { "running", camera->isRunning() },
                { "mode", m_modes.value(name, QStringLiteral("normal")) },
                { "reading",
                    camera->kind() == FakeCamera::Kind::Plate ? reading.value(QStringLiteral("plate"))
                                                              : reading.value(QStringLiteral("code")) },
                { "triggers", camera->triggerCount() }, { "postsAnswered", camera->postsAnswered() },
                { "postsFailed", camera->postsFailed() } });
    }
    return QJsonObject { { "port", int(m_port) }, { "cameras", cameras } };
}
