/*
 * Talks to the dispenser service over MQTT beneath one base topic. Commands are RPCs whose JSON
 * reply becomes a Result with a code and a description, and incoming messages go through a
 * ServiceIntake that routes each subtopic to a handler. The info and status handlers update cached
 * properties through setters that emit a change signal only on a new value, while the card
 * messages are forwarded as this object's own signals. waitCollect alone waits for a topic rather
 * than an RPC reply.
 */
#include "devices/Dispenser.h"

#include "Common/Log.h"
#include "Common/MqttClient.h"

#include <limits>

namespace manager {

const QString Dispenser::VendingModel = QStringLiteral("QTN40317");
const QString Dispenser::CollectionModel = QStringLiteral("QTK5521");

namespace {

const Log s_log(QStringLiteral("Dispenser"));

} // namespace

// A collect time-out of zero or less is replaced here by DefaultCollectTimeoutSec, before
// waitCollect ever falls back to it.
Dispenser::Dispenser(
    MqttClient& mqtt, const QString& base, QObject* parent, int requestTimeoutMs, int collectTimeoutSec)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_base(base)
    , m_intake(m_base, ServiceMessage::TextUpToNul, ServiceIntake::QuotingTopicAndText, s_log)
    , m_requestTimeoutMs(requestTimeoutMs)
    , m_collectTimeoutSec(collectTimeoutSec > 0 ? collectTimeoutSec : DefaultCollectTimeoutSec)
{
    // Registering the type lets Result travel through queued signal connections.
    qRegisterMetaType<manager::Dispenser::Result>();
    // Routes and the MQTT connection are in place before subscribing, so a message that arrives as
    // soon as a subscription is made is already routed.
    m_intake.on(QStringLiteral("/info"), this, &Dispenser::onInfoReceived);
    m_intake.on(QStringLiteral("/status"), this, &Dispenser::onStatusReceived);
    // The card events go straight to this object's signals and keep no state here.
    m_intake.on(QStringLiteral("/card/inserted"), this, &Dispenser::cardInserted);
    m_intake.on(QStringLiteral("/card/removed"), this, &Dispenser::cardRemoved);
    m_intake.on(QStringLiteral("/card/disposed"), this, &Dispenser::cardDisposed);
    connect(&m_mqtt, &MqttClient::received, this, &Dispenser::onMqttReceived);
    subscribeToTopics();
}

void Dispenser::subscribeToTopics()
{
    // Each subscription uses QoS 0; this list has to match the routes above, or a routed topic
    // never gets messages.
    for (const char* path : { "/info", "/status", "/card/inserted", "/card/removed", "/card/disposed" })
        m_mqtt.subscribe(m_base + path, 0);
}

QString Dispenser::nextRpcId()
{
    // Pre-increment makes the first id "1"; the counter belongs to this object, so another
    // Dispenser may use the same ids.
    return QString::number(++m_rpcId);
}

Deferred<Dispenser::Result> Dispenser::executeRpc(
    const QString& path, const QJsonObject& params, int timeoutMs)
{
    Deferred<Result> result;
    m_mqtt.executeRpc(m_base + path, nextRpcId(), params, timeoutMs)
        .done([result](QJsonValue value) {
            const QJsonObject reply = value.toObject();
            // Only completed true succeeds. Any other reply, including one with the field missing,
            // rejects with the error's code and description, which read as 0 and empty when
            // absent.
            if (reply.value("completed").toBool()) {
                result.resolve(Result { 0, QString() });
                return;
            }
            const QJsonObject error = reply.value("error").toObject();
            result.reject(Result { error.value("code").toInt(), error.value("description").toString() });
        })
        .fail([result](QJsonValue value) {
            // A failure of the RPC itself gets code -1, with its value as text for the
            // description.
            result.reject(Result { -1, value.toString() });
        });
    return result;
}

Deferred<Dispenser::Result> Dispenser::accept()
{
    return executeRpc("/accept", QJsonObject(), m_requestTimeoutMs);
}

Deferred<Dispenser::Result> Dispenser::issue()
{
    return executeRpc("/issue", QJsonObject(), m_requestTimeoutMs);
}

Deferred<Dispenser::Result> Dispenser::dispose()
{
    return executeRpc("/dispose", QJsonObject(), m_requestTimeoutMs);
}

Deferred<Dispenser::Result> Dispenser::eject()
{
    return executeRpc("/eject", QJsonObject(), m_requestTimeoutMs);
}

Deferred<Dispenser::Result> Dispenser::collect()
{
    return executeRpc("/collect", QJsonObject(), m_requestTimeoutMs);
}

Deferred<Dispenser::Result> Dispenser::enableAccept()
{
    return executeRpc("/accept/enable", QJsonObject(), m_requestTimeoutMs);
}

Deferred<Dispenser::Result> Dispenser::disableAccept()
{
    return executeRpc("/accept/disable", QJsonObject(), m_requestTimeoutMs);
}

Deferred<Dispenser::Result> Dispenser::waitCollect(int seconds)
{
    // No time at all would wait forever (and a negative one is no time): a
    // card nobody takes must still be retracted.
    if (seconds <= 0) {
        s_log.warning(QStringLiteral("Invalid collect timeout %1 sec. Using %2 sec")
                          .arg(seconds)
                          .arg(m_collectTimeoutSec));
        seconds = m_collectTimeoutSec;
    }
    // Clamped so that seconds * 1000 below cannot overflow a 32-bit int: 5000000 s becomes 2147483
    // s, or 2147483000 ms.
    seconds = qMin(seconds, std::numeric_limits<int>::max() / 1000);
    Deferred<Result> result;
    // Any message on /card/removed within the time resolves, whatever its payload; a failed wait
    // rejects with code -1.
    m_mqtt.waitTopic(m_base + "/card/removed", seconds * 1000)
        .done([result](QJsonValue) {
            result.resolve(Result { 0, QString() });
        })
        .fail([result](QJsonValue value) {
            result.reject(Result { -1, value.toString() });
        });
    return result;
}

void Dispenser::onMqttReceived(const QByteArray& payload, const QString& topic)
{
    m_intake.receive(payload, topic);
}

void Dispenser::onInfoReceived(const QJsonObject& obj, const QString&)
{
    const QJsonObject device = obj.value("device").toObject();
    setFirmware(device.value("firmware").toString());
    setManufacturer(device.value("manufacturer").toString());
    setModel(device.value("model").toString());
    setSoftware(obj.value("service").toObject().value("version").toString());
}

void Dispenser::onStatusReceived(const QJsonObject& obj, const QString&)
{
    // service false only marks the dispenser inactive; every other cached value stays as last
    // reported.
    if (!obj.value("service").toBool()) {
        setActive(false);
        return;
    }
    const QJsonObject device = obj.value("device").toObject();
    // Absent fields read as false, empty or 0, so a status that omits a field clears it.
    setActive(device.value("active").toBool());
    setIsJammed(device.value("isJammed").toBool());
    setIsDoorOpen(device.value("isCartridgeDoorOpen").toBool());
    setCardInMouth(device.value("cardInMouth").toBool());
    setCardInRfid(device.value("cardInRfid").toBool());
    setCartridge(device.value("cartridge").toString());
    setCartridgePercent(device.value("cartridgePercent").toInt());
}

void Dispenser::setManufacturer(const QString& manufacturer)
{
    // Every setter returns early on an equal value, so each change signal fires only on a real
    // change.
    if (m_manufacturer == manufacturer)
        return;
    m_manufacturer = manufacturer;
    emit manufacturerChanged();
}

void Dispenser::setModel(const QString& model)
{
    if (m_model == model)
        return;
    m_model = model;
    emit modelChanged();
}

void Dispenser::setFirmware(const QString& firmware)
{
    if (m_firmware == firmware)
        return;
    m_firmware = firmware;
    emit firmwareChanged();
}

void Dispenser::setSoftware(const QString& software)
{
    if (m_software == software)
        return;
    m_software = software;
    emit softwareChanged();
}

void Dispenser::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    // Active, jammed and door changes are also logged; card sensor, cartridge and info changes are
    // not.
    s_log.info(
        QStringLiteral("Active changed : ") + (active ? QStringLiteral("true") : QStringLiteral("false")));
    emit activeChanged();
}

