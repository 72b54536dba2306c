/*
 * Runs the built terminal program and the lane simulator as real processes against a private
 * broker and checks what an outside peer sees over MQTT, what the program prints and what it
 * leaves on disk. Before each test, init brings up the environment, broker, lane simulator, a
 * recorder subscribed to oruv/ui/# and a publishing peer, in that order. startProgram then writes
 * ids, configuration and an optional API key, and starts the program. waitStatus and screensShown
 * read the recorder and the program's merged output. cleanup stops the processes first, then
 * resets the clients, the broker and the environment.
 */
#include "support/Broker.h"
#include "support/FakeCommands.h"
#include "support/FreePort.h"
#include "support/MqttRecorder.h"
#include "support/SyslogSink.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"

#include "Common/MqttClient.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace {

// Least time between two status requests in waitStatus; polls in between only reread what the
// recorder has.
constexpr int kRequestIntervalMs = 500;

} // namespace

// The whole program as a process against a real broker and the simulated lane (lane-sim), in a
// temporary working directory, its system log going to a private sink: it comes up, publishes
// its status and info, shows the screen that fits the terminal, and leaves its will when it dies.
class TstGUIManagerProcess : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void registeredTerminalComesUpReady();
    void unregisteredTerminalShowsInitPage();

private:
    // Writes the configuration (with `extra` keys) as `configName`, the ids and (optionally) the
    // back office's API key, then starts the program with `arguments`.
    void startProgram(bool registered, const QStringList& arguments,
        const QString& configName = QStringLiteral("gui.conf"),
        const QMap<QString, QVariant>& extra = QMap<QString, QVariant>());
    // Asks for the status until one satisfies `done`; the last status seen.
    QJsonObject waitStatus(const std::function<bool(const QJsonObject&)>& done);
    QStringList screensShown() const;
    QString output() const { return QString::fromUtf8(m_output); }

    // Read once from ZELK_BINARY in initTestCase; startProgram links or copies it into the working
    // directory on each start.
    QString m_binary;
    QString m_laneSim;
    // Given a timedatectl command once in initTestCase; cleanup does not reset it, so it lasts for
    // the whole test case.
    FakeCommands m_commands;
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<QProcess> m_lane;
    std::unique_ptr<QProcess> m_program;
    std::unique_ptr<SyslogSink> m_syslog;
    std::unique_ptr<MqttRecorder> m_recorder;
    std::unique_ptr<manager::MqttClient> m_peer;
    // Standard output and error of the program together, appended by the readyRead handler; init
    // empties it before each test.
    QByteArray m_output;
    // A fresh local port for each test, handed to lane-sim and written as barrier/address, so both
    // sides use the same port.
    quint16 m_barrierPort = 0;
    // Decided once; it also sets log/syslog in every configuration written.
    bool m_syslogSupported = false;
};

void TstGUIManagerProcess::initTestCase()
{
    m_binary = qEnvironmentVariable("ZELK_BINARY");
    m_laneSim = qEnvironmentVariable("ZELK_LANE_SIM");
    QVERIFY2(QFileInfo(m_binary).isExecutable(), "ZELK_BINARY names no program");
    QVERIFY2(QFileInfo(m_laneSim).isExecutable(), "ZELK_LANE_SIM names no program");
    // The whole test case stops here if the command cannot be provided.
    QVERIFY(m_commands.addTimedatectl());
    QString reason;
    m_syslogSupported = SyslogSink::isSupported(&reason);
    if (!m_syslogSupported)
        qWarning().noquote() << "No private system log here, the program logs to standard error only:"
                             << reason;
}

