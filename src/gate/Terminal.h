#pragma once

#include "backend/CardBO.h"
#include "backend/Database.h"
#include "backend/Transaction.h"
#include "devices/Barrier.h"
#include "devices/Button.h"
#include "devices/CardIssuer.h"
#include "devices/Dispenser.h"
#include "devices/Loop.h"
#include "devices/MIOBoard.h"
#include "devices/RFID.h"
#include "gate/CameraManager.h"
#include "gate/ControlTopics.h"
#include "gate/Engine.h"
#include "gate/Session.h"
#include "gate/TransactionReporter.h"
#include "system/Clock.h"
#include "system/Network.h"
#include "system/Update.h"

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

#include <memory>

class Config;

namespace manager {
class BoardLibrary;
class MqttClient;
} // namespace manager

// Root object of the gate: owns the device clients, the cameras, the
// back-office database and client, the one Session and the one Engine. Takes
// the terminal type from the dispenser's model, keeps the three ids current
// from their id files and decides readiness (state and reason). Listens to the
// "oruv/ui/..." control topics. Main thread only.
//
// Every part is a member, declared after what it depends on, so it is built
// after and destroyed before them; the engine, whose class follows the type,
// is the one part held through a pointer. A part that needs the terminal itself
// sees it through that part's own Host interface, implemented here; an engine
// may be built on any terminal, the other parts only by their own.
class Terminal : public QObject,
                 public Engine::Host,
                 private Backend::CardBO::Host,
                 private ControlTopics::Host,
                 private TransactionReporter::Host {
    Q_OBJECT
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QString serialNum READ serialNum NOTIFY serialNumChanged)
    Q_PROPERTY(QString customsId READ customsId NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationId READ locationId NOTIFY locationIdChanged)
    Q_PROPERTY(QString customsName READ customsName NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationName READ locationName NOTIFY locationIdChanged)
    Q_PROPERTY(qint64 uptime READ uptime NOTIFY uptimeChanged)
    Q_PROPERTY(Session* session READ session NOTIFY sessionChanged)
    Q_PROPERTY(manager::RFID* rfid READ rfid CONSTANT)
    Q_PROPERTY(manager::Dispenser* dispenser READ dispenser CONSTANT)
    Q_PROPERTY(manager::Network* network READ network CONSTANT)
    Q_PROPERTY(manager::Update* update READ update CONSTANT)
    Q_PROPERTY(manager::MIOBoard* board READ board CONSTANT)
    Q_PROPERTY(manager::Clock* clock READ clock CONSTANT)
    Q_PROPERTY(manager::Button* button READ button CONSTANT)
    Q_PROPERTY(manager::Loop* loop READ loop CONSTANT)

public:
    enum State { Init = 0, Busy = 1, Ready = 2, Error = 3, Stopped = 4 };
    Q_ENUM(State)

    static const QString VendingType; // "CARD_VENDING_MACHINE"
    static const QString CollectionType; // "CARD_COLLECTION_MACHINE"

    // What the terminal reaches on the host, with the production defaults;
    // tests point every path into a temporary directory and shorten the waits.
    struct Environment {
        // Null: the vendor's board library.
        QSharedPointer<manager::BoardLibrary> boardLibrary;
        QString databasePath = QStringLiteral("terminal.db");
        // Empty: the per-user settings store of the back office.
        QString settingsFile;
        QString clockConfigFile = QString::fromLatin1(manager::Clock::ConfigFile);
        // Empty: the system's temporary directory.
        QString clockTempDir;
        QString clockSyncProgram = QString::fromLatin1(manager::Clock::SyncProgram);
        int rfidRequestTimeoutMs = manager::RFID::DefaultRequestTimeoutMs;
        int dispenserRequestTimeoutMs = manager::Dispenser::DefaultRequestTimeoutMs;
        int sensorTimeoutMs = manager::CardIssuer::DefaultSensorTimeoutMs;
        int cardSearchTimeoutMs = manager::CardIssuer::DefaultCardSearchTimeoutMs;
        // Where the cameras' result posts are received, and the port of the
        // cameras' own interfaces.
        QHostAddress cameraListenAddress = QHostAddress(QHostAddress::AnyIPv4);
        int cameraDevicePort = VAXCamera::DefaultDevicePort;
        Engine::Timing engineTiming;
    };

    // Builds every member, loads the three ids and subscribes the control
    // topics. Nothing else is connected until start().
    Terminal(Config& config, manager::MqttClient& mqtt, QObject* parent = nullptr);
    Terminal(
        Config& config, manager::MqttClient& mqtt, const Environment& environment, QObject* parent = nullptr);
    ~Terminal() override;

    QString type() const override { return m_type; }
    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    QString serialNum() const override { return m_serialNum; }
    QString customsId() const override { return m_customsId; }
    QString locationId() const override { return m_locationId; }
    // Names of the stored records of the two ids; empty when there is none.
    QString customsName() const;
    QString locationName() const;
    // Whole seconds since the machine started (monotonic clock).
    qint64 uptime() const;

    // The parts, to act on them; the const forms only read.
    Session* session() override { return &m_session; }
    const Session* session() const { return &m_session; }
    // The running engine; null until the type is known.
    Engine* engine() override { return m_engine.get(); }
    const Engine* engine() const { return m_engine.get(); }
    manager::RFID* rfid() { return &m_rfid; }
    const manager::RFID* rfid() const { return &m_rfid; }
    manager::Dispenser* dispenser() override { return &m_dispenser; }
    const manager::Dispenser* dispenser() const { return &m_dispenser; }
    manager::CardIssuer* cardIssuer() override { return &m_cardIssuer; }
    const manager::CardIssuer* cardIssuer() const { return &m_cardIssuer; }
    manager::Barrier* barrier() { return &m_barrier; }
    const manager::Barrier* barrier() const { return &m_barrier; }
    manager::Network* network() { return &m_network; }
    const manager::Network* network() const { return &m_network; }
    manager::Update* update() { return &m_update; }
    const manager::Update* update() const { return &m_update; }
    manager::MIOBoard* board() { return &m_board; }
    const manager::MIOBoard* board() const { return &m_board; }
    manager::Clock* clock() { return &m_clock; }
    const manager::Clock* clock() const { return &m_clock; }
    manager::Button* button() override { return &m_button; }
    const manager::Button* button() const { return &m_button; }
    manager::Loop* loop() override { return &m_loop; }
    const manager::Loop* loop() const { return &m_loop; }
    manager::CameraManager* cameras() override { return &m_cameras; }
    const manager::CameraManager* cameras() const { return &m_cameras; }
    Backend::Database* database() { return &m_database; }
    const Backend::Database* database() const { return &m_database; }
    Backend::CardBO* cardBO() { return &m_cardBO; }
    const Backend::CardBO* cardBO() const { return &m_cardBO; }
    Config& config() override { return m_config; }
    const Config& config() const { return m_config; }

    static QString stateToStr(State state);
    // "QTN40317" -> vending, "QTK5521" -> collection, anything else empty.
    static QString modelToType(const QString& model);

    // The control topics, exact names.
    static const QString& ButtonTopic;
    static const QString& LoopPresentTopic;
    static const QString& LoopFreeTopic;
    static const QString& CameraTriggerTopic;
    static const QString& BarrierOpenTopic;
    static const QString& BarrierCloseTopic;

