#pragma once

#include "Common/Config.h"
#include "Common/Logger.h"
#include "Common/MqttClient.h"
#include "backend/CardBO.h"
#include "backend/Database.h"
#include "gate/Session.h"
#include "gate/Terminal.h"
#include "peers/BarrierController.h"
#include "peers/BoardServices.h"
#include "peers/DeviceServices.h"
#include "peers/SimulatedBoard.h"
#include "support/Broker.h"
#include "support/FakeCommands.h"
#include "support/LogCapture.h"
#include "support/MqttRecorder.h"
#include "support/TestEnvironment.h"
#include "ui/GUIManager.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTcpServer>
#include <QtTest>

#include <memory>

// The operator interface's root object in a whole simulated lane: a real broker with the
// simulated RFID reader and card dispenser, the board's services (inspector, network, update,
// GPS), the barrier's Modbus server, the board in memory (button on input 0, loop on input 1),
// id files, configuration and event log in a temporary directory, fake time-keeping commands,
// no cameras and the back office unreachable on loopback. A recorder keeps every message below
// the terminal's base topic and a peer client sends requests. Build the root object with
// makeGui() once the lane is started (startLane()), or without a lane for offline tests.
class GuiRig {
public:
    static constexpr int StartTimeoutMs = 15000;
    static constexpr int StepTimeoutMs = 8000;
    static constexpr int ButtonPin = 0;
    static constexpr int LoopPin = 1;
    static constexpr int ProbeWaitMs = 1000;
    static const char* base() { return "oruv/ui"; }

    struct Shown {
        QString screen;
        QString message;
        bool operator==(const Shown& other) const
        {
            return screen == other.screen && message == other.message;
        }
    };

    // The log handler exists before the capture, so that the capture sees every line.
    struct QuietLogger {
        QuietLogger()
        {
            manager::Logger::instance()->setSyslog(false);
            manager::Logger::instance()->setStderr(verbose());
        }
    } quietLogger;
    LogCapture log;
    TestEnvironment env;
    FakeCommands commands;
    Broker broker;
    DeviceServices services;
    BoardServices boardServices;
    BarrierController barrier;
    QSharedPointer<SimulatedBoard> board { new SimulatedBoard };
    MqttRecorder recorder { QStringLiteral("oruv/ui/#") };
    manager::MqttClient peer;
    // A port that takes connections and never answers: the root object's client gets nowhere
    // without a lane, and no real broker of the host is ever reached.
    QTcpServer deadEnd;
    GUIManager::Environment environment;
    std::unique_ptr<Config> config;
    std::unique_ptr<GUIManager> gui;
    // Every screen change with the message shown at that moment.
    QList<Shown> shown;
    int m_probes = 0;

    // ZELK_TEST_VERBOSE=1 lets the program's log through to standard error.
    static bool verbose() { return qEnvironmentVariableIntValue("ZELK_TEST_VERBOSE") != 0; }

    GuiRig()
    {
        env.writeFile(QStringLiteral("timesyncd.conf"), "[Time]\nNTP=127.0.0.1\n");
        services.setTiming(0, 100, 100);
        commands.addTimedatectl();
        barrier.start();
        deadEnd.listen(QHostAddress::LocalHost, 0);
        peer.setClientId(QStringLiteral("gui-rig-peer"));
        peer.setRetryMillis(200);
        writeId(QStringLiteral("serialnumber"), "GATE-IN-1\n");
        writeId(QStringLiteral("customsId"), "42\n");
        writeId(QStringLiteral("locationId"), "7\n");

        Terminal::Environment& terminal = environment.terminal;
        terminal.boardLibrary = board;
        terminal.databasePath = env.filePath(QStringLiteral("terminal.db"));
        terminal.settingsFile = env.filePath(QStringLiteral("card-bo.ini"));
        terminal.clockConfigFile = env.filePath(QStringLiteral("timesyncd.conf"));
        terminal.clockTempDir = env.path();
        terminal.clockSyncProgram = QStringLiteral("true");
        terminal.rfidRequestTimeoutMs = 1000;
        terminal.dispenserRequestTimeoutMs = 1500;
        terminal.sensorTimeoutMs = 600;
        terminal.cardSearchTimeoutMs = 600;
        terminal.cameraListenAddress = QHostAddress::LocalHost;
        Engine::Timing timing;
        timing.permissionMs = 100;
        timing.barrierMs = 200;
        timing.resetMs = 300;
        timing.reprepareMs = 100;
        timing.retryMs = 400;
        terminal.engineTiming = timing;
        environment.eventLogPath = env.filePath(QStringLiteral("events.ini"));
        environment.mqttRetryMs = 300;
        environment.powerRequestDelayMs = 50;
    }