// Runs before each test; a failed QVERIFY returns at once, and cleanup resets only the members
// already made.
void TstGUIManagerProcess::init()
{
    m_env = std::make_unique<TestEnvironment>();
    QVERIFY(m_env->isValid());
    m_broker = std::make_unique<Broker>();
    QVERIFY(m_broker->start());

    m_barrierPort = FreePort::local();
    m_lane = std::make_unique<QProcess>();
    // Its log stays out of the way; it tells on standard output when it is ready.
    m_lane->setStandardErrorFile(QProcess::nullDevice());
    m_lane->setWorkingDirectory(m_env->path());
    // The lane simulator needs the broker's host and port, so the broker is started first.
    m_lane->start(m_laneSim,
        { "--host", m_broker->host(), "--port", QString::number(m_broker->port()), "--barrier-port",
            QString::number(m_barrierPort) });
    QVERIFY(m_lane->waitForStarted());
    // Blocks until lane-sim reports on standard output that it is ready, or TestTime::step() runs
    // out.
    QVERIFY(TestEnvironment::laneSimReady(*m_lane, TestTime::step()));

    // The wildcard covers status, info and the will, so every test reads them all from one
    // recorder.
    m_recorder = std::make_unique<MqttRecorder>(QStringLiteral("oruv/ui/#"));
    m_recorder->start(m_broker->host(), m_broker->port());
    m_peer = std::make_unique<manager::MqttClient>();
    m_peer->setHostname(m_broker->host());
    m_peer->setPort(m_broker->port());
    m_peer->setRetryMillis(200);
    m_peer->connect();
    // The tests publish requests right away; both clients must be connected first or those
    // requests could be lost.
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isReady() && m_peer->isConnected(), TestTime::step());
    m_output.clear();
}

// The program goes first, with kill, so it never disconnects cleanly; lane-sim gets one step to
// end after terminate before it is killed. The broker is reset after the clients, and the
// environment last.
void TstGUIManagerProcess::cleanup()
{
    if (m_program) {
        m_program->kill();
        m_program->waitForFinished();
        m_program.reset();
    }
    if (m_lane) {
        m_lane->terminate();
        if (!m_lane->waitForFinished(TestTime::step()))
            m_lane->kill();
        m_lane->waitForFinished();
        m_lane.reset();
    }
    m_peer.reset();
    m_recorder.reset();
    m_syslog.reset();
    m_broker.reset();
    m_env.reset();
}

void TstGUIManagerProcess::startProgram(bool registered, const QStringList& arguments,
    const QString& configName, const QMap<QString, QVariant>& extra)
{
    QDir(m_env->path()).mkpath(QStringLiteral("ids"));
    // The config below names these files by path under terminal/.
    QVERIFY(m_env->writeFile(QStringLiteral("ids/serialnumber"), "GATE-E2E-1\n"));
    QVERIFY(m_env->writeFile(QStringLiteral("ids/customsId"), "42\n"));
    QVERIFY(m_env->writeFile(QStringLiteral("ids/locationId"), "7\n"));
    QVERIFY(m_env->writeFile(QStringLiteral("timesyncd.conf"), "[Time]\nNTP=127.0.0.1\n"));
    QMap<QString, QVariant> config {
        { "log/syslog", m_syslogSupported },
        { "log/stderr", true },
        { "barrier/address", QStringLiteral("tcp://127.0.0.1:%1").arg(m_barrierPort) },
        { "card-bo/url", "https://127.0.0.1:9/" },
        { "card-bo/rootCA", m_env->filePath("rootCA.crt") },
        { "card-bo/pubCert", m_env->filePath("device.crt") },
        { "card-bo/privKey", m_env->filePath("device.key") },
        // No cameras: nothing of the program listens beyond loopback.
        { "cameras/alpr1", QString() },
        { "cameras/alpr2", QString() },
        { "cameras/ccr1", QString() },
        { "cameras/ccr2", QString() },
        { "terminal/deviceId", m_env->filePath("ids/serialnumber") },
        { "terminal/customsId", m_env->filePath("ids/customsId") },
        { "terminal/locationId", m_env->filePath("ids/locationId") },
    };
    // insert replaces a key already present, so `extra` overrides the defaults above, e.g. adds
    // mqtt/host and mqtt/port.
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        config.insert(it.key(), it.value());
    QVERIFY(m_env->writeConfig(config, configName));
    // Only a registered terminal gets an apiKey; the unregistered test leaves the store unwritten.
    if (registered) {
        // The back office's settings store of the user, below XDG_CONFIG_HOME.
        QSettings store(
            m_env->path() + QStringLiteral("/.xdg/config/oruv/zelk-card-bo.conf"), QSettings::IniFormat);
        store.setValue(QStringLiteral("apiKey"), QStringLiteral("e2e-key"));
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
    }

    // The program keeps its event log beside itself: it runs from a copy in the working directory.
    QVERIFY(QDir(m_env->path()).mkpath(QStringLiteral("bin")));
    const QString binary = m_env->filePath(QStringLiteral("bin/zelk-terminal-ui"));
    // A hard link is tried first; if link fails (for example across file systems) a full copy is
    // made.
    if (::link(QFile::encodeName(m_binary).constData(), QFile::encodeName(binary).constData()) != 0)
        QVERIFY(QFile::copy(m_binary, binary));

    QProcessEnvironment environment = m_env->processEnvironment();
    // Software rendering on the offscreen platform lets the QML interface run with no display.
    environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_program = std::make_unique<QProcess>();
    m_program->setProcessEnvironment(environment);
    m_program->setWorkingDirectory(m_env->path());
    // Merged, so one buffer holds every line that screensShown and the output checks look for.
    m_program->setProcessChannelMode(QProcess::MergedChannels);
    connect(m_program.get(), &QProcess::readyRead, this, [this] { m_output += m_program->readAll(); });
    // With a private sink, SyslogSink sets the program and arguments on the process itself.
    if (m_syslogSupported) {
        m_syslog = std::make_unique<SyslogSink>();
        QVERIFY2(m_syslog->start(), qPrintable(m_syslog->errorString()));
        m_syslog->setProgram(*m_program, binary, arguments);
    } else {
        m_program->setProgram(binary);
        m_program->setArguments(arguments);
    }
    m_program->start();
    QVERIFY(m_program->waitForStarted());
}

