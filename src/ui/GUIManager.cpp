/*
 * Builds and wires the operator interface. It configures logging, watches the configuration store,
 * gives its parts to QML as context properties, connects the MQTT, login, inspector and terminal
 * signals, and starts the terminal. Signals from the terminal, its transaction, the MQTT interface
 * and the maintenance login become ScreenRules Choices or Showings, which apply and show turn into
 * setScreen and setMessage calls. The screen timer runs the idle choice when a timed screen
 * expires, and every screenChanged re-checks the display-off timer. Configuration setters only
 * write the store; its change signal returns through onConfigChanged.
 */
#include "ui/GUIManager.h"

#include "Common/Config.h"
#include "Common/ConfigKeys.h"
#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/Logger.h"
#include "QmlResources.h"
#include "ui/Event.h"
#include "ui/EventLogin.h"
#include "ui/EventLogout.h"
#include "ui/IconProvider.h"
#include "ui/QmlTypes.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QUrl>

namespace {

const Log s_log(QStringLiteral("GUIManager"));

} // namespace

// Loaded by load() from the compiled-in resources that the constructor registers.
const QString GUIManager::MainQml = QStringLiteral("qrc:/qml/main.qml");
const QString GUIManager::TranslationFile = QStringLiteral(":/qml/translations/ZELKTerminalUI_el_GR.qm");
// Absolute paths on the target, played by onTestFinished for a passed or a failed card test.
const QString GUIManager::ValidSound = QStringLiteral("/opt/oruv/zelk-terminal-ui/Valid.wav");
const QString GUIManager::InvalidSound = QStringLiteral("/opt/oruv/zelk-terminal-ui/Invalid.wav");

const QMap<QString, QVariant> GUIManager::Defaults = ConfigKeys::defaults();

// Delegates with a default-built Environment, that is, the production timings and paths.
GUIManager::GUIManager(Config& config)
    : GUIManager(config, Environment())
{
}

// Members are built in their header declaration order, not in this list's order. m_inspector,
// m_terminal and m_mqttInterface take m_mqtt, m_terminal, m_diagnostics and m_sessionManager by
// reference, so reordering the header fields would hand them unbuilt objects. An empty event-log
// path falls back to EventManager::defaultPath.
GUIManager::GUIManager(Config& config, const Environment& environment)
    : QObject(nullptr)
    , m_environment(environment)
    , m_engine(std::make_unique<QQmlApplicationEngine>())
    , m_rootContext(m_engine->rootContext())
    , m_config(config)
    , m_inspector(m_mqtt, config.get(ConfigKeys::TopicsInspector).toString(), nullptr,
          environment.powerRequestDelayMs)
    , m_terminal(config, m_mqtt, environment.terminal)
    , m_diagnostics(*this)
    , m_sessionManager(config, nullptr, environment.sessionTimeoutMs, environment.pinLockMs)
    , m_eventManager(config, nullptr,
          environment.eventLogPath.isEmpty() ? EventManager::defaultPath() : environment.eventLogPath)
    , m_mqttInterface(config, m_mqtt, m_terminal, m_diagnostics, m_sessionManager,
          environment.timing.testRestartMs, environment.mqttRetryMs)
    , m_screenRules(environment.timing.initScreenMs, environment.timing.loginScreenMs)
{
    // The screens, the translation and the font are resources of a static library.
    QmlResources::init();

    // Logging is configured before anything else logs, so the start-up lines already follow the
    // stored level and outputs.
    initLog();
    initConfig();
    // Context properties are set here, before load() reads main.qml, so the screens find them at
    // their first binding.
    initQml();
    initMqtt();
    initManagers();
}

