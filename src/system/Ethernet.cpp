/*
 * Keeps the wired interface's state and configuration in step with the network-manager service
 * over MQTT. Payloads go from the client's received signal into the ServiceIntake, which calls
 * onStateReceived or onConfigReceived by topic suffix. Those handlers store each field and emit
 * its signal only on change. reset() asks for both topics again, and save() sends the locally
 * edited method and address fields back as one JSON object.
 */
#include "system/Ethernet.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/MqttClient.h"

#include <QJsonDocument>

namespace manager {

namespace {

const Log s_log(Log(QStringLiteral("Network")), QStringLiteral("Ethernet"));
const QString s_usb0 = QStringLiteral("usb0");
// Frames the block of lines that save() logs.
const QString s_separator(25, QLatin1Char('-'));

} // namespace

// m_base must already hold the full prefix when m_intake is built from it; the header declares
// m_base before m_intake, so it is initialised first.
Ethernet::Ethernet(MqttClient& mqtt, const QString& base, QObject* parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_base(base + QStringLiteral("/ethernet"))
    , m_intake(m_base, ServiceMessage::EmptyIsObject, ServiceIntake::QuotingParserError, s_log)
    , m_ipv4(nullptr)
    , m_config(nullptr)
{
    m_intake.on(QStringLiteral("/state"), this, &Ethernet::onStateReceived);
    m_intake.on(QStringLiteral("/config"), this, &Ethernet::onConfigReceived);
    connect(&m_mqtt, &MqttClient::received, this, [this](const QByteArray& payload, const QByteArray& topic) {
        onMqttReceived(payload, QString::fromUtf8(topic));
    });
    // Queued: the client renews its subscriptions after the connected()
    // listeners have run, and an answer to a request sent before that would
    // find nobody subscribed.
    connect(&m_mqtt, &MqttClient::connected, this, &Ethernet::reset, Qt::QueuedConnection);
    // Subscriptions are made once here, and no state or config is requested until connected fires
    // or reset() is called.
    subscribe();
}

void Ethernet::subscribe()
{
    s_log.info(QStringLiteral("Subscribing to topics"));
    m_mqtt.subscribe(m_base + QStringLiteral("/state"), 0);
    m_mqtt.subscribe(m_base + QStringLiteral("/config"), 0);
}

// Only changes the local property; nothing reaches the service until save().
void Ethernet::setMethod(const QString& method)
{
    if (method == m_method)
        return;
    s_log.info(QStringLiteral("Method changed : ") + logQuote(method));
    m_method = method;
    emit methodChanged();
}

void Ethernet::reset()
{
    s_log.info(QStringLiteral("Refreshing data"));
    // Both requests carry an empty JSON object, and the answers come back on /state and /config.
    m_mqtt.publish(QByteArrayLiteral("{}"), m_base + QStringLiteral("/state/get"), 0, false);
    m_mqtt.publish(QByteArrayLiteral("{}"), m_base + QStringLiteral("/config/get"), 0, false);
}

void Ethernet::save()
{
    s_log.info(QStringLiteral("Saving configuration"));
    s_log.info(s_separator);
    s_log.info(QStringLiteral("Method  : ") + m_method);
    s_log.info(QStringLiteral("Address : ") + m_config.address());
    s_log.info(QStringLiteral("Netmask : ") + m_config.mask());
    s_log.info(QStringLiteral("Gateway : ") + m_config.gateway());
    s_log.info(QStringLiteral("DNS     : ") + m_config.dns0() + QStringLiteral(", ") + m_config.dns1());
    s_log.info(s_separator);

    // Any method other than exactly "manual" sends empty address fields: method "auto" gives
    // address "", netmask "" and so on, while the edited values stay in m_config.
    const bool manual = m_method == QLatin1String("manual");
    QJsonObject object;
    // The interface is the one named by the last accepted state message, and is empty before the
    // first.
    object.insert(QStringLiteral("interface"), m_interface);
    object.insert(QStringLiteral("method"), m_method);
    object.insert(QStringLiteral("address"), manual ? m_config.address() : QString());
    object.insert(QStringLiteral("netmask"), manual ? m_config.mask() : QString());
    object.insert(QStringLiteral("gateway"), manual ? m_config.gateway() : QString());
    object.insert(QStringLiteral("dns0"), manual ? m_config.dns0() : QString());
    object.insert(QStringLiteral("dns1"), manual ? m_config.dns1() : QString());
    m_mqtt.publish(QJsonDocument(object).toJson(QJsonDocument::Indented),
        m_base + QStringLiteral("/config/set"), 0, false);
}

void Ethernet::onMqttReceived(const QByteArray& payload, const QString& topic)
{
    m_intake.receive(payload, topic);
}

void Ethernet::storeText(QString& member, const QString& value, void (Ethernet::*changed)())
{
    if (member == value)
        return;
    member = value;
    // The pointer-to-member picks which signal is raised, so one helper serves all five text
    // properties.
    emit(this->*changed)();
}

void Ethernet::onStateReceived(const QJsonObject& object, const QString& topic)
{
    s_log.debug(QStringLiteral("Processing state topic ") + topic);
    const QString interface = object.value(QStringLiteral("interface")).toString();
    // Messages about usb0 are dropped before anything is stored, so that interface never appears
    // in these properties.
    if (interface == s_usb0)
        return;
    storeText(m_interface, interface, &Ethernet::interfaceChanged);
    storeText(m_type, object.value(QStringLiteral("typeStr")).toString(), &Ethernet::typeChanged);
    storeText(m_state, object.value(QStringLiteral("stateStr")).toString(), &Ethernet::stateChanged);
    storeText(m_reason, object.value(QStringLiteral("reasonStr")).toString(), &Ethernet::reasonChanged);
    storeText(m_mac, object.value(QStringLiteral("mac")).toString(), &Ethernet::macChanged);

    const QVariantMap ipv4 = object.value(QStringLiteral("ipv4")).toObject().toVariantMap();
    if (ipv4 != m_ipv4.toMap()) {
        m_ipv4.fromMap(ipv4);
        emit ipv4Changed();
    }
}

void Ethernet::onConfigReceived(const QJsonObject& object, const QString& topic)
{
    s_log.debug(QStringLiteral("Processing config topic ") + topic);
    if (object.value(QStringLiteral("interface")).toString() == s_usb0)
        return;
    storeText(m_method, object.value(QStringLiteral("method")).toString(), &Ethernet::methodChanged);

    // The whole message, including method and interface, is handed to IPv4::fromMap, which reads
    // only its five address keys.
    const QVariantMap config = object.toVariantMap();
    if (config != m_config.toMap()) {
        m_config.fromMap(config);
        emit configChanged();
    }
}

} // namespace manager
