#include "backend/CardBO.h"

#include "Common/Config.h"
#include "Common/LogQuote.h"

#include <QDebug>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>
#include <limits>

namespace Backend {

const char* const CardBO::RegisterPath = "/api/v1/device/register";
const char* const CardBO::HeartbeatPath = "/api/v1/device/heartbeat";
const char* const CardBO::UpdateDataPath = "/api/v1/device/updateData";
const char* const CardBO::BlacklistPath = "/api/v1/device/blacklist";
const char* const CardBO::OperationStatusPath = "/api/v1/device/operation/status";
const char* const CardBO::TransactionPath = "/api/v1/device/transaction";

namespace {

const QString Prefix = QStringLiteral("[Backend::CardBO] ");
const QString Pending = QStringLiteral("PENDING");
const QString Sent = QStringLiteral("OK");
const QString Failed = QStringLiteral("FAILED");
const QString ApiKey = QStringLiteral("apiKey");
const QString BlacklistVer = QStringLiteral("blacklistVer");

void logInfo(const QString& text)
{
    qInfo().noquote() << Prefix + text;
}

void logWarning(const QString& text)
{
    qWarning().noquote() << Prefix + text;
}

void logCritical(const QString& text)
{
    qCritical().noquote() << Prefix + text;
}

// A scalar answer field as text: strings as they are, whole numbers without a fraction; anything
// else (missing, null, arrays, objects) is empty.
QString fieldText(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        const double number = value.toDouble();
        if (number == double(qint64(number)))
            return QString::number(qint64(number));
        return QString::number(number, 'g', 17);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return QString();
    }
}

// A JSON value as a configuration or parameter value; whole numbers become integers so that they
// are stored and read back without a fraction.
QVariant fieldVariant(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (number == double(qint64(number)) && number >= std::numeric_limits<int>::min()
            && number <= std::numeric_limits<int>::max())
            return int(number);
    }
    return value.toVariant();
}

QString compact(const QJsonValue& value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isString())
        return value.toString();
    return fieldText(value);
}

} // namespace