void Dispenser::setIsJammed(bool jammed)
{
    if (m_isJammed == jammed)
        return;
    m_isJammed = jammed;
    s_log.info(
        QStringLiteral("Jammed changed : ") + (jammed ? QStringLiteral("true") : QStringLiteral("false")));
    emit isJammedChanged();
}

void Dispenser::setIsDoorOpen(bool open)
{
    if (m_isDoorOpen == open)
        return;
    m_isDoorOpen = open;
    s_log.info(
        QStringLiteral("Door state changed : ") + (open ? QStringLiteral("Open") : QStringLiteral("Closed")));
    emit isDoorOpenChanged();
}

void Dispenser::setCardInMouth(bool present)
{
    if (m_cardInMouth == present)
        return;
    m_cardInMouth = present;
    emit cardInMouthChanged();
}

void Dispenser::setCardInRfid(bool present)
{
    if (m_cardInRfid == present)
        return;
    m_cardInRfid = present;
    emit cardInRfidChanged();
}

void Dispenser::setCartridge(const QString& cartridge)
{
    if (m_cartridge == cartridge)
        return;
    m_cartridge = cartridge;
    emit cartridgeChanged();
}

void Dispenser::setCartridgePercent(int percent)
{
    if (m_cartridgePercent == percent)
        return;
    m_cartridgePercent = percent;
    emit cartridgePercentChanged();
}

} // namespace manager
