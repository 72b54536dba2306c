/*
 * Runs the gate terminal's lifecycle, keeps its three ids and its type current, picks the engine
 * and decides readiness. Each id comes from a config value that is either the id itself or the
 * path of a file holding it; loadId reads it, and the file watcher reloads it when the file
 * changes or appears. The dispenser's model becomes the type through modelToType and setType,
 * whose typeChanged drops the engine and reruns updateState. updateState checks the back office,
 * the hardware, the ids and type, and the engine in that order, and the first failure sets Error
 * with its reason. start() must run before any of these signals are connected, and stop() cuts
 * them again.
 */
#include "gate/Terminal.h"

#include "Common/Config.h"
#include "Common/ConfigKeys.h"
#include "Common/EnumNames.h"
#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/MqttClient.h"
#include "backend/Transaction.h"
#include "gate/CollectEngine.h"
#include "gate/IssueEngine.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <time.h>

// createEngine matches these strings, the heartbeat reports them, and sessionTransaction compares
// the session's type with CollectionType.
const QString Terminal::VendingType = QStringLiteral("CARD_VENDING_MACHINE");
const QString Terminal::CollectionType = QStringLiteral("CARD_COLLECTION_MACHINE");

// References to the ControlTopics names, so both classes use one spelling of each topic.
const QString& Terminal::ButtonTopic = ControlTopics::ButtonTopic;
const QString& Terminal::LoopPresentTopic = ControlTopics::LoopPresentTopic;
const QString& Terminal::LoopFreeTopic = ControlTopics::LoopFreeTopic;
const QString& Terminal::CameraTriggerTopic = ControlTopics::CameraTriggerTopic;
const QString& Terminal::BarrierOpenTopic = ControlTopics::BarrierOpenTopic;
const QString& Terminal::BarrierCloseTopic = ControlTopics::BarrierCloseTopic;

namespace {

// The three keys drive the loops in onFileChanged and onDirChanged; idFor and reloadId treat any
// key other than the first two as the location key.
const QString DeviceIdKey = ConfigKeys::TerminalDeviceId;
const QString CustomsIdKey = ConfigKeys::TerminalCustomsId;
const QString LocationIdKey = ConfigKeys::TerminalLocationId;

// Example: a file created 1500 ms ago counts as new in onDirChanged; one created 2500 ms ago is
// reloaded only if the appeared test holds.
const int RecentlyCreatedMs = 2000;
// loadId reads one byte more than this, so a file of exactly 4096 bytes is accepted and one of
// 4097 or more is rejected.
const int MaxIdFileBytes = 4096;
// Frames the blocks that printState writes.
const QString DashLine = QString(49, QLatin1Char('-'));
// An error text may come from a device service, as long as a message allows; the transaction
// keeps it in the queue and sends it with every retry.
const int MaxErrorDetails = 1024;

// Passed to the reporter and to the control topics as well, so their lines share this tag.
const Log s_log(QStringLiteral("Terminal"));

// At most MaxErrorDetails characters: a longer text is cut, never inside a character, and ends
// with an ellipsis.
QString boundedDetails(const QString& text)
{
    // Example: 1024 characters come back unchanged; 1500 become the first 1023 plus the ellipsis,
    // 1024 in all.
    if (text.size() <= MaxErrorDetails)
        return text;
    QString cut = text.left(MaxErrorDetails - 1);
    // If the 1023rd character opens a surrogate pair, it is dropped too, which gives 1022
    // characters plus the ellipsis, so a pair is never split.
    if (cut.at(cut.size() - 1).isHighSurrogate())
        cut.chop(1);
    return cut + QChar(0x2026);
}

} // namespace

// A default Environment gives the production paths and timeouts.
Terminal::Terminal(Config& config, manager::MqttClient& mqtt, QObject* parent)
    : Terminal(config, mqtt, Environment(), parent)
{
}