CardBO::CardBO(Config& config, Database& database, TerminalAccess terminal, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_database(database)
    , m_terminal(std::move(terminal))
{
    connect(&m_database, &Database::paramChanged, this, &CardBO::onParamChanged);
    connect(&m_config, &Config::configChanged, this, &CardBO::onConfigChanged);
    initClient();
    initTimer();
}

CardBO::~CardBO()
{
    // A request may still hold the sender's flag; a mutex must not die locked.
    m_sendMutex.tryLock();
    m_sendMutex.unlock();
}

QString CardBO::blacklisVer() const
{
    const QVariant value = m_database.param(BlacklistVer);
    return value.isValid() ? value.toString() : QString();
}

QString CardBO::stateToStr(State state)
{
    static const QMap<State, QString> names {
        { Init, QStringLiteral("Init") },
        { NotRegistered, QStringLiteral("Not Registered") },
        { Online, QStringLiteral("Online") },
        { Error, QStringLiteral("Error") },
    };
    return names.value(state, QStringLiteral("Unknown"));
}

void CardBO::setTiming(const Timing& timing)
{
    m_timing = timing;
    if (!m_running)
        m_tickTimer.setInterval(qMax(0, m_timing.firstTickMs));
    m_pendingTimer.setInterval(qMax(1, m_timing.pendingIntervalMs));
}

void CardBO::start()
{
    if (m_running)
        return;
    logInfo(QStringLiteral("Starting Card BO engine"));
    m_running = true;
    ++m_run;
    setState(Init, QStringLiteral("User request"));
    m_tickTimer.start();
    m_pendingTimer.start();
}

void CardBO::stop()
{
    if (!m_running)
        return;
    logInfo(QStringLiteral("Stopping Card BO engine"));
    m_running = false;
    ++m_run;
    m_tickTimer.stop();
    m_pendingTimer.stop();
    setState(Stopped, QStringLiteral("User request"));
}

void CardBO::setState(State state, const QString& reason)
{
    if (state == m_state && reason == m_reason)
        return;
    logInfo(QStringLiteral("State changed : (%1) %2 %3")
                .arg(int(state))
                .arg(stateToStr(state))
                .arg(reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QLatin1Char(')')));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void CardBO::initTimer()
{
    connect(&m_tickTimer, &QTimer::timeout, this, &CardBO::onTick);
    m_tickTimer.setSingleShot(true);
    m_tickTimer.setInterval(m_timing.firstTickMs);
    connect(&m_pendingTimer, &QTimer::timeout, this, &CardBO::processPendingTransactions);
    m_pendingTimer.setSingleShot(false);
    m_pendingTimer.setInterval(m_timing.pendingIntervalMs);
}

int CardBO::heartbeatIntervalMs() const
{
    const qint64 ms = qint64(m_config.get(QStringLiteral("card-bo/hbIntervalSec")).toInt()) * 1000;
    if (ms < 1)
        return m_timing.periodMs;
    return int(qMin<qint64>(ms, std::numeric_limits<int>::max()));
}

void CardBO::onTick()
{
    const int run = m_run;
    const State current = m_state;
    int next = m_timing.periodMs;
    switch (current) {
    case Init:
        processStateInit();
        break;
    case NotRegistered:
        processStateNotRegistered();
        break;
    case Online:
        processStateOnline();
        next = heartbeatIntervalMs();
        break;
    case Error:
        setState(Init, QStringLiteral("Recovering from error"));
        next = m_timing.recoveryMs;
        break;
    default:
        break;
    }
    // A stop (or a new start) made while the action ran has already decided about the timer.
    if (run != m_run || !m_running)
        return;
    m_tickTimer.setSingleShot(true);
    m_tickTimer.setInterval(qMax(0, next));
    m_tickTimer.start();
}

void CardBO::processStateInit()
{
    if (!checkTerminalRegistered())
        return;
    if (!checkTerminalReady())
        return;
    logInfo(QStringLiteral("Updating Data for terminal : ") + m_terminal.info().serialNum);
    const int run = m_run;
    updateData().thenAlias<>([this]() { return heartbeat(); }).done([this, run]() {
        if (run == m_run && m_state == Init)
            setState(Online, QString());
    });
}

void CardBO::processStateNotRegistered()
{
    const int run = m_run;
    registerDevice().done([this, run]() {
        if (run == m_run && m_state == NotRegistered)
            setState(Init, QString());
    });
}

void CardBO::processStateOnline()
{
    if (!checkTerminalReady())
        return;
    const int run = m_run;
    heartbeat()
        .done([this, run]() {
            if (run == m_run && m_state == Online)
                setState(Online, QString());
        })
        .fail([this, run]() {
            if (run == m_run && m_state == Online)
                setState(Error, QStringLiteral("Communication error"));
        });
}

bool CardBO::checkTerminalRegistered()
{
    if (!m_database.param(ApiKey).toString().isEmpty())
        return true;
    logWarning(QStringLiteral("WARN: API key is missing. Terminal is not registered."));
    setState(NotRegistered, QStringLiteral("Missing API key"));
    return false;
}

bool CardBO::checkTerminalReady()
{
    const TerminalInfo info = m_terminal.info();
    struct Check {
        const QString& id;
        const char* log;
        const char* reason;
    };
    const Check checks[] = {
        { info.serialNum, "ERROR: Device ID is empty", "Missing Device ID" },
        { info.customsId, "ERROR: Customs ID is empty", "Missing Customs ID" },
        { info.locationId, "ERROR: Location ID is empty", "Missing Location ID" },
    };
    for (const Check& check : checks) {
        if (check.id.isEmpty()) {
            logCritical(QString::fromLatin1(check.log));
            setState(Error, QString::fromLatin1(check.reason));
            return false;
        }
    }
    return true;
}

void CardBO::initClient()
{
    m_http.setIgnoreSslErrors(m_config.get(QStringLiteral("card-bo/ignoreSslErrors")).toBool());
    m_http.setTLSRootCA(m_config.get(QStringLiteral("card-bo/rootCA")).toString());
    m_http.setTLSCert(m_config.get(QStringLiteral("card-bo/pubCert")).toString());
    m_http.setTLSKey(m_config.get(QStringLiteral("card-bo/privKey")).toString());
    m_http.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    m_http.setHeader(QStringLiteral("User-Agent"), QStringLiteral("zelk/terminal"));
    m_http.setHeader(QStringLiteral("Connection"), QStringLiteral("keep-alive"));
    const QString apiKey = m_database.param(ApiKey).toString();
    if (!apiKey.isEmpty())
        m_http.setHeader(QStringLiteral("X-API-Key"), apiKey);
}

void CardBO::onParamChanged(const QString& key, const QVariant& value)
{
    if (key == ApiKey) {
        logWarning(QStringLiteral("WARN: API Key changed"));
        m_http.setHeader(QStringLiteral("X-API-Key"), value.toString());
    } else if (key == BlacklistVer) {
        logInfo(QStringLiteral("New blacklist avaliable : ") + logQuote(value.toString()));
    } else if (key == QLatin1String("softwareVer")) {
        logInfo(QStringLiteral("New software update avaliable : ") + logQuote(value.toString()));
    }
}

void CardBO::onConfigChanged(const QMap<QString, QVariant>& changes)
{
    if (!Config::contains(changes, QStringLiteral("card-bo\\/.+")))
        return;
    logWarning(QStringLiteral("WARN: Configuration changed. Applying."));
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        logInfo(QStringLiteral("  ") + logQuote(it.key()) + QStringLiteral(" : ")
            + logQuote(Config::maskedText(it.key(), it.value())));
    initClient();
}

void CardBO::updateLastComms()
{
    const QDateTime now = QDateTime::currentDateTime();
    if (now == m_lastComms)
        return;
    m_lastComms = now;
    emit lastCommsChanged();
}

QUrl CardBO::createUrl(const QString& path) const
{
    QUrl url(m_config.get(QStringLiteral("card-bo/url")).toString());
    // Without a host the path alone would make a relative URL; the request is then refused.
    if (!url.isValid() || url.host().isEmpty())
        return QUrl();
    url.setPath(path, QUrl::DecodedMode);
    return url;
}

Deferred<> CardBO::request(
    Deferred<int, QJsonValue> reply, const std::function<bool(int, const QJsonValue&)>& handler)
{
    Deferred<> result;
    reply
        .fail([this, result](int status, QJsonValue body) {
            handleErrorResponse(status, body);
            result.reject();
        })
        .done([result, handler](int status, QJsonValue body) {
            if (!handler || handler(status, body))
                result.resolve();
            else
                result.reject();
        });
    return result;
}

void CardBO::handleErrorResponse(int status, const QJsonValue& body)
{
    QString text;
    if (body.isString())
        text = body.toString();
    else
        text = QString::fromUtf8(QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact));
    logCritical(QStringLiteral("ERROR: Operation failed : (%1) %2").arg(status).arg(logQuote(text)));
}

Deferred<> CardBO::registerDevice()
{
    const TerminalInfo info = m_terminal.info();
    const QJsonObject body {
        { QStringLiteral("serialNumber"), info.serialNum },
        { QStringLiteral("type"), info.type },
        { QStringLiteral("name"), QJsonValue(QJsonValue::Null) },
        { QStringLiteral("customsId"), info.customsId },
        { QStringLiteral("locationId"), info.locationId },
    };
    return request(m_http.post(createUrl(QString::fromLatin1(RegisterPath)), body, m_timing.requestTimeoutMs),
        [this](int status, const QJsonValue& answer) { return handleRegisterResponse(status, answer); });
}

Deferred<> CardBO::heartbeat()
{
    return request(m_http.post(createUrl(QString::fromLatin1(HeartbeatPath)), heartbeatBody(),
                       m_timing.requestTimeoutMs),
        [this](int status, const QJsonValue& answer) { return handleHeartbeatResponse(status, answer); });
}

Deferred<> CardBO::updateData()
{
    return request(m_http.get(createUrl(QString::fromLatin1(UpdateDataPath)), m_timing.requestTimeoutMs),
        [this](int status, const QJsonValue& answer) { return handleUpdateDataResponse(status, answer); });
}

Deferred<> CardBO::updateBlacklist(const QString& version)
{
    QUrl url = createUrl(QString::fromLatin1(BlacklistPath));
    if (!version.isEmpty() && url.isValid()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("after"), QString::fromUtf8(QUrl::toPercentEncoding(version)));
        url.setQuery(query);
    }
    return request(m_http.get(url, m_timing.requestTimeoutMs),
        [this](int status, const QJsonValue& answer) { return handleBlacklistResponse(status, answer); });
}