// Each poll reads the last status recorded; if none yet, or it fails `done`, a new empty request
// goes out once kRequestIntervalMs has passed. Waiting also ends when the program stops running or
// TestTime::process() runs out. Then the last status is returned unchecked, an empty object if
// none came.
QJsonObject TstGUIManagerProcess::waitStatus(const std::function<bool(const QJsonObject&)>& done)
{
    QJsonObject status;
    QElapsedTimer sent;
    // The caller checks the status it gets.
    [[maybe_unused]] const bool settled = QTest::qWaitFor(
        [&] {
            const QList<MqttRecorder::Message> all = m_recorder->messages(QStringLiteral("oruv/ui/status"));
            if (!all.isEmpty()) {
                status = QJsonDocument::fromJson(all.last().payload).object();
                if (done(status))
                    return true;
            }
            if (!sent.isValid() || sent.elapsed() >= kRequestIntervalMs) {
                m_peer->publish(QByteArray(), QStringLiteral("oruv/ui/status/get"));
                sent.start();
            }
            return m_program->state() != QProcess::Running;
        },
        TestTime::process());
    return status;
}

// From a line "... [GUIManager] Setting screen : InitPage " it takes "InitPage"; lines without the
// marker are skipped, in output order.
QStringList TstGUIManagerProcess::screensShown() const
{
    QStringList screens;
    const QString marker = QStringLiteral("[GUIManager] Setting screen : ");
    for (const QString& line : output().split(QLatin1Char('\n'))) {
        const int at = line.indexOf(marker);
        if (at >= 0)
            screens << line.mid(at + marker.size()).trimmed();
    }
    return screens;
}