// Members are built in the order the header declares them, not the order of this list: the card
// issuer comes after the RFID and dispenser clients it wraps, and the reporter and control topics
// come after the session and back office. The button is channel 0 on the board and the loop is
// channel 1.
Terminal::Terminal(Config& config, manager::MqttClient& mqtt, const Environment& environment, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_mqtt(mqtt)
    , m_rfid(mqtt, config.get(ConfigKeys::TopicsRfid).toString(), nullptr,
          environment.rfidRequestTimeoutMs)
    , m_dispenser(mqtt, config.get(ConfigKeys::TopicsDispenser).toString(), nullptr,
          environment.dispenserRequestTimeoutMs)
    , m_cardIssuer(m_rfid, m_dispenser, nullptr, environment.sensorTimeoutMs, environment.cardSearchTimeoutMs)
    , m_network(mqtt, config.get(ConfigKeys::TopicsNetwork).toString())
    , m_update(mqtt, config.get(ConfigKeys::TopicsUpdate).toString())
    , m_board(environment.boardLibrary)
    , m_barrier(config)
    , m_clock(nullptr, environment.clockConfigFile, environment.clockTempDir, environment.clockSyncProgram)
    , m_button(m_board, 0)
    , m_loop(m_board, 1)
    , m_cameras(config, mqtt, nullptr, environment.cameraListenAddress, environment.cameraDevicePort)
    , m_database(config, nullptr, environment.databasePath, environment.settingsFile)
    , m_cardBO(config, m_database, *this)
    , m_engineTiming(environment.engineTiming)
    , m_reporter(m_session, m_cardBO, *this, s_log)
    , m_controlTopics(mqtt, m_cameras, m_barrier, *this, s_log)
{
    // Update progress goes to the back office as it comes.
    connect(this, &Terminal::updateProgress, &m_cardBO, &Backend::CardBO::sendProgress);
    // Ids load before anything is connected, so their change signals reach no slot and the state
    // stays Init.
    init();
    // Subscribed only once every member exists.
    m_controlTopics.listen();
}

Terminal::~Terminal()
{
    // Nothing the members emit while they go may reach a half-destroyed terminal.
    disconnectSignals();
    // This connection is not held in m_connections, so it is cut here by sender and receiver.
    disconnect(&m_mqtt, nullptr, &m_controlTopics, nullptr);
    // The engine drives the other parts: it goes while they are all whole.
    m_engine.reset();
}

// Built once, on the first call.
QString Terminal::stateToStr(State state)
{
    static const EnumNames names {
        { Init, QStringLiteral("Init") },
        { Busy, QStringLiteral("Busy") },
        { Ready, QStringLiteral("Ready") },
        { Error, QStringLiteral("Error") },
        { Stopped, QStringLiteral("Stopped") },
    };
    return names.name(state);
}

QString Terminal::modelToType(const QString& model)
{
    if (model == manager::Dispenser::VendingModel)
        return VendingType;
    if (model == manager::Dispenser::CollectionModel)
        return CollectionType;
    // An empty type makes checkData report "Missing Terminal type".
    return QString();
}

QString Terminal::customsName() const
{
    // A non-numeric id converts to 0 and is looked up as 0.
    return m_database.findCustoms(m_customsId.toInt(nullptr, 10)).name;
}

QString Terminal::locationName() const
{
    return m_database.findLocation(m_locationId.toInt(nullptr, 10)).name;
}

qint64 Terminal::uptime() const
{
    // The monotonic clock is unaffected by time sync. Nanoseconds are dropped, and a failing call
    // gives 0.
    struct timespec now { };
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return qint64(now.tv_sec);
}

// ---------------------------------------------------------------------------
// Lifecycle

void Terminal::start()
{
    // A start while Ready, Error or Busy does nothing.
    if (m_state != Init && m_state != Stopped)
        return;
    s_log.info(QStringLiteral("Starting Terminal engine"));
    connectSignals();
    m_cardBO.start();
    // A model reported while nothing was connected is not lost; the type
    // change then replaces the engine and decides readiness itself.
    const QString type = modelToType(m_dispenser.model());
    // connectSignals has already run, so setType reaches onTypeChanged, which rebuilds the engine
    // for the new type; returning here avoids restarting the old one.
    if (type != m_type) {
        setType(type);
        return;
    }
    // After a stop the engine is still held, so it is restarted here. With none, updateState
    // builds one through checkEngine.
    if (m_engine)
        m_engine->start();
    updateState();
}

void Terminal::stop()
{
    if (m_state == Stopped)
        return;
    s_log.info(QStringLiteral("Stopping Terminal engine"));
    // Reported while the back office still runs.
    if (m_engine)
        m_engine->closeUnfinished(QStringLiteral("Terminal stopped"));
    // Stopped after closeUnfinished, so the unfinished transaction is queued while the back office
    // still runs.
    m_cardBO.stop();
    // Stopped but kept, so start() can restart it without rebuilding it.
    if (m_engine)
        m_engine->stop();
    // From here on, id, model and type changes no longer move the state; start() compares the
    // model again.
    disconnectSignals();
    // shutdown() uses this reason as well.
    setState(Stopped, QStringLiteral("User request"));
}

void Terminal::shutdown()
{
    // A request started now would be cut off with the program, and its transaction sent again
    // at the next start: what the stop closes is only queued.
    m_cardBO.closeSending();
    stop();
}

void Terminal::connectSignals()
{
    // Clearing first means a repeated call leaves one connection of each kind.
    disconnectSignals();
    // Only these handles are kept, so disconnectSignals leaves the constructor's progress
    // connection and the engine's connections in place.
    m_connections << connect(&m_config, &Config::configChanged, this, &Terminal::onConfigChanged)
                  << connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &Terminal::onFileChanged)
                  << connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &Terminal::onDirChanged)
                  << connect(&m_update, &manager::Update::progressPercentChanged, this,
                         &Terminal::onUpdateProgress)
                  << connect(&m_update, &manager::Update::statusChanged, this, &Terminal::onUpdateProgress)
                  << connect(&m_dispenser, &manager::Dispenser::modelChanged, this, &Terminal::onModelChanged)
                  << connect(&m_cardIssuer, &manager::CardIssuer::stateChanged, this, &Terminal::updateState)
                  << connect(&m_cardBO, &Backend::CardBO::stateChanged, this, &Terminal::updateState)
                  << connect(this, &Terminal::typeChanged, this, &Terminal::onTypeChanged)
                  << connect(this, &Terminal::serialNumChanged, this, &Terminal::updateState)
                  << connect(this, &Terminal::customsIdChanged, this, &Terminal::updateState)
                  << connect(this, &Terminal::locationIdChanged, this, &Terminal::updateState);
}