Deferred<> CardBO::sendProgress(const QString& operation, int progress)
{
    logInfo(QStringLiteral("Sending progress : [%1%%] %2").arg(progress).arg(operation));
    QUrl url = createUrl(QString::fromLatin1(OperationStatusPath));
    if (url.isValid()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("progress"), QString::number(progress));
        query.addQueryItem(
            QStringLiteral("operation"), QString::fromUtf8(QUrl::toPercentEncoding(operation)));
        url.setQuery(query);
    }
    return request(m_http.put(url, QJsonValue(QJsonValue::Null), m_timing.requestTimeoutMs), nullptr);
}

Deferred<> CardBO::clearProgress()
{
    return request(
        m_http.del(createUrl(QString::fromLatin1(OperationStatusPath)), m_timing.requestTimeoutMs), nullptr);
}

bool CardBO::handleRegisterResponse(int status, const QJsonValue& body)
{
    const QJsonObject object = body.toObject();
    const QString apiKey = fieldText(object.value(ApiKey));
    // Without a key the terminal is no more registered than before: not a success.
    if (apiKey.isEmpty()) {
        logCritical(QStringLiteral("ERROR: Registration answer carries no API key (status=%1)").arg(status));
        return false;
    }
    logInfo(QStringLiteral("+-------------------------------+"));
    logInfo(QStringLiteral("|      TERMINAL REGISTERED      |"));
    logInfo(QStringLiteral("+-------------------------------+"));
    const QJsonValue id = object.value(QStringLiteral("id"));
    if (id.isObject() || id.isArray())
        m_database.setParam(QStringLiteral("id"), compact(id));
    else if (!id.isNull() && !id.isUndefined())
        m_database.setParam(QStringLiteral("id"), fieldVariant(id));
    m_database.setParam(ApiKey, apiKey);
    return true;
}