GUIManager::~GUIManager()
{
    // Members go in reverse order; nothing they emit on the way may reach this half-destroyed
    // object.
    disconnect(&m_config, nullptr, this, nullptr);
    disconnect(&m_inspector, nullptr, this, nullptr);
    disconnect(&m_terminal, nullptr, this, nullptr);
    disconnect(m_terminal.session(), nullptr, this, nullptr);
    disconnect(&m_diagnostics, nullptr, this, nullptr);
    disconnect(&m_sessionManager, nullptr, this, nullptr);
    disconnect(&m_mqttInterface, nullptr, this, nullptr);
    // Also cuts this object's own connections, such as screenChanged to onScreenChanged, which a
    // member's last signal could otherwise set off.
    disconnect(this, nullptr, this, nullptr);
    // main owns this object: the window it was given to by load() must not delete it, and the
    // screens must not outlive the objects they show.
    setParent(nullptr);
    // The engine goes before the terminal and the other members, which are destroyed only after
    // this body ends.
    m_engine.reset();
}

void GUIManager::load()
{
    m_engine->load(QUrl(MainQml));
    const QList<QObject*> roots = m_engine->rootObjects();
    // Without a root window the object stays parentless, and the rest of load still runs.
    if (roots.isEmpty())
        s_log.error(QStringLiteral("Failed to load ") + MainQml);
    else
        setParent(roots.first());

    // Applies the stored locale now that the screens exist; the translation file is loaded on
    // first use.
    setLanguage(m_config.get(ConfigKeys::GuiLocale).toString());
    // Pushing also saves the event file and rebuilds the event view.
    m_eventManager.push(new Event(QStringLiteral("General"), QStringLiteral("Application started"), QString(),
        QDateTime::currentDateTime()));
}

// ---------------------------------------------------------------------------
// Set-up

void GUIManager::initLog()
{
    // Each call applies all four log keys again, which is how onConfigChanged handles a change to
    // any of them.
    manager::Logger* logger = manager::Logger::instance();
    logger->setLevel(m_config.get(ConfigKeys::LogLevel).toInt());
    logger->setStderr(m_config.get(ConfigKeys::LogStderr).toBool());
    logger->setSyslog(m_config.get(ConfigKeys::LogSyslog).toBool());
    logger->setColor(m_config.get(ConfigKeys::LogColor).toBool());
}

void GUIManager::initConfig()
{
    connect(&m_config, &Config::configChanged, this, &GUIManager::onConfigChanged);
    connect(&m_config, &Config::configFileChanged, this, &GUIManager::onConfigFileChanged);
    // The configuration is logged once at start, and again by onConfigFileChanged when the file
    // changes.
    m_config.print();
}

void GUIManager::initQml()
{
    // The style must be set before the engine creates any control. initQml runs before load(),
    // which creates them.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    s_log.info(QStringLiteral("QtQuick Style name is : ") + QQuickStyle::name());
    QmlTypes::registerTypes();

    // "manager" is this object; its properties, slots and signals are what the screens bind to.
    m_rootContext->setContextProperty(QStringLiteral("manager"), this);
    m_rootContext->setContextProperty(QStringLiteral("board"), m_terminal.board());
    m_rootContext->setContextProperty(QStringLiteral("inspector"), &m_inspector);
    m_rootContext->setContextProperty(QStringLiteral("eventLogManager"), &m_eventManager);
    m_rootContext->setContextProperty(QStringLiteral("network"), m_terminal.network());
    m_rootContext->setContextProperty(QStringLiteral("terminal"), &m_terminal);
    // The controls' single-colour icons; the engine owns it.
    m_engine->addImageProvider(QStringLiteral("icon"), new IconProvider);

    // Single shot: a timed screen hands over to the idle choice once, through onScreenTimeout.
    m_screenTimer.setSingleShot(true);
    connect(&m_screenTimer, &QTimer::timeout, this, &GUIManager::onScreenTimeout);
    // The first screen is Busy with "Initializing" for startupScreenMs. After that the timer runs
    // the idle choice, unless an untimed screen of another name stopped the timer first.
    showTemporary(ScreenRules::Busy, m_environment.timing.startupScreenMs, tr("Initializing"));
}

