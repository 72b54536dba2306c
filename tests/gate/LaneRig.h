#pragma once

#include "Common/Config.h"
#include "Common/MqttClient.h"
#include "backend/CardBO.h"
#include "backend/Database.h"
#include "devices/DeviceRig.h"
#include "gate/Session.h"
#include "gate/Terminal.h"
#include "gate/VAXReading.h"
#include "peers/BarrierController.h"
#include "peers/CardMemory.h"
#include "peers/DeviceServices.h"
#include "peers/FakeCameras.h"
#include "peers/SimulatedBoard.h"
#include "support/Broker.h"
#include "support/FakeCommands.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"

#include <QDir>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

// Every state the session enters, in order.
struct StateLog {
    QList<Session::State> states;
    explicit StateLog(Session* session)
    {
        QObject::connect(
            session, &Session::stateChanged, [this](Session::State, Session::State curr) { states << curr; });
    }

    // The session has gone on from `state`, the last one it reached.
    bool leaves(Session::State state, int timeoutMs)
    {
        return QTest::qWaitFor(
            [this, state] { return !states.isEmpty() && states.last() != state; }, timeoutMs);
    }
};

// The parts of a simulated lane that every rig around a Terminal shares: a
// real broker with the simulated RFID reader and dispenser, the barrier's
// Modbus server, the board in memory (button on input 0, loop on input 1), id
// files and configuration in a temporary directory, fake time-keeping
// commands, and the back office unreachable on loopback.
class LaneParts {
public:
    static constexpr int CollectTimeoutSec = 2;
    // The back-office client's first tick after the terminal starts.
    static constexpr int CardBOFirstTickMs = 50;
    static constexpr int ButtonPin = 0;
    static constexpr int LoopPin = 1;

    static Engine::Timing fastTiming()
    {
        Engine::Timing timing;
        timing.permissionMs = 100;
        timing.barrierMs = 200;
        timing.resetMs = 300;
        timing.reprepareMs = 100;
        timing.retryMs = 400;
        return timing;
    }

    LogCapture log;
    TestEnvironment env;
    FakeCommands commands;
    Broker broker;
    DeviceServices services;
    BarrierController barrier;
    QSharedPointer<SimulatedBoard> board { new SimulatedBoard };

    LaneParts()
    {
        services.setTiming(0, 100, 100);
        commands.addTimedatectl();
        barrier.start();
        writeId(QStringLiteral("serialnumber"), "GATE-IN-1\n");
        writeId(QStringLiteral("customsId"), "42\n");
        writeId(QStringLiteral("locationId"), "7\n");
    }

    QString idPath(const QString& name) const { return env.filePath(QStringLiteral("ids/") + name); }

    bool writeId(const QString& name, const QByteArray& content)
    {
        QDir(env.path()).mkpath(QStringLiteral("ids"));
        return env.writeFile(QStringLiteral("ids/") + name, content);
    }

protected:
    // The terminal's files, board and quick timeouts, all within the lane.
    void fillEnvironment(Terminal::Environment& environment) const
    {
        environment.boardLibrary = board;
        environment.databasePath = env.filePath(QStringLiteral("terminal.db"));
        environment.settingsFile = env.filePath(QStringLiteral("card-bo.ini"));
        environment.clockConfigFile = env.filePath(QStringLiteral("timesyncd.conf"));
        environment.clockTempDir = env.path();
        environment.clockSyncProgram = QStringLiteral("true");
        // Time-outs of requests that the simulated devices answer: a loaded machine must not
        // reach them on a path that succeeds.
        environment.rfidRequestTimeoutMs = TestTime::scaled(1000);
        environment.dispenserRequestTimeoutMs = TestTime::scaled(1500);
        environment.sensorTimeoutMs = TestTime::scaled(600);
        environment.cardSearchTimeoutMs = TestTime::scaled(600);
        environment.cameraListenAddress = QHostAddress::LocalHost;
        environment.engineTiming = fastTiming();
    }

    // The configuration keys every terminal in this lane reads.
    QMap<QString, QVariant> laneSettings() const
    {
        return {
            { "topics/rfid", DeviceServices::DefaultRfidBase },
            { "topics/dispenser", DeviceServices::DefaultDispenserBase },
            { "barrier/address", barrier.url() },
            { "barrier/timeout", 500 },
            { "barrier/retries", 0 },
            { "card-bo/url", "https://127.0.0.1:9/" },
            { "card-bo/rootCA", env.filePath("rootCA.crt") },
            { "card-bo/pubCert", env.filePath("device.crt") },
            { "card-bo/privKey", env.filePath("device.key") },
            { "cameras/triggerDelayMsec", 50 },
            { "terminal/deviceId", idPath("serialnumber") },
            { "terminal/customsId", idPath("customsId") },
            { "terminal/locationId", idPath("locationId") },
            { "terminal/collectTimeoutSec", CollectTimeoutSec },
        };
    }