bool CardBO::handleHeartbeatResponse(int status, const QJsonValue& body)
{
    logInfo(QStringLiteral("Heartbeat response received : status=%1").arg(status));
    logInfo(logQuote(compact(Config::maskedJson(body))));
    const QJsonObject object = body.toObject();

    const QString blacklist = fieldText(object.value(QStringLiteral("blacklistVersion")));
    if (!blacklist.isEmpty() && blacklist != blacklisVer()) {
        logWarning(QStringLiteral("WARN: New blacklist version available : %1 ").arg(logQuote(blacklist)));
        updateBlacklist(blacklist).done(
            [this, blacklist]() { m_database.setParam(BlacklistVer, blacklist); });
    }

    const QString software = fieldText(object.value(QStringLiteral("softwareVersion")));
    if (!software.isEmpty() && software != m_terminal.info().softwareVersion) {
        const QString url = fieldText(object.value(QStringLiteral("softwareUrl")));
        const QString md5 = fieldText(object.value(QStringLiteral("softwareMd5")));
        logWarning(QStringLiteral("WARN: New software version available : %1").arg(logQuote(software)));
        if (m_terminal.triggerUpdate)
            m_terminal.triggerUpdate(software, url, md5);
    }

    const QDateTime server
        = QDateTime::fromString(fieldText(object.value(QStringLiteral("configUpdatedAt"))), Qt::ISODate);
    const QDateTime local = m_config.lastModified();
    if (server.isValid() && (!local.isValid() || local.toUTC() < server.toUTC())) {
        logWarning(QStringLiteral("WARN: New configuration received (backend=%1, local=%2)")
                       .arg(server.toLocalTime().toString(Qt::ISODate), local.toString(Qt::ISODate)));
        applyConfig(object.value(QStringLiteral("config")).toArray());
    }

    updateLastComms();
    return true;
}