void GUIManager::initMqtt()
{
    connect(&m_mqttInterface, &MqttInterface::connected, this, &GUIManager::setIdleScreen);
    // A broker loss asks for the out-of-order screen, which the screen rules may refuse.
    connect(&m_mqttInterface, &MqttInterface::disconnected, this,
        [this] { setOutOfOrderScreen(QStringLiteral("Disconnected")); });
    connect(&m_mqttInterface, &MqttInterface::testStarted, this,
        [this](const QString& mode) { show(ScreenRules::testStarted(mode)); });
    connect(&m_mqttInterface, &MqttInterface::testProgress, this,
        [this](const Test& test) { show(ScreenRules::testProgress(test)); });
    connect(&m_mqttInterface, &MqttInterface::testFinished, this, &GUIManager::onTestFinished);
    // Connecting comes after the signal connections, so even a connected signal emitted at once
    // still sets the idle screen.
    m_mqttInterface.connectBroker();
}

void GUIManager::initManagers()
{
    connect(&m_sessionManager, &SessionManager::accessGranted, this, &GUIManager::settingsAccessGranted);
    connect(&m_sessionManager, &SessionManager::accessDenied, this, &GUIManager::settingsAccessDenied);
    connect(&m_sessionManager, &SessionManager::pinLockedChanged, this, &GUIManager::pinLockedChanged);
    // An expired maintenance session returns to the idle choice.
    connect(&m_sessionManager, &SessionManager::expired, this, &GUIManager::setIdleScreen);
    connect(
        &m_sessionManager, &SessionManager::sessionActiveChanged, this, &GUIManager::onSessionActiveChanged);

    m_displayOffTimer.setSingleShot(true);
    connect(&m_displayOffTimer, &QTimer::timeout, this, &GUIManager::onDisplayOffTimeout);
    // Every screen change, whatever its source, re-evaluates the display-off timer.
    connect(this, &GUIManager::screenChanged, this, &GUIManager::onScreenChanged);

    // The inspector's power signals show Busy for powerScreenMs with a matching message, as the
    // menu requests do.
    connect(&m_inspector, &manager::Inspector::systemRebootStarted, this,
        [this] { showTemporary(ScreenRules::Busy, m_environment.timing.powerScreenMs, tr("Rebooting")); });
    connect(&m_inspector, &manager::Inspector::systemShutdownStarted, this, [this] {
        showTemporary(ScreenRules::Busy, m_environment.timing.powerScreenMs, tr("Shutting down"));
    });

    connect(&m_terminal, &Terminal::serialNumChanged, this, &GUIManager::deviceIdChanged);
    // A change of the terminal's type or state runs the idle choice again. While a transaction is
    // under way on a ready terminal, that choice shows the transaction's screen instead.
    connect(&m_terminal, &Terminal::typeChanged, this, &GUIManager::setIdleScreen);
    connect(&m_terminal, &Terminal::stateChanged, this, &GUIManager::setIdleScreen);
    connect(m_terminal.session(), &Session::stateChanged, this, &GUIManager::onTerminalSessionStateChanged);

    m_exitTimer.setSingleShot(true);
    // Exits with code 0 once exitDelayMs has passed after exitRequest.
    connect(&m_exitTimer, &QTimer::timeout, this, [] { QCoreApplication::exit(0); });

    // Started last, after every terminal signal is connected, so its first state changes already
    // reach the screens.
    m_terminal.start();
}

// ---------------------------------------------------------------------------
// Configuration