public slots:
    // From Init or Stopped only: connects, starts the back office and the
    // engine, and decides readiness.
    void start();
    // Not when already Stopped: reports a vehicle's transaction under way, stops
    // the back office and the engine (which stays), disconnects, and enters
    // Stopped ("User request").
    void stop();
    // The program ends: as stop(), but what is reported then is only queued for the
    // back office, to be sent at the next start.
    void shutdown();

signals:
    void typeChanged();
    void stateChanged();
    void serialNumChanged();
    void customsIdChanged();
    void locationIdChanged();
    void uptimeChanged();
    void updateProgress(QString oper, int progress);
    void sessionChanged();
    void sessionStarted();
    void sessionFinished();

private slots:
    void onFileChanged(const QString& path);
    void onDirChanged(const QString& dir);
    void onModelChanged();
    void onTypeChanged();
    void updateState();
    void onConfigChanged(const QMap<QString, QVariant>& changes);
    void onUpdateProgress();

private:
    void init();
    QString loadId(const QString& value);
    static bool fileRecentlyCreated(const QString& path);
    QString idFor(const QString& key) const;
    void reloadId(const QString& key);
    void setDeviceId(const QString& id);
    void setCustomsId(const QString& id);
    void setLocationId(const QString& id);
    void setType(const QString& type);
    std::unique_ptr<Engine> createEngine(const QString& type);
    void releaseEngine();
    bool checkBackend();
    bool checkHardware();
    bool checkData();
    bool checkEngine();
    void setState(State state, const QString& reason);
    void printState() const;
    void connectSignals();
    void disconnectSignals();
    void watchFile(const QString& path);
    void watchDirectory(const QString& path);

    // What the back-office client reads of the terminal and asks of it.
    Backend::Heartbeat::Status status() const override;
    void triggerUpdate(const QString& version, const QString& url, const QString& md5) override;
    // What the reporter sends of the session.
    Backend::Transaction::Ptr sessionTransaction(bool ok) const override;

    Config& m_config;
    QFileSystemWatcher m_watcher;
    manager::MqttClient& m_mqtt;
    manager::RFID m_rfid;
    manager::Dispenser m_dispenser;
    manager::CardIssuer m_cardIssuer;
    manager::Network m_network;
    manager::Update m_update;
    manager::MIOBoard m_board;
    manager::Barrier m_barrier;
    manager::Clock m_clock;
    manager::Button m_button;
    manager::Loop m_loop;
    manager::CameraManager m_cameras;
    Backend::Database m_database;
    Backend::CardBO m_cardBO;
    Session m_session;
    QString m_type;
    State m_state = Init;
    QString m_reason;
    QString m_serialNum;
    QString m_customsId;
    QString m_locationId;
    Engine::Timing m_engineTiming;
    std::unique_ptr<Engine> m_engine;
    QList<QMetaObject::Connection> m_connections;
    TransactionReporter m_reporter;
    // Last: the first to go, before anything its messages reach.
    ControlTopics m_controlTopics;
};
