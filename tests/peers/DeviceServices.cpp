/*
 * Runs the simulated RFID reader and dispenser services over one shared CardPath, for tests that
 * use them in-process or through MQTT control topics. The two services' ready signals combine into
 * ready(). stop() takes both services offline and waits for each one's status echo, or for a
 * one-second timeout, before emitting stopped(). enableControl() puts the control topics on the
 * dispenser's broker connection, routes each message through control() and publishes one result
 * per action. It also publishes a snapshot of the path and the services on <base>/state with the
 * retain flag set, merged by a zero-interval single-shot timer so that a burst of changes gives
 * one message.
 */
#include "peers/DeviceServices.h"

#include <QJsonDocument>

const QString DeviceServices::DefaultRfidBase = QStringLiteral("oruv/rfid");
const QString DeviceServices::DefaultDispenserBase = QStringLiteral("oruv/dispenser");
const QString DeviceServices::DefaultControlBase = QStringLiteral("lane-sim");

DeviceServices::DeviceServices(const QString& rfidBase, const QString& dispenserBase, QObject* parent)
    : QObject(parent)
    , m_rfid(m_path, rfidBase)
    , m_dispenser(m_path, dispenserBase)
{
    connect(&m_rfid, &SimService::ready, this, &DeviceServices::onServiceReady);
    connect(&m_dispenser, &SimService::ready, this, &DeviceServices::onServiceReady);
    // Single shot with interval 0: each start() while the timer is pending restarts it, so several
    // scheduleState() calls in one event-loop pass lead to one publishState().
    m_stateTimer.setSingleShot(true);
    m_stateTimer.setInterval(0);
    connect(&m_stateTimer, &QTimer::timeout, this, &DeviceServices::publishState);
    m_stopTimer.setSingleShot(true);
    // Caps the wait for status echoes after stop() at one second.
    m_stopTimer.setInterval(1000);
    connect(&m_stopTimer, &QTimer::timeout, this, [this] {
        // -1 marks that no stop is pending, so stop() can run again after a timeout.
        m_stopEchoes = -1;
        emit stopped();
    });
    for (SimService* service :
        { static_cast<SimService*>(&m_rfid), static_cast<SimService*>(&m_dispenser) }) {
        connect(service, &SimService::statusEchoed, this, [this] {
            // m_stopEchoes counts the echoes still awaited and is above 0 only during a stop, so
            // echoes at other times are ignored. For example, stop() sets 2, the reader's echo
            // leaves 1, the dispenser's echo leaves 0, the timer is cancelled and stopped() is
            // emitted once.
            if (m_stopEchoes > 0 && --m_stopEchoes == 0) {
                m_stopTimer.stop();
                m_stopEchoes = -1;
                emit stopped();
            }
        });
    }
}

void DeviceServices::stop()
{
    // While a stop is pending (count 0 or more), repeated calls are ignored.
    if (m_stopEchoes >= 0)
        return;
    // The count and the timer are set before the statuses go out, so an echo that arrives quickly
    // is still counted.
    m_stopEchoes = 2;
    m_stopTimer.start();
    m_rfid.setOnline(false);
    m_dispenser.setOnline(false);
    // Published again in any case: the echo of each one ends the wait.
    m_rfid.publishStatus();
    m_dispenser.publishStatus();
}

void DeviceServices::start(const QString& host, quint16 port)
{
    m_rfid.start(host, port);
    m_dispenser.start(host, port);
}

void DeviceServices::enableControl(const QString& base)
{
    if (!m_controlBase.isEmpty())
        return;
    m_controlBase = base;
    // Control gets no connection of its own; it uses the dispenser's client, so it works only
    // while that client is connected.
    manager::MqttClient& mqtt = m_dispenser.mqtt();
    mqtt.subscribe(m_controlBase + "/control/#", 1);
    connect(&mqtt, &manager::MqttClient::received, this, &DeviceServices::onControl);
    // The snapshot is published again on every (re)connect, so the retained state matches the
    // current one.
    connect(&mqtt, &manager::MqttClient::connected, this, &DeviceServices::scheduleState);
    connect(&m_path, &CardPath::changed, this, &DeviceServices::scheduleState);
    connect(&m_path, &CardPath::memoryChanged, this, &DeviceServices::scheduleState);
    connect(&m_rfid, &SimService::statusPublished, this, &DeviceServices::scheduleState);
    connect(&m_dispenser, &SimService::statusPublished, this, &DeviceServices::scheduleState);
    // The first snapshot is scheduled at once instead of waiting for the first change.
    scheduleState();
}

void DeviceServices::setOffline(bool offline)
{
    m_rfid.setOnline(!offline);
    m_dispenser.setOnline(!offline);
}

void DeviceServices::setRacy(bool racy)
{
    m_rfid.setRacy(racy);
    m_dispenser.setRacy(racy);
}

