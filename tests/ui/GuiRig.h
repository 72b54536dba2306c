#pragma once

#include "Common/Config.h"
#include "Common/Logger.h"
#include "Common/MqttClient.h"
#include "devices/DeviceRig.h"
#include "gate/LaneRig.h"
#include "gate/Session.h"
#include "gate/Terminal.h"
#include "peers/BoardServices.h"
#include "support/MqttRecorder.h"
#include "ui/GUIManager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTcpServer>
#include <QtTest>

#include <memory>

// The log handler exists before the lane's log capture, so that the capture sees every line.
struct QuietLogger {
    // ZELK_TEST_VERBOSE=1 lets the program's log through to standard error.
    static bool verbose() { return qEnvironmentVariableIntValue("ZELK_TEST_VERBOSE") != 0; }

    QuietLogger()
    {
        manager::Logger::instance()->setSyslog(false);
        manager::Logger::instance()->setStderr(verbose());
    }
};

// The operator interface's root object in a whole simulated lane (see LaneParts), with the
// board's services (inspector, network, update, GPS), an event log in the temporary directory
// and no cameras. A recorder keeps every message below the terminal's base topic and a peer
// client sends requests. Build the root object with makeGui() once the lane is started
// (startLane()), or without a lane for offline tests.
class GuiRig : private QuietLogger, public LaneParts {
public:
    static const char* base() { return "oruv/ui"; }
    using QuietLogger::verbose;

    struct Shown {
        QString screen;
        QString message;
        bool operator==(const Shown& other) const
        {
            return screen == other.screen && message == other.message;
        }
    };

    BoardServices boardServices;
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

    GuiRig()
    {
        env.writeFile(QStringLiteral("timesyncd.conf"), "[Time]\nNTP=127.0.0.1\n");
        deadEnd.listen(QHostAddress::LocalHost, 0);
        peer.setClientId(QStringLiteral("gui-rig-peer"));
        peer.setRetryMillis(200);
        fillEnvironment(environment.terminal);
        environment.eventLogPath = env.filePath(QStringLiteral("events.ini"));
        environment.mqttRetryMs = 300;
        environment.powerRequestDelayMs = 50;
    }

    ~GuiRig()
    {
        gui.reset();
        config.reset();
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
        QMap<QString, QVariant> values = laneSettings();
        values.insert("log/syslog", false);
        values.insert("log/stderr", verbose());
        values.insert("mqtt/host", QStringLiteral("127.0.0.1"));
        values.insert("mqtt/port", lane ? int(broker.port()) : int(deadEnd.serverPort()));
        values.insert("topics/inspector", InspectorService::DefaultBase);
        values.insert("topics/network", NetworkService::DefaultBase);
        for (const char* camera : { "cameras/alpr1", "cameras/alpr2", "cameras/ccr1", "cameras/ccr2" })
            values.insert(camera, QString());
        return values;
    }

    // Broker, device and board services, recorder and peer up.
    bool startLane()
    {
        if (!startServices(broker, services, peer))
            return false;
        boardServices.start(broker.host(), broker.port());
        recorder.start(broker.host(), broker.port());
        return QTest::qWaitFor(
            [this] {
                return services.isReady() && boardServices.isReady() && recorder.isReady()
                    && peer.isConnected();
            },
            TestTime::start());
    }

    // Writes the configuration and builds the root object (which starts the terminal).
    GUIManager& makeGui(const QMap<QString, QVariant>& overrides = QMap<QString, QVariant>())
    {
        writeSettings(settings(), overrides);
        config.reset(new Config(env.configPath(), GUIManager::Defaults));
        gui.reset(new GUIManager(*config, environment));
        QObject::connect(gui.get(), &GUIManager::screenChanged, gui.get(), [this] {
            shown.append(Shown { gui->screen(), gui->message() });
        });
        quickenBarrier(gui->terminal());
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

    bool waitReady(int timeoutMs = TestTime::start())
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

    bool waitScreen(const QString& screen, int timeoutMs = TestTime::step())
    {
        return QTest::qWaitFor([this, screen] { return gui->screen() == screen; }, timeoutMs);
    }

    bool waitSession(Session::State state, int timeoutMs = TestTime::step())
    {
        return QTest::qWaitFor([this, state] { return session()->state() == state; }, timeoutMs);
    }

    bool vehicleArrives() { return vehicleArrivesAt(terminal()); }
    bool pressButton() { return pressButtonOf(terminal()); }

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
        const int probeWaitMs = TestTime::scaled(1000);
        for (int attempt = 0; attempt < TestTime::step() / probeWaitMs; ++attempt) {
            const QString id = QString::number(++m_probes);
            if (request(QStringLiteral("/test/cancel/request/probe") + id)
                && waitMessages(QStringLiteral("/test/cancel/response/probe") + id, 1, probeWaitMs))
                return true;
        }
        return false;
    }

    bool waitMessages(const QString& suffix, int count, int timeoutMs = TestTime::step())
    {
        return QTest::qWaitFor([this, suffix, count] { return messages(suffix).size() >= count; }, timeoutMs);
    }
};