void Terminal::disconnectSignals()
{
    for (const QMetaObject::Connection& connection : qAsConst(m_connections))
        disconnect(connection);
    m_connections.clear();
}

// ---------------------------------------------------------------------------
// Ids

void Terminal::init()
{
    // Each config value may be the id itself or a path to a file holding it.
    setDeviceId(loadId(m_config.get(DeviceIdKey).toString()));
    setCustomsId(loadId(m_config.get(CustomsIdKey).toString()));
    setLocationId(loadId(m_config.get(LocationIdKey).toString()));
}

QString Terminal::loadId(const QString& value)
{
    // Example: "12345" with no such file is returned as it is; "ids/device" is read as a file; a
    // plain name that exists as a file in the working directory is read too. An empty value is
    // returned empty, and checkData then reports it missing.
    const bool looksLikePath = value.contains(QLatin1Char('/')) || value.contains(QLatin1Char('.'));
    if (!looksLikePath && !QFile::exists(value))
        return value;

    // The id stays empty until onDirChanged sees the file appear. watchDirectory skips a directory
    // that does not exist.
    if (!QFileInfo(value).isFile()) {
        s_log.error(QStringLiteral("File does not exist : ") + value);
        const QString dir = QFileInfo(value).absolutePath();
        s_log.info(QStringLiteral("Watching path for file creation : ") + dir);
        watchDirectory(dir);
        return QString();
    }

    QFile file(value);
    if (!file.open(QIODevice::ReadOnly)) {
        s_log.error(QStringLiteral("Could not open file : ") + value);
        // An open failure returns an empty id and adds no watch.
        return QString();
    }
    // An id is a short text: a file far longer is no id file, and taken whole it would go into
    // every log line, heartbeat and screen.
    QByteArray content = file.read(MaxIdFileBytes + 1);
    // Text stops at the first NUL: "ABC\0junk" gives "ABC". A NUL within the bytes read makes the
    // file acceptable whatever its length.
    const int nul = content.indexOf('\0');
    if (nul >= 0) {
        content.truncate(nul);
    } else if (content.size() > MaxIdFileBytes) {
        s_log.error(QStringLiteral("Id file is too large : ") + value);
        file.close();
        // Still watched, so rewriting the file to a valid id reloads it.
        watchFile(value);
        return QString();
    }
    // trimmed() drops surrounding whitespace such as a trailing newline.
    const QString id = QString::fromUtf8(content).trimmed();
    file.close();
    // Watched after each read, so later edits reach onFileChanged.
    watchFile(value);
    return id;
}

