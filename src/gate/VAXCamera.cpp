/*
 * Talks to one reading camera over HTTP: it polls the device-information interface to keep model,
 * firmware, serial number and an ON/OFF status, triggers the reading application with an id, and
 * matches the results the camera later posts back to the triggers and waits that asked for them. A
 * trigger is recorded as open before its request goes out. handleTCPMessage parses each result
 * post through processData, and deliver hands it to the oldest matching wait or parks it on the
 * oldest matching open trigger until waitTCPDataMessage takes it. Triggers and waits draw from one
 * serial counter so each timer can find its own entry again, and the list of sent ids, which
 * cameras may share, decides whether a posted id is used for matching.
 */
#include "gate/VAXCamera.h"

#include "Common/Conversions.h"
#include "Common/LogQuote.h"
#include "Common/NetworkManager.h"

#include <QAuthenticator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrlQuery>
#include <QVariant>

#include <cmath>
#include <limits>

namespace {

// Used until setConfigurationFile names another file; only uploadCameraConfiguration reads it.
const QString DefaultConfigurationFile = QStringLiteral("/opt/oruv/zelk-terminal-ui/configuration.json");

// One log for every camera; log() derives an instance named by the camera's type.
const Log s_log(QStringLiteral("VAXCamera"));

// Far more triggers than a camera ever has open: a post older than that is stale anyway.
constexpr int SentIdsKept = 64;

// A device-information value as text; members that are no scalar read as empty.
QString jsonText(const QJsonValue& value)
{
    // Double and Bool go through QVariant, so 3.0 reads as "3" and true as "true"; null, arrays
    // and objects give empty text.
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
    case QJsonValue::Bool:
        return value.toVariant().toString();
    default:
        return QString();
    }
}

// An answer body for a log line: text as it is, JSON as compact JSON.
QString bodyText(const QJsonValue& value)
{
    // Only used to log failure bodies; a null or undefined value ends as empty text.
    if (value.isString())
        return value.toString();
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return value.toVariant().toString();
}

// A wait ends with the result of its post: resolved with a reading, rejected without one.
void settle(const Deferred<VAXCamera::Result>& wait, const VAXCamera::Result& posted)
{
    // Success is decided by the reading alone, so a Result carrying a reading resolves even if its
    // error text is set.
    if (posted.reading)
        wait.resolve(posted);
    else
        wait.reject(posted);
}

// The variant types a JSON number or a native numeric value can arrive as; callers handle strings
// and booleans before asking.
bool isNumber(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

} // namespace

VAXCamera::VAXCamera(const QUrl& url, QObject* parent, int devicePort)
    : QObject(parent)
    , m_url(url)
    , m_networkManager(new NetworkManager(this))
    , m_devicePort(devicePort)
    , m_configurationFile(DefaultConfigurationFile)
    , m_sentIds(SentIds::create())
{
    // Registered by name so processDataFinished can carry a Result through queued connections and
    // QVariant.
    qRegisterMetaType<VAXCamera::Result>("VAXCamera::Result");
    s_log.info(QStringLiteral("Camera url : ") + m_url.toDisplayString());

    // When the HTTP client is challenged, the credentials come decoded from the current URL, so a
    // later setUrl also changes what is answered.
    connect(&m_httpClient, &HttpClient::authRequired, this,
        [this](QNetworkReply*, QAuthenticator* authenticator) {
            authenticator->setUser(m_url.userName(QUrl::FullyDecoded));
            authenticator->setPassword(m_url.password(QUrl::FullyDecoded));
        });

    // Polled once at construction, before a type or time-out is set, so its log lines name no
    // type; later polls come only once setStatusIntervalMsec starts the timer with a positive
    // period.
    retrieveCameraInfo();
    connect(&m_statusTimer, &QTimer::timeout, this, &VAXCamera::retrieveCameraInfo);
}

VAXCamera::~VAXCamera() = default;

