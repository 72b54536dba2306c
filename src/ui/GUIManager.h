#pragma once

#include "Common/MqttClient.h"
#include "gate/Session.h"
#include "gate/Terminal.h"
#include "system/Inspector.h"
#include "system/Update.h"
#include "ui/Diagnostics.h"
#include "ui/EventManager.h"
#include "ui/MqttInterface.h"
#include "ui/ScreenRules.h"
#include "ui/SessionManager.h"
#include "ui/Test.h"

#include <QColor>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QTranslator>
#include <QVariant>

#include <memory>

class Config;
class QQmlApplicationEngine;
class QQmlContext;

// Root object of the operator interface and the object behind the QML name "manager": owns the
// MQTT connection, the inspector client, the terminal, diagnostics, maintenance login, event log
// and the terminal's MQTT interface, holds what the screens show and applies the screen rules to
// the terminal's and the transaction's states. Built once by main on its stack, then load() is
// called. Event-loop thread only.
class GUIManager : public QObject, private Diagnostics::Host {
    Q_OBJECT
    Q_PROPERTY(QString screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY deviceIdChanged)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString dynTr READ dynTr NOTIFY languageChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool showCursor READ showCursor WRITE setShowCursor NOTIFY showCursorChanged)
    Q_PROPERTY(bool showErrorDesc READ showErrorDesc WRITE setShowErrorDesc NOTIFY showErrorDescChanged)
    Q_PROPERTY(int displayOffMin READ displayOffMin WRITE setDisplayOffMin NOTIFY displayOffMinChanged)
    Q_PROPERTY(
        int shutdownDelaySec READ shutdownDelaySec WRITE setShutdownDelaySec NOTIFY shutdownDelaySecChanged)
    Q_PROPERTY(QColor screenSaverBg READ screenSaverBg NOTIFY screenSaverBgChanged)
    Q_PROPERTY(QString screenSaverImg READ screenSaverImg NOTIFY screenSaverImgChanged)
    Q_PROPERTY(Diagnostics* diagnostics READ diagnostics NOTIFY diagnosticsChanged)
    Q_PROPERTY(manager::Update* update READ update NOTIFY updateChanged)
    // The maintenance login refuses PINs for a while after too many wrong ones.
    Q_PROPERTY(bool pinLocked READ pinLocked NOTIFY pinLockedChanged)

public:
    // Every configuration key that has a default, with it (ConfigKeys).
    static const QMap<QString, QVariant> Defaults;

    static const QString MainQml;
    static const QString TranslationFile;
    static const QString ValidSound;
    static const QString InvalidSound;

    // How long temporary screens stay and the delays of the power and test flows.
    struct Timing {
        int startupScreenMs = 10000;
        int initScreenMs = 30000; // re-checks the terminal while it initialises
        int powerScreenMs = 30000; // reboot, shutdown, exit
        int loginScreenMs = 15000;
        int exitDelayMs = 2000;
        int testRestartMs = 1000; // terminal started again after a card test
    };

    // What the root object reaches on the host, with the production defaults.
    struct Environment {
        Terminal::Environment terminal;
        // Empty: "events.ini" beside the program.
        QString eventLogPath;
        QString translationFile = TranslationFile;
        int sessionTimeoutMs = SessionManager::SessionTimeoutMs;
        int pinLockMs = SessionManager::PinLockMs;
        int powerRequestDelayMs = manager::Inspector::PowerRequestDelayMs;
        int mqttRetryMs = 3000;
        Timing timing;
    };

    explicit GUIManager(Config& config);
    GUIManager(Config& config, const Environment& environment);
    ~GUIManager() override;

    // Loads the main QML file, becomes a child of its window, applies "gui/locale" and logs the
    // start in the event log.
    void load();
    // Applies the "log/" keys to the process-wide log handler (creating it on first use).
    void initLog();

    QString screen() const { return m_screen; }
    QString deviceId() const;
    QString language() const { return m_language; }
    QString dynTr() const { return QString(); }
    QString message() const { return m_message; }
    bool showCursor() const;
    bool showErrorDesc() const;
    int displayOffMin() const;
    int shutdownDelaySec() const;
    QColor screenSaverBg() const;
    QString screenSaverImg() const;
    Diagnostics* diagnostics() { return &m_diagnostics; }
    manager::Update* update() { return m_terminal.update(); }
    bool pinLocked() const { return m_sessionManager.pinLocked(); }

    // The setters write the configuration store only; the change signal follows from the store.
    void setShowCursor(bool value);
    void setShowErrorDesc(bool value);
    void setDisplayOffMin(int value);
    void setShutdownDelaySec(int value);

    Q_INVOKABLE void setLanguage(const QString& name);
    void setMessage(const QString& text);

    // The owned parts, for the program's wiring and for inspection.
    QQmlApplicationEngine& engine() { return *m_engine; }
    manager::MqttClient& mqtt() { return m_mqtt; }
    manager::Inspector& inspector() { return m_inspector; }
    Terminal& terminal() { return m_terminal; }
    SessionManager& sessionManager() { return m_sessionManager; }
    EventManager& eventManager() { return m_eventManager; }
    const QTimer& screenTimer() const { return m_screenTimer; }
    const QTimer& displayOffTimer() const { return m_displayOffTimer; }

    // The messages of the terminal's MQTT interface.
    QJsonObject infoMessage() const { return m_mqttInterface.infoMessage(); }
    QJsonObject statusMessage() { return m_mqttInterface.statusMessage(); }
    // The configuration with passwords, PINs and the passwords of URLs masked.
    QJsonObject configMessage() const { return m_mqttInterface.configMessage(); }