void GUIManager::onConfigChanged(const QMap<QString, QVariant>& changes)
{
    // The change set goes through Config::masked, then into one compact JSON log line.
    const QByteArray json
        = QJsonDocument(QJsonObject::fromVariantMap(Config::masked(changes))).toJson(QJsonDocument::Compact);
    s_log.info(QStringLiteral("Config changed : ") + logQuote(json));

    const auto changed = [&changes](QLatin1String key) { return changes.contains(key); };
    // Only the first gui key of this order acts, log or mqtt only without one: pages save one key at a time.
    if (changed(ConfigKeys::GuiShowCursor)) {
        s_log.info(QStringLiteral("Cursor changed : ")
            + (showCursor() ? QStringLiteral("visible") : QStringLiteral("hidden")));
        emit showCursorChanged();
    } else if (changed(ConfigKeys::GuiDisplayOffMin)) {
        s_log.info(QStringLiteral("Display OFF interval changed : %1 min(s)").arg(displayOffMin()));
        emit displayOffMinChanged();
    } else if (changed(ConfigKeys::GuiShutdownDelaySec)) {
        s_log.info(QStringLiteral("Shutdown delay changed : %1 sec(s)").arg(shutdownDelaySec()));
        onShutdownDelayChanged();
        emit shutdownDelaySecChanged();
    } else if (changed(ConfigKeys::GuiLocale)) {
        // The locale comes from the change set itself. setLanguage ignores a locale equal to the
        // current one, which also ends the round trip from setLanguage's own store write.
        setLanguage(changes.value(ConfigKeys::GuiLocale).toString());
    } else if (changed(ConfigKeys::GuiShowErrorDesc)) {
        s_log.info(QStringLiteral("Show Error description changed : ")
            + (showErrorDesc() ? QStringLiteral("YES") : QStringLiteral("NO")));
        emit showErrorDescChanged();
    } else if (changed(ConfigKeys::GuiScreenSaverBg)) {
        s_log.info(QStringLiteral("Screen-saver background changed : ")
            + logQuote(m_config.get(ConfigKeys::GuiScreenSaverBg).toString()));
        emit screenSaverBgChanged();
    } else if (changed(ConfigKeys::GuiScreenSaverImg)) {
        s_log.info(QStringLiteral("Screen-saver image changed : ") + logQuote(screenSaverImg()));
        emit screenSaverImgChanged();
    } else if (Config::contains(changes, QStringLiteral("log\\/.+"))) {
        // A change set with a gui key from the chain above and a log key applies only the gui
        // branch. Log keys on their own reapply initLog.
        s_log.info(QStringLiteral("Log configuration changed. Applying."));
        initLog();
    } else if (Config::contains(changes, QStringLiteral("mqtt\\/.+"))) {
        s_log.info(QStringLiteral("MQTT configuration changed. Applying."));
        m_mqttInterface.connectBroker();
    }
    // The configuration is published after every change, whichever branch ran, or if none did.
    publishConfig();
}

void GUIManager::onConfigFileChanged()
{
    s_log.warning(QStringLiteral("Configuration file changed!"));
    m_config.print();
}

void GUIManager::onShutdownDelayChanged()
{
    // The delay of a shutdown once the ignition is off, and this terminal has none: only shown and kept.
    m_config.get(ConfigKeys::GuiShutdownDelaySec);
}

// ---------------------------------------------------------------------------
// Properties

QString GUIManager::deviceId() const
{
    return m_terminal.serialNum();
}

// The property getters read the store on each call, so QML sees a value as soon as the store holds
// it.
bool GUIManager::showCursor() const
{
    return m_config.get(ConfigKeys::GuiShowCursor).toBool();
}

bool GUIManager::showErrorDesc() const
{
    return m_config.get(ConfigKeys::GuiShowErrorDesc).toBool();
}

int GUIManager::displayOffMin() const
{
    return m_config.get(ConfigKeys::GuiDisplayOffMin).toInt();
}

int GUIManager::shutdownDelaySec() const
{
    return m_config.get(ConfigKeys::GuiShutdownDelaySec).toInt();
}

QColor GUIManager::screenSaverBg() const
{
    // A text that QColor cannot parse gives an invalid colour.
    return QColor(m_config.get(ConfigKeys::GuiScreenSaverBg).toString());
}

QString GUIManager::screenSaverImg() const
{
    return m_config.get(ConfigKeys::GuiScreenSaverImg).toString();
}

void GUIManager::setShowCursor(bool value)
{
    // Writing only on a real change means an unchanged value causes no store write.
    if (value != showCursor())
        m_config.set(ConfigKeys::GuiShowCursor, value);
}

void GUIManager::setShowErrorDesc(bool value)
{
    if (value != showErrorDesc())
        m_config.set(ConfigKeys::GuiShowErrorDesc, value);
}

void GUIManager::setDisplayOffMin(int value)
{
    if (value != displayOffMin())
        m_config.set(ConfigKeys::GuiDisplayOffMin, value);
}

void GUIManager::setShutdownDelaySec(int value)
{
    if (value != shutdownDelaySec())
        m_config.set(ConfigKeys::GuiShutdownDelaySec, value);
}