    ~GuiRig()
    {
        gui.reset();
        config.reset();
    }

    QString idPath(const QString& name) const { return env.filePath(QStringLiteral("ids/") + name); }

    bool writeId(const QString& name, const QByteArray& content)
    {
        QDir(env.path()).mkpath(QStringLiteral("ids"));
        return env.writeFile(QStringLiteral("ids/") + name, content);
    }

    void setApiKey(const QString& key)
    {
        QSettings settings(environment.terminal.settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("apiKey"), key);
        settings.sync();
    }

    QMap<QString, QVariant> settings() const
    {
        const bool lane = broker.isRunning();
        return {
            { "log/syslog", false },
            { "log/stderr", verbose() },
            { "mqtt/host", QStringLiteral("127.0.0.1") },
            { "mqtt/port", lane ? int(broker.port()) : int(deadEnd.serverPort()) },
            { "topics/rfid", DeviceServices::DefaultRfidBase },
            { "topics/dispenser", DeviceServices::DefaultDispenserBase },
            { "topics/inspector", InspectorService::DefaultBase },
            { "topics/network", NetworkService::DefaultBase },
            { "barrier/address", barrier.url() },
            { "barrier/timeout", 500 },
            { "barrier/retries", 0 },
            { "card-bo/url", "https://127.0.0.1:9/" },
            { "card-bo/rootCA", env.filePath("rootCA.crt") },
            { "card-bo/pubCert", env.filePath("device.crt") },
            { "card-bo/privKey", env.filePath("device.key") },
            { "cameras/alpr1", QString() },
            { "cameras/alpr2", QString() },
            { "cameras/ccr1", QString() },
            { "cameras/ccr2", QString() },
            { "cameras/triggerDelayMsec", 50 },
            { "terminal/deviceId", idPath("serialnumber") },
            { "terminal/customsId", idPath("customsId") },
            { "terminal/locationId", idPath("locationId") },
            { "terminal/collectTimeoutSec", 2 },
        };
    }

    // Broker, device and board services, recorder and peer up.
    bool startLane()
    {
        if (!broker.start())
            return false;
        services.start(broker.host(), broker.port());
        boardServices.start(broker.host(), broker.port());
        recorder.start(broker.host(), broker.port());
        peer.setHostname(broker.host());
        peer.setPort(broker.port());
        peer.connect();
        return QTest::qWaitFor(
            [this] {
                return services.isReady() && boardServices.isReady() && recorder.isReady()
                    && peer.isConnected();
            },
            StartTimeoutMs);
    }

    // Writes the configuration and builds the root object (which starts the terminal).
    GUIManager& makeGui(const QMap<QString, QVariant>& overrides = QMap<QString, QVariant>())
    {
        QMap<QString, QVariant> values = settings();
        for (auto it = overrides.constBegin(); it != overrides.constEnd(); ++it)
            values.insert(it.key(), it.value());
        env.writeConfig(values);
        config.reset(new Config(env.configPath(), GUIManager::Defaults));
        gui.reset(new GUIManager(*config, environment));
        QObject::connect(gui.get(), &GUIManager::screenChanged, gui.get(), [this] {
            shown.append(Shown { gui->screen(), gui->message() });
        });
        gui->terminal().barrier()->setPollInterval(200);
        gui->terminal().barrier()->setReconnectInterval(500);
        return *gui;
    }