    // `values` with `overrides` replacing or adding keys, written as the configuration file.
    void writeSettings(QMap<QString, QVariant> values, const QMap<QString, QVariant>& overrides)
    {
        for (auto it = overrides.constBegin(); it != overrides.constEnd(); ++it)
            values.insert(it.key(), it.value());
        env.writeConfig(values);
    }

    static void quickenBarrier(Terminal& terminal)
    {
        terminal.barrier()->setPollInterval(200);
        terminal.barrier()->setReconnectInterval(500);
    }

    // Input levels as the board reports them; the board polls every 100 ms.
    bool vehicleArrivesAt(Terminal& terminal)
    {
        board->setLevel(LoopPin, 1);
        return QTest::qWaitFor([&terminal] { return terminal.loop()->isOccupied(); }, TestTime::step());
    }

    bool pressButtonOf(Terminal& terminal)
    {
        board->setLevel(ButtonPin, 1);
        if (!QTest::qWaitFor([&terminal] { return terminal.button()->isPressed(); }, TestTime::step()))
            return false;
        board->setLevel(ButtonPin, 0);
        return QTest::qWaitFor([&terminal] { return !terminal.button()->isPressed(); }, TestTime::step());
    }
};

// The whole simulated lane around one Terminal, with optional cameras on
// 127.0.0.11-14; the back office's transaction queue is the local database.
// Build the terminal with makeTerminal(), then start().
class LaneRig : public LaneParts {
public:
    manager::MqttClient mqtt;
    std::unique_ptr<FakeCameras> cameras;
    QStringList cameraNames;
    quint16 cameraServerPort = 0;
    std::unique_ptr<Config> config;
    std::unique_ptr<Terminal> terminal;
    Terminal::Environment environment;

    LaneRig()
    {
        mqtt.setClientId(QStringLiteral("lane-rig-terminal"));
        mqtt.setRetryMillis(500);
        fillEnvironment(environment);
    }

    ~LaneRig()
    {
        terminal.reset();
        config.reset();
    }

    // The configuration the terminal reads; `overrides` replace or add keys.
    QMap<QString, QVariant> settings() const
    {
        QMap<QString, QVariant> values = laneSettings();
        values.insert("topics/network", "lane/network");
        values.insert("card-bo/hbIntervalSec", 30);
        values.insert("cameras/responseTimeoutMsec", TestTime::scaled(1000));
        values.insert("cameras/statusIntervalMsec", 0);
        values.insert("cameras/numberOfRetries", 0);
        if (cameras) {
            const QMap<QString, QVariant> urls = cameras->config(cameraServerPort);
            for (const QString& name : cameraNames)
                values.insert("cameras/" + name, urls.value("cameras/" + name));
        }
        return values;
    }

    // The named cameras configured (of alpr1, alpr2, ccr1, ccr2 on
    // 127.0.0.11-14); those also in `missing` do not answer at all.
    bool addCameras(const QStringList& names, const QStringList& missing = QStringList())
    {
        cameras.reset(new FakeCameras);
        if (!cameras->start())
            return false;
        cameraServerPort = FreePort::local();
        cameras->setPostTarget(cameraServerPort);
        for (const QString& name : missing)
            cameras->camera(name)->stop();
        cameraNames = names;
        environment.cameraDevicePort = cameras->port();
        return true;
    }

    FakeCamera* camera(const QString& name) const { return cameras ? cameras->camera(name) : nullptr; }

    // The plate or container code the camera reports from now on.
    void setCameraText(const QString& name, const QString& text)
    {
        FakeCamera* fake = camera(name);
        QJsonObject reading = FakeCamera::defaultReading(fake->kind());
        reading.insert(fake->kind() == FakeCamera::Kind::Plate ? "plate" : "code", text);
        fake->setReading(reading);
    }