void DeviceServices::setTiming(int serviceDelayMs, int sensorDelayMs, int foundDelayMs)
{
    m_rfid.setServiceDelayMs(serviceDelayMs);
    m_dispenser.setServiceDelayMs(serviceDelayMs);
    // The sensor delay applies only to the dispenser and the found delay only to the reader.
    m_dispenser.setSensorDelayMs(sensorDelayMs);
    m_rfid.setFoundDelayMs(foundDelayMs);
}

QList<SimService*> DeviceServices::services(const QJsonObject& params, bool* ok)
{
    // Accepts "rfid", "dispenser" or "all", defaulting to "all"; any other name sets ok to false.
    const QString name = params.value("service").toString("all");
    *ok = true;
    if (name == "rfid")
        return { &m_rfid };
    if (name == "dispenser")
        return { &m_dispenser };
    if (name == "all")
        return { &m_rfid, &m_dispenser };
    *ok = false;
    return {};
}

QString DeviceServices::control(const QString& action, const QJsonObject& params)
{
    // Reads a boolean member that defaults to true when it is missing or not a bool.
    auto flag = [&params](const char* key) { return params.value(key).toBool(true); };

    if (action == "take-card")
        return m_path.takeCard() ? QString() : QStringLiteral("No card in mouth");
    if (action == "forget")
        return m_path.forgetCard(params.value("uid").toString())
            ? QString()
            : QStringLiteral("Card neither in hand nor in bin");
    if (action == "insert-card") {
        bool inserted = false;
        // There are three forms: a full card object, which is stored and inserted; the UID of a
        // known card; or nothing, which uses the driver's last card in hand, or else a new blank.
        if (params.value("card").isObject()) {
            const CardMemory card = CardMemory::fromJson(params.value("card").toObject());
            if (card.uid.isEmpty())
                return QStringLiteral("Card without uid");
            inserted = m_path.insertCard(card);
        } else if (params.contains("uid")) {
            const QString uid = params.value("uid").toString();
            if (!m_path.hasCard(uid))
                return QStringLiteral("Unknown card");
            inserted = m_path.insertCard(uid);
        } else {
            const QStringList hand = m_path.hand();
            // newBlankCard puts the card into the hand, and insertCard then takes it out of the
            // hand again.
            inserted = m_path.insertCard(hand.isEmpty() ? m_path.newBlankCard() : hand.last());
        }
        // Every refusal by insertCard, including a card already at RFID, gives this one text.
        return inserted ? QString() : QStringLiteral("Card path occupied");
    }
    if (action == "place") {
        const QString uid = params.value("uid").toString();
        // An empty UID is allowed and clears the chosen place.
        if (!uid.isEmpty() && !m_path.hasCard(uid))
            return QStringLiteral("Unknown card");
        const QString where = params.value("where").toString();
        if (where == "rfid")
            m_path.placeAtRfid(uid);
        else if (where == "mouth")
            m_path.placeInMouth(uid);
        else
            return QStringLiteral("Unknown place");
        return QString();
    }
    if (action == "jam") {
        m_path.setJammed(flag("on"));
        return QString();
    }
    if (action == "door") {
        m_path.setDoorOpen(flag("open"));
        return QString();
    }
    if (action == "active") {
        m_path.setActive(flag("on"));
        return QString();
    }
    if (action == "cartridge") {
        if (!params.value("count").isDouble())
            return QStringLiteral("Missing count");
        // Without "capacity", -1 is passed and the current capacity stays.
        m_path.setCartridge(params.value("count").toInt(), params.value("capacity").toInt(-1));
        return QString();
    }
    if (action == "offline") {
        bool ok = false;
        const QList<SimService*> targets = services(params, &ok);
        // For an unknown service the target list is empty, nothing changes and the error is
        // returned.
        for (SimService* service : targets)
            service->setOnline(!flag("on"));
        return ok ? QString() : QStringLiteral("Unknown service");
    }
    if (action == "reader-error") {
        // Without "text" the reader error uses a default message.
        m_rfid.setReaderError(flag("on"), params.value("text").toString("Reader not responding"));
        return QString();
    }
    if (action == "reader-updating") {
        m_rfid.setUpdating(flag("on"));
        return QString();
    }
    if (action == "reader-state") {
        if (!params.value("state").isDouble())
            return QStringLiteral("Missing state");
        m_rfid.forceState(params.value("state").toInt());
        return QString();
    }
    if (action == "reply") {
        bool ok = false;
        const QList<SimService*> targets = services(params, &ok);
        SimService::Reply reply;
        if (!ok || !SimService::Reply::fromJson(params, &reply))
            return QStringLiteral("Bad reply script");
        for (SimService* service : targets)
            service->scriptReply(params.value("path").toString(), reply, params.value("times").toInt(1));
        return QString();
    }
    if (action == "clear-replies") {
        bool ok = false;
        const QList<SimService*> targets = services(params, &ok);
        for (SimService* service : targets)
            service->clearScripts();
        return ok ? QString() : QStringLiteral("Unknown service");
    }
    if (action == "racy") {
        bool ok = false;
        const QList<SimService*> targets = services(params, &ok);
        for (SimService* service : targets)
            service->setRacy(flag("on"));
        return ok ? QString() : QStringLiteral("Unknown service");
    }
    if (action == "inserted-first") {
        m_dispenser.setInsertedBeforeStatus(flag("on"));
        return QString();
    }
    if (action == "timing") {
        if (params.value("serviceDelayMs").isDouble()) {
            m_rfid.setServiceDelayMs(params.value("serviceDelayMs").toInt());
            m_dispenser.setServiceDelayMs(params.value("serviceDelayMs").toInt());
        }
        if (params.value("sensorDelayMs").isDouble())
            m_dispenser.setSensorDelayMs(params.value("sensorDelayMs").toInt());
        if (params.value("foundDelayMs").isDouble())
            m_rfid.setFoundDelayMs(params.value("foundDelayMs").toInt());
        return QString();
    }
    if (action == "model") {
        if (!params.value("model").isString())
            return QStringLiteral("Missing model");
        const QString model = params.value("model").toString();
        // The comparison is made before setModel replaces the model.
        const bool swapped = model != m_dispenser.model();
        // The new model is announced first: the terminal's engine for the old one must not
        // take the card leaving the reader for its own business.
        m_dispenser.setModel(model);
        // Only a blank card at RFID goes back to the cartridge; a written card stays on the
        // reader.
        if (swapped)
            m_path.returnBlankToCartridge();
        return QString();
    }
    if (action == "publish") {
        bool ok = false;
        const QList<SimService*> targets = services(params, &ok);
        // The message needs exactly one named service, so "all" or no "service" fails, and "path"
        // must be a string.
        if (!ok || targets.size() != 1 || !params.value("path").isString())
            return QStringLiteral("Bad message");
        // Unlike the other actions, the result of publishRaw is not checked, so this reports
        // success even when nothing was sent.
        targets.first()->publishRaw(params.value("path").toString(),
            params.value("payload").toString().toUtf8(), params.value("retain").toBool());
        return QString();
    }
    if (action == "status") {
        m_rfid.publishStatus();
        m_dispenser.publishStatus();
        return QString();
    }
    if (action == "quit") {
        // Only the signal is emitted; whatever is connected to quitRequested decides what happens
        // next.
        emit quitRequested();
        return QString();
    }
    return QStringLiteral("Unknown action");
}

