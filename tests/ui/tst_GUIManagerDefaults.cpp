#include "Common/Config.h"
#include "Common/Logger.h"
#include "peers/SimulatedBoard.h"
#include "support/FakeCommands.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"
#include "ui/GUIManager.h"

#include <QFile>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSettings>
#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

// Keeps the test's own process out of the host's system log and off standard error.
const QMap<QString, QVariant> kQuietOverrides {
    { QStringLiteral("log/syslog"), false },
    { QStringLiteral("log/stderr"), false },
};

// The root object's own lines, and the configuration printout, among those of every part it builds.
QStringList ownLines(const QStringList& lines)
{
    QStringList result;
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("[GUIManager] ")) || line.startsWith(QLatin1String("[Config] ")))
            result.append(line);
    }
    return result;
}

} // namespace

class TstGUIManagerDefaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void defaults_data();
    void defaults();
    void tableHasFiftyKeysInNineSections();
    void freshFileHoldsAllDefaults();
    void constructorAppliesLogKeysAndPrints_data();
    void constructorAppliesLogKeysAndPrints();
    void logChangeReappliesLogging();
    void otherChangesDoNotTouchLogging();
    void changeLineMasksSecrets();
    void fileEditIsAnnounced();

private:
    // Everything the root object reaches on the host inside the temporary directory; no
    // cameras, and the broker a port that never answers.
    GUIManager::Environment environment() const;
    void quieten(Config& config) const;

    std::unique_ptr<TestEnvironment> m_env;
    FakeCommands m_commands;
    QTcpServer m_deadEnd;
};

void TstGUIManagerDefaults::initTestCase()
{
    manager::Logger::instance()->setSyslog(false);
    // No OpenGL needed for the window that load() creates.
    QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    QVERIFY(m_commands.addTimedatectl());
    QVERIFY(m_deadEnd.listen(QHostAddress::LocalHost, 0));
}

GUIManager::Environment TstGUIManagerDefaults::environment() const
{
    GUIManager::Environment environment;
    environment.terminal.boardLibrary = QSharedPointer<SimulatedBoard>::create();
    environment.terminal.databasePath = m_env->filePath(QStringLiteral("terminal.db"));
    environment.terminal.settingsFile = m_env->filePath(QStringLiteral("card-bo.ini"));
    environment.terminal.clockConfigFile = m_env->filePath(QStringLiteral("timesyncd.conf"));
    environment.terminal.clockTempDir = m_env->path();
    environment.terminal.clockSyncProgram = QStringLiteral("true");
    environment.terminal.cameraListenAddress = QHostAddress::LocalHost;
    environment.eventLogPath = m_env->filePath(QStringLiteral("events.ini"));
    return environment;
}

void TstGUIManagerDefaults::quieten(Config& config) const
{
    config.addOverrides(kQuietOverrides);
    config.addOverrides({
        { QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1") },
        { QStringLiteral("mqtt/port"), int(m_deadEnd.serverPort()) },
        { QStringLiteral("cameras/alpr1"), QString() },
        { QStringLiteral("cameras/alpr2"), QString() },
        { QStringLiteral("cameras/ccr1"), QString() },
        { QStringLiteral("cameras/ccr2"), QString() },
        { QStringLiteral("terminal/deviceId"), m_env->filePath(QStringLiteral("serialnumber")) },
        { QStringLiteral("terminal/customsId"), m_env->filePath(QStringLiteral("customsId")) },
        { QStringLiteral("terminal/locationId"), m_env->filePath(QStringLiteral("locationId")) },
    });
}

void TstGUIManagerDefaults::init()
{
    m_env = std::make_unique<TestEnvironment>();
    QVERIFY(m_env->isValid());
}

void TstGUIManagerDefaults::cleanup()
{
    m_env.reset();
}

void TstGUIManagerDefaults::defaults_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");

    const auto row = [](const char* key, const QVariant& value) {
        QTest::newRow(key) << QString::fromLatin1(key) << value;
    };
    row("log/level", 2);
    row("log/syslog", true);
    row("log/stderr", true);
    row("log/color", false);
    row("mqtt/host", QStringLiteral("localhost"));
    row("mqtt/port", 1883);
    row("mqtt/username", QStringLiteral(""));
    row("mqtt/password", QStringLiteral(""));
    row("mqtt/base", QStringLiteral("oruv/ui"));
    row("gui/settingsPin", QStringLiteral("7305"));
    row("gui/showCursor", true);
    row("gui/locale", QStringLiteral("el_GR"));
    row("gui/displayOffMin", 3);
    row("gui/shutdownDelaySec", 60);
    row("gui/showErrorDesc", false);
    row("gui/screenSaverBg", QStringLiteral("black"));
    row("gui/screenSaverImg", QStringLiteral("qrc:/qml/images/Icons/logo.svg"));
    row("topics/blm", QStringLiteral("oruv/blm"));
    row("topics/board", QStringLiteral("oruv/board"));
    row("topics/inspector", QStringLiteral("oruv/inspector"));
    row("topics/network", QStringLiteral("oruv/network"));
    row("topics/device", QStringLiteral("oruv/device"));
    row("topics/rfid", QStringLiteral("oruv/rfid"));
    row("topics/dispenser", QStringLiteral("oruv/dispenser"));
    row("cameras/alpr1", QStringLiteral("https://oruv:plox@127.0.0.11:8000"));
    row("cameras/alpr2", QStringLiteral("https://oruv:plox@127.0.0.12:8000"));
    row("cameras/ccr1", QStringLiteral("https://oruv:plox@127.0.0.13:8000"));
    row("cameras/ccr2", QStringLiteral("https://oruv:plox@127.0.0.14:8000"));
    row("cameras/numberOfRetries", 3);
    row("cameras/triggerDelayMsec", 2000);
    row("cameras/responseTimeoutMsec", 5000);
    row("cameras/statusIntervalMsec", 60000);
    row("barrier/address", QStringLiteral("tcp://localhost:502"));
    row("barrier/timeout", 1000);
    row("barrier/retries", 3);
    row("barrier/unitId", 255);
    row("card-bo/url", QStringLiteral("https://127.0.0.1:9876"));
    row("card-bo/pubCert", QStringLiteral("/opt/certs/device.crt"));
    row("card-bo/privKey", QStringLiteral("/opt/certs/device.key"));
    row("card-bo/rootCA", QStringLiteral("/opt/certs/rootCA.crt"));
    row("card-bo/ignoreSslErrors", true);
    row("card-bo/hbIntervalSec", 30);
    row("card-bo/hbPolicy", QStringLiteral("on-change"));
    row("card-bo/respTimeoutMsec", 5000);
    row("terminal/deviceId", QStringLiteral("/etc/serialnumber"));
    row("terminal/customsId", QStringLiteral("/etc/customsId"));
    row("terminal/locationId", QStringLiteral("/etc/locationId"));
    row("terminal/collectTimeoutSec", 60);
    row("esb/responseTimeoutMsec", 5000);
    row("esb/url", QStringLiteral(""));
}

