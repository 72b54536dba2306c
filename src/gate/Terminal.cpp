#include "gate/Terminal.h"

#include "Common/Config.h"
#include "Common/LogQuote.h"
#include "Common/MqttClient.h"
#include "backend/CardBO.h"
#include "backend/Database.h"
#include "backend/Transaction.h"
#include "gate/CollectEngine.h"
#include "gate/IssueEngine.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>

#include <time.h>

const QString Terminal::VendingType = QStringLiteral("CARD_VENDING_MACHINE");
const QString Terminal::CollectionType = QStringLiteral("CARD_COLLECTION_MACHINE");

const QString Terminal::ButtonTopic = QStringLiteral("oruv/ui/button");
const QString Terminal::LoopPresentTopic = QStringLiteral("oruv/ui/loop/present");
const QString Terminal::LoopFreeTopic = QStringLiteral("oruv/ui/loop/free");
const QString Terminal::CameraTriggerTopic = QStringLiteral("oruv/ui/camera/trigger");
const QString Terminal::BarrierOpenTopic = QStringLiteral("oruv/ui/barrier/open");
const QString Terminal::BarrierCloseTopic = QStringLiteral("oruv/ui/barrier/close");

namespace {

const QString DeviceIdKey = QStringLiteral("terminal/deviceId");
const QString CustomsIdKey = QStringLiteral("terminal/customsId");
const QString LocationIdKey = QStringLiteral("terminal/locationId");

const int RecentlyCreatedMs = 2000;
const QString DashLine = QString(49, QLatin1Char('-'));

void logInfo(const QString& text)
{
    qInfo().noquote() << "[Terminal] " + text;
}

void logDebug(const QString& text)
{
    qDebug().noquote() << "[Terminal] " + text;
}

void logWarning(const QString& text)
{
    qWarning().noquote() << "[Terminal] " + text;
}

void logCritical(const QString& text)
{
    qCritical().noquote() << "[Terminal] " + text;
}

} // namespace

Terminal::Terminal(Config& config, manager::MqttClient& mqtt, QObject* parent)
    : Terminal(config, mqtt, Environment(), parent)
{
}