void GUIManager::setMessage(const QString& text)
{
    // Equal text returns early, so messageChanged fires only on a real change.
    if (text == m_message)
        return;
    m_message = text;
    emit messageChanged();
}

void GUIManager::setLanguage(const QString& name)
{
    if (name == m_language)
        return;
    s_log.info(QStringLiteral("Language changed : ") + logQuote(name));

    // The translation file is loaded once, on the first language change. A failed load leaves
    // m_language as it was, so the next call tries again.
    if (m_translator.isEmpty()) {
        s_log.info(QStringLiteral("Loading translation file : ") + m_environment.translationFile);
        if (!m_translator.load(m_environment.translationFile)) {
            s_log.error(QStringLiteral("Failed to load translation file"));
            return;
        }
    }

    const QLocale locale(name);
    // Installing prepends the translator even when it is installed already, and removing takes
    // out one entry only: it is taken out first so that it is never in the list twice.
    QCoreApplication::removeTranslator(&m_translator);
    // English uses the untranslated texts: the translator stays removed, and only the locale
    // changes.
    if (locale.language() != QLocale::English && !QCoreApplication::installTranslator(&m_translator)) {
        s_log.error(QStringLiteral("Failed to install translator"));
        return;
    }

    QLocale::setDefault(locale);
    // m_language is set before the store write, so that if the store's change signal comes
    // straight back, setLanguage stops at its first check.
    m_language = name;
    m_config.set(ConfigKeys::GuiLocale, name);
    // Bindings on both language and dynTr re-read on this signal.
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
    // Login and logout each add an event to the log, which rewrites its file. Logout also returns
    // to the idle choice first.
    if (m_sessionManager.sessionActive()) {
        m_eventManager.push(new EventLogin(m_sessionManager.user()));
    } else {
        setIdleScreen();
        m_eventManager.push(new EventLogout());
    }
    // Status is published after either change.
    publishStatus();
}

// ---------------------------------------------------------------------------
// Screens

void GUIManager::setScreen(const QString& value)
{
    // An unchanged screen returns before the timer is touched, so asking again for the shown
    // screen keeps its pending time-out.
    if (value == m_screen)
        return;
    s_log.info(QStringLiteral("Setting screen : ") + value);
    m_screen = value;
    // A screen set without a time-out stays, so any time-out of the screen it replaces is
    // cancelled.
    m_screenTimer.stop();
    emit screenChanged();
}

// Unlike the untimed overload, this one restarts the timer and emits even for the screen already
// shown.
void GUIManager::setScreen(const QString& value, int timeout)
{
    s_log.info(QStringLiteral("Setting screen : %1 (timeout=%2 msec)").arg(value).arg(timeout));
    // A negative time-out would leave no timer at all and the screen for good.
    m_screenTimer.start(qMax(0, timeout));
    m_screen = value;
    emit screenChanged();
}

void GUIManager::showTemporary(const QString& screen, int timeoutMs, const QString& message)
{
    // The message is set before the screen, so it is already current when screenChanged fires.
    setMessage(message);
    setScreen(screen, timeoutMs);
}

void GUIManager::onScreenTimeout()
{
    s_log.info(QStringLiteral("Screen timeout : ") + m_screen);
    // true marks a screen closing by time-out; a login page closing this way may give way to an
    // error screen.
    showIdleScreen(true);
}

void GUIManager::setIdleScreen()
{
    showIdleScreen(false);
}

void GUIManager::showIdleScreen(bool leavingLogin)
{
    // A terminal ready again in the middle of a transaction (back on the broker, a device back,
    // a temporary screen closed) shows the transaction's screen: a driver whose card is held out
    // must still be told to take it. A technician's maintenance page is asked about first: the
    // idle choice keeps it.
    if (m_terminal.state() == Terminal::Ready && !ScreenRules::holdsMaintenancePage(situation())) {
        const Session* session = m_terminal.session();
        const ScreenRules::Showing showing
            = ScreenRules::transaction(session->state(), session->buttonPressed(), session->error());
        if (showing.action == ScreenRules::Showing::Show) {
            show(showing);
            return;
        }
    }
    chooseIdleScreen(leavingLogin);
}