void TstGUIManagerDefaults::defaults()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QVERIFY(GUIManager::Defaults.contains(key));
    const QVariant actual = GUIManager::Defaults.value(key);
    QCOMPARE(actual.userType(), value.userType());
    QCOMPARE(actual, value);
}

void TstGUIManagerDefaults::tableHasFiftyKeysInNineSections()
{
    QCOMPARE(GUIManager::Defaults.size(), 50);
    QSet<QString> sections;
    for (const QString& key : GUIManager::Defaults.keys())
        sections.insert(key.section(QLatin1Char('/'), 0, 0));
    QCOMPARE(sections,
        (QSet<QString> {
            "log", "mqtt", "gui", "topics", "cameras", "barrier", "card-bo", "terminal", "esb" }));
    QVERIFY(!GUIManager::Defaults.contains(QStringLiteral("topics/update")));
}

void TstGUIManagerDefaults::freshFileHoldsAllDefaults()
{
    Config config(m_env->configPath(), GUIManager::Defaults);

    const QString text = QString::fromUtf8(m_env->readFile(QStringLiteral("gui.conf")));
    QCOMPARE(text.count(
                 QRegularExpression(QStringLiteral("^\\[[a-z-]+\\]$"), QRegularExpression::MultilineOption)),
        9);
    QCOMPARE(text.count(QRegularExpression(
                 QStringLiteral("^[A-Za-z0-9]+=.*$"), QRegularExpression::MultilineOption)),
        50);
    for (const char* line : { "[log]\ncolor=false\nlevel=2\nstderr=true\nsyslog=true\n", "username=\n",
             "password=\n", "[esb]\nresponseTimeoutMsec=5000\nurl=\n", "ignoreSslErrors=true\n",
             "statusIntervalMsec=60000\n" }) {
        QVERIFY2(text.contains(QLatin1String(line)), line);
    }

    QCOMPARE(config.get(QStringLiteral("log/level")), QVariant(2));
    QCOMPARE(config.get(QStringLiteral("card-bo/ignoreSslErrors")), QVariant(true));
    QVERIFY(!config.get(QStringLiteral("topics/update")).isValid());
    QCOMPARE(config.get(QStringLiteral("topics/update")).toString(), QString());
    QCOMPARE(config.keys(), GUIManager::Defaults.keys());
}

void TstGUIManagerDefaults::constructorAppliesLogKeysAndPrints_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("printed");
    // The level is applied before the configuration is printed.
    QTest::newRow("warnings only") << 1 << false;
    QTest::newRow("information") << 2 << true;
}