void Terminal::watchFile(const QString& path)
{
    // The check keeps a path from being added twice.
    if (!m_watcher.files().contains(path))
        m_watcher.addPath(path);
}

void Terminal::watchDirectory(const QString& path)
{
    // Only a directory that exists can be watched.
    if (QFileInfo(path).isDir() && !m_watcher.directories().contains(path))
        m_watcher.addPath(path);
}

bool Terminal::fileRecentlyCreated(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    // Not every file system reports a birth time; the inode change time is
    // the closest stand-in (set when the file appears or is renamed in).
    QDateTime created = info.birthTime();
    if (!created.isValid())
        created = info.metadataChangeTime();
    if (!created.isValid())
        return false;
    // A creation time in the future gives a negative difference and so also counts as recent.
    return created.msecsTo(QDateTime::currentDateTime()) < RecentlyCreatedMs;
}

QString Terminal::idFor(const QString& key) const
{
    // The device id is held as m_serialNum.
    if (key == DeviceIdKey)
        return m_serialNum;
    if (key == CustomsIdKey)
        return m_customsId;
    return m_locationId;
}

void Terminal::reloadId(const QString& key)
{
    // loadId also renews the watch; the setter signals only when the id differs.
    const QString id = loadId(m_config.get(key).toString());
    if (key == DeviceIdKey)
        setDeviceId(id);
    else if (key == CustomsIdKey)
        setCustomsId(id);
    else
        setLocationId(id);
}

void Terminal::onFileChanged(const QString& path)
{
    s_log.info(QStringLiteral("File changed : ") + path);
    for (const QString& key : { DeviceIdKey, CustomsIdKey, LocationIdKey }) {
        // Matched by exact string, so several keys that name the same file all reload.
        if (m_config.get(key).toString() == path)
            reloadId(key);
    }
    // A file replaced on disk is a new file to the watcher.
    if (QFileInfo(path).isFile())
        watchFile(path);
}

void Terminal::onDirChanged(const QString& dir)
{
    s_log.debug(QStringLiteral("Directory changed : ") + dir);
    for (const QString& key : { DeviceIdKey, CustomsIdKey, LocationIdKey }) {
        const QString path = m_config.get(key).toString();
        // A file moved or linked into place keeps its earlier creation time: a missing id is
        // taken from any file that is there now and not yet watched.
        const bool appeared
            = idFor(key).isEmpty() && QFileInfo(path).isFile() && !m_watcher.files().contains(path);
        // Either test is enough. An id that is already set is still reloaded when its file is
        // newly created.
        if (appeared || fileRecentlyCreated(path)) {
            s_log.info(QStringLiteral("File created : ") + path);
            reloadId(key);
        }
    }
}

void Terminal::setDeviceId(const QString& id)
{
    // Once started, serialNumChanged reruns updateState; the customs and location setters work the
    // same way.
    if (id == m_serialNum)
        return;
    s_log.info(QStringLiteral("Device ID changed : ") + id);
    m_serialNum = id;
    emit serialNumChanged();
}

void Terminal::setCustomsId(const QString& id)
{
    if (id == m_customsId)
        return;
    s_log.info(QStringLiteral("Customs ID changed : ") + id);
    m_customsId = id;
    emit customsIdChanged();
}

void Terminal::setLocationId(const QString& id)
{
    if (id == m_locationId)
        return;
    s_log.info(QStringLiteral("Location ID changed : ") + id);
    m_locationId = id;
    emit locationIdChanged();
}

// ---------------------------------------------------------------------------
// Type and engine

void Terminal::onModelChanged()
{
    s_log.warning(QStringLiteral("Dispenser model changed : ") + logQuote(m_dispenser.model()));
    setType(modelToType(m_dispenser.model()));
}

void Terminal::setType(const QString& type)
{
    // An unchanged type emits nothing, so the engine is kept.
    if (type == m_type)
        return;
    m_type = type;
    emit typeChanged();
}

void Terminal::onTypeChanged()
{
    s_log.warning(QStringLiteral("Terminal type changed : ") + m_type);
    // updateState rebuilds the engine through checkEngine; an empty type stops earlier, at
    // checkData.
    releaseEngine();
    updateState();
}

void Terminal::releaseEngine()
{
    if (!m_engine)
        return;
    // A vehicle's transaction under way is reported before its engine goes, as a card may
    // already have changed hands. Stopped then: with no engine for the new type nothing would
    // move the session out of the step it was in.
    m_engine->closeUnfinished(QStringLiteral("Terminal type changed"));
    // Stop before reset, so the engine ends its own work before it is destroyed.
    m_engine->stop();
    m_engine.reset();
}

