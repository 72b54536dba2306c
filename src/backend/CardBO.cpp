/*
 * Drives the terminal's exchange with the card back office as a state machine stepped by a
 * single-shot timer. Init checks the API key and terminal identity, fetches reference data and
 * sends a heartbeat; NotRegistered registers the device; Online sends heartbeats; Error returns to
 * Init after a recovery delay. Every call goes through request(), which turns an HTTP reply into a
 * plain Deferred, logging failures and letting a response handler decide success. Handlers store
 * what the server returns in the database and act on heartbeat answers with software updates,
 * blacklist fetches or validated configuration. A run counter bumped by each start and stop lets
 * callbacks from an earlier run see that they are stale and leave state and timer alone.
 */
#include "backend/CardBO.h"

#include "Common/Config.h"
#include "Common/ConfigKeys.h"
#include "Common/ConfigValidator.h"
#include "Common/Conversions.h"
#include "Common/EnumNames.h"
#include "Common/Log.h"
#include "Common/LogQuote.h"

#include <QJsonDocument>
#include <QUrlQuery>

#include <limits>

namespace Backend {

// Paths put on the configured base URL by createUrl, which keeps the configured scheme, host and
// port.
const char* const CardBO::RegisterPath = "/api/v1/device/register";
const char* const CardBO::HeartbeatPath = "/api/v1/device/heartbeat";
const char* const CardBO::UpdateDataPath = "/api/v1/device/updateData";
const char* const CardBO::BlacklistPath = "/api/v1/device/blacklist";
const char* const CardBO::OperationStatusPath = "/api/v1/device/operation/status";
const char* const CardBO::TransactionPath = "/api/v1/device/transaction";

namespace {

const Log s_log(QStringLiteral("Backend::CardBO"));
const QString Pending = QStringLiteral("PENDING");
// Database parameter names: a non-empty API key is what marks the terminal registered, and the
// blacklist version records the last list applied.
const QString ApiKey = QStringLiteral("apiKey");
const QString BlacklistVer = QStringLiteral("blacklistVer");

// A scalar answer field as text: strings as they are, whole numbers without a fraction; anything
// else (missing, null, arrays, objects) is empty.
QString fieldText(const QJsonValue& value)
{
    // A number such as 42.0 gives "42" when wholeNumber accepts it; 0.5 gives "0.5", written with
    // up to 17 significant digits so that the double reads back unchanged.
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        const double number = value.toDouble();
        qint64 whole = 0;
        if (wholeNumber(number, &whole))
            return QString::number(whole);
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
    // Only whole numbers within int range become int: 3.0 gives int 3, while 5000000000 stays the
    // double that toVariant yields.
    qint64 whole = 0;
    if (value.isDouble() && wholeNumber(value.toDouble(), &whole) && whole >= std::numeric_limits<int>::min()
        && whole <= std::numeric_limits<int>::max())
        return int(whole);
    return value.toVariant();
}

// Objects and arrays become one-line JSON text and strings stay unquoted; other values go through
// fieldText, so null and missing give empty text.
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

CardBO::CardBO(Config& config, Database& database, Host& terminal, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_database(database)
    , m_terminal(terminal)
    , m_sender(database, *this, s_log, m_timing.pendingIntervalMs)
{
    // Later changes to the API key or to card-bo settings reconfigure the HTTP client through
    // these slots.
    connect(&m_database, &Database::paramChanged, this, &CardBO::onParamChanged);
    connect(&m_config, &Config::configChanged, this, &CardBO::onConfigChanged);
    initClient();
    // The tick timer only gets its settings here; it stays stopped until start.
    initTimer();
}

CardBO::~CardBO() = default;

// With no stored version the text is empty, and any non-empty version from the server differs from
// it.
QString CardBO::blacklisVer() const
{
    const QVariant value = m_database.param(BlacklistVer);
    return value.isValid() ? value.toString() : QString();
}

QString CardBO::stateToStr(State state)
{
    static const EnumNames names {
        { Init, QStringLiteral("Init") },
        { NotRegistered, QStringLiteral("Not Registered") },
        { Online, QStringLiteral("Online") },
        { Error, QStringLiteral("Error") },
    };
    return names.name(state);
}

void CardBO::setTiming(const Timing& timing)
{
    m_timing = timing;
    // While running, the tick timer keeps the delay onTick chose; the new first-tick delay applies
    // at the next start, and a negative one is clamped to zero.
    if (!m_running)
        m_tickTimer.setInterval(qMax(0, m_timing.firstTickMs));
    m_sender.setInterval(m_timing.pendingIntervalMs);
}

void CardBO::start()
{
    // Repeated starts are ignored; each real start bumps m_run so that callbacks from earlier runs
    // see they are stale.
    if (m_running)
        return;
    s_log.info(QStringLiteral("Starting Card BO engine"));
    m_running = true;
    ++m_run;
    // Every start begins again from Init, and the first tick fires firstTickMs later.
    setState(Init, QStringLiteral("User request"));
    m_tickTimer.start();
    m_sender.start();
}

void CardBO::stop()
{
    if (!m_running)
        return;
    s_log.info(QStringLiteral("Stopping Card BO engine"));
    m_running = false;
    // Bumping m_run here makes replies still in flight from this run drop their state changes.
    ++m_run;
    m_tickTimer.stop();
    m_sender.stop();
    setState(Stopped, QStringLiteral("User request"));
}

void CardBO::setState(State state, const QString& reason)
{
    // A change is logged and signalled only when the state or the reason differs, so a repeated
    // Online with an empty reason after each heartbeat emits nothing.
    if (state == m_state && reason == m_reason)
        return;
    s_log.info(
        QStringLiteral("State changed : (%1) %2 %3")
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
    // Single-shot, because onTick re-arms the timer itself with a delay that depends on the state.
    m_tickTimer.setSingleShot(true);
    m_tickTimer.setInterval(m_timing.firstTickMs);
}

int CardBO::heartbeatIntervalMs() const
{
    // Configured seconds are scaled in 64 bits: 30 gives 30000 ms. Zero, a negative value or text
    // that is not a number falls back to periodMs, and a very large value is capped at the int
    // maximum.
    const qint64 ms = qint64(m_config.get(ConfigKeys::CardBoHbIntervalSec).toInt()) * 1000;
    if (ms < 1)
        return m_timing.periodMs;
    return int(qMin<qint64>(ms, std::numeric_limits<int>::max()));
}

void CardBO::onTick()
{
    // Captured before the action, so that a stop or restart made during it can be seen afterwards.
    const int run = m_run;
    const State current = m_state;
    // The next delay is periodMs by default, the configured heartbeat interval while Online and
    // recoveryMs after an Error; so Error becomes Init now, and Init's work runs recoveryMs later.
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
    // Any other state does no work here, but the timer is still re-armed while the engine runs.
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
    // Init needs the API key first and then a complete terminal identity; each failed check has
    // set the next state itself.
    if (!checkTerminalRegistered())
        return;
    if (!checkTerminalReady())
        return;
    s_log.info(QStringLiteral("Updating Data for terminal : ") + m_terminal.status().serialNum);
    const int run = m_run;
    // The reference data is fetched first and the heartbeat after it. The final handler moves to
    // Online only when this run is still current and the state is still Init; otherwise the state
    // stays Init and the next tick, periodMs later, tries again.
    updateData().then(this, [this]() { return heartbeat(); }).done(this, [this, run]() {
        if (run == m_run && m_state == Init)
            setState(Online, QString());
    });
}

void CardBO::processStateNotRegistered()
{
    const int run = m_run;
    // A successful registration goes back to Init, where the API key the handler stored now passes
    // checkTerminalRegistered.
    registerDevice().done(this, [this, run]() {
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
        .done(this,
            [this, run]() {
                if (run == m_run && m_state == Online)
                    setState(Online, QString());
            })
        .fail(this, [this, run]() {
            // Only a failed heartbeat in a still-current Online run moves to Error; the next tick
            // then starts recovery.
            if (run == m_run && m_state == Online)
                setState(Error, QStringLiteral("Communication error"));
        });
}

bool CardBO::checkTerminalRegistered()
{
    // Registration is judged by a non-empty stored API key alone.
    if (!m_database.param(ApiKey).toString().isEmpty())
        return true;
    s_log.warning(QStringLiteral("API key is missing. Terminal is not registered."));
    setState(NotRegistered, QStringLiteral("Missing API key"));
    return false;
}

bool CardBO::checkTerminalReady()
{
    const Heartbeat::Status info = m_terminal.status();
    // Each check refers to a field of the local copy info, which lives as long as the array.
    struct Check {
        const QString& id;
        const char* log;
        const char* reason;
    };
    const Check checks[] = {
        { info.serialNum, "Device ID is empty", "Missing Device ID" },
        { info.customsId, "Customs ID is empty", "Missing Customs ID" },
        { info.locationId, "Location ID is empty", "Missing Location ID" },
    };
    // The first empty identifier decides: with both serial number and customs ID empty, only the
    // missing Device ID is logged and given as the reason.
    for (const Check& check : checks) {
        if (check.id.isEmpty()) {
            s_log.error(QString::fromLatin1(check.log));
            setState(Error, QString::fromLatin1(check.reason));
            return false;
        }
    }
    return true;
}

void CardBO::initClient()
{
    // Every client setting is rebuilt from configuration, so the same code serves construction and
    // each card-bo configuration change.
    m_http.setIgnoreSslErrors(m_config.get(ConfigKeys::CardBoIgnoreSslErrors).toBool());
    m_http.setTLSRootCA(m_config.get(ConfigKeys::CardBoRootCA).toString());
    m_http.setTLSCert(m_config.get(ConfigKeys::CardBoPubCert).toString());
    m_http.setTLSKey(m_config.get(ConfigKeys::CardBoPrivKey).toString());
    m_http.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    m_http.setHeader(QStringLiteral("User-Agent"), QStringLiteral("zelk/terminal"));
    m_http.setHeader(QStringLiteral("Connection"), QStringLiteral("keep-alive"));
    const QString apiKey = m_database.param(ApiKey).toString();
    // Without a stored key no X-API-Key header is set here; once registration stores a key,
    // onParamChanged sets it.
    if (!apiKey.isEmpty())
        m_http.setHeader(QStringLiteral("X-API-Key"), apiKey);
}

void CardBO::onParamChanged(const QString& key, const QVariant& value)
{
    if (key == ApiKey) {
        s_log.warning(QStringLiteral("API Key changed"));
        // The header follows the stored key at once, so the next request carries the new key.
        m_http.setHeader(QStringLiteral("X-API-Key"), value.toString());
    } else if (key == BlacklistVer) {
        s_log.info(QStringLiteral("New blacklist avaliable : ") + logQuote(value.toString()));
    } else if (key == QLatin1String("softwareVer")) {
        s_log.info(QStringLiteral("New software update avaliable : ") + logQuote(value.toString()));
    }
}

void CardBO::onConfigChanged(const QMap<QString, QVariant>& changes)
{
    // When any changed key matches the card-bo pattern, every change in the batch is logged with
    // masked values and the client is rebuilt.
    if (!Config::contains(changes, QStringLiteral("card-bo\\/.+")))
        return;
    s_log.warning(QStringLiteral("Configuration changed. Applying."));
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        s_log.info(QStringLiteral("  ") + logQuote(it.key()) + QStringLiteral(" : ")
            + logQuote(Config::maskedText(it.key(), it.value())));
    initClient();
}

void CardBO::updateLastComms()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Signals only when the time differs from the one last recorded.
    if (now == m_lastComms)
        return;
    m_lastComms = now;
    emit lastCommsChanged();
}

QUrl CardBO::createUrl(const QString& path) const
{
    QUrl url(m_config.get(ConfigKeys::CardBoUrl).toString());
    // Without a host the path alone would make a relative URL; the request is then refused.
    if (!url.isValid() || url.host().isEmpty())
        return QUrl();
    // DecodedMode takes the path as plain text, so a character such as % is encoded instead of
    // being read as an escape.
    url.setPath(path, QUrl::DecodedMode);
    return url;
}

Deferred<> CardBO::request(
    Deferred<int, QJsonValue> reply, const std::function<bool(int, const QJsonValue&)>& handler)
{
    // A failed reply is logged and rejects; any other reply goes to the handler, and having no
    // handler counts as success.
    Deferred<> result;
    reply
        .fail(this,
            [this, result](int status, QJsonValue body) {
                logFailure(status, body);
                result.reject();
            })
        .done(this, [result, handler](int status, QJsonValue body) {
            // A handler that returns false, such as for a registration answer without a key, turns
            // an HTTP success into a rejection.
            if (!handler || handler(status, body))
                result.resolve();
            else
                result.reject();
        });
    return result;
}

Deferred<int, QJsonValue> CardBO::postTransaction(const QJsonValue& body)
{
    // No response handler is attached, so the caller gets the raw status and body.
    return m_http.post(createUrl(QString::fromLatin1(TransactionPath)), body, m_timing.requestTimeoutMs);
}

void CardBO::logFailure(int status, const QJsonValue& body) const
{
    QString text;
    // Any body that is not a string is logged through toObject, which gives an empty object for a
    // value that is not an object.
    if (body.isString())
        text = body.toString();
    else
        text = QString::fromUtf8(QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact));
    s_log.error(QStringLiteral("Operation failed : (%1) %2").arg(status).arg(logQuote(text)));
}

Deferred<> CardBO::registerDevice()
{
    const Heartbeat::Status info = m_terminal.status();
    // The name is sent as an explicit JSON null, not left out.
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
    // The heartbeat carries terminal status, configuration, the stored blacklist version and the
    // count of queued transactions.
    const QJsonObject body
        = Heartbeat::body(m_terminal.status(), m_config, blacklisVer(), pendingTransactions());
    return request(
        m_http.post(createUrl(QString::fromLatin1(HeartbeatPath)), body, m_timing.requestTimeoutMs),
        [this](int status, const QJsonValue& answer) { return handleHeartbeatResponse(status, answer); });
}

int CardBO::pendingTransactions() const
{
    // A held row is not queued yet: its vehicle's session is still open.
    return qMax(0, m_database.transCount(Pending) - m_sender.heldStored());
}

Deferred<> CardBO::updateData()
{
    return request(m_http.get(createUrl(QString::fromLatin1(UpdateDataPath)), m_timing.requestTimeoutMs),
        [this](int status, const QJsonValue& answer) { return handleUpdateDataResponse(status, answer); });
}

Deferred<> CardBO::updateBlacklist(const QString& version)
{
    QUrl url = createUrl(QString::fromLatin1(BlacklistPath));
    // An empty version sends no after parameter, and neither does an empty URL from createUrl.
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
    s_log.info(QStringLiteral("Sending progress : [%1%%] %2").arg(progress).arg(operation));
    QUrl url = createUrl(QString::fromLatin1(OperationStatusPath));
    if (url.isValid()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("progress"), QString::number(progress));
        query.addQueryItem(
            QStringLiteral("operation"), QString::fromUtf8(QUrl::toPercentEncoding(operation)));
        url.setQuery(query);
    }
    // With no handler, any reply that request treats as done counts as success.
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
    // fieldText accepts a key sent as a string, number or bool; a null or missing key gives empty
    // text.
    const QString apiKey = fieldText(object.value(ApiKey));
    // Without a key the terminal is no more registered than before: not a success.
    if (apiKey.isEmpty()) {
        s_log.error(QStringLiteral("Registration answer carries no API key (status=%1)").arg(status));
        return false;
    }
    s_log.info(QStringLiteral("+-------------------------------+"));
    s_log.info(QStringLiteral("|      TERMINAL REGISTERED      |"));
    s_log.info(QStringLiteral("+-------------------------------+"));
    const QJsonValue id = object.value(QStringLiteral("id"));
    // A structured id is stored as compact JSON text and a scalar id through fieldVariant; a null
    // or missing id leaves the stored id as it was.
    if (id.isObject() || id.isArray())
        m_database.setParam(QStringLiteral("id"), compact(id));
    else if (!id.isNull() && !id.isUndefined())
        m_database.setParam(QStringLiteral("id"), fieldVariant(id));
    // Storing the key is what lets checkTerminalRegistered pass on the next Init.
    m_database.setParam(ApiKey, apiKey);
    return true;
}

bool CardBO::handleHeartbeatResponse(int status, const QJsonValue& body)
{
    s_log.info(QStringLiteral("Heartbeat response received : status=%1").arg(status));
    s_log.info(logQuote(compact(Config::maskedJson(body))));
    const QJsonObject object = body.toObject();

    const QString blacklist = fieldText(object.value(QStringLiteral("blacklistVersion")));
    // The list is requested with the announced version, and that version is stored only when the
    // request and its handler succeed.
    if (!blacklist.isEmpty() && blacklist != blacklisVer()) {
        s_log.warning(QStringLiteral("New blacklist version available : %1 ").arg(logQuote(blacklist)));
        updateBlacklist(blacklist).done(
            this, [this, blacklist]() { m_database.setParam(BlacklistVer, blacklist); });
    }

    const QString software = fieldText(object.value(QStringLiteral("softwareVersion")));
    // A different software version goes to the terminal with its URL and checksum; a field missing
    // from the answer goes as empty text.
    if (!software.isEmpty() && software != m_terminal.status().softwareVersion) {
        const QString url = fieldText(object.value(QStringLiteral("softwareUrl")));
        const QString md5 = fieldText(object.value(QStringLiteral("softwareMd5")));
        s_log.warning(QStringLiteral("New software version available : %1").arg(logQuote(software)));
        m_terminal.triggerUpdate(software, url, md5);
    }

    const QDateTime server
        = QDateTime::fromString(fieldText(object.value(QStringLiteral("configUpdatedAt"))), Qt::ISODate);
    const QDateTime local = m_config.lastModified();
    // Applied only when the server stamp is valid and newer than the local one, compared in UTC;
    // with no local stamp any valid server stamp wins. A server stamp of 10:00Z against a local
    // 09:30Z applies, while equal stamps do not.
    if (server.isValid() && (!local.isValid() || local.toUTC() < server.toUTC())) {
        s_log.warning(QStringLiteral("New configuration received (backend=%1, local=%2)")
                          .arg(server.toLocalTime().toString(Qt::ISODate), local.toString(Qt::ISODate)));
        applyConfig(object.value(QStringLiteral("config")).toArray());
    }

    // Every heartbeat answer that reaches this handler counts as communication, and the handler
    // never refuses one.
    updateLastComms();
    return true;
}

void CardBO::applyConfig(const QJsonArray& array)
{
    // Applied at once: a long list would otherwise rewrite the file and tell every part of the
    // terminal once per entry, holding the lane meanwhile. A name given twice keeps its last
    // usable value.
    // The keys the terminal reads take only a value of their kind, the others a bounded value and
    // a bounded number of places: a garbled entry must not leave the lane with a card time-out of
    // nothing, turn off certificate checks, or grow the file and every later heartbeat.
    ConfigValidator validator(m_config.keys());
    QList<ConfigValidator::Refusal> refused;
    QMap<QString, QVariant> values;
    for (const QJsonValue& element : array) {
        // An element that is not an object yields an empty object and so is refused as having no
        // name.
        const QJsonObject object = element.toObject();
        const QString name = object.value(QStringLiteral("name")).toString();
        if (name.isEmpty()) {
            refused.append({ compact(Config::maskedJson(element)), QStringLiteral("no name") });
            continue;
        }
        // Each entry is validated on its own, so a bad entry never keeps the others out.
        const QList<ConfigValidator::Entry> entry { { name, object.value(QStringLiteral("value")) } };
        for (const ConfigValidator::Entry& taken : validator.accepted(entry, &refused))
            values.insert(taken.key, fieldVariant(taken.value));
    }
    if (!refused.isEmpty())
        s_log.warning(ConfigValidator::refusalText(refused));
    // All accepted values go to configuration in one set call.
    m_config.set(values);
}

bool CardBO::handleUpdateDataResponse(int status, const QJsonValue& body)
{
    s_log.info(QStringLiteral("UpdateData response received : status=%1").arg(status));
    const QJsonObject object = body.toObject();
    // A list the file refuses is logged and left whole as it was; the terminal goes on without
    // it rather than hold back its transactions and heartbeats.
    const QJsonValue customs = object.value(QStringLiteral("customs"));
    // Only an array replaces the stored list; a missing or malformed field leaves it untouched.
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
            s_log.warning(QStringLiteral("Ignoring data record : ") + logQuote(compact(element)));
            continue;
        }
        const QJsonObject object = element.toObject();
        Database::DataRecord record;
        // A missing or null id gives 0, and a name or uuid that is not a scalar becomes empty.
        record.id = fieldVariant(object.value(QStringLiteral("id"))).toInt();
        record.name = fieldText(object.value(QStringLiteral("name")));
        record.uuid = fieldText(object.value(QStringLiteral("uuid")));
        records.append(record);
    }
    return records;
}

bool CardBO::handleBlacklistResponse(int status, const QJsonValue& body)
{
    s_log.info(QStringLiteral("Update Blacklist response received : status=%1").arg(status));
    if (!body.isObject()) {
        s_log.info(logQuote(compact(body)));
        // The version is stored only after a usable list: an answer that is no list must not
        // advance it past entries that never arrived.
        s_log.error(QStringLiteral("Blacklist answer is not a JSON object"));
        return false;
    }
    const QJsonObject object = body.toObject();
    s_log.info(logQuote(QJsonDocument(object).toJson(QJsonDocument::Indented)));
    // Entries that are not scalars, or are empty, are dropped; a whole number becomes its digits,
    // so 1234 and "1234" name the same uid.
    const auto uids = [&object](const QString& key) {
        QStringList texts;
        for (const QJsonValue& uid : object.value(key).toArray()) {
            const QString text = fieldText(uid);
            if (!text.isEmpty())
                texts.append(text);
        }
        return texts;
    };
    // A list that could not be stored must not advance the version either.
    return m_database.blacklistApply(uids(QStringLiteral("added")), uids(QStringLiteral("removed")));
}

} // namespace Backend
