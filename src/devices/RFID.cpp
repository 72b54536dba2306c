/*
 * Client of the reader service under one base topic: it subscribes to everything below that topic,
 * and an intake routes each message by subtopic to handlers that mirror identity, state and error
 * and keep the active card. Commands go out as numbered RPCs whose replies become Result
 * deferreds, and every resolved reply also passes through checkFoundTag and setActiveCard. A tag
 * reported while this client's enable is pending or in force is remembered as the found tag, so
 * waitCardFound can answer for a card announced before the enable reply. A disable, a removal, a
 * field reported off or a card with another uid forgets that tag.
 */
#include "devices/RFID.h"

#include "Common/EnumNames.h"
#include "Common/Log.h"
#include "Common/MqttClient.h"
#include "devices/ZELKv1Card.h"

#include <QJsonObject>
#include <QJsonValue>

namespace manager {

namespace {

const Log s_log(QStringLiteral("RFID"));

} // namespace

RFID::RFID(MqttClient& mqtt, const QString& base, QObject* parent, int requestTimeoutMs)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_base(base)
    , m_intake(m_base, ServiceMessage::AsSent, ServiceIntake::QuotingText, s_log)
    , m_requestTimeoutMs(requestTimeoutMs)
{
    // Registered so these types can travel through queued signal connections and QVariant.
    qRegisterMetaType<Tag::Ptr>("Tag::Ptr");
    qRegisterMetaType<Card::Ptr>("Card::Ptr");
    qRegisterMetaType<manager::RFID::Result>();
    m_intake.on(QStringLiteral("/info"), this, &RFID::onInfoReceived);
    m_intake.on(QStringLiteral("/status"), this, &RFID::onStatusReceived);
    m_intake.on(QStringLiteral("/card/found"), this, &RFID::onCardFoundReceived);
    m_intake.on(QStringLiteral("/card/removed"), this, &RFID::onCardRemovedReceived);
    m_intake.on(QStringLiteral("/card/autoread"), this, &RFID::onCardAutoreadReceived);
    connect(&m_mqtt, &MqttClient::received, this, &RFID::onMqttReceived);
    subscribeToTopics();
}

bool RFID::active() const
{
    // Init, Updating and Error count as inactive.
    return m_state == Idle || m_state == Searching || m_state == CardFound;
}

void RFID::subscribeToTopics()
{
    // The wildcard at QoS 0 covers every subtopic the intake routes.
    m_mqtt.subscribe(m_base + "/#", 0);
}

QString RFID::nextRpcId()
{
    // Ids are decimal counters starting at "1", unique within this client.
    return QString::number(++m_rpcId);
}

Deferred<RFID::Result> RFID::executeRpc(const QString& path, const QJsonObject& params, int timeoutMs)
{
    Deferred<Result> result;
    // Registered first, so that callers find the card active; a caller still hears the answer
    // when this client is gone.
    result.done(this, [this](Result done) {
        // A reply without recognised card data resolves with a null tag, which clears the active
        // card.
        checkFoundTag(done.tag);
        setActiveCard(done.tag);
    });
    m_mqtt.executeRpc(m_base + path, nextRpcId(), params, timeoutMs)
        .done([result](QJsonValue value) {
            const QJsonObject reply = value.toObject();
            // A reply not marked completed is rejected with its error text, which is empty when
            // the reply has none.
            if (!reply.value("completed").toBool()) {
                result.reject(
                    Result { Tag::Ptr(), reply.value("error").toObject().value("what").toString() });
                return;
            }
            result.resolve(Result { cardFactory(reply.value("data").toObject()), QString() });
        })
        .fail([result](QJsonValue value) {
            // Transport failures carry the MQTT client's text, such as a timeout.
            result.reject(Result { Tag::Ptr(), value.toString() });
        });
    return result;
}

Deferred<RFID::Result> RFID::enable(bool autoread)
{
    // Only a card found from now on belongs to this enable.
    forgetFoundTag();
    // Set before sending, so a card reported ahead of the reply is already remembered; a failed
    // enable undoes it.
    m_enableSent = true;
    return executeRpc("/enable", QJsonObject { { "autoread", autoread } }, m_requestTimeoutMs)
        .fail(this, [this](Result) {
            m_enableSent = false;
            forgetFoundTag();
        });
}

Deferred<RFID::Result> RFID::disable()
{
    m_enableSent = false;
    forgetFoundTag();
    // A report the reader sent before it switched the field off arrives before its answer.
    const auto forget = [this](Result) { forgetFoundTag(); };
    // Runs on success and on failure alike, dropping a tag reported between the send and the
    // answer.
    return executeRpc("/disable", QJsonObject(), m_requestTimeoutMs).done(this, forget).fail(this, forget);
}

Deferred<RFID::Result> RFID::createCard(const QString& templateName)
{
    return executeRpc("/card/create", QJsonObject { { "template", templateName } }, m_requestTimeoutMs);
}

Deferred<RFID::Result> RFID::readCard(QString templateName, int usageLogs)
{
    // Top-up logs are always requested as 0.
    return executeRpc("/card/read",
        QJsonObject { { "template", templateName }, { "usageLogs", usageLogs }, { "topupLogs", 0 } },
        m_requestTimeoutMs);
}

Deferred<RFID::Result> RFID::writeCard(Card::Ptr card)
{
    // A null card is rejected at once, without an RPC.
    if (!card) {
        Deferred<Result> result;
        result.reject(Result { Tag::Ptr(), QStringLiteral("No card to write") });
        return result;
    }
    const QJsonObject params {
        { "uid", card->uid() },
        { "type", static_cast<qint64>(card->type()) },
        { "template", card->name() },
        { "data", card->data() },
    };
    return executeRpc("/card/write", params, m_requestTimeoutMs);
}

Deferred<RFID::Result> RFID::waitCardFound(int timeoutMs)
{
    Deferred<Result> result;
    // When both are known, the active card wins.
    if (m_state == CardFound && (m_activeCard || m_foundTag)) {
        // The reader may announce the card before it answers "/enable", whose
        // missing data then clears the active card: the card found stands.
        result.resolve(Result { m_activeCard ? m_activeCard : m_foundTag, QString() });
        return result;
    }
    // Init, Idle, Updating and Error reject at once.
    if (m_state != Searching && m_state != CardFound) {
        result.reject(Result { Tag::Ptr(), QStringLiteral("RF is disabled") });
        return result;
    }
    // CardFound without a card known or found since the enable: a null card
    // here would be taken for a found one, so wait for the next report.
    if (m_state == CardFound)
        s_log.debug(QStringLiteral("No active card in state CardFound. Waiting for card"));
    // Resolves with the tag parsed from the next found report, not with the active card, which
    // onCardFoundReceived updates on its own.
    m_mqtt.waitTopic(m_base + "/card/found", timeoutMs)
        .done([result](QJsonValue value) {
            result.resolve(Result { Tag::fromJson(value.toObject()), QString() });
        })
        .fail([result](QJsonValue value) {
            result.reject(Result { Tag::Ptr(), value.toString() });
        });
    return result;
}

bool RFID::beepValid()
{
    // Empty payload at QoS 0, not retained; the return value is that of publish.
    return m_mqtt.publish(QByteArray(), m_base + "/beep/valid", 0, false);
}

bool RFID::beepInvalid()
{
    return m_mqtt.publish(QByteArray(), m_base + "/beep/invalid", 0, false);
}

QString RFID::stateToStr(State state)
{
    static const EnumNames names {
        { Init, "Init" },
        { Idle, "Idle" },
        { Searching, "Searching" },
        { CardFound, "CardFound" },
        { Updating, "Updating" },
        { Error, "Error" },
    };
    return names.name(state);
}

Card::Ptr RFID::cardFactory(const QJsonObject& obj)
{
    // Only this template yields a card; any other template, or none, gives null.
    if (obj.value("template").toString() == ZELKv1Card::Name)
        return ZELKv1Card::fromJson(obj);
    return Card::Ptr();
}

void RFID::onMqttReceived(const QByteArray& payload, const QString& topic)
{
    m_intake.receive(payload, topic);
}

void RFID::onCardFoundReceived(const QJsonObject& obj)
{
    const Tag::Ptr tag = Tag::fromJson(obj);
    // Remembered only while enabled: a report without an enable of this client
    // is no answer to one.
    m_foundTag = m_enableSent ? tag : Tag::Ptr();
    // The active card follows every report, enabled or not, and the signal carries it.
    setActiveCard(tag);
    emit cardFound(m_activeCard);
}

void RFID::onCardRemovedReceived()
{
    forgetFoundTag();
    // The signal carries the card being removed, which is cleared only afterwards.
    emit cardRemoved(m_activeCard);
    setActiveCard(Tag::Ptr());
}

void RFID::onInfoReceived(const QJsonObject& obj, const QString&)
{
    const QJsonObject device = obj.value("device").toObject();
    setUid(device.value("uid").toString());
    setFirmware(device.value("firmware").toString());
    setManufacturer(device.value("manufacturer").toString());
    setModel(device.value("model").toString());
    setSoftware(obj.value("service").toObject().value("version").toString());
}

void RFID::onStatusReceived(const QJsonObject& obj, const QString&)
{
    // A missing or false service flag counts as offline.
    if (!obj.value("service").toBool()) {
        setState(Error);
        setError(QStringLiteral("Service is offline"));
        forgetFoundTag();
        return;
    }
    const QJsonObject device = obj.value("device").toObject();
    // The device's numeric state is taken directly as the enum value.
    setState(static_cast<State>(device.value("state").toInt()));
    setError(device.value("error").toString());
    // Only a field that is on holds the card found.
    if (m_state != Searching && m_state != CardFound)
        forgetFoundTag();
    // In Idle, any remaining active card is dropped.
    if (m_state == Idle && m_activeCard) {
        s_log.warning(QStringLiteral("RF disabled. Clearing active card"));
        setActiveCard(Tag::Ptr());
    }
}

void RFID::onCardAutoreadReceived(const QJsonObject& obj, const QString&)
{
    // Any error field makes this a failure, with the text taken from error.what.
    if (obj.contains("error")) {
        emit cardAutoreadFailed(obj.value("error").toObject().value("what").toString());
        return;
    }
    const Card::Ptr card = cardFactory(obj);
    // A card whose uid differs from the found tag's replaces that tag.
    checkFoundTag(card);
    setActiveCard(card);
    // A null card, from an unknown template, is emitted as null.
    emit cardAutoread(m_activeCard.dynamicCast<Card>());
}

void RFID::setUid(const QString& uid)
{
    // Each setter writes and signals only on a real change.
    if (m_uid == uid)
        return;
    m_uid = uid;
    emit uidChanged();
}

void RFID::setManufacturer(const QString& manufacturer)
{
    if (m_manufacturer == manufacturer)
        return;
    m_manufacturer = manufacturer;
    emit manufacturerChanged();
}

void RFID::setModel(const QString& model)
{
    if (m_model == model)
        return;
    m_model = model;
    emit modelChanged();
}

void RFID::setFirmware(const QString& firmware)
{
    if (m_firmware == firmware)
        return;
    m_firmware = firmware;
    emit firmwareChanged();
}

void RFID::setSoftware(const QString& software)
{
    if (m_software == software)
        return;
    m_software = software;
    emit softwareChanged();
}

void RFID::setState(State state)
{
    if (m_state == state)
        return;
    s_log.info(QStringLiteral("State changed : ") + stateToStr(state));
    m_state = state;
    emit stateChanged();
}

void RFID::setError(const QString& error)
{
    if (m_error == error)
        return;
    m_error = error;
    emit errorChanged();
}

void RFID::setActiveCard(Tag::Ptr tag)
{
    // Compared by pointer, so a new object with the same uid still counts as a change.
    if (m_activeCard == tag)
        return;
    s_log.info(QStringLiteral("Active tag changed : old=%1 new=%2")
                   .arg(Tag::uidOrNone(m_activeCard), Tag::uidOrNone(tag)));
    m_activeCard = tag;
    emit activeCardChanged();
}

void RFID::forgetFoundTag()
{
    m_foundTag.reset();
}

void RFID::checkFoundTag(const Tag::Ptr& card)
{
    // Only two non-null tags with different uids drop the found tag; a null card leaves it in
    // place.
    if (card && m_foundTag && card->uid() != m_foundTag->uid())
        forgetFoundTag();
}

} // namespace manager