Terminal::Terminal(Config& config, manager::MqttClient& mqtt, const Environment& environment, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_mqtt(mqtt)
    , m_rfid(mqtt, config.get(QStringLiteral("topics/rfid")).toString(), nullptr,
          environment.rfidRequestTimeoutMs)
    , m_dispenser(mqtt, config.get(QStringLiteral("topics/dispenser")).toString(), nullptr,
          environment.dispenserRequestTimeoutMs)
    , m_cardIssuer(m_rfid, m_dispenser, nullptr, environment.sensorTimeoutMs, environment.cardSearchTimeoutMs)
    , m_network(mqtt, config.get(QStringLiteral("topics/network")).toString())
    , m_update(mqtt, config.get(QStringLiteral("topics/update")).toString())
    , m_board(environment.boardLibrary)
    , m_barrier(config)
    , m_clock(nullptr, environment.clockConfigFile, environment.clockTempDir, environment.clockSyncProgram)
    , m_button(m_board, 0)
    , m_loop(m_board, 1)
    , m_cameras(config, mqtt, nullptr, environment.cameraListenAddress, environment.cameraDevicePort)
    , m_database(new Backend::Database(config, this, environment.databasePath, environment.settingsFile))
    , m_cardBO(new Backend::CardBO(config, *m_database, *this, this))
    , m_session(new Session(this))
    , m_engineTiming(environment.engineTiming)
{
    init();
    for (const QString& topic : { ButtonTopic, LoopPresentTopic, LoopFreeTopic, CameraTriggerTopic,
             BarrierOpenTopic, BarrierCloseTopic })
        m_mqtt.subscribe(topic, 0);
    connect(&m_mqtt, &manager::MqttClient::received, this, &Terminal::onMqttReceived);
}

Terminal::~Terminal()
{
    // Nothing the members emit while they go may reach a half-destroyed terminal.
    disconnectSignals();
    disconnect(&m_mqtt, nullptr, this, nullptr);
    m_engine.reset();
    // The back-office client refers to the database and to this terminal:
    // it goes first, while both are whole.
    delete m_cardBO;
    m_cardBO = nullptr;
    delete m_database;
    m_database = nullptr;
}

QString Terminal::stateToStr(State state)
{
    static const QHash<int, QString> names {
        { Init, QStringLiteral("Init") },
        { Busy, QStringLiteral("Busy") },
        { Ready, QStringLiteral("Ready") },
        { Error, QStringLiteral("Error") },
        { Stopped, QStringLiteral("Stopped") },
    };
    return names.value(state, QStringLiteral("Unknown"));
}

QString Terminal::modelToType(const QString& model)
{
    if (model == manager::Dispenser::VendingModel)
        return VendingType;
    if (model == manager::Dispenser::CollectionModel)
        return CollectionType;
    return QString();
}

QString Terminal::customsName() const
{
    if (!m_database)
        return QString();
    return m_database->findCustoms(m_customsId.toInt(nullptr, 10)).name;
}

QString Terminal::locationName() const
{
    if (!m_database)
        return QString();
    return m_database->findLocation(m_locationId.toInt(nullptr, 10)).name;
}

qint64 Terminal::uptime() const
{
    struct timespec now { };
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return qint64(now.tv_sec);
}

// ---------------------------------------------------------------------------
// Lifecycle

void Terminal::start()
{
    if (m_state != Init && m_state != Stopped)
        return;
    logInfo(QStringLiteral("Starting Terminal engine"));
    connectSignals();
    m_cardBO->start();
    // A model reported while nothing was connected is not lost; the type
    // change then replaces the engine and decides readiness itself.
    const QString type = modelToType(m_dispenser.model());
    if (type != m_type) {
        setType(type);
        return;
    }
    if (m_engine)
        m_engine->start();
    updateState();
}

void Terminal::stop()
{
    if (m_state == Stopped)
        return;
    logInfo(QStringLiteral("Stopping Terminal engine"));
    m_cardBO->stop();
    if (m_engine)
        m_engine->stop();
    disconnectSignals();
    setState(Stopped, QStringLiteral("User request"));
}

void Terminal::connectSignals()
{
    disconnectSignals();
    m_connections << connect(&m_config, &Config::configChanged, this, &Terminal::onConfigChanged)
                  << connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &Terminal::onFileChanged)
                  << connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &Terminal::onDirChanged)
                  << connect(&m_update, &manager::Update::progressPercentChanged, this,
                         &Terminal::onUpdateProgress)
                  << connect(&m_update, &manager::Update::statusChanged, this, &Terminal::onUpdateProgress)
                  << connect(&m_dispenser, &manager::Dispenser::modelChanged, this, &Terminal::onModelChanged)
                  << connect(&m_cardIssuer, &manager::CardIssuer::stateChanged, this, &Terminal::updateState)
                  << connect(m_cardBO, &Backend::CardBO::stateChanged, this, &Terminal::updateState)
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
    setDeviceId(loadId(m_config.get(DeviceIdKey).toString()));
    setCustomsId(loadId(m_config.get(CustomsIdKey).toString()));
    setLocationId(loadId(m_config.get(LocationIdKey).toString()));
}