    // Writes the configuration and builds the terminal (not started).
    Terminal& makeTerminal(const QMap<QString, QVariant>& overrides = QMap<QString, QVariant>())
    {
        writeSettings(settings(), overrides);
        config.reset(new Config(env.configPath(), QMap<QString, QVariant>()));
        terminal.reset(new Terminal(*config, mqtt, environment));
        // The board's first poll reports every input as it stands; taken now,
        // so that it is not mistaken later for a vehicle leaving.
        terminal->board()->onGpiosMonitor();
        Backend::CardBO::Timing timing;
        timing.firstTickMs = CardBOFirstTickMs;
        timing.requestTimeoutMs = TestTime::scaled(1000);
        terminal->cardBO()->setTiming(timing);
        quickenBarrier(*terminal);
        terminal->cameras()->setResultWaitMsec(TestTime::scaled(1500));
        return *terminal;
    }

    // Broker and services up, the terminal's client connected, the card issuer
    // Ready; the terminal itself is not started.
    bool startLane(bool issuerReady = true)
    {
        if (!startServices(broker, services, mqtt))
            return false;
        return QTest::qWaitFor(
            [this, issuerReady] {
                return services.isReady() && mqtt.isConnected() && terminal
                    && (!issuerReady || terminal->cardIssuer()->state() == manager::CardIssuer::Ready)
                    && !terminal->dispenser()->model().isEmpty();
            },
            TestTime::start());
    }

    // The lane and the terminal started, the back office registered, the
    // engine in Idle with a card prepared (entrance) or accepting (exit).
    bool start(const QString& apiKey = QStringLiteral("lane-key"))
    {
        if (!terminal)
            makeTerminal();
        if (!apiKey.isEmpty())
            terminal->database()->setParam(QStringLiteral("apiKey"), apiKey);
        if (!startLane())
            return false;
        terminal->start();
        return QTest::qWaitFor(
            [this] { return terminal->state() == Terminal::Ready && session()->state() == Session::Idle; },
            TestTime::start());
    }

    // start(), then the card the entrance prepares on the reader: its uid, empty when none came.
    QString startWithCard()
    {
        if (!start() || !QTest::qWaitFor([this] { return !session()->cardId().isEmpty(); }, TestTime::step()))
            return QString();
        return session()->cardId();
    }

    Session* session() const { return terminal->session(); }
    Session::State state() const { return terminal->session()->state(); }
    CardPath& path() { return services.path(); }

    bool waitState(Session::State state, int timeoutMs = TestTime::step())
    {
        return QTest::qWaitFor([this, state] { return this->state() == state; }, timeoutMs);
    }

    // Input levels as the board reports them; the board polls every 100 ms.
    void setLoop(bool occupied) { board->setLevel(LoopPin, occupied ? 1 : 0); }
    bool vehicleArrives() { return vehicleArrivesAt(*terminal); }
    bool vehicleLeaves()
    {
        setLoop(false);
        return QTest::qWaitFor([this] { return !terminal->loop()->isOccupied(); }, TestTime::step());
    }
    bool pressButton() { return pressButtonOf(*terminal); }

    // The card the driver holds: the last one taken from the mouth.
    bool takeCard()
    {
        return QTest::qWaitFor([this] { return path().takeCard(); }, TestTime::step());
    }

    // A message on one of the terminal's control topics, from another client.
    bool publishControl(const QString& topic)
    {
        return services.dispenser().mqtt().publish(QByteArray(), topic, 1);
    }

    QList<Backend::Transaction::Ptr> transactions() const { return terminal->database()->transPending(); }

    // `count` vehicles, each coming, reaching `reached` and leaving, while a step of the idle lane
    // keeps failing: each time the log gains one more `failure` line.
    bool comeAndGo(int count, Session::State reached, const QString& failure)
    {
        for (int vehicle = 0; vehicle < count; ++vehicle) {
            const int failures = log.count(failure);
            if (!vehicleArrives() || !waitState(reached) || !vehicleLeaves() || !waitState(Session::Idle)
                || !QTest::qWaitFor([&] { return log.count(failure) > failures; }, TestTime::step()))
                return false;
        }
        return true;
    }

    // How many `line`s the log gains while every retry due now fires.
    int linesWithinRetry(const QString& line)
    {
        const int before = log.count(line);
        TestTime::afterDeadline(fastTiming().retryMs);
        return log.count(line) - before;
    }

    // A card as a driver brings it to the exit.
    static CardMemory zelkCard(const QString& uid, int customsId, int usageCounter = 1)
    {
        return zelkCardMemory(uid, customsId, usageCounter, QStringLiteral("7"));
    }
};