public slots:
    // Forwarded to the maintenance login.
    void settingsLoginRequest(const QString& pin);
    void settingsLogoutRequest();

    // Screen selection. Without a time-out the screen stays until the next choice; with one
    // (ms) the idle screen is chosen again when it runs out.
    void setScreen(const QString& value);
    void setScreen(const QString& value, int timeout);
    void setIdleScreen();
    void setOutOfOrderScreen(const QString& message);
    void setMaintenanceScreen();

    // Power and exit, from the maintenance menu.
    void shutdownRequest();
    void rebootRequest();
    void exitRequest();

    void publishInfo() { m_mqttInterface.publishInfo(); }
    void publishStatus() { m_mqttInterface.publishStatus(); }
    void publishConfig() { m_mqttInterface.publishConfig(); }

signals:
    void screenChanged();
    void deviceIdChanged();
    void languageChanged();
    void messageChanged();
    void showCursorChanged();
    void showErrorDescChanged();
    void displayOffMinChanged();
    void shutdownDelaySecChanged();
    void screenSaverBgChanged();
    void screenSaverImgChanged();
    void diagnosticsChanged();
    void updateChanged();
    void settingsAccessGranted();
    void settingsAccessDenied();
    void pinLockedChanged();
    void errorOccured(const QString& error);

private:
    void initConfig();
    void initQml();
    void initMqtt();
    void initManagers();

    void onConfigChanged(const QMap<QString, QVariant>& changes);
    void onConfigFileChanged();
    void onShutdownDelayChanged();
    void onSessionActiveChanged();
    void onScreenChanged();
    void onScreenTimeout();
    // The transaction's screen while one is under way on a ready terminal, else the idle choice.
    void showIdleScreen(bool leavingLogin);
    // leavingLogin: the login page closes (time-out or toggle) and gives way to an error screen.
    void chooseIdleScreen(bool leavingLogin);
    void onDisplayOffTimeout();
    void onTerminalSessionStateChanged(Session::State prev, Session::State curr);
    void onTestFinished(const Test& test);
    void showTemporary(const QString& screen, int timeoutMs, const QString& message);
    ScreenRules::Situation situation() const;
    void apply(const ScreenRules::Choice& choice);
    void show(const ScreenRules::Showing& showing);

    // What the diagnostics read of the terminal and ask of it.
    QString serialNum() const override { return m_terminal.serialNum(); }
    manager::Network* network() override { return m_terminal.network(); }
    manager::MIOBoard* board() override { return m_terminal.board(); }
    manager::CardIssuer* cardIssuer() override { return m_terminal.cardIssuer(); }
    QString sessionState() const override;
    void stop() override { m_terminal.stop(); }
    Deferred<> cardMovementDone() const override;

    const Environment m_environment;
    QString m_screen;
    QString m_language;
    QString m_message;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQmlContext* m_rootContext;
    QTranslator m_translator;
    Config& m_config;
    manager::MqttClient m_mqtt;
    manager::Inspector m_inspector;
    Terminal m_terminal;
    Diagnostics m_diagnostics;
    QTimer m_screenTimer;
    QTimer m_displayOffTimer;
    SessionManager m_sessionManager;
    EventManager m_eventManager;
    MqttInterface m_mqttInterface;
    const ScreenRules m_screenRules;
    QTimer m_exitTimer;
};