void CardBO::applyConfig(const QJsonArray& array)
{
    for (const QJsonValue& element : array) {
        const QString name = element.toObject().value(QStringLiteral("name")).toString();
        if (name.isEmpty()) {
            logWarning(QStringLiteral("WARN: Ignoring configuration entry without name : ")
                + logQuote(compact(element)));
            continue;
        }
        m_config.set(name, fieldVariant(element.toObject().value(QStringLiteral("value"))));
    }
}

bool CardBO::handleUpdateDataResponse(int status, const QJsonValue& body)
{
    logInfo(QStringLiteral("UpdateData response received : status=%1").arg(status));
    const QJsonObject object = body.toObject();
    const QJsonValue customs = object.value(QStringLiteral("customs"));
    if (customs.isArray())
        m_database.setCustoms(parseData(customs.toArray()));
    const QJsonValue locations = object.value(QStringLiteral("locations"));
    if (locations.isArray())
        m_database.setLocations(parseData(locations.toArray()));
    return true;
}

QList<Database::DataRecord> CardBO::parseData(const QJsonArray& array) const
{
    QList<Database::DataRecord> records;
    for (const QJsonValue& element : array) {
        // An element that is no object names no record; storing it would add a row 0 of nothing.
        if (!element.isObject()) {
            logWarning(QStringLiteral("WARN: Ignoring data record : ") + logQuote(compact(element)));
            continue;
        }
        const QJsonObject object = element.toObject();
        Database::DataRecord record;
        record.id = fieldVariant(object.value(QStringLiteral("id"))).toInt();
        record.name = fieldText(object.value(QStringLiteral("name")));
        record.uuid = fieldText(object.value(QStringLiteral("uuid")));
        records.append(record);
    }
    return records;
}

bool CardBO::handleBlacklistResponse(int status, const QJsonValue& body)
{
    logInfo(QStringLiteral("Update Blacklist response received : status=%1").arg(status));
    if (!body.isObject()) {
        logInfo(logQuote(compact(body)));
        // The version is stored only after a usable list: an answer that is no list must not
        // advance it past entries that never arrived.
        logCritical(QStringLiteral("ERROR: Blacklist answer is not a JSON object"));
        return false;
    }
    const QJsonObject object = body.toObject();
    logInfo(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented)));
    for (const QJsonValue& uid : object.value(QStringLiteral("added")).toArray()) {
        const QString text = fieldText(uid);
        if (!text.isEmpty())
            m_database.blacklistAdd(text);
    }
    for (const QJsonValue& uid : object.value(QStringLiteral("removed")).toArray()) {
        const QString text = fieldText(uid);
        if (!text.isEmpty())
            m_database.blacklistRemove(text);
    }
    return true;
}

QJsonObject CardBO::heartbeatBody() const
{
    const QString reportTime = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    const TerminalInfo info = m_terminal.info();
    const QDateTime modified = m_config.lastModified();
    return QJsonObject {
        { QStringLiteral("reportTime"), reportTime },
        { QStringLiteral("deviceSerial"), info.serialNum },
        { QStringLiteral("softwareVersion"), info.softwareVersion },
        { QStringLiteral("blacklistVersion"), blacklisVer() },
        { QStringLiteral("cardLevel"), cardLevelToJson(info.cardLevel) },
        { QStringLiteral("pendingTransactions"), m_database.transCount(Pending) },
        { QStringLiteral("uptimeSec"), info.uptime },
        { QStringLiteral("network"), networkToJson(info) },
        { QStringLiteral("status"), statusToJson(info) },
        { QStringLiteral("config"), configToJson() },
        { QStringLiteral("configUpdatedAt"),
            modified.isValid() ? modified.toUTC().toString(Qt::ISODate) : QString() },
    };
}

