/*
 * Bundles four board services (network, inspector, update, GPS) with an optional control
 * connection that lets another process drive them over MQTT topics. The constructor routes each
 * service's ready signal to onServiceReady, which emits ready() only while all four report ready.
 * start() passes the broker address to every service and, if control is already enabled, to the
 * control client. If enableControl() is called later, it reuses the address that start()
 * remembered. Control messages are parsed in onControl, dispatched by control(), and answered on a
 * result topic named after the action.
 */
#include "peers/BoardServices.h"

#include <QJsonDocument>

const QString BoardServices::DefaultControlBase = QStringLiteral("lane-sim/board");

BoardServices::BoardServices(const QString& networkBase, const QString& inspectorBase,
    const QString& updateBase, const QString& gpsBase, QObject* parent)
    : QObject(parent)
    , m_network(networkBase)
    , m_inspector(inspectorBase)
    , m_update(updateBase)
    , m_gps(gpsBase)
{
    // Services can become ready in any order; onServiceReady rechecks all four each time, so
    // ready() follows every service ready signal that arrives while all four are ready.
    for (BoardService* service : all())
        connect(service, &BoardService::ready, this, &BoardServices::onServiceReady);
}

QList<BoardService*> BoardServices::all()
{
    // The order is fixed as network, inspector, update, gps; services() searches in this order and
    // actions for "all" apply to the services in this order.
    return { &m_network, &m_inspector, &m_update, &m_gps };
}

void BoardServices::start(const QString& host, quint16 port)
{
    // Host and port are kept so that an enableControl() call made after start() can connect the
    // control client to the same broker.
    m_host = host;
    m_port = port;
    for (BoardService* service : all())
        service->start(host, port);
    // The control client connects here only if enableControl() already set a base; otherwise
    // enableControl() connects it itself with m_host and m_port.
    if (!m_controlBase.isEmpty()) {
        m_control.setHostname(host);
        m_control.setPort(port);
        m_control.setRetryMillis(200);
        m_control.connect();
    }
}

bool BoardServices::isReady() const
{
    // The control client plays no part in readiness; only the four services count.
    return m_network.isReady() && m_inspector.isReady() && m_update.isReady() && m_gps.isReady();
}

void BoardServices::onServiceReady()
{
    if (isReady())
        emit ready();
}

void BoardServices::enableControl(const QString& base)
{
    // A second call is ignored even with another base, so the subscription and the signal
    // connection happen once and each message reaches onControl once.
    if (!m_controlBase.isEmpty())
        return;
    m_controlBase = base;
    // The "#" wildcard covers every action below control/, at QoS 1; for example, the default base
    // subscribes to "lane-sim/board/control/#".
    m_control.subscribe(m_controlBase + QStringLiteral("/control/#"), 1);
    connect(&m_control, &manager::MqttClient::received, this, &BoardServices::onControl);
    // m_port stays 0 until start(), so before start() nothing connects here and start() does the
    // connecting instead.
    if (m_port != 0) {
        m_control.setHostname(m_host);
        m_control.setPort(m_port);
        m_control.setRetryMillis(200);
        m_control.connect();
    }
}

void BoardServices::onControl(const QByteArray& payload, const QByteArray& topicBytes)
{
    // For example, "lane-sim/board/control/offline" gives the action "offline"; topics outside the
    // prefix are ignored.
    const QString prefix = m_controlBase + QStringLiteral("/control/");
    const QString topic = QString::fromUtf8(topicBytes);
    if (!topic.startsWith(prefix))
        return;
    const QString action = topic.mid(prefix.size());
    QJsonParseError parseError;
    const QJsonDocument document
        = QJsonDocument::fromJson(payload.isEmpty() ? QByteArray("{}") : payload, &parseError);
    QString error;
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        error = QStringLiteral("payload is not a JSON object");
    else
        error = control(action, document.object());
    // A result is published for every message that matches the prefix, including unknown actions
    // and parse failures, on <base>/result/<action>, not retained; "ok" is true exactly when the
    // error text is empty.
    m_control.publish(QJsonDocument(QJsonObject { { "ok", error.isEmpty() }, { "error", error } }).toJson(),
        m_controlBase + QStringLiteral("/result/") + action, 1, false);
}

QList<BoardService*> BoardServices::services(const QJsonObject& params, bool* ok)
{
    // A missing "service" member, or one that is not a string, falls back to "all", because
    // QJsonValue::toString returns the default for non-strings.
    const QString name = params.value(QStringLiteral("service")).toString(QStringLiteral("all"));
    *ok = true;
    if (name == QLatin1String("all"))
        return all();
    for (BoardService* service : all()) {
        if (service->name() == name)
            return { service };
    }
    *ok = false;
    return {};
}

QString BoardServices::control(const QString& action, const QJsonObject& params)
{
    // "on" defaults to true when absent; offline, silent and update-fails all read it.
    const bool on = params.value(QStringLiteral("on")).toBool(true);
    if (action == QLatin1String("offline") || action == QLatin1String("silent")
        || action == QLatin1String("drop") || action == QLatin1String("publish")
        || action == QLatin1String("status")) {
        // Only these five actions accept the "service" selector; the actions after them each go to
        // one fixed service.
        bool ok = false;
        const QList<BoardService*> chosen = services(params, &ok);
        if (!ok)
            return QStringLiteral("unknown service");
        // A raw message belongs to one service's topics, so publish with "all" (the default) is
        // refused.
        if (action == QLatin1String("publish") && chosen.size() != 1)
            return QStringLiteral("publish needs one service");
        for (BoardService* service : chosen) {
            if (action == QLatin1String("offline"))
                service->setOnline(!on);
            else if (action == QLatin1String("silent"))
                service->setSilent(on);
            else if (action == QLatin1String("drop"))
                service->dropConnection();
            else if (action == QLatin1String("status"))
                service->publishStatus();
            else if (!service->publishRaw(params.value(QStringLiteral("path")).toString(),
                         params.value(QStringLiteral("payload")).toString().toUtf8(),
                         params.value(QStringLiteral("retain")).toBool(false)))
                return QStringLiteral("not connected");
        }
        return QString();
    }
    if (action == QLatin1String("ethernet-state")) {
        m_network.setEthernetState(params.value(QStringLiteral("state")).toObject());
    } else if (action == QLatin1String("ethernet-config")) {
        m_network.setEthernetConfig(params.value(QStringLiteral("config")).toObject());
    } else if (action == QLatin1String("volume")) {
        // A missing or non-numeric volume becomes 0 through toInt().
        m_inspector.setVolume(params.value(QStringLiteral("volume")).toInt());
    } else if (action == QLatin1String("update-offer")) {
        m_update.setOffered(params.value(QStringLiteral("version")).toString());
    } else if (action == QLatin1String("update-fails")) {
        m_update.setInstallFails(on);
    } else if (action == QLatin1String("update-manager")) {
        m_update.setManagerRunning(params.value(QStringLiteral("running")).toBool(true));
    } else if (action == QLatin1String("gps-fix")) {
        // A missing fix also becomes 0.
        m_gps.setFix(params.value(QStringLiteral("fix")).toInt());
    } else if (action == QLatin1String("gps-data")) {
        // The whole params object is passed on, so every member of the control payload reaches
        // publishTelemetry.
        m_gps.publishTelemetry(params);
    } else if (action == QLatin1String("gps-numbers")) {
        m_gps.setNumbersAsText(params.value(QStringLiteral("text")).toBool(true));
    } else {
        // Any unmatched action name ends here, and nothing changes state.
        return QStringLiteral("unknown action");
    }
    return QString();
}