// Each setter emits its signal only when the value changes, so repeated polls with the same answer
// stay silent.
void VAXCamera::setUrl(const QUrl& url)
{
    if (m_url == url)
        return;
    m_url = url;
    emit urlChanged();
}

void VAXCamera::setType(const QString& type)
{
    if (m_type == type)
        return;
    m_type = type;
    emit typeChanged();
}

void VAXCamera::setModel(const QString& model)
{
    if (m_model == model)
        return;
    m_model = model;
    emit modelChanged();
}

void VAXCamera::setFirmwareVersion(const QString& firmwareVersion)
{
    if (m_firmwareVersion == firmwareVersion)
        return;
    m_firmwareVersion = firmwareVersion;
    emit firmwareVersionChanged();
}

void VAXCamera::setSerialNumber(const QString& serialNumber)
{
    if (m_serialNumber == serialNumber)
        return;
    m_serialNumber = serialNumber;
    emit serialNumberChanged();
}

void VAXCamera::setStatus(const QString& status)
{
    if (m_status == status)
        return;
    m_status = status;
    emit statusChanged();
}

void VAXCamera::setLastCommunication(const QDateTime& lastCommunication)
{
    if (m_lastCommunication == lastCommunication)
        return;
    m_lastCommunication = lastCommunication;
    // lastCommunication has no signal of its own: its property is declared to notify through
    // statusChanged.
    emit statusChanged();
}

// Read when each request or timer is started, so requests already under way keep the time-out they
// began with.
void VAXCamera::setResponseTimeoutMsec(int msec)
{
    m_responseTimeoutMsec = msec;
}

void VAXCamera::setStatusIntervalMsec(int msec)
{
    // The early return also means a first call with 0 leaves the timer stopped, as constructed.
    if (m_statusIntervalMsec == msec)
        return;
    m_statusIntervalMsec = msec;
    // A period of 0 would poll the camera without pause.
    if (msec > 0)
        m_statusTimer.start(msec);
    else
        m_statusTimer.stop();
}

void VAXCamera::setConfigurationFile(const QString& path)
{
    m_configurationFile = path;
}

QString VAXCamera::prefix() const
{
    return QStringLiteral("[%1] ").arg(m_type);
}

Log VAXCamera::log() const
{
    return s_log.instance(m_type);
}

QString VAXCamera::applicationPath() const
{
    // Checked in order, so a type containing both "alpr" and "ccr" gets the first path; each path
    // ends in a slash because callers append a file name such as trigger.cgi.
    if (m_type.contains(QLatin1String("alpr")))
        return QStringLiteral("/local/Vaxreader/");
    if (m_type.contains(QLatin1String("ccr")))
        return QStringLiteral("/local/Vaxcontainer/");
    // Without an application the request still has to name a path of the camera's own host.
    return QStringLiteral("/");
}

QString VAXCamera::deviceUrl(const QString& path) const
{
    QString url = QStringLiteral("http://") + m_url.host();
    if (m_devicePort != DefaultDevicePort)
        url += QLatin1Char(':') + QString::number(m_devicePort);
    return url + path;
}

void VAXCamera::armTimeout(QNetworkReply* reply, const QString& warningText)
{
    // Parented to the camera so a timer left behind goes with it; the guard lets the time-out find
    // the reply gone if it was deleted first.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    QPointer<QNetworkReply> guard(reply);
    connect(timer, &QTimer::timeout, this, [this, timer, guard, warningText]() {
        timer->deleteLater();
        log().warning(warningText.arg(m_responseTimeoutMsec));
        if (guard)
            guard->abort();
    });
    // With the timer as context, this connection ends when the timer is deleted.
    connect(reply, &QNetworkReply::finished, timer, [timer]() {
        timer->stop();
        timer->deleteLater();
    });
    // Negative time-outs are clamped to 0, which fires on the next pass of the event loop.
    timer->start(qMax(0, m_responseTimeoutMsec));
}