// Returns null for an unknown type, and checkEngine then enters Error. The connections made here
// go with the engine object when it is destroyed.
std::unique_ptr<Engine> Terminal::createEngine(const QString& type)
{
    s_log.info(QStringLiteral("Creating terminal engine for : ") + type);
    std::unique_ptr<Engine> engine;
    if (type == VendingType) {
        engine = std::make_unique<IssueEngine>(this);
    } else if (type == CollectionType) {
        engine = std::make_unique<CollectEngine>(this);
    } else {
        s_log.error(QStringLiteral("Terminal type not supported"));
        return engine;
    }
    engine->setTiming(m_engineTiming);
    connect(engine.get(), &Engine::sessionStarted, this, &Terminal::sessionStarted);
    connect(engine.get(), &Engine::sessionFinished, this, &Terminal::sessionFinished);
    connect(engine.get(), &Engine::sessionFinished, &m_reporter, &TransactionReporter::onSessionFinished);
    connect(engine.get(), &Engine::cardOffered, &m_reporter, &TransactionReporter::onCardOffered);
    connect(engine.get(), &Engine::cardHandedOver, &m_reporter, &TransactionReporter::onCardHandedOver);
    // Started before it is handed back, so the engine runs by the time checkEngine returns.
    engine->start();
    emit sessionChanged();
    return engine;
}

// ---------------------------------------------------------------------------
// Readiness

void Terminal::updateState()
{
    s_log.info(QStringLiteral("Check state"));
    // Short-circuit order: the first failure decides the reason, and an engine is built only when
    // everything before it passes. Example: unregistered with no device id gives "Terminal not
    // registered".
    if (!checkBackend() || !checkHardware() || !checkData() || !checkEngine())
        return;
    // Ready always carries an empty reason.
    setState(Ready, QString());
}

bool Terminal::checkBackend()
{
    if (m_cardBO.state() == Backend::CardBO::NotRegistered) {
        setState(Error, QStringLiteral("Terminal not registered"));
        return false;
    }
    return true;
}

bool Terminal::checkHardware()
{
    if (m_cardIssuer.state() == manager::CardIssuer::Error) {
        setState(Error, m_cardIssuer.reason());
        return false;
    }
    return true;
}

bool Terminal::checkData()
{
    QString reason;
    // Checked in the order device, customs, location, type; only the first missing one is named.
    if (m_serialNum.isEmpty())
        reason = QStringLiteral("Missing Device id");
    else if (m_customsId.isEmpty())
        reason = QStringLiteral("Missing Customs id");
    else if (m_locationId.isEmpty())
        reason = QStringLiteral("Missing Location id");
    else if (m_type.isEmpty())
        reason = QStringLiteral("Missing Terminal type");
    if (reason.isEmpty())
        return true;
    setState(Error, reason);
    return false;
}

bool Terminal::checkEngine()
{
    if (m_engine)
        return true;
    // checkData has made sure m_type is not empty by now.
    m_engine = createEngine(m_type);
    if (m_engine)
        return true;
    setState(Error, QStringLiteral("Unsupported dispenser model"));
    return false;
}

void Terminal::setState(State state, const QString& reason)
{
    // The state and the reason are compared together: Error with a new reason signals and prints
    // again, while a repeated pair does nothing. The reason property shares stateChanged.
    if (state == m_state && reason == m_reason)
        return;
    s_log.info(
        QStringLiteral("State changed : (%1) %2 %3")
            .arg(int(state))
            .arg(stateToStr(state))
            .arg(reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QStringLiteral(")")));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
    // Busy, Init and Stopped are logged but not printed as a block.
    if (state == Ready || state == Error)
        printState();
}