QString Terminal::loadId(const QString& value)
{
    const bool looksLikePath = value.contains(QLatin1Char('/')) || value.contains(QLatin1Char('.'));
    if (!looksLikePath && !QFile::exists(value))
        return value;

    if (!QFileInfo(value).isFile()) {
        logCritical(QStringLiteral("ERROR: File does not exist : ") + value);
        const QString dir = QFileInfo(value).absolutePath();
        logInfo(QStringLiteral("Watching path for file creation : ") + dir);
        watchDirectory(dir);
        return QString();
    }

    QFile file(value);
    if (!file.open(QIODevice::ReadOnly)) {
        logCritical(QStringLiteral("ERROR: Could not open file : ") + value);
        return QString();
    }
    QByteArray content = file.readAll();
    const int nul = content.indexOf('\0');
    if (nul >= 0)
        content.truncate(nul);
    const QString id = QString::fromUtf8(content).trimmed();
    file.close();
    watchFile(value);
    return id;
}

void Terminal::watchFile(const QString& path)
{
    if (!m_watcher.files().contains(path))
        m_watcher.addPath(path);
}

void Terminal::watchDirectory(const QString& path)
{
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
    return created.msecsTo(QDateTime::currentDateTime()) < RecentlyCreatedMs;
}

void Terminal::reloadId(const QString& key)
{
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
    logInfo(QStringLiteral("File changed : ") + path);
    for (const QString& key : { DeviceIdKey, CustomsIdKey, LocationIdKey }) {
        if (m_config.get(key).toString() == path)
            reloadId(key);
    }
    // A file replaced on disk is a new file to the watcher.
    if (QFileInfo(path).isFile())
        watchFile(path);
}

void Terminal::onDirChanged(const QString& dir)
{
    logDebug(QStringLiteral("Directory changed : ") + dir);
    for (const QString& key : { DeviceIdKey, CustomsIdKey, LocationIdKey }) {
        const QString path = m_config.get(key).toString();
        if (fileRecentlyCreated(path)) {
            logInfo(QStringLiteral("File created : ") + path);
            reloadId(key);
        }
    }
}

void Terminal::setDeviceId(const QString& id)
{
    if (id == m_serialNum)
        return;
    logInfo(QStringLiteral("Device ID changed : ") + id);
    m_serialNum = id;
    emit serialNumChanged();
}

void Terminal::setCustomsId(const QString& id)
{
    if (id == m_customsId)
        return;
    logInfo(QStringLiteral("Customs ID changed : ") + id);
    m_customsId = id;
    emit customsIdChanged();
}

void Terminal::setLocationId(const QString& id)
{
    if (id == m_locationId)
        return;
    logInfo(QStringLiteral("Location ID changed : ") + id);
    m_locationId = id;
    emit locationIdChanged();
}

// ---------------------------------------------------------------------------
// Type and engine

void Terminal::onModelChanged()
{
    logWarning(QStringLiteral("WARN: Dispenser model changed : ") + logQuote(m_dispenser.model()));
    setType(modelToType(m_dispenser.model()));
}

void Terminal::setType(const QString& type)
{
    if (type == m_type)
        return;
    m_type = type;
    emit typeChanged();
}

void Terminal::onTypeChanged()
{
    logWarning(QStringLiteral("WARN: Terminal type changed : ") + m_type);
    releaseEngine();
    updateState();
}

void Terminal::releaseEngine()
{
    if (!m_engine)
        return;
    // Stopped first: with no engine for the new type nothing would move the
    // session out of the step it was in.
    m_engine->stop();
    m_engine.reset();
}

QSharedPointer<Engine> Terminal::createEngine(const QString& type)
{
    logInfo(QStringLiteral("Creating terminal engine for : ") + type);
    QSharedPointer<Engine> engine;
    if (type == VendingType) {
        engine.reset(new IssueEngine(this));
    } else if (type == CollectionType) {
        engine.reset(new CollectEngine(this));
    } else {
        logCritical(QStringLiteral("ERROR: Terminal type not supported"));
        return engine;
    }
    engine->setTiming(m_engineTiming);
    connect(engine.data(), &Engine::sessionStarted, this, &Terminal::sessionStarted);
    connect(engine.data(), &Engine::sessionFinished, this, &Terminal::sessionFinished);
    connect(engine.data(), &Engine::sessionFinished, this, &Terminal::onSessionFinished);
    engine->start();
    emit sessionChanged();
    return engine;
}