void VAXCamera::retrieveCameraInfo()
{
    log().info(QStringLiteral("retrieveCameraInfo"));
    const QUrl url(deviceUrl(QStringLiteral("/axis-cgi/basicdeviceinfo.cgi")));
    const QJsonObject body { { QStringLiteral("apiVersion"), QStringLiteral("1.3") },
        { QStringLiteral("method"), QStringLiteral("getAllProperties") } };
    s_log.info(QStringLiteral("mAllProperties : ") + QString::fromUtf8(jsonToStr(body)));

    // The header is set on the shared client before every post; no other request in this class
    // goes through that client.
    m_httpClient.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    // The client is a member: requests still running when the camera goes never call back.
    m_httpClient.post(url, body, m_responseTimeoutMsec)
        .done(this, [this](int, const QJsonValue& answer) { parseCameraInfo(jsonToStr(answer.toObject())); })
        .fail(this, [this](int status, const QJsonValue& answer) {
            // Any failure marks the camera OFF; model, firmware and serial number keep their last
            // values.
            log().line(QtCriticalMsg,
                QStringLiteral("ERROR status : %1 - %2").arg(status).arg(logQuote(bodyText(answer))));
            setStatus(QStringLiteral("OFF"));
        });
}

void VAXCamera::parseCameraInfo(const QByteArray& text)
{
    log().info(QStringLiteral("parseCameraInfo"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // An unparsable text or a non-object leaves every field, status included, as it was.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return;
    // Missing data or propertyList members become empty objects, so the camera still goes ON with
    // empty model, firmware and serial number.
    const QJsonObject properties = document.object()
                                       .value(QStringLiteral("data"))
                                       .toObject()
                                       .value(QStringLiteral("propertyList"))
                                       .toObject();
    setStatus(QStringLiteral("ON"));
    setModel(jsonText(properties.value(QStringLiteral("ProdFullName"))));
    setFirmwareVersion(jsonText(properties.value(QStringLiteral("Version"))));
    setSerialNumber(jsonText(properties.value(QStringLiteral("SerialNumber"))));
    // Stamped with the local time of this answer, not a time read from the camera.
    setLastCommunication(QDateTime::currentDateTime());
    log().info(QStringLiteral("Camera Name : ") + logQuote(m_model) + QStringLiteral(", FirmwareVersion : ")
        + logQuote(m_firmwareVersion) + QStringLiteral(", SerialNumber : ") + logQuote(m_serialNumber)
        + QStringLiteral(", Last Communication : ") + m_lastCommunication.toString(Qt::ISODate));
}

Deferred<QString> VAXCamera::startCameraProcess(const QString& id, int retries)
{
    log().info(QStringLiteral("startCameraProcess"));
    // m_id must be set before sendCameraTrigger, which reads it for the query and the open-trigger
    // entry; the retry count is stored but not read in this file.
    m_id = id;
    m_retries = retries;

    Deferred<QString> result;
    sendCameraTrigger(deviceUrl(applicationPath()))
        .done(this,
            [this, result](const QString&) {
                log().info(QStringLiteral("Successful trigger, wait for Camera Post"));
                result.resolve(QString());
            })
        .fail(this, [this, result](const QString& error) {
            log().info(QStringLiteral("Trigger camera error : ") + error);
            result.reject(error);
        });
    return result;
}

Deferred<QString> VAXCamera::sendCameraTrigger(const QString& baseUrl)
{
    log().info(QStringLiteral("sendCameraTrigger"));
    // baseUrl must end in a slash, since trigger.cgi is appended to it directly.
    QUrl url(baseUrl + QStringLiteral("trigger.cgi"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("id"), m_id);
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setRawHeader("Connection", "close");

    // Open from now on: the camera may post its result before it answers the trigger.
    const quint64 serial = ++m_nextSerial;
    m_openTriggers.append(OpenTrigger { serial, m_id, false, Result() });
    // One cycle sends the same id to every camera sharing the list.
    if (!m_sentIds->contains(m_id)) {
        // Example: once 64 ids are kept, the 65th distinct id drops the oldest; an id already
        // listed is not added again and keeps its place.
        m_sentIds->append(m_id);
        if (m_sentIds->size() > SentIdsKept)
            m_sentIds->removeFirst();
    }

    Deferred<QString> result;
    QNetworkReply* reply = m_networkManager->get(request);
    // A time-out aborts the reply, which then finishes with an error and takes the branch below,
    // rejecting the trigger.
    armTimeout(reply, QStringLiteral("Cannot send trigger signal. Timeout value : %1"));
    connect(reply, &QNetworkReply::finished, this, [this, reply, result, serial]() {
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            log().line(QtCriticalMsg, QStringLiteral("Error : ") + reply->errorString());
            // Nobody will wait for this trigger: what it posted goes nowhere.
            removeTrigger(serial);
            result.reject(prefix() + QStringLiteral("Trigger HTTP error :") + reply->errorString());
            return;
        }
        // On success the open trigger stays listed until a wait takes it or a post fills it.
        result.resolve(QString());
    });
    return result;
}

Deferred<VAXCamera::Result> VAXCamera::waitTCPDataMessage(int msec, const QString& id)
{
    log().info(QStringLiteral("waitTCPDataMessage"));
    Deferred<Result> result;

    // Only the first open trigger the id answers is taken; with an empty id that is the oldest
    // one.
    QString awaited = id;
    for (int i = 0; i < m_openTriggers.size(); ++i) {
        if (!answers(m_openTriggers.at(i).id, id))
            continue;
        // Removed in either case: from here on the wait, not the trigger, stands for it.
        const OpenTrigger trigger = m_openTriggers.takeAt(i);
        if (trigger.hasResult) {
            settle(result, trigger.result);
            return result;
        }
        // An any-id wait adopts the trigger's id, so a post naming a different id does not settle
        // it, while a post without an id still can.
        if (awaited.isEmpty())
            awaited = trigger.id;
        break;
    }

    // Serials come from the same counter as trigger serials and are unique; the time-out finds its
    // wait by serial because earlier entries may have left the list.
    const quint64 serial = ++m_nextSerial;
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer, serial]() {
        timer->deleteLater();
        // A wait already settled by deliver had its timer stopped, so the search here normally
        // finds the wait still listed.
        for (int i = 0; i < m_waits.size(); ++i) {
            if (m_waits.at(i).serial != serial)
                continue;
            const PendingWait wait = m_waits.takeAt(i);
            log().info(QStringLiteral("Timeout"));
            wait.result.reject(Result { prefix() + QStringLiteral("Timeout"), QSharedPointer<VAXReading>() });
            return;
        }
    });
    m_waits.append(PendingWait { serial, awaited, result, timer });
    // Negative waits are clamped to 0 and time out on the next pass of the event loop.
    timer->start(qMax(0, msec));
    return result;
}