void Terminal::printState() const
{
    auto active = [](bool on) { return on ? QStringLiteral("active") : QStringLiteral("inactive"); };
    const QStringList lines {
        DashLine,
        QStringLiteral(" TERMINAL STATE"),
        DashLine,
        QStringLiteral(" Serial Num : %1").arg(m_serialNum),
        QStringLiteral(" Type       : %1").arg(m_type),
        QStringLiteral(" State      : %1").arg(stateToStr(m_state)),
        QStringLiteral(" Reason     : %1").arg(m_reason),
        QStringLiteral(" Customs    : (%1) %2").arg(m_customsId, customsName()),
        QStringLiteral(" Location   : (%1) %2").arg(m_locationId, locationName()),
        QStringLiteral(" Uptime     : %1").arg(uptime()),
        DashLine,
        QStringLiteral(" RFID       : %1").arg(active(m_rfid.active())),
        QStringLiteral(" Dispenser  : %1").arg(active(m_dispenser.active())),
        QStringLiteral(" Barrier    : %1").arg(active(m_barrier.active())),
        QStringLiteral(" Loop       : %1")
            .arg(m_loop.isOccupied() ? QStringLiteral("occupied") : QStringLiteral("free")),
        DashLine,
        QStringLiteral(" Card BO    : %1").arg(int(m_cardBO.state())),
        DashLine,
    };
    for (const QString& line : lines)
        s_log.info(line);
}

// ---------------------------------------------------------------------------
// Configuration, update progress, the session's transaction

void Terminal::onConfigChanged(const QMap<QString, QVariant>& changes)
{
    // Only logs a warning; nothing is reapplied here.
    if (Config::contains(changes, QStringLiteral("terminal\\/.+")))
        s_log.warning(QStringLiteral("Configuration changed. Applying."));
}

void Terminal::onUpdateProgress()
{
    // Each status is tested on its own: Downloading passes its percent, Installing always 0, any
    // status containing "failed" passes as it is with 100, and success becomes "Updated" with 100.
    // Any other status emits nothing. The constructor's connection forwards each emission to
    // CardBO::sendProgress.
    const QString status = m_update.status();
    const int percent = m_update.progressPercent();
    if (status == QLatin1String("Downloading"))
        emit updateProgress(QStringLiteral("Downloading"), percent);
    if (status == QLatin1String("Installing"))
        emit updateProgress(QStringLiteral("Installing"), 0);
    if (status.contains(QLatin1String("failed")))
        emit updateProgress(status, 100);
    if (status == QLatin1String("Installation success"))
        emit updateProgress(QStringLiteral("Updated"), 100);
}

Backend::Transaction::Ptr Terminal::sessionTransaction(bool ok) const
{
    // The card handed out or taken back, or the failure with its text.
    using Backend::Transaction;
    // Example: ok with a collection session gives Collection; ok with any other type gives
    // Issuance; not ok gives ErrorReport carrying the bounded error text.
    Transaction::Type kind = Transaction::ErrorReport;
    QString details;
    if (ok)
        kind = m_session.type() == CollectionType ? Transaction::Collection : Transaction::Issuance;
    else
        details = boundedDetails(m_session.error());
    QString cardUid = m_session.cardId();
    // With no card id recorded, the uid of the session's card object is used.
    if (cardUid.isEmpty() && m_session.card())
        cardUid = m_session.card()->uid();
    // A session with no device id falls back to the terminal's current serial number.
    const QString serial = m_session.deviceId().isEmpty() ? m_serialNum : m_session.deviceId();
    return Transaction::create(kind, serial, cardUid, details);
}

// ---------------------------------------------------------------------------
// Back office

Backend::Heartbeat::Status Terminal::status() const
{
    Backend::Heartbeat::Status status;
    status.serialNum = m_serialNum;
    status.customsId = m_customsId;
    status.locationId = m_locationId;
    status.type = m_type;
    status.uptime = uptime();
    status.cardLevel = m_cardIssuer.cardLevel();
    status.rfidActive = m_rfid.active();
    status.rfidError = m_rfid.error();
    status.dispenserActive = m_dispenser.active();
    status.barrierActive = m_barrier.active();
    status.barrierReason = m_barrier.reason();
    status.ntpSynced = m_clock.ntpSynced();
    // The address fields keep their defaults unless there is an ethernet interface with IPv4.
    if (const IPv4* ipv4 = m_network.ethernet() ? m_network.ethernet()->ipv4() : nullptr) {
        status.ipv4Address = ipv4->address();
        status.ipv4Gateway = ipv4->gateway();
        status.dns0 = ipv4->dns0();
        status.dns1 = ipv4->dns1();
    }
    status.softwareVersion = m_update.current();
    return status;
}

void Terminal::triggerUpdate(const QString& version, const QString& url, const QString& md5)
{
    // Progress comes back through onUpdateProgress once start() has connected it.
    m_update.trigger(version, url, md5);
}
