/*
 * Publishes the terminal's info, status and masked configuration as indented JSON on topics under
 * the configured base, and answers messages received below it. connectBroker configures the shared
 * client and connects it. onConnected then subscribes each request filter once, publishes the
 * three messages and emits connected. onMessage routes each request by its topic: gets republish,
 * and a configuration set is stripped of echoed masks, validated and applied. Card tests go to the
 * diagnostics, whose callbacks publish progress and results and, for an accepted test, restart the
 * terminal through a single-shot timer.
 */
#include "ui/MqttInterface.h"

#include "Common/Config.h"
#include "Common/ConfigKeys.h"
#include "Common/ConfigValidator.h"
#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/MqttClient.h"
#include "backend/CardBO.h"
#include "backend/Database.h"
#include "devices/Barrier.h"
#include "devices/Button.h"
#include "devices/Loop.h"
#include "gate/Session.h"
#include "gate/Terminal.h"
#include "ui/Diagnostics.h"
#include "ui/SessionManager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonValue>

namespace {

// The interface speaks for the root object: its lines carry that name.
const Log s_log(QStringLiteral("GUIManager"));

// Date-times of the messages: ISO 8601 text, or null when not set.
QJsonValue dateValue(const QDateTime& date)
{
    // An invalid date-time is sent as JSON null rather than as empty text.
    if (!date.isValid())
        return QJsonValue(QJsonValue::Null);
    return date.toString(Qt::ISODate);
}

// The configuration object with every secret value replaced by its masked text.
QJsonObject maskedConfig(const QJsonObject& config)
{
    QJsonObject result = config;
    // A top-level value that is not an object is masked under its own key; an object is masked
    // entry by entry under "group/entry".
    for (auto group = result.begin(); group != result.end(); ++group) {
        if (!group.value().isObject()) {
            const QVariant value = group.value().toVariant();
            const QString masked = Config::maskedText(group.key(), value);
            // Only a value whose masked text differs is replaced, so values that are not secret
            // keep their JSON type instead of turning into strings.
            if (masked != value.toString())
                group.value() = masked;
            continue;
        }
        QJsonObject entries = group.value().toObject();
        for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
            const QVariant value = entry.value().toVariant();
            const QString masked = Config::maskedText(group.key() + QLatin1Char('/') + entry.key(), value);
            if (masked != value.toString())
                entry.value() = masked;
        }
        // entries is a copy, so writing it back is what puts the masked entries into result.
        group.value() = entries;
    }
    return result;
}

// The id of a test request or cancel: the topic's last level, empty without "/request/".
QString requestId(const QByteArray& topic)
{
    // For example, "base/test/request/42" gives "42" and "base/test/cancel/request/7" gives "7".
    const QString name = QString::fromUtf8(topic);
    if (!name.contains(QLatin1String("/request/")))
        return QString();
    // This is reached only after the check, since section(-1) would return the last level of any
    // topic.
    return name.section(QLatin1Char('/'), -1);
}

} // namespace