void VAXCamera::handleTCPMessage(const QString& path, const QByteArray& body)
{
    log().info(QStringLiteral("handleCameraPostMessage"));
    s_log.info(QStringLiteral("Received post message : ") + logQuote(body));

    const QSharedPointer<VAXReading> reading = VAXReading::create();
    // Any path containing "heartbeat" is treated as a heartbeat whatever its body; heartbeats
    // never reach waits, triggers or processDataFinished.
    if (path.contains(QLatin1String("heartbeat"))) {
        s_log.info(QStringLiteral("ALPR heartbeat"));
        processHeartbeatMessage(body);
        return;
    }

    Result result;
    QString id;
    if (processData(body, reading)) {
        result = Result { QString(), reading };
        id = postedId(body);
        // A camera that numbers its posts itself cannot say which trigger it answers: the oldest
        // open one takes it. A post naming a trigger of ours that has ended is a late answer,
        // which no later cycle takes.
        if (!m_sentIds->contains(id))
            id.clear();
    } else {
        // A body processData rejects keeps an empty id, so it goes to the oldest wait or open
        // trigger, which then fails with this text.
        result = Result { QStringLiteral("Parse Error"), QSharedPointer<VAXReading>() };
    }

    if (!deliver(result, id))
        log().warning(QStringLiteral("Result of no open trigger : id=")
            + (id.isEmpty() ? QStringLiteral("<none>") : logQuote(id)));
    // Emitted for every result post, whether or not a wait or trigger took it.
    emit processDataFinished(result);
}

