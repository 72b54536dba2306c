#include "ui/GUIManager.h"

#include "Common/Config.h"
#include "Common/ConfigValidator.h"
#include "Common/LogQuote.h"
#include "Common/Logger.h"
#include "QmlResources.h"
#include "backend/CardBO.h"
#include "backend/Database.h"
#include "devices/Barrier.h"
#include "devices/Button.h"
#include "devices/Loop.h"
#include "ui/ConfigDefaults.h"
#include "ui/Event.h"
#include "ui/EventLogin.h"
#include "ui/EventLogout.h"
#include "ui/QmlTypes.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QUrl>

namespace {

const QString Prefix = QStringLiteral("[GUIManager] ");

void logInfo(const QString& text)
{
    qInfo().noquote() << Prefix + text;
}

void logDebug(const QString& text)
{
    qDebug().noquote() << Prefix + text;
}

void logWarning(const QString& text)
{
    qWarning().noquote() << Prefix + text;
}

void logCritical(const QString& text)
{
    qCritical().noquote() << Prefix + text;
}

// Date-times of the MQTT messages: ISO 8601 text, or null when not set.
QJsonValue dateValue(const QDateTime& date)
{
    if (!date.isValid())
        return QJsonValue(QJsonValue::Null);
    return date.toString(Qt::ISODate);
}

// The configuration object with every secret value replaced by its masked text.
QJsonObject maskedConfig(const QJsonObject& config)
{
    QJsonObject result = config;
    for (auto group = result.begin(); group != result.end(); ++group) {
        if (!group.value().isObject()) {
            const QVariant value = group.value().toVariant();
            const QString masked = Config::maskedText(group.key(), value);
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
        group.value() = entries;
    }
    return result;
}

} // namespace

const QString GUIManager::MainQml = QStringLiteral("qrc:/qml/main.qml");
const QString GUIManager::TranslationFile = QStringLiteral(":/qml/translations/ZELKTerminalUI_el_GR.qm");
const QString GUIManager::ValidSound = QStringLiteral("/opt/oruv/zelk-terminal-ui/Valid.wav");
const QString GUIManager::InvalidSound = QStringLiteral("/opt/oruv/zelk-terminal-ui/Invalid.wav");

const QMap<QString, QVariant> GUIManager::Defaults = ConfigDefaults::table();

GUIManager::GUIManager(Config& config)
    : GUIManager(config, Environment())
{
}

GUIManager::GUIManager(Config& config, const Environment& environment)
    : QObject(nullptr)
    , m_environment(environment)
    , m_engine(std::make_unique<QQmlApplicationEngine>())
    , m_rootContext(m_engine->rootContext())
    , m_config(config)
    , m_inspector(m_mqtt, config.get(QStringLiteral("topics/inspector")).toString(), nullptr,
          environment.powerRequestDelayMs)
    , m_terminal(config, m_mqtt, environment.terminal)
    , m_diagnostics(m_terminal)
    , m_sessionManager(config, nullptr, environment.sessionTimeoutMs, environment.pinLockMs)
    , m_eventManager(config, nullptr,
          environment.eventLogPath.isEmpty() ? EventManager::defaultPath() : environment.eventLogPath)
    , m_screenRules(environment.timing.initScreenMs, environment.timing.loginScreenMs)
{
    // The screens, the translation and the font are resources of a static library.
    QmlResources::init();

    initLog();
    initConfig();
    initQml();
    initMqtt();
    initManagers();
}

GUIManager::~GUIManager()
{
    m_closing = true;
    // Members go in reverse order; nothing they emit on the way may reach this half-destroyed
    // object.
    disconnect(&m_config, nullptr, this, nullptr);
    disconnect(&m_mqtt, nullptr, this, nullptr);
    disconnect(&m_inspector, nullptr, this, nullptr);
    disconnect(&m_terminal, nullptr, this, nullptr);
    disconnect(m_terminal.session(), nullptr, this, nullptr);
    disconnect(&m_diagnostics, nullptr, this, nullptr);
    disconnect(&m_sessionManager, nullptr, this, nullptr);
    disconnect(this, nullptr, this, nullptr);
    // main owns this object: the window it was given to by load() must not delete it, and the
    // screens must not outlive the objects they show.
    setParent(nullptr);
    m_engine.reset();
}

void GUIManager::load()
{
    m_engine->load(QUrl(MainQml));
    const QList<QObject*> roots = m_engine->rootObjects();
    if (roots.isEmpty())
        logCritical(QStringLiteral("ERROR: Failed to load ") + MainQml);
    else
        setParent(roots.first());

    setLanguage(m_config.get(QStringLiteral("gui/locale")).toString());
    m_eventManager.push(new Event(QStringLiteral("General"), QStringLiteral("Application started"), QString(),
        QDateTime::currentDateTime()));
}

// ---------------------------------------------------------------------------
// Set-up

void GUIManager::initLog()
{
    manager::Logger* logger = manager::Logger::instance();
    logger->setLevel(m_config.get(QStringLiteral("log/level")).toInt());
    logger->setStderr(m_config.get(QStringLiteral("log/stderr")).toBool());
    logger->setSyslog(m_config.get(QStringLiteral("log/syslog")).toBool());
    logger->setColor(m_config.get(QStringLiteral("log/color")).toBool());
}

void GUIManager::initConfig()
{
    connect(&m_config, &Config::configChanged, this, &GUIManager::onConfigChanged);
    connect(&m_config, &Config::configFileChanged, this, &GUIManager::onConfigFileChanged);
    m_config.print();
}

void GUIManager::initQml()
{
    QQuickStyle::setStyle(QStringLiteral("Material"));
    logInfo(QStringLiteral("QtQuick Style name is : ") + QQuickStyle::name());

    QmlTypes::registerTypes();

    m_rootContext->setContextProperty(QStringLiteral("manager"), this);
    m_rootContext->setContextProperty(QStringLiteral("board"), m_terminal.board());
    m_rootContext->setContextProperty(QStringLiteral("inspector"), &m_inspector);
    m_rootContext->setContextProperty(QStringLiteral("eventLogManager"), &m_eventManager);
    m_rootContext->setContextProperty(QStringLiteral("network"), m_terminal.network());
    m_rootContext->setContextProperty(QStringLiteral("terminal"), &m_terminal);

    m_screenTimer.setSingleShot(true);
    connect(&m_screenTimer, &QTimer::timeout, this, &GUIManager::onScreenTimeout);
    showTemporary(ScreenRules::Busy, m_environment.timing.startupScreenMs, tr("Initializing"));
}

void GUIManager::initMqtt()
{
    disconnect(&m_mqtt, &manager::MqttClient::connected, this, nullptr);
    disconnect(&m_mqtt, &manager::MqttClient::disconnected, this, nullptr);
    disconnect(&m_mqtt, &manager::MqttClient::error, this, nullptr);
    disconnect(&m_mqtt, &manager::MqttClient::received, this, nullptr);
    connect(&m_mqtt, &manager::MqttClient::connected, this, &GUIManager::onMqttConnected);
    connect(&m_mqtt, &manager::MqttClient::disconnected, this, &GUIManager::onMqttDisconnected);
    connect(&m_mqtt, &manager::MqttClient::error, this, &GUIManager::onMqttError);
    connect(&m_mqtt, &manager::MqttClient::received, this, &GUIManager::onMqttMessage);

    m_mqtt.setClientId(QStringLiteral("%1_%2")
                           .arg(QCoreApplication::applicationName())
                           .arg(QCoreApplication::applicationPid()));
    m_mqtt.setWillMessage(QByteArrayLiteral("{\"service\": false}"));
    m_mqtt.setWillTopic(base() + QStringLiteral("/status"));

    bool portOk = false;
    const int port = m_config.get(QStringLiteral("mqtt/port")).toInt(&portOk);
    if (!portOk || port < 1 || port > 65535)
        logWarning(QStringLiteral("WARN: Invalid MQTT port : ")
            + m_config.get(QStringLiteral("mqtt/port")).toString());
    m_mqtt.setHostname(m_config.get(QStringLiteral("mqtt/host")).toString());
    // An impossible port is not truncated into some other, real one.
    m_mqtt.setPort(portOk && port >= 0 && port <= 65535 ? quint32(port) : 0);
    m_mqtt.setUsername(m_config.get(QStringLiteral("mqtt/username")).toString());
    m_mqtt.setPassword(m_config.get(QStringLiteral("mqtt/password")).toString());
    m_mqtt.setRetryMillis(quint32(qMax(0, m_environment.mqttRetryMs)));

    if (m_mqtt.isConnected())
        m_mqtt.disconnect();
    m_mqtt.connect();
}

void GUIManager::initManagers()
{
    connect(&m_sessionManager, &SessionManager::accessGranted, this, &GUIManager::settingsAccessGranted);
    connect(&m_sessionManager, &SessionManager::accessDenied, this, &GUIManager::settingsAccessDenied);
    connect(&m_sessionManager, &SessionManager::pinLockedChanged, this, &GUIManager::pinLockedChanged);
    connect(&m_sessionManager, &SessionManager::expired, this, &GUIManager::setIdleScreen);
    connect(
        &m_sessionManager, &SessionManager::sessionActiveChanged, this, &GUIManager::onSessionActiveChanged);

    m_displayOffTimer.setSingleShot(true);
    connect(&m_displayOffTimer, &QTimer::timeout, this, &GUIManager::onDisplayOffTimeout);
    connect(this, &GUIManager::screenChanged, this, &GUIManager::onScreenChanged);

    connect(&m_inspector, &manager::Inspector::systemRebootStarted, this,
        [this] { showTemporary(ScreenRules::Busy, m_environment.timing.powerScreenMs, tr("Rebooting")); });
    connect(&m_inspector, &manager::Inspector::systemShutdownStarted, this,
        [this] { showTemporary(ScreenRules::Busy, m_environment.timing.powerScreenMs, tr("Shutting down")); });

    connect(&m_terminal, &Terminal::serialNumChanged, this, &GUIManager::deviceIdChanged);
    connect(&m_terminal, &Terminal::typeChanged, this, &GUIManager::setIdleScreen);
    connect(&m_terminal, &Terminal::stateChanged, this, &GUIManager::setIdleScreen);
    connect(m_terminal.session(), &Session::stateChanged, this, &GUIManager::onTerminalSessionStateChanged);

    m_testRestartTimer.setSingleShot(true);
    connect(&m_testRestartTimer, &QTimer::timeout, &m_terminal, &Terminal::start);
    m_exitTimer.setSingleShot(true);
    connect(&m_exitTimer, &QTimer::timeout, this, [] { QCoreApplication::exit(0); });

    m_terminal.start();
}

// ---------------------------------------------------------------------------
// Configuration

void GUIManager::onConfigChanged(const QMap<QString, QVariant>& changes)
{
    const QByteArray json
        = QJsonDocument(QJsonObject::fromVariantMap(Config::masked(changes))).toJson(QJsonDocument::Compact);
    logInfo(QStringLiteral("Config changed : ") + logQuote(json));

    const auto changed = [&changes](const char* key) { return changes.contains(QLatin1String(key)); };
    if (changed("gui/showCursor")) {
        logInfo(QStringLiteral("Cursor changed : ")
            + (showCursor() ? QStringLiteral("visible") : QStringLiteral("hidden")));
        emit showCursorChanged();
    } else if (changed("gui/displayOffMin")) {
        logInfo(QStringLiteral("Display OFF interval changed : %1 min(s)").arg(displayOffMin()));
        emit displayOffMinChanged();
    } else if (changed("gui/shutdownDelaySec")) {
        logInfo(QStringLiteral("Shutdown delay changed : %1 sec(s)").arg(shutdownDelaySec()));
        onShutdownDelayChanged();
        emit shutdownDelaySecChanged();
    } else if (changed("gui/locale")) {
        setLanguage(changes.value(QStringLiteral("gui/locale")).toString());
    } else if (changed("gui/showErrorDesc")) {
        logInfo(QStringLiteral("Show Error description changed : ")
            + (showErrorDesc() ? QStringLiteral("YES") : QStringLiteral("NO")));
        emit showErrorDescChanged();
    } else if (changed("gui/screenSaverBg")) {
        logInfo(QStringLiteral("Screen-saver background changed : ")
            + logQuote(m_config.get(QStringLiteral("gui/screenSaverBg")).toString()));
        emit screenSaverBgChanged();
    } else if (changed("gui/screenSaverImg")) {
        logInfo(QStringLiteral("Screen-saver image changed : ") + logQuote(screenSaverImg()));
        emit screenSaverImgChanged();
    } else if (Config::contains(changes, QStringLiteral("log\\/.+"))) {
        logInfo(QStringLiteral("Log configuration changed. Applying."));
        initLog();
    } else if (Config::contains(changes, QStringLiteral("mqtt\\/.+"))) {
        logInfo(QStringLiteral("MQTT configuration changed. Applying."));
        initMqtt();
    }
    publishConfig();
}

void GUIManager::onConfigFileChanged()
{
    logWarning(QStringLiteral("WARN: Configuration file changed!"));
    m_config.print();
}

void GUIManager::onShutdownDelayChanged()
{
    // Only shown and edited by the maintenance pages; nothing acts on it here.
    m_config.get(QStringLiteral("gui/shutdownDelaySec"));
}

// ---------------------------------------------------------------------------
// Properties

QString GUIManager::deviceId() const
{
    return m_terminal.serialNum();
}

bool GUIManager::showCursor() const
{
    return m_config.get(QStringLiteral("gui/showCursor")).toBool();
}

bool GUIManager::showErrorDesc() const
{
    return m_config.get(QStringLiteral("gui/showErrorDesc")).toBool();
}

int GUIManager::displayOffMin() const
{
    return m_config.get(QStringLiteral("gui/displayOffMin")).toInt();
}

int GUIManager::shutdownDelaySec() const
{
    return m_config.get(QStringLiteral("gui/shutdownDelaySec")).toInt();
}

QColor GUIManager::screenSaverBg() const
{
    return QColor(m_config.get(QStringLiteral("gui/screenSaverBg")).toString());
}

QString GUIManager::screenSaverImg() const
{
    return m_config.get(QStringLiteral("gui/screenSaverImg")).toString();
}

void GUIManager::setShowCursor(bool value)
{
    if (value != showCursor())
        m_config.set(QStringLiteral("gui/showCursor"), value);
}

void GUIManager::setShowErrorDesc(bool value)
{
    if (value != showErrorDesc())
        m_config.set(QStringLiteral("gui/showErrorDesc"), value);
}

void GUIManager::setDisplayOffMin(int value)
{
    if (value != displayOffMin())
        m_config.set(QStringLiteral("gui/displayOffMin"), value);
}

void GUIManager::setShutdownDelaySec(int value)
{
    if (value != shutdownDelaySec())
        m_config.set(QStringLiteral("gui/shutdownDelaySec"), value);
}

void GUIManager::setMessage(const QString& text)
{
    if (text == m_message)
        return;
    m_message = text;
    emit messageChanged();
}

void GUIManager::setLanguage(const QString& name)
{
    if (name == m_language)
        return;
    logInfo(QStringLiteral("Language changed : ") + logQuote(name));

    if (m_translator.isEmpty()) {
        logInfo(QStringLiteral("Loading translation file : ") + m_environment.translationFile);
        if (!m_translator.load(m_environment.translationFile)) {
            logCritical(QStringLiteral("ERROR: Failed to load translation file"));
            return;
        }
    }

    const QLocale locale(name);
    // Installing prepends the translator even when it is installed already, and removing takes
    // out one entry only: it is taken out first so that it is never in the list twice.
    QCoreApplication::removeTranslator(&m_translator);
    if (locale.language() != QLocale::English && !QCoreApplication::installTranslator(&m_translator)) {
        logCritical(QStringLiteral("ERROR: Failed to install translator"));
        return;
    }

    QLocale::setDefault(locale);
    m_language = name;
    m_config.set(QStringLiteral("gui/locale"), name);
    emit languageChanged();
}

void GUIManager::settingsLoginRequest(const QString& pin)
{
    m_sessionManager.loginRequest(pin);
}

void GUIManager::settingsLogoutRequest()
{
    m_sessionManager.logoutRequest();
}

void GUIManager::onSessionActiveChanged()
{
    if (m_sessionManager.sessionActive()) {
        m_eventManager.push(new EventLogin(m_sessionManager.user()));
    } else {
        setIdleScreen();
        m_eventManager.push(new EventLogout());
    }
    publishStatus();
}

// ---------------------------------------------------------------------------
// Screens

void GUIManager::setScreen(const QString& value)
{
    if (value == m_screen)
        return;
    logInfo(QStringLiteral("Setting screen : ") + value);
    m_screen = value;
    m_screenTimer.stop();
    emit screenChanged();
}

void GUIManager::setScreen(const QString& value, int timeout)
{
    logInfo(QStringLiteral("Setting screen : %1 (timeout=%2 msec)").arg(value).arg(timeout));
    // A negative time-out would leave no timer at all and the screen for good.
    m_screenTimer.start(qMax(0, timeout));
    m_screen = value;
    emit screenChanged();
}

void GUIManager::showTemporary(const QString& screen, int timeoutMs, const QString& message)
{
    setMessage(message);
    setScreen(screen, timeoutMs);
}

void GUIManager::onScreenTimeout()
{
    logInfo(QStringLiteral("Screen timeout : ") + m_screen);
    chooseIdleScreen(true);
}

void GUIManager::setIdleScreen()
{
    chooseIdleScreen(false);
}

ScreenRules::Situation GUIManager::situation() const
{
    ScreenRules::Situation now;
    now.terminalState = m_terminal.state();
    now.terminalType = m_terminal.type();
    now.terminalReason = m_terminal.reason();
    now.maintenance = m_sessionManager.sessionActive();
    now.screen = m_screen;
    return now;
}

void GUIManager::apply(const ScreenRules::Choice& choice)
{
    if (!choice.keepTimer)
        m_screenTimer.stop();
    if (choice.screen.isEmpty())
        return;
    if (choice.timeoutMs < 0)
        setScreen(choice.screen);
    else
        setScreen(choice.screen, choice.timeoutMs);
}

void GUIManager::show(const ScreenRules::Showing& showing)
{
    switch (showing.action) {
    case ScreenRules::Showing::Keep:
        break;
    case ScreenRules::Showing::Idle:
        setMessage(showing.message);
        setIdleScreen();
        break;
    case ScreenRules::Showing::Show:
        setMessage(showing.message);
        setScreen(showing.screen);
        break;
    }
}

void GUIManager::chooseIdleScreen(bool leavingLogin)
{
    apply(m_screenRules.idle(situation(), leavingLogin));
}

void GUIManager::onTerminalSessionStateChanged(Session::State prev, Session::State curr)
{
    Q_UNUSED(prev)
    const Session* session = m_terminal.session();
    show(ScreenRules::transaction(curr, session->buttonPressed(), session->error()));
}

void GUIManager::setMaintenanceScreen()
{
    apply(m_screenRules.maintenance(situation()));
}

void GUIManager::setOutOfOrderScreen(const QString& message)
{
    if (!ScreenRules::allowsOutOfOrder(situation()))
        return;
    setScreen(ScreenRules::OutOfOrder);
    setMessage(message);
}

void GUIManager::onScreenChanged()
{
    const int minutes = displayOffMin();
    switch (ScreenRules::displayOff(m_screen, minutes)) {
    case ScreenRules::DisplayKeep:
        break;
    case ScreenRules::DisplayStart:
        logInfo(QStringLiteral("Staring Display OFF timer : %1 min(s)").arg(minutes));
        m_displayOffTimer.start(ScreenRules::displayOffMs(minutes));
        break;
    case ScreenRules::DisplayStop:
        if (m_displayOffTimer.isActive()) {
            logInfo(QStringLiteral("Stopping Display OFF timer."));
            m_displayOffTimer.stop();
        }
        break;
    }
}

void GUIManager::onDisplayOffTimeout()
{
    logWarning(QStringLiteral("WARN: Turning off Display due to inactivity."));
}

// ---------------------------------------------------------------------------
// Power and exit

void GUIManager::shutdownRequest()
{
    showTemporary(ScreenRules::Busy, m_environment.timing.powerScreenMs, tr("Shutting down"));
    m_inspector.systemShutdown();
}

void GUIManager::rebootRequest()
{
    showTemporary(ScreenRules::Busy, m_environment.timing.powerScreenMs, tr("Rebooting"));
    m_inspector.systemReboot();
}

void GUIManager::exitRequest()
{
    showTemporary(ScreenRules::Busy, m_environment.timing.powerScreenMs, tr("Exiting"));
    m_exitTimer.start(m_environment.timing.exitDelayMs);
}

// ---------------------------------------------------------------------------
// MQTT interface

QString GUIManager::base() const
{
    return m_config.get(QStringLiteral("mqtt/base")).toString();
}

bool GUIManager::publishJson(const QString& topic, const QJsonObject& object)
{
    return m_mqtt.publish(QJsonDocument(object).toJson(QJsonDocument::Indented), topic, 0, false);
}

void GUIManager::onMqttConnected()
{
    logInfo(QStringLiteral("Connected to MQTT broker"));
    const QString b = base();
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
    publishInfo();
    publishStatus();
    publishConfig();
    setIdleScreen();
}

void GUIManager::onMqttDisconnected()
{
    logWarning(QStringLiteral("WARN: Disconnected from MQTT broker"));
    setOutOfOrderScreen(QStringLiteral("Disconnected"));
}

void GUIManager::onMqttError(const QString& text)
{
    logCritical(QStringLiteral("ERROR: ") + text);
}

QJsonObject GUIManager::infoMessage() const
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

QJsonObject GUIManager::statusMessage()
{
    Terminal& terminal = m_terminal;

    QJsonObject cardBo;
    if (const Backend::CardBO* bo = terminal.cardBO()) {
        cardBo.insert(QStringLiteral("state"), int(bo->state()));
        cardBo.insert(QStringLiteral("lastComms"), dateValue(bo->lastComms()));
        cardBo.insert(QStringLiteral("blacklist"), bo->blacklisVer());
    }
    if (const Backend::Database* database = terminal.database()) {
        cardBo.insert(QStringLiteral("pending"), database->transCount(QStringLiteral("PENDING")));
        cardBo.insert(QStringLiteral("failed"), database->transCount(QStringLiteral("FAILED")));
    }

    const manager::Barrier* barrier = terminal.barrier();
    const manager::Button* button = terminal.button();
    const manager::Loop* loop = terminal.loop();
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

QJsonObject GUIManager::configMessage() const
{
    return maskedConfig(m_config.toJson());
}

void GUIManager::publishInfo()
{
    publishJson(base() + QStringLiteral("/info"), infoMessage());
}

void GUIManager::publishStatus()
{
    publishJson(base() + QStringLiteral("/status"), statusMessage());
}

void GUIManager::publishConfig()
{
    publishJson(base() + QStringLiteral("/config"), configMessage());
}

void GUIManager::onMqttMessage(const QByteArray& payload, const QByteArray& topic)
{
    const QString b = base();
    const QString name = QString::fromUtf8(topic);
    if (!name.contains(b))
        return;

    const QJsonObject object = QJsonDocument::fromJson(payload).object();
    logInfo(QStringLiteral("Message received : ") + logQuote(name));
    if (name.contains(QLatin1String("/config/set"))) {
        // A configuration may carry passwords: the log gets them masked.
        logDebug(QStringLiteral("Data : ")
            + logQuote(QJsonDocument(maskedConfig(object)).toJson(QJsonDocument::Compact), payload.size()));
    } else {
        logDebug(QStringLiteral("Data : ") + logQuote(payload));
    }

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
        handleTestCancel(payload, topic);
}

void GUIManager::applyRemoteConfig(const QJsonObject& object)
{
    // The published configuration carries masked secrets; one sent back unchanged must not
    // replace the real value with its mask.
    QJsonObject applied = object;
    for (auto group = applied.begin(); group != applied.end(); ++group) {
        if (!group.value().isObject())
            continue;
        QJsonObject entries = group.value().toObject();
        for (auto entry = entries.begin(); entry != entries.end();) {
            const QString key = group.key() + QLatin1Char('/') + entry.key();
            const QVariant current = m_config.get(key);
            const QString masked = Config::maskedText(key, current);
            if (entry.value().isString() && masked != current.toString()
                && entry.value().toString() == masked) {
                logInfo(QStringLiteral("Keeping ") + key + QStringLiteral(" : masked value received"));
                entry = entries.erase(entry);
            } else {
                ++entry;
            }
        }
        group.value() = entries;
    }

    // Only the keys of the defaults table, each with a value of its kind: a bad value must not
    // grow the file, flood the published configuration or cut the terminal off its broker.
    QList<ConfigValidator::Refusal> refused;
    applied = ConfigValidator(m_config.defaults()).accepted(applied, &refused);
    for (const ConfigValidator::Refusal& refusal : qAsConst(refused))
        logWarning(QStringLiteral("WARN: Configuration entry refused : ") + logQuote(refusal.key)
            + QStringLiteral(" (") + refusal.reason + QLatin1Char(')'));
    m_config.fromJson(applied);
}

namespace {

// The id of a test request or cancel: the topic's last level, empty without "/request/".
QString requestId(const QByteArray& topic)
{
    const QString name = QString::fromUtf8(topic);
    if (!name.contains(QLatin1String("/request/")))
        return QString();
    return name.section(QLatin1Char('/'), -1);
}

} // namespace

void GUIManager::handleTestRequest(const QByteArray& payload, const QByteArray& topic)
{
    const QString id = requestId(topic);
    const QJsonObject request = QJsonDocument::fromJson(payload).object();
    const QString mode = request.value(QStringLiteral("mode")).toString();
    const int numberOfCards = request.value(QStringLiteral("numberOfCards")).toInt(0);

    // Diagnostics stops the terminal itself when it accepts the test. A refused request (a
    // vehicle under way, another test running, an unknown mode) must neither stop the lane nor
    // restart it, nor take the screen from the transaction or the running test.
    bool accepted = false;
    const QMetaObject::Connection started
        = connect(&m_diagnostics, &Diagnostics::testStarted, this, [&accepted] { accepted = true; });
    const Deferred<Test> result = m_diagnostics.performTest(mode, numberOfCards, id);
    disconnect(started);

    if (accepted) {
        m_testRestartTimer.stop();
        show(ScreenRules::testStarted(mode));
    }

    QPointer<GUIManager> self(this);
    result
        .progress([self](Test test) {
            if (self && !self->m_closing)
                self->onTestProgress(test);
        })
        .done([self, accepted, id](Test test) {
            if (self && !self->m_closing)
                self->onTestDone(test, id, accepted);
        });
}

void GUIManager::onTestProgress(const Test& test)
{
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
    show(ScreenRules::testProgress(test));
}

void GUIManager::onTestDone(const Test& test, const QString& id, bool accepted)
{
    const bool passed = test.result();
    const QString topic
        = base() + (id.isEmpty() ? QStringLiteral("/test/response") : QStringLiteral("/test/response/") + id);
    publishJson(topic,
        QJsonObject {
            { QStringLiteral("mode"), test.name() },
            { QStringLiteral("result"), passed },
            { QStringLiteral("numberOfCards"), passed ? test.numberOfCards() : test.currCardIndex() },
            { QStringLiteral("error"), passed ? QJsonValue(QJsonValue::Null) : QJsonValue(test.error()) },
        });

    if (!accepted) {
        logWarning(QStringLiteral("WARN: Test request refused : ") + logQuote(test.error()));
        return;
    }

    show(ScreenRules::testFinished(test));
    m_inspector.audioPlay(passed ? ValidSound : InvalidSound);
    m_testRestartTimer.start(m_environment.timing.testRestartMs);
}

void GUIManager::handleTestCancel(const QByteArray& payload, const QByteArray& topic)
{
    Q_UNUSED(payload)
    const QString id = requestId(topic);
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