void DeviceServices::onServiceReady()
{
    if (isReady())
        emit ready();
}

void DeviceServices::onControl(const QByteArray& payload, const QByteArray& topic)
{
    const QString prefix = m_controlBase + "/control/";
    const QString name = QString::fromUtf8(topic);
    if (!name.startsWith(prefix))
        return;
    const QString action = name.mid(prefix.size());
    QString error;
    QJsonObject params;
    // A payload that is empty or only whitespace means no parameters, so params stays {}.
    if (!payload.trimmed().isEmpty()) {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(payload, &parseError);
        if (parseError.error != QJsonParseError::NoError || !doc.isObject())
            error = QStringLiteral("Payload is not a JSON object");
        // After a parse failure params is still set, but control() is skipped because error is not
        // empty.
        params = doc.object();
    }
    if (error.isEmpty())
        error = control(action, params);
    const QJsonObject result { { "ok", error.isEmpty() }, { "error", error } };
    // The result is compact JSON, not retained, on <base>/result/<action>.
    m_dispenser.mqtt().publish(
        QJsonDocument(result).toJson(QJsonDocument::Compact), m_controlBase + "/result/" + action, 1, false);
}

void DeviceServices::scheduleState()
{
    // Before enableControl() sets a base, no snapshot is scheduled or published.
    if (!m_controlBase.isEmpty())
        m_stateTimer.start();
}

void DeviceServices::publishState()
{
    QJsonObject state = m_path.toJson();
    // The reader's state is written as an integer next to its online flag and found card.
    state.insert("reader",
        QJsonObject { { "state", static_cast<int>(m_rfid.state()) }, { "online", m_rfid.isOnline() },
            { "found", m_rfid.foundCard() } });
    state.insert(
        "dispenser", QJsonObject { { "online", m_dispenser.isOnline() }, { "model", m_dispenser.model() } });
    // The snapshot goes to <base>/state with the retain flag set, so a late observer gets the
    // latest state.
    m_dispenser.mqtt().publish(
        QJsonDocument(state).toJson(QJsonDocument::Compact), m_controlBase + "/state", 1, true);
}