void VAXCamera::setSentIds(const SentIds& ids)
{
    // A null list is ignored, so the camera keeps the list it had.
    if (ids)
        m_sentIds = ids;
}

bool VAXCamera::answers(const QString& posted, const QString& id)
{
    // Example: answers("", "A") and answers("A", "") are true, answers("A", "B") is false.
    return posted.isEmpty() || id.isEmpty() || posted == id;
}

QString VAXCamera::postedId(const QByteArray& body)
{
    // Parsed again, apart from processData; a body that is no JSON object yields no id.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return QString();
    // A numeric id becomes decimal text, so a posted 17 matches a trigger sent with id "17".
    return textValue(document.object().value(QStringLiteral("id")).toVariant());
}

bool VAXCamera::deliver(const Result& result, const QString& id)
{
    // A wait first: its trigger is the oldest one answered.
    for (int i = 0; i < m_waits.size(); ++i) {
        // A trigger whose wait has begun has already left the open list, so its result can only
        // reach it here.
        if (!answers(id, m_waits.at(i).id))
            continue;
        const PendingWait wait = m_waits.takeAt(i);
        // Stopped before deletion so its time-out cannot reject the wait just settled.
        wait.timer->stop();
        wait.timer->deleteLater();
        settle(wait.result, result);
        return true;
    }
    for (OpenTrigger& trigger : m_openTriggers) {
        // A trigger already holding a result is skipped, so a second post without an id goes to
        // the next open trigger.
        if (trigger.hasResult || !answers(id, trigger.id))
            continue;
        trigger.hasResult = true;
        trigger.result = result;
        return true;
    }
    return false;
}

void VAXCamera::removeTrigger(quint64 serial)
{
    // Serials are unique, so at most one entry matches; an unknown serial leaves the list
    // unchanged.
    for (int i = 0; i < m_openTriggers.size(); ++i) {
        if (m_openTriggers.at(i).serial == serial) {
            m_openTriggers.removeAt(i);
            return;
        }
    }
}