// ---------------------------------------------------------------------------
// Readiness

void Terminal::updateState()
{
    logInfo(QStringLiteral("Check state"));
    if (!checkBackend() || !checkHardware() || !checkData() || !checkEngine())
        return;
    setState(Ready, QString());
}

bool Terminal::checkBackend()
{
    if (!m_cardBO) {
        setState(Error, QStringLiteral("No backend instance"));
        return false;
    }
    if (m_cardBO->state() == Backend::CardBO::NotRegistered) {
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
    m_engine = createEngine(m_type);
    if (m_engine)
        return true;
    setState(Error, QStringLiteral("Unsupported dispenser model"));
    return false;
}

void Terminal::setState(State state, const QString& reason)
{
    if (state == m_state && reason == m_reason)
        return;
    logInfo(
        QStringLiteral("State changed : (%1) %2 %3")
            .arg(int(state))
            .arg(stateToStr(state))
            .arg(reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QStringLiteral(")")));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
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
        QStringLiteral(" Card BO    : %1").arg(m_cardBO ? int(m_cardBO->state()) : -1),
        DashLine,
    };
    for (const QString& line : lines)
        logInfo(line);
}

// ---------------------------------------------------------------------------
// Configuration, update progress, transactions

void Terminal::onConfigChanged(const QMap<QString, QVariant>& changes)
{
    if (Config::contains(changes, QStringLiteral("terminal\\/.+")))
        logWarning(QStringLiteral("WARN: Configuration changed. Applying."));
}

void Terminal::onUpdateProgress()
{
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

void Terminal::onSessionFinished()
{
    // Every closed transaction is reported to the back office: the card
    // handed out or taken back, or the failure with its text.
    if (!m_cardBO)
        return;
    using Backend::Transaction;
    Transaction::Type kind = Transaction::ErrorReport;
    QString details;
    if (m_session->result())
        kind = m_session->type() == CollectionType ? Transaction::Collection : Transaction::Issuance;
    else
        details = m_session->error();
    QString cardUid = m_session->cardId();
    if (cardUid.isEmpty() && m_session->card())
        cardUid = m_session->card()->uid();
    const QString serial = m_session->deviceId().isEmpty() ? m_serialNum : m_session->deviceId();
    const Transaction::Ptr transaction = Transaction::create(kind, serial, cardUid, details);
    logInfo(QStringLiteral("Queueing transaction : ") + transaction->toString());
    m_cardBO->sendTransaction(transaction);
}

// ---------------------------------------------------------------------------
// Control topics

void Terminal::onMqttReceived(const QByteArray& payload, const QByteArray& topic)
{
    Q_UNUSED(payload)
    const QString name = QString::fromUtf8(topic);
    if (name == ButtonTopic) {
        logInfo(QStringLiteral("On button pressed from MQTT"));
        if (m_engine)
            m_engine->simButtonPressed();
    } else if (name == LoopPresentTopic) {
        logInfo(QStringLiteral("On Vehicle Present from MQTT"));
        if (m_engine)
            m_engine->simLoopPresent();
    } else if (name == LoopFreeTopic) {
        logInfo(QStringLiteral("On Vehicle Free from MQTT (no action)"));
    } else if (name == CameraTriggerTopic) {
        logInfo(QStringLiteral("On Camera trigger from MQTT"));
        m_cameras.cameraProcess(QString());
    } else if (name == BarrierOpenTopic) {
        logInfo(QStringLiteral("Openning barrier from MQTT"));
        QPointer<Terminal> self(this);
        m_barrier.open()
            .done([self] {
                if (self)
                    logInfo(QStringLiteral("BARRIER Openned"));
            })
            .fail([self] {
                if (self)
                    logCritical(QStringLiteral("ERROR: Failed to open barrier"));
            });
    }
}