QString CardBO::cardLevelToJson(const QString& level) const
{
    if (level.isEmpty() || level == QLatin1String("missing") || level == QLatin1String("empty"))
        return QStringLiteral("EMPTY");
    if (level == QLatin1String("reserve"))
        return QStringLiteral("LOW");
    if (level == QLatin1String("normal"))
        return QStringLiteral("OK");
    if (level == QLatin1String("full"))
        return QStringLiteral("FULL");
    return QString();
}

QJsonObject CardBO::networkToJson(const TerminalInfo& info) const
{
    return QJsonObject {
        { QStringLiteral("ipv4"), info.ipv4Address },
        { QStringLiteral("gway"), info.ipv4Gateway },
        { QStringLiteral("dns"), QJsonArray { info.dns0, info.dns1 } },
    };
}

QJsonArray CardBO::statusToJson(const TerminalInfo& info) const
{
    const auto entry = [](const char* name, const QString& status, const QString& text) {
        return QJsonObject {
            { QStringLiteral("name"), QString::fromLatin1(name) },
            { QStringLiteral("status"), status },
            { QStringLiteral("statusText"), text },
        };
    };
    const QString ok = QStringLiteral("OK");
    const QString error = QStringLiteral("ERROR");
    return QJsonArray {
        info.rfidActive ? entry("RFID", ok, ok) : entry("RFID", error, info.rfidError),
        info.dispenserActive ? entry("Dispenser", ok, ok)
                             : entry("Dispenser", error, QStringLiteral("Dispenser is inactive")),
        info.barrierActive ? entry("Barrier", ok, ok) : entry("Barrier", error, info.barrierReason),
        info.ntpSynced ? entry("NTP", ok, ok)
                       : entry("NTP", QStringLiteral("WARNING"), QStringLiteral("Clock not synchronized")),
    };
}

QJsonArray CardBO::configToJson() const
{
    QJsonArray entries;
    for (const QString& key : m_config.keys()) {
        if (shouldExclude(key))
            continue;
        const QVariant value = m_config.get(key);
        entries.append(QJsonObject {
            { QStringLiteral("name"), key },
            { QStringLiteral("type"), mapType(value.type()) },
            { QStringLiteral("value"), QJsonValue::fromVariant(value) },
        });
    }
    return entries;
}

bool CardBO::shouldExclude(const QString& key)
{
    static const QList<QRegularExpression> reported {
        QRegularExpression(QStringLiteral("barrier\\/.+")),
        QRegularExpression(QStringLiteral("cameras\\/.+")),
        QRegularExpression(QStringLiteral("card-bo\\/hbIntervalSec")),
        QRegularExpression(QStringLiteral("card-bo\\/hbPolicy")),
        QRegularExpression(QStringLiteral("terminal\\/collectTimeoutSec")),
    };
    for (const QRegularExpression& expression : reported) {
        if (expression.match(key).hasMatch())
            return false;
    }
    return true;
}

QString CardBO::mapType(QVariant::Type type)
{
    switch (type) {
    case QVariant::Url:
        return QStringLiteral("URL");
    case QVariant::String:
    case QVariant::Bool:
        return QStringLiteral("STR");
    case QVariant::StringList:
        return QStringLiteral("CSV");
    default:
        return QStringLiteral("NUM");
    }
}

void CardBO::sendTransaction(Transaction::Ptr trans)
{
    if (!trans) {
        logCritical(QStringLiteral("ERROR: Cannot queue a null transaction"));
        return;
    }
    if (!m_database.transAdd(trans)) {
        // The queue row is the transaction's only durable copy; until it exists, memory is.
        logCritical(QStringLiteral("ERROR: Transaction could not be queued, keeping it to retry : ")
            + trans->toString());
        m_unstored.append(trans);
    }
    processPendingTransactions();
}

void CardBO::storeBacklog()
{
    for (auto it = m_unrecorded.begin(); it != m_unrecorded.end();) {
        if (m_database.transUpdate(*it))
            it = m_unrecorded.erase(it);
        else
            ++it;
    }
    for (auto it = m_unstored.begin(); it != m_unstored.end();) {
        if (m_database.transAdd(*it)) {
            logInfo(QStringLiteral("Transaction queued : ") + (*it)->toString());
            it = m_unstored.erase(it);
        } else {
            ++it;
        }
    }
}