    Terminal& terminal() { return gui->terminal(); }
    Session* session() { return gui->terminal().session(); }

    // The lane started with a registered terminal (API key stored) and the root object showing
    // the idle screen of a ready terminal.
    bool start(const QMap<QString, QVariant>& overrides = QMap<QString, QVariant>())
    {
        setApiKey(QStringLiteral("lane-key"));
        if (!startLane())
            return false;
        makeGui(overrides);
        // Ready, and its requests subscribed at the broker.
        return waitReady() && settle();
    }

    bool waitReady(int timeoutMs = StartTimeoutMs)
    {
        // The board's first poll takes the inputs' levels as they are; changes count after it.
        const int polls = board->calls(SimulatedBoard::GetLevel);
        return QTest::qWaitFor(
            [this, polls] {
                return board->calls(SimulatedBoard::GetLevel) >= polls + 2 && gui->mqtt().isConnected()
                    && terminal().state() == Terminal::Ready && session()->state() == Session::Idle
                    && (gui->screen() == QLatin1String("DispenseScreen")
                        || gui->screen() == QLatin1String("CollectScreen"));
            },
            timeoutMs);
    }

    bool waitScreen(const QString& screen, int timeoutMs = StepTimeoutMs)
    {
        return QTest::qWaitFor([this, screen] { return gui->screen() == screen; }, timeoutMs);
    }

    bool waitSession(Session::State state, int timeoutMs = StepTimeoutMs)
    {
        return QTest::qWaitFor([this, state] { return session()->state() == state; }, timeoutMs);
    }

    // Input levels as the board reports them; the board is polled every 100 ms.
    bool vehicleArrives()
    {
        board->setLevel(LoopPin, 1);
        return QTest::qWaitFor([this] { return terminal().loop()->isOccupied(); }, StepTimeoutMs);
    }

    bool pressButton()
    {
        board->setLevel(ButtonPin, 1);
        if (!QTest::qWaitFor([this] { return terminal().button()->isPressed(); }, StepTimeoutMs))
            return false;
        board->setLevel(ButtonPin, 0);
        return QTest::qWaitFor([this] { return !terminal().button()->isPressed(); }, StepTimeoutMs);
    }

    // A message from another client on `suffix` below the terminal's base.
    bool request(const QString& suffix, const QByteArray& payload = QByteArray())
    {
        return peer.publish(payload, QLatin1String(base()) + suffix, 0);
    }

    QList<MqttRecorder::Message> messages(const QString& suffix) const
    {
        return recorder.messages(QLatin1String(base()) + suffix);
    }

    // The last message on `suffix`, as an object; empty when there is none.
    QJsonObject last(const QString& suffix) const
    {
        const QList<MqttRecorder::Message> all = messages(suffix);
        return all.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(all.last().payload).object();
    }

    // Waits until every earlier request of the peer has been handled: requests are handled in
    // the order they arrive, so the answer to a last one marks the end of those before it. The
    // last one is a cancel with an id of its own (harmless while no card test runs), so that its
    // answer cannot be mistaken for any other message. A probe sent while the root object was
    // still renewing its subscriptions is lost: another one follows.
    bool settle()
    {
        for (int attempt = 0; attempt < StepTimeoutMs / ProbeWaitMs; ++attempt) {
            const QString id = QString::number(++m_probes);
            if (request(QStringLiteral("/test/cancel/request/probe") + id)
                && waitMessages(QStringLiteral("/test/cancel/response/probe") + id, 1, ProbeWaitMs))
                return true;
        }
        return false;
    }

    bool waitMessages(const QString& suffix, int count, int timeoutMs = StepTimeoutMs)
    {
        return QTest::qWaitFor([this, suffix, count] { return messages(suffix).size() >= count; }, timeoutMs);
    }
};