void VAXCamera::processHeartbeatMessage(const QByteArray& body)
{
    log().info(QStringLiteral("parseHeartbeatMessage"));
    // Types without "alpr" ignore heartbeats entirely, body unread.
    if (!m_type.contains(QLatin1String("alpr")))
        return;
    log().info(QStringLiteral("Heartbeat message received"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return;
    const QJsonObject object = document.object();
    // Missing or non-scalar members set empty strings; a Date that is not a string sets a null
    // date-time.
    setSerialNumber(jsonText(object.value(QStringLiteral("SerialNumber"))));
    setFirmwareVersion(jsonText(object.value(QStringLiteral("FirmwareVersion"))));
    setLastCommunication(dateValue(object.value(QStringLiteral("Date")).toVariant()));
}

Deferred<QByteArray> VAXCamera::requestDBTriggerData(const QString& baseUrl)
{
    log().info(QStringLiteral("requestDBTriggerData"));
    Deferred<QByteArray> result;
    // baseUrl is used as given, so it must end in a slash for mempl.cgi to be appended.
    QNetworkReply* reply
        = m_networkManager->get(QNetworkRequest(QUrl(baseUrl + QStringLiteral("mempl.cgi"))));

    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    QPointer<QNetworkReply> guard(reply);
    connect(timer, &QTimer::timeout, this, [this, timer, guard, result]() {
        timer->deleteLater();
        log().warning(
            QStringLiteral("Cannot get plateInfo from DB. Timeout value : %1").arg(m_responseTimeoutMsec));
        // Rejected before the abort so that the time-out, not the aborted reply, is the reason.
        result.reject((prefix() + QStringLiteral("DB timeout")).toUtf8());
        if (guard)
            guard->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, timer, result]() {
        reply->deleteLater();
        // After a time-out the single-shot timer is inactive and already handed to deleteLater, so
        // it is not touched again.
        if (timer->isActive()) {
            timer->stop();
            timer->deleteLater();
        }
        // When the time-out has rejected first, the finished signal raised by the abort arrives
        // here and is ignored.
        if (!result.isPending())
            return;
        if (reply->error() != QNetworkReply::NoError) {
            log().line(QtCriticalMsg, QStringLiteral("Error : ") + reply->errorString());
            result.reject((prefix() + QStringLiteral("DB Request error :") + reply->errorString()).toUtf8());
            return;
        }
        log().info(QStringLiteral("DB data received"));
        // The whole body is handed over raw; its content is not checked here.
        result.resolve(reply->readAll());
    });
    timer->start(qMax(0, m_responseTimeoutMsec));
    return result;
}

void VAXCamera::uploadCameraConfiguration()
{
    log().info(QStringLiteral("uploadCameraConfiguration"));
    QFile file(m_configurationFile);
    // A missing or unreadable file sends nothing and logs only at debug level.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        s_log.debug(QStringLiteral("Cannot open the file"));
        return;
    }
    const QByteArray data = file.readAll();
    file.close();

    QNetworkRequest request(QUrl(deviceUrl(applicationPath()) + QStringLiteral("alpr.cgi")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = m_networkManager->post(request, data);
    armTimeout(reply, QStringLiteral("Cannot update the settings of the camera. Timeout value : %1"));
    connect(reply, &QNetworkReply::finished, this, [this, reply]() {
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            log().line(QtCriticalMsg, QStringLiteral("Error : ") + reply->errorString());
            return;
        }
        // The answer body is read and discarded; success means only that no network error
        // occurred.
        reply->readAll();
    });
}

QString VAXCamera::textValue(const QVariant& value)
{
    // Example: 2.5 gives "2.5", true gives "true", a list or null gives empty text.
    switch (value.userType()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return isNumber(value) ? value.toString() : QString();
    }
}

double VAXCamera::numberValue(const QVariant& value)
{
    double number = 0.0;
    bool ok = false;
    // ok stays false for any other type, so lists, maps and null give 0.
    if (value.userType() == QMetaType::QString)
        number = value.toString().toDouble(&ok);
    else if (value.userType() == QMetaType::Bool)
        return value.toBool() ? 1.0 : 0.0;
    else if (isNumber(value))
        number = value.toDouble(&ok);
    // Example: "12.5" gives 12.5, while "abc" or an infinite or NaN number gives 0.
    return ok && std::isfinite(number) ? number : 0.0;
}

int VAXCamera::integerValue(const QVariant& value)
{
    // Strings must hold a whole integer: "7" gives 7 but "7.5" gives 0, unlike the number 7.5,
    // which rounds to 8.
    if (value.userType() == QMetaType::QString) {
        bool ok = false;
        const int number = value.toString().toInt(&ok);
        return ok ? number : 0;
    }
    if (value.userType() == QMetaType::Bool)
        return value.toBool() ? 1 : 0;
    if (!isNumber(value))
        return 0;
    // Rounds half up: 2.5 gives 3 and -2.5 gives -2; 3e9 falls outside int and gives 0 below.
    const double rounded = std::floor(value.toDouble() + 0.5);
    // A camera's number beyond the range of int is no usable value.
    if (!std::isfinite(rounded) || rounded < double(std::numeric_limits<int>::min())
        || rounded > double(std::numeric_limits<int>::max()))
        return 0;
    return int(rounded);
}

QDateTime VAXCamera::dateValue(const QVariant& value)
{
    // Only strings are parsed, through strToDate; any other type gives a null date-time.
    if (value.userType() != QMetaType::QString)
        return QDateTime();
    return strToDate(value.toString());
}