void CardBO::processPendingTransactions()
{
    if (!m_sendMutex.tryLock())
        return;
    storeBacklog();
    QList<Transaction::Ptr> due = m_database.transDueForSend();
    // A row whose last answer could not be written back still reads as due; its answer is known.
    for (const Transaction::Ptr& unrecorded : qAsConst(m_unrecorded)) {
        due.erase(std::remove_if(due.begin(), due.end(),
                      [&](const Transaction::Ptr& row) { return row->uuid() == unrecorded->uuid(); }),
            due.end());
    }
    if (due.isEmpty()) {
        m_sendMutex.unlock();
        return;
    }
    const Transaction::Ptr trans = due.last();
    logInfo(
        QStringLiteral("Sending transaction (remaining=%1) : %2").arg(due.size() - 1).arg(trans->toString()));
    transmitTransaction(trans)
        .done([this]() {
            m_sendMutex.unlock();
            processPendingTransactions();
        })
        .fail([this]() { m_sendMutex.unlock(); });
}

Deferred<> CardBO::transmitTransaction(Transaction::Ptr trans)
{
    Deferred<> result;
    if (!trans) {
        result.reject();
        return result;
    }
    m_http.post(createUrl(QString::fromLatin1(TransactionPath)), trans->toJson(), m_timing.requestTimeoutMs)
        .fail([this, result, trans](int status, QJsonValue body) {
            handleTransResponse(trans, status, body);
            result.reject();
        })
        .done([this, result, trans](int status, QJsonValue body) {
            if (handleTransResponse(trans, status, body))
                result.resolve();
            else
                result.reject();
        });
    return result;
}

bool CardBO::handleTransResponse(Transaction::Ptr trans, int status, const QJsonValue& body)
{
    Transaction::SendDetails& details = trans->sendDetails();
    details.status = Pending;
    details.sendDate = m_database.now();
    details.attempts += 1;
    details.respStatus = status;
    details.respData = body.toObject();

    if (status == 200 || status == 201) {
        details.status = Sent;
        details.schedDate = QDateTime();
        logInfo(QStringLiteral("Transaction sent successfully : ") + trans->toString());
    } else {
        handleErrorResponse(status, body);
        if (shouldRetransmit(status, body)) {
            details.status = Pending;
            details.schedDate = nextSendDate(trans);
            logInfo(QStringLiteral("Scheduling re-transmit at %1 (attempts=%2) : %3")
                        .arg(details.schedDate.toString(Qt::ISODate))
                        .arg(details.attempts)
                        .arg(trans->toString()));
        } else {
            details.status = Failed;
            details.schedDate = QDateTime();
            logWarning(QStringLiteral("WARN: Transaction will not be re-transmitted : ") + trans->toString());
        }
    }

    if (m_database.transUpdate(trans))
        return true;
    // Re-sending a row whose answer is known would duplicate it at the back office (or hammer it);
    // the answer is kept and written at the next run.
    m_unrecorded.erase(std::remove_if(m_unrecorded.begin(), m_unrecorded.end(),
                           [&](const Transaction::Ptr& kept) { return kept->uuid() == trans->uuid(); }),
        m_unrecorded.end());
    m_unrecorded.append(trans);
    return false;
}

bool CardBO::shouldRetransmit(int status, const QJsonValue& body) const
{
    Q_UNUSED(body)
    // No HTTP answer from the back office itself (negative: a redirect that was not followed).
    if (status <= 0)
        return true;
    // The back office asks to be tried again later.
    if (status == 408 || status == 429)
        return true;
    return status == 401 || status == 403 || (status >= 500 && status <= 599);
}

QDateTime CardBO::nextSendDate(Transaction::Ptr trans) const
{
    const int attempts = trans->sendDetails().attempts;
    qint64 delay = 21600;
    if (attempts <= 3)
        delay = 60;
    else if (attempts <= 6)
        delay = 900;
    else if (attempts <= 9)
        delay = 3600;
    return m_database.now().addSecs(delay);
}

} // namespace Backend