MqttInterface::MqttInterface(Config& config, manager::MqttClient& mqtt, Terminal& terminal,
    Diagnostics& diagnostics, const SessionManager& sessionManager, int testRestartMs, int retryMs,
    QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_mqtt(mqtt)
    , m_terminal(terminal)
    , m_diagnostics(diagnostics)
    , m_sessionManager(sessionManager)
    , m_retryMs(retryMs)
{
    // The client's signals drive the rest: a connection subscribes and publishes, and each
    // received message is routed by onMessage.
    connect(&m_mqtt, &manager::MqttClient::connected, this, &MqttInterface::onConnected);
    connect(&m_mqtt, &manager::MqttClient::disconnected, this, &MqttInterface::onDisconnected);
    connect(&m_mqtt, &manager::MqttClient::error, this, &MqttInterface::onError);
    connect(&m_mqtt, &manager::MqttClient::received, this, &MqttInterface::onMessage);

    m_testRestartTimer.setSingleShot(true);
    m_testRestartTimer.setInterval(testRestartMs);
    // Expiry restarts the terminal after an accepted card test; handleTestRequest stops the timer
    // and onTestDone starts it.
    connect(&m_testRestartTimer, &QTimer::timeout, &m_terminal, &Terminal::start);
}

void MqttInterface::connectBroker()
{
    // The application name and process id make the client id differ between running processes.
    m_mqtt.setClientId(QStringLiteral("%1_%2")
                           .arg(QCoreApplication::applicationName())
                           .arg(QCoreApplication::applicationPid()));
    // The broker publishes this will on the status topic if the connection drops without a clean
    // disconnect, while a published status message always carries "service": true.
    m_mqtt.setWillMessage(QByteArrayLiteral("{\"service\": false}"));
    m_mqtt.setWillTopic(base() + QStringLiteral("/status"));

    bool portOk = false;
    const int port = m_config.get(ConfigKeys::MqttPort).toInt(&portOk);
    // A port that is not a number in 1..65535 is logged with its raw text, and the connection is
    // still attempted.
    if (!portOk || port < 1 || port > 65535)
        s_log.warning(QStringLiteral("Invalid MQTT port : ") + m_config.get(ConfigKeys::MqttPort).toString());
    m_mqtt.setHostname(m_config.get(ConfigKeys::MqttHost).toString());
    // An impossible port is not truncated into some other, real one.
    m_mqtt.setPort(portOk && port >= 0 && port <= 65535 ? quint32(port) : 0);
    m_mqtt.setUsername(m_config.get(ConfigKeys::MqttUsername).toString());
    m_mqtt.setPassword(m_config.get(ConfigKeys::MqttPassword).toString());
    // A negative retry pause becomes 0 rather than wrapping into a huge unsigned value.
    m_mqtt.setRetryMillis(quint32(qMax(0, m_retryMs)));

    // Disconnecting first makes a repeated call connect afresh with the settings just set.
    if (m_mqtt.isConnected())
        m_mqtt.disconnect();
    m_mqtt.connect();
}

QString MqttInterface::base() const
{
    return m_config.get(ConfigKeys::MqttBase).toString();
}

bool MqttInterface::publishJson(const QString& topic, const QJsonObject& object)
{
    return m_mqtt.publish(QJsonDocument(object).toJson(QJsonDocument::Indented), topic, 0, false);
}

void MqttInterface::onConnected()
{
    s_log.info(QStringLiteral("Connected to MQTT broker"));
    const QString b = base();
    // Each test filter ends in "+" for the request id level, so one subscription covers every id.
    for (const char* suffix : { "/info/get", "/status/get", "/config/get", "/config/set", "/test/request/+",
             "/test/cancel/request/+" }) {
        const QString topic = b + QLatin1String(suffix);
        // The client keeps every subscription and renews it on each connection; asking again
        // would only grow its list.
        if (m_subscribed.contains(topic))
            continue;
        m_subscribed.insert(topic);
        m_mqtt.subscribe(topic, 0);
    }
    // Each (re)connection republishes the three messages, so listeners see the current state
    // without asking.
    publishInfo();
    publishStatus();
    publishConfig();
    emit connected();
}

void MqttInterface::onDisconnected()
{
    s_log.warning(QStringLiteral("Disconnected from MQTT broker"));
    emit disconnected();
}

void MqttInterface::onError(const QString& text)
{
    s_log.error(text);
}

QJsonObject MqttInterface::infoMessage() const
{
    const QJsonObject terminal {
        { QStringLiteral("type"), m_terminal.type() },
        { QStringLiteral("serialNum"), m_terminal.serialNum() },
        { QStringLiteral("customsId"), m_terminal.customsId() },
        { QStringLiteral("customsName"), m_terminal.customsName() },
        { QStringLiteral("locationId"), m_terminal.locationId() },
        { QStringLiteral("locationName"), m_terminal.locationName() },
    };
    return QJsonObject {
        { QStringLiteral("terminal"), terminal },
        { QStringLiteral("version"), QCoreApplication::applicationVersion() },
    };
}

QJsonObject MqttInterface::statusMessage() const
{
    Terminal& terminal = m_terminal;

    // Keys are added only for the parts the terminal has, so a terminal without card back office
    // and database sends an empty cardBo object.
    QJsonObject cardBo;
    if (const Backend::CardBO* bo = terminal.cardBO()) {
        cardBo.insert(QStringLiteral("state"), int(bo->state()));
        cardBo.insert(QStringLiteral("lastComms"), dateValue(bo->lastComms()));
        cardBo.insert(QStringLiteral("blacklist"), bo->blacklisVer());
        cardBo.insert(QStringLiteral("pending"), bo->pendingTransactions());
    }
    if (const Backend::Database* database = terminal.database()) {
        cardBo.insert(QStringLiteral("failed"), database->transCount(QStringLiteral("FAILED")));
    }

    const manager::Barrier* barrier = terminal.barrier();
    const manager::Button* button = terminal.button();
    const manager::Loop* loop = terminal.loop();
    // The barrier's lastChange is always null, while button and loop give theirs (null when
    // unset). "occupied" is true whenever the session is in any state but Idle.
    return QJsonObject {
        { QStringLiteral("cardBo"), cardBo },
        { QStringLiteral("barrier"),
            QJsonObject {
                { QStringLiteral("state"), int(barrier->state()) },
                { QStringLiteral("isOpen"), barrier->isOpen() },
                { QStringLiteral("lastChange"), QJsonValue(QJsonValue::Null) },
            } },
        { QStringLiteral("button"),
            QJsonObject {
                { QStringLiteral("isPressed"), button->isPressed() },
                { QStringLiteral("lastChange"), dateValue(button->lastPress()) },
            } },
        { QStringLiteral("loop"),
            QJsonObject {
                { QStringLiteral("isOccupied"), loop->isOccupied() },
                { QStringLiteral("lastChange"), dateValue(loop->lastChange()) },
            } },
        { QStringLiteral("uptime"), QJsonValue(double(terminal.uptime())) },
        { QStringLiteral("state"), int(terminal.state()) },
        { QStringLiteral("error"), terminal.reason() },
        { QStringLiteral("occupied"), terminal.session()->state() != Session::Idle },
        { QStringLiteral("technician"), m_sessionManager.sessionActive() },
        { QStringLiteral("service"), true },
    };
}

QJsonObject MqttInterface::configMessage() const
{
    // Secrets are masked before the configuration leaves the terminal, and applyRemoteConfig
    // relies on that mask to recognise values sent back unchanged.
    return maskedConfig(m_config.toJson());
}

void MqttInterface::publishInfo()
{
    publishJson(base() + QStringLiteral("/info"), infoMessage());
}

void MqttInterface::publishStatus()
{
    publishJson(base() + QStringLiteral("/status"), statusMessage());
}

void MqttInterface::publishConfig()
{
    publishJson(base() + QStringLiteral("/config"), configMessage());
}

void MqttInterface::onMessage(const QByteArray& payload, const QByteArray& topic)
{
    const QString b = base();
    const QString name = QString::fromUtf8(topic);
    // Topics that do not contain the base are ignored before anything is parsed or logged.
    if (!name.contains(b))
        return;

    // A payload that is not a JSON object gives an empty object here.
    const QJsonObject object = QJsonDocument::fromJson(payload).object();
    s_log.info(QStringLiteral("Message received : ") + logQuote(name));
    if (Log::debugEnabled()) {
        // A configuration may carry passwords: the log gets them masked.
        s_log.debug(QStringLiteral("Data : ")
            + (name.contains(QLatin1String("/config/set")) ? logQuote(
                   QJsonDocument(maskedConfig(object)).toJson(QJsonDocument::Compact), payload.size())
                                                           : logQuote(payload)));
    }

    // The first suffix contained in the topic decides. "/test/cancel/request" does not contain
    // "/test/request", so a cancel never reaches the test branch.
    if (name.contains(QLatin1String("/info/get")))
        publishInfo();
    else if (name.contains(QLatin1String("/status/get")))
        publishStatus();
    else if (name.contains(QLatin1String("/config/get")))
        publishConfig();
    else if (name.contains(QLatin1String("/config/set")))
        applyRemoteConfig(object);
    else if (name.contains(QLatin1String("/test/request")))
        handleTestRequest(payload, topic);
    else if (name.contains(QLatin1String("/test/cancel/request")))
        handleTestCancel(topic);
}

void MqttInterface::applyRemoteConfig(const QJsonObject& object)
{
    // The published configuration carries masked secrets; one sent back unchanged must not
    // replace the real value with its mask.
    QJsonObject applied = object;
    // Only grouped entries are compared with the mask; top-level values pass on as sent.
    for (auto group = applied.begin(); group != applied.end(); ++group) {
        if (!group.value().isObject())
            continue;
        QJsonObject entries = group.value().toObject();
        for (auto entry = entries.begin(); entry != entries.end();) {
            const QString key = group.key() + QLatin1Char('/') + entry.key();
            const QVariant current = m_config.get(key);
            const QString masked = Config::maskedText(key, current);
            // An entry is dropped only when the stored value is actually masked (its mask differs
            // from its text) and the incoming string equals that mask. A new secret or a value
            // that is not secret is still applied.
            if (entry.value().isString() && masked != current.toString()
                && entry.value().toString() == masked) {
                s_log.info(QStringLiteral("Keeping ") + key + QStringLiteral(" : masked value received"));
                // erase returns the following entry, so the iterator is advanced only in the else
                // branch.
                entry = entries.erase(entry);
            } else {
                ++entry;
            }
        }
        group.value() = entries;
    }

    // The keys the terminal reads take only a value of their kind, the others a bounded value and
    // a bounded number of places: a bad value must not grow the file, flood the published
    // configuration or cut the terminal off its broker.
    QList<ConfigValidator::Refusal> refused;
    // The validator gets the keys the configuration knows and returns only what it accepts.
    // Refusals are logged together, and only the accepted part reaches fromJson.
    applied = ConfigValidator(m_config.keys()).accepted(applied, &refused);
    if (!refused.isEmpty())
        s_log.warning(ConfigValidator::refusalText(refused));
    m_config.fromJson(applied);
}

bool MqttInterface::handleTestRequest(const QByteArray& payload, const QByteArray& topic)
{
    const QString id = requestId(topic);
    const QJsonObject request = QJsonDocument::fromJson(payload).object();
    const QString mode = request.value(QStringLiteral("mode")).toString();
    // A missing or non-numeric numberOfCards reads as 0.
    const int numberOfCards = request.value(QStringLiteral("numberOfCards")).toInt(0);

    // Diagnostics stops the terminal itself when it accepts the test. A refused request (a
    // vehicle under way, another test running, an unknown mode) must neither stop the lane nor
    // restart it, nor take the screen from the transaction or the running test.
    const Diagnostics::TestRequest started = m_diagnostics.requestTest(mode, numberOfCards, id);
    const bool accepted = started.accepted;
    // An accepted test cancels a restart still pending from an earlier test, so that restart
    // cannot start the terminal in the middle of this one.
    if (accepted) {
        m_testRestartTimer.stop();
        emit testStarted(mode);
    }

    // The callbacks are attached for refused requests too. The done callback then publishes the
    // refusal on the response topic, logs it and leaves the terminal alone.
    started.result.progress(this, [this](Test test) { onTestProgress(test); })
        .done(this, [this, accepted, id](Test test) { onTestDone(test, id, accepted); });
    return accepted;
}

void MqttInterface::onTestProgress(const Test& test)
{
    // Progress goes to one topic for every request, and the test's id tells them apart. The error
    // field is always null here.
    publishJson(base() + QStringLiteral("/test/progress"),
        QJsonObject {
            { QStringLiteral("id"), test.id() },
            { QStringLiteral("mode"), test.name() },
            { QStringLiteral("currCardIndex"), test.currCardIndex() },
            { QStringLiteral("numberOfCards"), test.numberOfCards() },
            { QStringLiteral("percent"), test.percent() },
            { QStringLiteral("cardId"), test.cardId() },
            { QStringLiteral("error"), QJsonValue(QJsonValue::Null) },
        });
    emit testProgress(test);
}

void MqttInterface::onTestDone(const Test& test, const QString& id, bool accepted)
{
    const bool passed = test.result();
    // A request with an id is answered on "<base>/test/response/<id>", and one without on
    // "<base>/test/response".
    const QString topic
        = base() + (id.isEmpty() ? QStringLiteral("/test/response") : QStringLiteral("/test/response/") + id);
    // A failed test reports the card index it reached instead of the requested count. For example,
    // a failure with currCardIndex 2 publishes 2 together with the error text.
    publishJson(topic,
        QJsonObject {
            { QStringLiteral("mode"), test.name() },
            { QStringLiteral("result"), passed },
            { QStringLiteral("numberOfCards"), passed ? test.numberOfCards() : test.currCardIndex() },
            { QStringLiteral("error"), passed ? QJsonValue(QJsonValue::Null) : QJsonValue(test.error()) },
        });

    // A refused request gets only the published answer and a log line, with no testFinished and no
    // restart.
    if (!accepted) {
        s_log.warning(QStringLiteral("Test request refused : ") + logQuote(test.error()));
        return;
    }
    emit testFinished(test);
    // The timer starts after testFinished, so the terminal starts again testRestartMs later unless
    // another accepted test stops the timer first.
    m_testRestartTimer.start();
}

void MqttInterface::handleTestCancel(const QByteArray& topic)
{
    const QString id = requestId(topic);
    // An answer always goes out, with result false and a fixed error text when the diagnostics
    // cancelled nothing. Like the test response, its topic carries the request id when there is
    // one.
    const bool cancelled = m_diagnostics.cancelTest();
    const QString response = base()
        + (id.isEmpty() ? QStringLiteral("/test/cancel/response")
                        : QStringLiteral("/test/cancel/response/") + id);
    publishJson(response,
        QJsonObject {
            { QStringLiteral("result"), cancelled },
            { QStringLiteral("error"),
                cancelled ? QJsonValue(QJsonValue::Null)
                          : QJsonValue(QStringLiteral("No test in progress")) },
        });
}