void TstGUIManagerProcess::registeredTerminalComesUpReady()
{
    // The broker is given on the command line; the file's own values stay the defaults.
    startProgram(true, { "-H", m_broker->host(), "-P", QString::number(m_broker->port()) });

    // Waits for state 2 and nothing more; the fields below must already hold in that same status.
    const QJsonObject status = waitStatus([](const QJsonObject& s) { return s.value("state").toInt() == 2; });
    // On failure the last 4000 characters of output go into the message.
    QVERIFY2(status.value("state").toInt() == 2, qPrintable(output().right(4000)));
    QCOMPARE(status.value("service"), QJsonValue(true));
    QCOMPARE(status.value("error"), QJsonValue(""));
    QCOMPARE(status.value("occupied"), QJsonValue(false));
    QCOMPARE(status.value("technician"), QJsonValue(false));

    // Counted before asking, so the wait below needs a new info message, not one sent at start-up.
    const int infos = m_recorder->messages(QStringLiteral("oruv/ui/info")).size();
    m_peer->publish(QByteArray(), QStringLiteral("oruv/ui/info/get"));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_recorder->messages(QStringLiteral("oruv/ui/info")).size() > infos, TestTime::step());
    const QJsonObject info
        = QJsonDocument::fromJson(m_recorder->messages(QStringLiteral("oruv/ui/info")).last().payload)
              .object();
    QCOMPARE(info.value("version"), QJsonValue("0.0.3-60-g6fa1c8b"));
    QCOMPARE(info.value("terminal").toObject().value("serialNum"), QJsonValue("GATE-E2E-1"));
    QCOMPARE(info.value("terminal").toObject().value("customsId"), QJsonValue("42"));
    QCOMPARE(info.value("terminal").toObject().value("type"), QJsonValue("CARD_VENDING_MACHINE"));

    // The driver's idle screen of a card-vending terminal.
    QTRY_COMPARE_WITH_TIMEOUT(
        screensShown().value(screensShown().size() - 1), QStringLiteral("DispenseScreen"), TestTime::step());
    // The first screen after start-up, with its timeout in the text.
    QCOMPARE(screensShown().value(0), QStringLiteral("Busy (timeout=10000 msec)"));
    QVERIFY(output().contains(QLatin1String("[GUIManager] Connected to MQTT broker")));
    QVERIFY(!output().contains(QLatin1String("ERROR: Failed to load")));
    QVERIFY(!output().contains(QLatin1String("qrc:/qml/main.qml: ")));
    // Exactly one such line in the sink.
    if (m_syslogSupported) {
        QTRY_VERIFY_WITH_TIMEOUT(
            m_syslog->messages().filter(QStringLiteral("[GUIManager] Connected to MQTT broker")).size() == 1,
            TestTime::step());
    }

    // Its configuration file and event log in the working directory and beside the program.
    QVERIFY(QFileInfo::exists(m_env->filePath(QStringLiteral("terminal.db"))));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_env->readFile(QStringLiteral("bin/events.ini")).contains("Application started"), TestTime::step());

    // Gone without a word: the broker tells the others with the will.
    m_recorder->clear();
    // kill gives the program no chance to disconnect, so the broker sends its will.
    m_program->kill();
    QVERIFY(m_program->waitForFinished());
    QTRY_VERIFY_WITH_TIMEOUT(
        !m_recorder->messages(QStringLiteral("oruv/ui/status")).isEmpty(), TestTime::step());
    QCOMPARE(m_recorder->messages(QStringLiteral("oruv/ui/status")).last().payload,
        QByteArray("{\"service\": false}"));
}

void TstGUIManagerProcess::unregisteredTerminalShowsInitPage()
{
    // Everything from a configuration file named on the command line.
    startProgram(false, { "-f", "lane.conf" }, QStringLiteral("lane.conf"),
        { { "mqtt/host", m_broker->host() }, { "mqtt/port", int(m_broker->port()) } });

    // Both the state and the error text must match before the wait ends.
    const QJsonObject status = waitStatus([](const QJsonObject& s) {
        return s.value("state").toInt() == 3
            && s.value("error").toString() == QLatin1String("Terminal not registered");
    });
    QVERIFY2(status.value("error").toString() == QLatin1String("Terminal not registered"),
        qPrintable(output().right(4000)));
    QCOMPARE(status.value("service"), QJsonValue(true));
    // The nested cardBo object carries its own state, 1 here.
    QCOMPARE(status.value("cardBo").toObject().value("state"), QJsonValue(1));
    QTRY_COMPARE_WITH_TIMEOUT(
        screensShown().value(screensShown().size() - 1), QStringLiteral("InitPage"), TestTime::step());
    QVERIFY(output().contains(QLatin1String("Using configuration file : lane.conf")));
    // The environment's configPath() stays absent: the configuration was written only as
    // lane.conf, and the program read that file.
    QVERIFY(!QFileInfo::exists(m_env->configPath()));
}

QTEST_MAIN(TstGUIManagerProcess)
#include "tst_GUIManagerProcess.moc"