ScreenRules::Situation GUIManager::situation() const
{
    // A snapshot of the terminal, the maintenance session and the current screen, taken fresh for
    // each rule query.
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
    // A Choice may keep a running time-out, stop it without changing the screen, or replace the
    // screen. An empty screen stops here, after the timer step.
    if (!choice.keepTimer)
        m_screenTimer.stop();
    if (choice.screen.isEmpty())
        return;
    // A negative timeoutMs means untimed: the screen stays until the next choice.
    if (choice.timeoutMs < 0)
        setScreen(choice.screen);
    else
        setScreen(choice.screen, choice.timeoutMs);
}

void GUIManager::show(const ScreenRules::Showing& showing)
{
    // Keep leaves screen and message untouched; Idle and Show set the message first.
    switch (showing.action) {
    case ScreenRules::Showing::Keep:
        break;
    case ScreenRules::Showing::Idle:
        setMessage(showing.message);
        // Idle goes through setIdleScreen, so a running transaction on a ready terminal can still
        // take over the screen.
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
    // Combines the new state from the signal with the session's current button and error.
    show(ScreenRules::transaction(curr, session->buttonPressed(), session->error()));
}

void GUIManager::onTestFinished(const Test& test)
{
    show(ScreenRules::testFinished(test));
    // result() picks the sound: true plays ValidSound, false plays InvalidSound.
    m_inspector.audioPlay(test.result() ? ValidSound : InvalidSound);
}

void GUIManager::setMaintenanceScreen()
{
    const ScreenRules::Choice choice = m_screenRules.maintenance(situation());
    // Pressed on the login page outside a session it closes the page, as its time-out would.
    if (choice.idle)
        showIdleScreen(true);
    else
        apply(choice);
}

void GUIManager::setOutOfOrderScreen(const QString& message)
{
    // When the rules refuse, neither the screen nor the message changes.
    if (!ScreenRules::allowsOutOfOrder(situation()))
        return;
    // The screen is set before the message, so screenChanged fires while the previous message is
    // still current.
    setScreen(ScreenRules::OutOfOrder);
    setMessage(message);
}

void GUIManager::onScreenChanged()
{
    // Read once, so the decision and the timer length use the same number of minutes.
    const int minutes = displayOffMin();
    switch (ScreenRules::displayOff(m_screen, minutes)) {
    case ScreenRules::DisplayKeep:
        break;
    case ScreenRules::DisplayStart:
        s_log.info(QStringLiteral("Staring Display OFF timer : %1 min(s)").arg(minutes));
        // Each qualifying screen change restarts the timer from its full length.
        m_displayOffTimer.start(ScreenRules::displayOffMs(minutes));
        break;
    case ScreenRules::DisplayStop:
        // Checked first so that the stop is logged only when a timer was actually running.
        if (m_displayOffTimer.isActive()) {
            s_log.info(QStringLiteral("Stopping Display OFF timer."));
            m_displayOffTimer.stop();
        }
        break;
    }
}

void GUIManager::onDisplayOffTimeout()
{
    // Only logged: the program never switches the panel off itself; the line records the idle time.
    s_log.warning(QStringLiteral("Turning off Display due to inactivity."));
}

// ---------------------------------------------------------------------------
// Power and exit

void GUIManager::shutdownRequest()
{
    // The Busy screen comes first. If no power change follows the inspector request, the screen's
    // time-out returns to the idle choice after powerScreenMs.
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
    // The delay lets the Exiting screen appear before the event loop exits.
    m_exitTimer.start(m_environment.timing.exitDelayMs);
}

// ---------------------------------------------------------------------------
// Diagnostics

QString GUIManager::sessionState() const
{
    return Session::stateToStr(m_terminal.session()->state());
}

Deferred<> GUIManager::cardMovementDone() const
{
    const Engine* engine = m_terminal.engine();
    // With no engine, the Host's own cardMovementDone answer is used.
    return engine ? engine->cardMovementDone() : Diagnostics::Host::cardMovementDone();
}