void TstGUIManagerDefaults::constructorAppliesLogKeysAndPrints()
{
    QFETCH(int, level);
    QFETCH(bool, printed);
    Config config(m_env->configPath(), GUIManager::Defaults);
    quieten(config);
    config.addOverrides({ { QStringLiteral("log/level"), level } });

    LogCapture log;
    GUIManager manager(config, environment());
    manager.load();
    manager::Logger* logger = manager::Logger::instance();
    QCOMPARE(logger->getSyslog(), false);
    QCOMPARE(logger->getStderr(), false);
    QVERIFY(QLoggingCategory::defaultCategory()->isWarningEnabled());
    QCOMPARE(QLoggingCategory::defaultCategory()->isInfoEnabled(), printed);

    const QString title = QStringLiteral("[Config]  SETTINGS (") + m_env->configPath() + QStringLiteral(")");
    QCOMPARE(log.count(title), printed ? 1 : 0);
    QCOMPARE(log.count(QStringLiteral("[Config]  log/syslog")), printed ? 1 : 0);
    // load() hands the root object to the main window.
    QVERIFY(manager.parent() != nullptr);
    QCOMPARE(manager.parent(), manager.engine().rootObjects().value(0));
}

void TstGUIManagerDefaults::logChangeReappliesLogging()
{
    Config config(m_env->configPath(), GUIManager::Defaults);
    quieten(config);
    GUIManager manager(config, environment());
    QVERIFY(!QLoggingCategory::defaultCategory()->isDebugEnabled());

    LogCapture log;
    config.set(QStringLiteral("log/level"), 3);
    QVERIFY(QLoggingCategory::defaultCategory()->isDebugEnabled());
    QCOMPARE(ownLines(log.texts(QtInfoMsg)),
        (QStringList { QStringLiteral("[GUIManager] Config changed : {\"log/level\":3}"),
            QStringLiteral("[GUIManager] Log configuration changed. Applying.") }));

    // set() drops the override of the key, so the stored value now rules.
    config.set(QStringLiteral("log/stderr"), false);
    config.set(QStringLiteral("log/syslog"), false);
    QCOMPARE(manager::Logger::instance()->getSyslog(), false);
    config.set(QStringLiteral("log/level"), 2);
    QVERIFY(!QLoggingCategory::defaultCategory()->isDebugEnabled());
}

void TstGUIManagerDefaults::otherChangesDoNotTouchLogging()
{
    Config config(m_env->configPath(), GUIManager::Defaults);
    quieten(config);
    GUIManager manager(config, environment());

    LogCapture log;
    config.set(QStringLiteral("barrier/timeout"), 2500);
    QCOMPARE(ownLines(log.texts(QtInfoMsg)),
        QStringList { QStringLiteral("[GUIManager] Config changed : {\"barrier/timeout\":2500}") });
}

void TstGUIManagerDefaults::changeLineMasksSecrets()
{
    Config config(m_env->configPath(), GUIManager::Defaults);
    quieten(config);
    GUIManager manager(config, environment());

    LogCapture log;
    config.fromJson(QJsonDocument::fromJson(R"({"mqtt": {"password": "s3cr3t-pass", "port": 1884},
                                                "cameras": {"alpr2": "https://oruv:other-pass@127.0.0.12:8000"}})")
                        .object());
    QCOMPARE(ownLines(log.texts(QtInfoMsg)),
        (QStringList { QStringLiteral("[GUIManager] Config changed : "
                                      "{\"cameras/alpr2\":\"https://oruv:****@127.0.0.12:8000\","
                                      "\"mqtt/password\":\"****\",\"mqtt/port\":1884}"),
            QStringLiteral("[GUIManager] MQTT configuration changed. Applying.") }));
    for (const QString& line : log.texts())
        QVERIFY2(!line.contains(QLatin1String("-pass")), qPrintable(line));
}

void TstGUIManagerDefaults::fileEditIsAnnounced()
{
    Config config(m_env->configPath(), GUIManager::Defaults);
    quieten(config);
    GUIManager manager(config, environment());

    LogCapture log;
    QSettings edit(m_env->configPath(), QSettings::IniFormat);
    edit.setValue(QStringLiteral("mqtt/password"), QStringLiteral("s3cr3t-pass"));
    edit.sync();
    QTRY_VERIFY_WITH_TIMEOUT(
        log.count(QStringLiteral("[GUIManager] Config changed : ")) == 1, TestTime::signal());

    const QStringList lines = ownLines(log.texts());
    QCOMPARE(lines.first(), QStringLiteral("[GUIManager] WARN: Configuration file changed!"));
    QCOMPARE(ownLines(log.texts(QtWarningMsg)).size(), 1);
    QCOMPARE(lines.at(2), QStringLiteral("[Config]  SETTINGS (") + m_env->configPath() + QStringLiteral(")"));
    // The printout first, then the change, which applies the MQTT settings again.
    const int changed
        = lines.indexOf(QStringLiteral("[GUIManager] Config changed : {\"mqtt/password\":\"****\"}"));
    QVERIFY(changed > lines.indexOf(QStringLiteral("[Config]  mqtt/password               : ****")));
    QCOMPARE(lines.mid(changed + 1),
        QStringList { QStringLiteral("[GUIManager] MQTT configuration changed. Applying.") });
    for (const QString& line : log.texts())
        QVERIFY2(!line.contains(QLatin1String("s3cr3t")), qPrintable(line));
}

QTEST_MAIN(TstGUIManagerDefaults)
#include "tst_GUIManagerDefaults.moc"
