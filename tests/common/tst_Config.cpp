#include "Common/Config.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <utime.h>

namespace {

using Values = QMap<QString, QVariant>;

const Values kDefaults {
    { QStringLiteral("log/level"), 2 },
    { QStringLiteral("log/stderr"), true },
    { QStringLiteral("mqtt/host"), QStringLiteral("localhost") },
    { QStringLiteral("mqtt/port"), 1883 },
    { QStringLiteral("mqtt/password"), QStringLiteral("") },
    { QStringLiteral("cameras/alpr1"), QStringLiteral("https://oruv:plox@127.0.0.11:8000") },
    { QStringLiteral("barrier/address"), QStringLiteral("tcp://localhost:502") },
};

// Records both signals of a store in the order they come.
class SignalLog : public QObject {
public:
    explicit SignalLog(Config& config)
    {
        connect(&config, &Config::configFileChanged, this, [this] { events.append(QStringLiteral("file")); });
        connect(&config, &Config::configChanged, this, [this](const Values& changes) {
            events.append(QStringLiteral("changed"));
            this->changes.append(changes);
        });
    }
    QStringList events;
    QList<Values> changes;
};

QByteArray iniText(const QString& level, const QString& host, const QString& port)
{
    return QStringLiteral("[log]\nlevel=%1\nstderr=true\n\n[mqtt]\nhost=%2\npassword=\nport=%3\n\n"
                          "[cameras]\nalpr1=https://oruv:plox@127.0.0.11:8000\n\n"
                          "[barrier]\naddress=tcp://localhost:502\n")
        .arg(level, host, port)
        .toUtf8();
}

} // namespace

class TstConfig : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void firstStartWritesDefaults();
    void fileValuesAndTypes();
    void getLayers();
    void outsideEdit_data();
    void outsideEdit();
    void touchWithoutChangeIsSilent();
    void deletedFileKeepsValuesAndIsRestored();
    void setSameValue_data();
    void setSameValue();
    void setNewValue();
    void setSeveralAtOnce();
    void setRefusesNonScalarsAndMalformedKeys_data();
    void setRefusesNonScalarsAndMalformedKeys();
    void fromJsonApplies();
    void fromJsonIgnoresNonScalars_data();
    void fromJsonIgnoresNonScalars();
    void fromJsonNothingChanged();
    void toJsonShape();
    void contains_data();
    void contains();
    void keysAndLastModified();
    void printMasksSecrets();
    void maskedText_data();
    void maskedText();
    void maskedJson();
    void unwritableFileWarns();
    void unreadableFileWarns();
    void fileIsOwnerOnly_data();
    void fileIsOwnerOnly();
    void serializedDataIsRefused_data();
    void serializedDataIsRefused();
    void writtenValuesRoundTrip();
    void linkedFileStaysLinked();
    void handAddedEntriesSurviveASave_data();
    void handAddedEntriesSurviveASave();
    void noTemporaryDirectory();

private:
    std::unique_ptr<Config> makeConfig(const QByteArray& content = QByteArray());
    void editFile(const QString& mode, const QByteArray& content);

    std::unique_ptr<TestEnvironment> m_env;
};

void TstConfig::init()
{
    m_env = std::make_unique<TestEnvironment>();
    QVERIFY(m_env->isValid());
}

void TstConfig::cleanup()
{
    m_env.reset();
}

std::unique_ptr<Config> TstConfig::makeConfig(const QByteArray& content)
{
    if (!content.isNull())
        m_env->writeFile(QStringLiteral("gui.conf"), content);
    return std::make_unique<Config>(m_env->configPath(), kDefaults);
}

void TstConfig::editFile(const QString& mode, const QByteArray& content)
{
    const QString path = m_env->configPath();
    if (mode == QLatin1String("in place")) {
        QVERIFY(m_env->writeFile(QStringLiteral("gui.conf"), content));
    } else if (mode == QLatin1String("delete and create")) {
        QVERIFY(QFile::remove(path));
        QVERIFY(m_env->writeFile(QStringLiteral("gui.conf"), content));
    } else if (mode == QLatin1String("delete, pause, create")) {
        // Let the store see the file gone before it comes back.
        QFileSystemWatcher observer({ path });
        QSignalSpy gone(&observer, &QFileSystemWatcher::fileChanged);
        QVERIFY(QFile::remove(path));
        QVERIFY(gone.wait(TestTime::signal()));
        QCoreApplication::processEvents();
        QVERIFY(m_env->writeFile(QStringLiteral("gui.conf"), content));
    } else if (mode == QLatin1String("rename over")) {
        QVERIFY(m_env->writeFile(QStringLiteral(".gui.conf.swp"), content));
        QVERIFY(::rename(QFile::encodeName(m_env->filePath(QStringLiteral(".gui.conf.swp"))).constData(),
                    QFile::encodeName(path).constData())
            == 0);
    } else {
        QFAIL("unknown mode");
    }
}

void TstConfig::firstStartWritesDefaults()
{
    {
        LogCapture log;
        Config config(m_env->configPath(), kDefaults);
        QCOMPARE(log.texts(QtWarningMsg),
            QStringList { QStringLiteral("[Config] Creating default config file : ") + m_env->configPath() });
    }

    QSettings file(m_env->configPath(), QSettings::IniFormat);
    QCOMPARE(file.allKeys().size(), kDefaults.size());
    QCOMPARE(file.value(QStringLiteral("log/level")).toString(), QStringLiteral("2"));
    QCOMPARE(file.value(QStringLiteral("log/stderr")).toString(), QStringLiteral("true"));
    QCOMPARE(file.value(QStringLiteral("mqtt/password")).toString(), QString());
    const QByteArray text = m_env->readFile(QStringLiteral("gui.conf"));
    QVERIFY(text.contains("[log]\nlevel=2\nstderr=true\n"));
    QVERIFY(text.contains("password=\n"));

    // A second start finds the file and neither warns nor changes anything.
    LogCapture again;
    Config second(m_env->configPath(), kDefaults);
    QVERIFY(again.texts(QtWarningMsg).isEmpty());
    QCOMPARE(second.get(QStringLiteral("log/level")).userType(), int(QMetaType::Int));
}

void TstConfig::fileValuesAndTypes()
{
    auto config = makeConfig("[log]\nlevel=3\nstderr=true\n[mqtt]\nport=1883\nhost=broker, backup\n"
                             "[extra]\nnote=kept\n");
    // A differing file value replaces the default as text.
    QCOMPARE(config->get(QStringLiteral("log/level")).userType(), int(QMetaType::QString));
    QCOMPARE(config->get(QStringLiteral("log/level")).toInt(), 3);
    // An equal value written as text leaves the typed default in place.
    QCOMPARE(config->get(QStringLiteral("mqtt/port")).userType(), int(QMetaType::Int));
    QCOMPARE(config->get(QStringLiteral("log/stderr")).userType(), int(QMetaType::Bool));
    // An unquoted comma still gives one text.
    QCOMPARE(config->get(QStringLiteral("mqtt/host")).toString(), QStringLiteral("broker,backup"));
    QCOMPARE(config->get(QStringLiteral("extra/note")).toString(), QStringLiteral("kept"));
    // Keys the file lacks keep their defaults.
    QCOMPARE(
        config->get(QStringLiteral("barrier/address")).toString(), QStringLiteral("tcp://localhost:502"));
}

void TstConfig::getLayers()
{
    auto config = makeConfig();
    config->addOverrides(
        { { QStringLiteral("mqtt/port"), 1884 }, { QStringLiteral("config"), QStringLiteral("x.conf") } });
    QCOMPARE(config->get(QStringLiteral("mqtt/port")).toInt(), 1884);
    QCOMPARE(config->get(QStringLiteral("config")).toString(), QStringLiteral("x.conf"));
    config->addOverrides({ { QStringLiteral("mqtt/port"), 1885 } });
    QCOMPARE(config->get(QStringLiteral("mqtt/port")).toInt(), 1885);
    QVERIFY(!config->get(QStringLiteral("topics/update")).isValid());
    QCOMPARE(config->get(QStringLiteral("topics/update")).toString(), QString());
    // Overrides are never written.
    QVERIFY(!m_env->readFile(QStringLiteral("gui.conf")).contains("1885"));
    QVERIFY(!config->keys().contains(QStringLiteral("config")));
}

void TstConfig::outsideEdit_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("in place") << "in place";
    QTest::newRow("delete and create") << "delete and create";
    QTest::newRow("delete, pause, create") << "delete, pause, create";
    QTest::newRow("rename over") << "rename over";
}

void TstConfig::outsideEdit()
{
    QFETCH(QString, mode);
    auto config = makeConfig(iniText("2", "localhost", "1883"));
    SignalLog signalLog(*config);

    // Same size as before, right after the store read the file.
    editFile(mode, iniText("3", "localhost", "1884"));
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.events.size(), 2, TestTime::signal());
    QCOMPARE(signalLog.events, (QStringList { "file", "changed" }));
    QCOMPARE(signalLog.changes.at(0),
        (Values { { QStringLiteral("log/level"), QStringLiteral("3") },
            { QStringLiteral("mqtt/port"), QStringLiteral("1884") } }));
    QCOMPARE(config->get(QStringLiteral("mqtt/port")).toInt(), 1884);

    // The watch outlives the replacement: the next edit is seen too, and only once.
    editFile(mode, iniText("3", "broker.example", "1884"));
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.events.size(), 4, TestTime::signal());
    QCOMPARE(signalLog.changes.at(1),
        (Values { { QStringLiteral("mqtt/host"), QStringLiteral("broker.example") } }));

    // Own writes are not taken for outside edits, and the watch survives them.
    config->set(QStringLiteral("log/level"), 1);
    QCOMPARE(signalLog.events.size(), 5);
    editFile(mode, iniText("1", "broker.example", "1999"));
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.events.size(), 7, TestTime::signal());
    QCOMPARE(signalLog.changes.last(), (Values { { QStringLiteral("mqtt/port"), QStringLiteral("1999") } }));
    QCOMPARE(signalLog.events.mid(5), (QStringList { "file", "changed" }));
}

void TstConfig::touchWithoutChangeIsSilent()
{
    auto config = makeConfig(iniText("2", "localhost", "1883"));
    SignalLog signalLog(*config);

    QVERIFY(::utime(QFile::encodeName(m_env->configPath()).constData(), nullptr) == 0);
    editFile(QStringLiteral("in place"), iniText("2", "localhost", "1883"));
    // A real edit afterwards: the first signals seen must be its own.
    editFile(QStringLiteral("in place"), iniText("2", "localhost", "2000"));
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.events.size(), 2, TestTime::signal());
    QCOMPARE(signalLog.changes.first(), (Values { { QStringLiteral("mqtt/port"), QStringLiteral("2000") } }));
}

void TstConfig::deletedFileKeepsValuesAndIsRestored()
{
    auto config = makeConfig(iniText("3", "localhost", "1883"));
    SignalLog signalLog(*config);
    QVERIFY(QFile::remove(m_env->configPath()));
    QCOMPARE(config->get(QStringLiteral("log/level")).toInt(), 3);

    config->set(QStringLiteral("mqtt/host"), QStringLiteral("broker"));
    QVERIFY(QFile::exists(m_env->configPath()));
    const QByteArray text = m_env->readFile(QStringLiteral("gui.conf"));
    QVERIFY(text.contains("level=3"));
    QVERIFY(text.contains("host=broker"));

    // Watching again after the write.
    editFile(QStringLiteral("in place"), iniText("3", "broker", "1999"));
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.events.size(), 3, TestTime::signal());
    QCOMPARE(signalLog.events, (QStringList { "changed", "file", "changed" }));
}

void TstConfig::setSameValue_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("same int") << "mqtt/port" << QVariant(1883);
    QTest::newRow("int as text") << "mqtt/port" << QVariant(QStringLiteral("1883"));
    QTest::newRow("int as double") << "mqtt/port" << QVariant(1883.0);
    QTest::newRow("bool as text") << "log/stderr" << QVariant(QStringLiteral("true"));
    QTest::newRow("same text") << "mqtt/host" << QVariant(QStringLiteral("localhost"));
}

void TstConfig::setSameValue()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    auto config = makeConfig();
    config->addOverrides({ { key, QStringLiteral("override") } });
    QSignalSpy changed(config.get(), &Config::configChanged);
    QVERIFY(QFile::remove(m_env->configPath()));

    config->set(key, value);
    QCOMPARE(changed.count(), 0);
    // Nothing written, and the override survives.
    QVERIFY(!QFile::exists(m_env->configPath()));
    QCOMPARE(config->get(key).toString(), QStringLiteral("override"));
}

void TstConfig::setNewValue()
{
    auto config = makeConfig();
    config->addOverrides({ { QStringLiteral("mqtt/port"), 1999 } });
    SignalLog signalLog(*config);

    config->set(QStringLiteral("mqtt/port"), 2001);
    QCOMPARE(signalLog.events, QStringList { "changed" });
    QCOMPARE(signalLog.changes.first(), (Values { { QStringLiteral("mqtt/port"), 2001 } }));
    QCOMPARE(config->get(QStringLiteral("mqtt/port")), QVariant(2001));
    QVERIFY(m_env->readFile(QStringLiteral("gui.conf")).contains("port=2001"));

    config->set(QStringLiteral("new/key"), QStringLiteral("value"));
    QVERIFY(config->keys().contains(QStringLiteral("new/key")));
    QVERIFY(m_env->readFile(QStringLiteral("gui.conf")).contains("[new]\nkey=value"));

    // Nothing of the store's own writing comes back as an outside change: the next signals are
    // those of a real edit.
    QVERIFY(m_env->writeFile(QStringLiteral("gui.conf"), "[new]\nkey=edited\n"));
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.events.size(), 4, TestTime::signal());
    QCOMPARE(signalLog.events.mid(2), (QStringList { "file", "changed" }));
    QCOMPARE(signalLog.changes.last(), (Values { { QStringLiteral("new/key"), QStringLiteral("edited") } }));
}

// Several keys: the refused and the unchanged ones are left out, the rest is told in one change.
void TstConfig::setSeveralAtOnce()
{
    auto config = makeConfig();
    SignalLog signalLog(*config);
    LogCapture log;

    config->set(
        Values { { QStringLiteral("mqtt/port"), 2002 }, { QStringLiteral("new/key"), QStringLiteral("v") },
            { QStringLiteral("mqtt/host"), config->get(QStringLiteral("mqtt/host")) },
            { QStringLiteral("bad//key"), 1 }, { QStringLiteral("new/list"), QVariantList { 1 } } });
    QCOMPARE(signalLog.events, QStringList { "changed" });
    QCOMPARE(signalLog.changes.first(),
        (Values {
            { QStringLiteral("mqtt/port"), 2002 }, { QStringLiteral("new/key"), QStringLiteral("v") } }));
    QCOMPARE(log.texts(QtWarningMsg).size(), 2);
    const QByteArray file = m_env->readFile(QStringLiteral("gui.conf"));
    QVERIFY(file.contains("port=2002"));
    QVERIFY(file.contains("[new]\nkey=v"));

    // Nothing that changes anything: no signal.
    config->set(Values { { QStringLiteral("mqtt/port"), 2002 } });
    QCOMPARE(signalLog.events, QStringList { "changed" });
}

void TstConfig::setRefusesNonScalarsAndMalformedKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("invalid") << "mqtt/port" << QVariant();
    QTest::newRow("json null") << "mqtt/port" << QJsonValue(QJsonValue::Null).toVariant();
    QTest::newRow("list") << "mqtt/port" << QVariant(QVariantList { 1, 2 });
    QTest::newRow("map") << "mqtt/port" << QVariant(QVariantMap { { "a", 1 } });
    QTest::newRow("leading slash") << "/port" << QVariant(1);
    QTest::newRow("trailing slash") << "mqtt/" << QVariant(1);
    QTest::newRow("double slash") << "mqtt//port" << QVariant(1);
    // The file would hold these as serialized data, which reading refuses.
    QTest::newRow("date and time") << "mqtt/port" << QVariant(QDateTime::currentDateTimeUtc());
    QTest::newRow("url") << "mqtt/host" << QVariant(QUrl(QStringLiteral("mqtt://broker")));
    QTest::newRow("empty") << "" << QVariant(1);
}

void TstConfig::setRefusesNonScalarsAndMalformedKeys()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    auto config = makeConfig();
    QSignalSpy changed(config.get(), &Config::configChanged);
    const QStringList keysBefore = config->keys();

    LogCapture log;
    config->set(key, value);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(log.texts(QtWarningMsg).size(), 1);
    QVERIFY(log.texts(QtWarningMsg).first().startsWith(QLatin1String("[Config] WARN: Ignoring ")));
    QCOMPARE(config->get(QStringLiteral("mqtt/port")), QVariant(1883));
    QCOMPARE(config->keys(), keysBefore);
}

void TstConfig::fromJsonApplies()
{
    auto config = makeConfig();
    config->addOverrides({ { QStringLiteral("mqtt/port"), 1999 } });
    SignalLog signalLog(*config);

    const QJsonObject json = QJsonDocument::fromJson(R"({"mqtt": {"port": 1884, "host": "localhost"},
                                                          "extra": {"flag": true}})")
                                 .object();
    config->fromJson(json);
    QCOMPARE(signalLog.events, QStringList { "changed" });
    QCOMPARE(signalLog.changes.first(),
        (Values { { QStringLiteral("extra/flag"), true }, { QStringLiteral("mqtt/port"), 1884.0 } }));
    // The override still answers; the stored value is saved.
    QCOMPARE(config->get(QStringLiteral("mqtt/port")).toInt(), 1999);
    QCOMPARE(config->toJson().value(QStringLiteral("mqtt")).toObject().value(QStringLiteral("port")).toInt(),
        1884);
    const QByteArray text = m_env->readFile(QStringLiteral("gui.conf"));
    QVERIFY(text.contains("port=1884\n"));
    QVERIFY(text.contains("[extra]\nflag=true"));
    QVERIFY(config->keys().contains(QStringLiteral("extra/flag")));

    // set() drops the override.
    config->set(QStringLiteral("mqtt/port"), 1885);
    QCOMPARE(config->get(QStringLiteral("mqtt/port")).toInt(), 1885);
}

void TstConfig::fromJsonIgnoresNonScalars_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("warnings");

    QTest::newRow("null") << QByteArray(R"({"mqtt": {"port": null}})") << 1;
    QTest::newRow("array") << QByteArray(R"({"mqtt": {"port": [1884]}})") << 1;
    QTest::newRow("object") << QByteArray(R"({"mqtt": {"port": {"value": 1884}}})") << 1;
    QTest::newRow("section not an object") << QByteArray(R"({"mqtt": 1884})") << 1;
    QTest::newRow("key without slash") << QByteArray(R"({"port": 1884})") << 1;
    QTest::newRow("section null") << QByteArray(R"({"mqtt": null})") << 1;
    QTest::newRow("empty name") << QByteArray(R"({"mqtt": {"": 1884}})") << 1;
    QTest::newRow("empty section") << QByteArray(R"({"": {"port": 1884}})") << 1;
    QTest::newRow("mixed with a valid key")
        << QByteArray(R"({"mqtt": {"port": null, "host": "broker"}})") << 1;
}

void TstConfig::fromJsonIgnoresNonScalars()
{
    QFETCH(QByteArray, json);
    QFETCH(int, warnings);
    auto config = makeConfig();
    SignalLog signalLog(*config);
    const QStringList keysBefore = config->keys();

    LogCapture log;
    config->fromJson(QJsonDocument::fromJson(json).object());
    QCOMPARE(log.texts(QtWarningMsg).size(), warnings);

    // The port keeps its default: a null must never cut the terminal off its broker.
    QCOMPARE(config->get(QStringLiteral("mqtt/port")), QVariant(1883));
    QVERIFY(!m_env->readFile(QStringLiteral("gui.conf")).contains("@Invalid"));
    if (json.contains("broker")) {
        QCOMPARE(signalLog.changes,
            (QList<Values> { { { QStringLiteral("mqtt/host"), QStringLiteral("broker") } } }));
    } else {
        QVERIFY(signalLog.events.isEmpty());
        QCOMPARE(config->keys(), keysBefore);
    }
    // And a later file edit does not bring an invalid value back either.
    Config reread(m_env->configPath(), kDefaults);
    QCOMPARE(reread.get(QStringLiteral("mqtt/port")).toInt(), 1883);
}

void TstConfig::fromJsonNothingChanged()
{
    auto config = makeConfig();
    QSignalSpy changed(config.get(), &Config::configChanged);
    QVERIFY(QFile::remove(m_env->configPath()));
    config->fromJson(config->toJson());
    QCOMPARE(changed.count(), 0);
    QVERIFY(!QFile::exists(m_env->configPath()));
}

void TstConfig::toJsonShape()
{
    auto config = makeConfig("[log]\nlevel=3\n[General]\nloose=top\n[a]\nb\\c=deep\nb=shallow\n");
    config->addOverrides({ { QStringLiteral("mqtt/port"), 1999 } });
    const QJsonObject json = config->toJson();

    const QJsonObject log = json.value(QStringLiteral("log")).toObject();
    QCOMPARE(log.value(QStringLiteral("level")), QJsonValue(QStringLiteral("3")));
    QCOMPARE(log.value(QStringLiteral("stderr")), QJsonValue(true));
    // Stored values, not overrides.
    QCOMPARE(json.value(QStringLiteral("mqtt")).toObject().value(QStringLiteral("port")), QJsonValue(1883));
    // An entry outside any section stands beside the sections; deeper keys keep their rest.
    QCOMPARE(json.value(QStringLiteral("loose")), QJsonValue(QStringLiteral("top")));
    const QJsonObject a = json.value(QStringLiteral("a")).toObject();
    QCOMPARE(a.value(QStringLiteral("b")), QJsonValue(QStringLiteral("shallow")));
    QCOMPARE(a.value(QStringLiteral("b/c")), QJsonValue(QStringLiteral("deep")));
    QCOMPARE(json.keys(), (QStringList { "a", "barrier", "cameras", "log", "loose", "mqtt" }));
}

void TstConfig::contains_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("expected");

    QTest::newRow("barrier match") << QStringList { "barrier/address" } << "barrier\\/.+" << true;
    QTest::newRow("log no match") << QStringList { "barrier/address" } << "log\\/.+" << false;
    QTest::newRow("any of several") << QStringList { "gui/locale", "log/level" } << "log\\/.+" << true;
    QTest::newRow("unanchored") << QStringList { "xlog/level" } << "log\\/.+" << true;
    QTest::newRow("section only") << QStringList { "log/" } << "log\\/.+" << false;
    QTest::newRow("empty map") << QStringList {} << ".*" << false;
    QTest::newRow("bad pattern") << QStringList { "log/level" } << "log(" << false;
}

void TstConfig::contains()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, pattern);
    QFETCH(bool, expected);
    Values changes;
    for (const QString& key : keys)
        changes.insert(key, 1);
    QCOMPARE(Config::contains(changes, pattern), expected);
}

void TstConfig::keysAndLastModified()
{
    auto config = makeConfig("[zzz]\nlast=1\n");
    config->addOverrides({ { QStringLiteral("only/override"), 1 } });
    QStringList expected = kDefaults.keys();
    expected.append(QStringLiteral("zzz/last"));
    QCOMPARE(config->keys(), expected);

    QVERIFY(config->lastModified().isValid());
    QCOMPARE(config->lastModified(), QFileInfo(m_env->configPath()).lastModified());
    QVERIFY(QFile::remove(m_env->configPath()));
    QVERIFY(!config->lastModified().isValid());
}

void TstConfig::printMasksSecrets()
{
    auto config = makeConfig(
        "[mqtt]\npassword=s3cr3t-pass\n[cameras]\nalpr1=https://oruv:plox-pass@127.0.0.11:8000\n");
    config->addOverrides({ { QStringLiteral("mqtt/host"), QStringLiteral("broker") } });

    LogCapture log;
    config->print();
    const QStringList lines = log.texts(QtInfoMsg);
    QCOMPARE(log.lines().size(), lines.size());
    const QString dashes = QStringLiteral("[Config] ") + QString(60, QLatin1Char('-'));
    QCOMPARE(lines.size(), kDefaults.size() + 4);
    QCOMPARE(lines.at(0), dashes);
    QCOMPARE(lines.at(1), QStringLiteral("[Config]  SETTINGS (") + m_env->configPath() + QStringLiteral(")"));
    QCOMPARE(lines.at(2), dashes);
    QCOMPARE(lines.last(), dashes);
    QCOMPARE(lines.at(3), QStringLiteral("[Config]  barrier/address : tcp://localhost:502"));
    QVERIFY(lines.contains(QStringLiteral("[Config]  cameras/alpr1   : https://oruv:****@127.0.0.11:8000")));
    QVERIFY(lines.contains(QStringLiteral("[Config]  log/level       : 2")));
    QVERIFY(lines.contains(QStringLiteral("[Config]  log/stderr      : true")));
    QVERIFY(lines.contains(QStringLiteral("[Config]  mqtt/host       : broker")));
    QVERIFY(lines.contains(QStringLiteral("[Config]  mqtt/password   : ****")));
    for (const QString& line : lines) {
        QVERIFY2(!line.contains(QLatin1String("s3cr3t")), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String("plox")), qPrintable(line));
    }
}

void TstConfig::maskedText_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("password") << "mqtt/password" << QVariant("pw") << "****";
    QTest::newRow("empty password") << "mqtt/password" << QVariant("") << "";
    QTest::newRow("pin") << "gui/settingsPin" << QVariant("7305") << "****";
    QTest::newRow("camera url") << "cameras/ccr2" << QVariant("https://oruv:plox@127.0.0.14:8000")
                                << "https://oruv:****@127.0.0.14:8000";
    QTest::newRow("url without password")
        << "card-bo/url" << QVariant("https://127.0.0.1:9876") << "https://127.0.0.1:9876";
    QTest::newRow("url in any key") << "mqtt/host" << QVariant("mqtt://u:pw@broker")
                                    << "mqtt://u:****@broker";
    QTest::newRow("plain text") << "mqtt/host" << QVariant("localhost") << "localhost";
    QTest::newRow("number") << "mqtt/port" << QVariant(1883) << "1883";
    QTest::newRow("bool") << "log/color" << QVariant(false) << "false";
}

void TstConfig::maskedText()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, expected);
    QCOMPARE(Config::maskedText(key, value), expected);
    const Values masked = Config::masked({ { key, value } });
    QCOMPARE(masked.value(key).toString(), expected);
    if (expected == value.toString())
        QCOMPARE(masked.value(key).userType(), value.userType());
}

void TstConfig::maskedJson()
{
    const QByteArray body = R"({"apiKey":"k-123","device":{"mqtt/password":"pw","port":1883},
        "config":[{"name":"cameras/alpr1","value":"https://oruv:plox@127.0.0.11:8000"},
                  {"name":"mqtt/password","value":"secret"},{"name":"mqtt/port","value":1883},
                  {"name":"gui/settingsPin","value":7305}],
        "list":["ftp://a:b@h/x","plain"],"empty":{"password":""}})";
    const QJsonValue masked = Config::maskedJson(QJsonDocument::fromJson(body).object());
    const QByteArray expected = R"({"apiKey":"****","config":[
        {"name":"cameras/alpr1","value":"https://oruv:****@127.0.0.11:8000"},
        {"name":"mqtt/password","value":"****"},{"name":"mqtt/port","value":1883},
        {"name":"gui/settingsPin","value":"****"}],
        "device":{"mqtt/password":"****","port":1883},"empty":{"password":""},
        "list":["ftp://a:****@h/x","plain"]})";
    QCOMPARE(QJsonDocument(masked.toObject()).toJson(QJsonDocument::Compact),
        QJsonDocument::fromJson(expected).toJson(QJsonDocument::Compact));
    QCOMPARE(Config::maskedJson(QJsonValue(42)), QJsonValue(42));
}

void TstConfig::unwritableFileWarns()
{
    // A path below a regular file cannot be created, not even by root.
    QVERIFY(m_env->writeFile(QStringLiteral("plain"), "x"));
    const QString path = m_env->filePath(QStringLiteral("plain/gui.conf"));

    LogCapture log;
    Config config(path, kDefaults);
    const QStringList failed { QStringLiteral("[Config] ERROR: Could not write configuration file : ") + path
        + QStringLiteral(" : Not a directory") };
    QCOMPARE(log.texts(QtWarningMsg),
        QStringList { QStringLiteral("[Config] Creating default config file : ") + path });
    QCOMPARE(log.texts(QtCriticalMsg), failed);
    QCOMPARE(config.get(QStringLiteral("mqtt/port")).toInt(), 1883);

    log.clear();
    QSignalSpy changed(&config, &Config::configChanged);
    config.set(QStringLiteral("mqtt/port"), 1884);
    // Memory changes, the failure is reported.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(config.get(QStringLiteral("mqtt/port")).toInt(), 1884);
    QCOMPARE(log.texts(QtWarningMsg), QStringList());
    QCOMPARE(log.texts(QtCriticalMsg), failed);
}

void TstConfig::unreadableFileWarns()
{
    QVERIFY(QDir(m_env->path()).mkdir(QStringLiteral("gui.conf")));
    LogCapture log;
    Config config(m_env->configPath(), kDefaults);
    QVERIFY(log.texts(QtWarningMsg)
                .contains(QStringLiteral("[Config] WARN: Could not read configuration file : ")
                    + m_env->configPath()));
    QCOMPARE(config.get(QStringLiteral("log/level")).toInt(), 2);
}

namespace {

int fileMode(const QString& path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// The umask that most hosts run with, whatever the test runner's: the file's own mode counts.
class Umask {
public:
    explicit Umask(mode_t mask)
        : m_old(::umask(mask))
    {
    }
    ~Umask() { ::umask(m_old); }

private:
    mode_t m_old;
};

} // namespace

void TstConfig::fileIsOwnerOnly_data()
{
    QTest::addColumn<int>("existing"); // mode of a file there at start; -1: none
    QTest::addColumn<bool>("tightened");

    QTest::newRow("fresh start") << -1 << false;
    QTest::newRow("readable by all") << 0644 << true;
    QTest::newRow("readable by the group") << 0640 << true;
    QTest::newRow("writable by all") << 0666 << true;
    QTest::newRow("owner-only already") << 0600 << false;
}

void TstConfig::fileIsOwnerOnly()
{
    QFETCH(int, existing);
    QFETCH(bool, tightened);

    Umask mask(022);
    const QString path = m_env->configPath();
    if (existing >= 0) {
        QVERIFY(m_env->writeFile(QStringLiteral("gui.conf"), iniText("2", "localhost", "1883")));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(existing)) == 0);
    }

    LogCapture log;
    Config config(path, kDefaults);
    QCOMPARE(fileMode(path), 0600);
    const QString warning
        = QStringLiteral("[Config] WARN: Configuration file was readable by others, now by its owner only : ")
        + path;
    QCOMPARE(log.count(warning), tightened ? 1 : 0);

    // Rewritten by a change, and written anew after an outside deletion: still owner-only.
    config.set(QStringLiteral("mqtt/password"), QStringLiteral("s3cret"));
    QCOMPARE(fileMode(path), 0600);
    QVERIFY(QFile::remove(path));
    config.set(QStringLiteral("mqtt/password"), QStringLiteral("other-s3cret"));
    QCOMPARE(fileMode(path), 0600);
    QVERIFY(m_env->readFile(QStringLiteral("gui.conf")).contains("password=other-s3cret"));
    QCOMPARE(log.count(warning), tightened ? 1 : 0);
}

namespace {

// What the settings class would decode as a QVariant holding a list of 2^31 - 1 texts.
QByteArray hugeListData(QDataStream::Version version)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream.setVersion(version);
    stream << quint32(QMetaType::QStringList);
    if (version >= QDataStream::Qt_4_2)
        stream << quint8(0); // not null
    stream << quint32(0x7fffffff);
    return data;
}

QByteArray fileAround(const QByteArray& entry)
{
    return "[log]\nlevel=3\n\n[extra]\nbefore=kept, too\n" + entry
        + "\nafter=\"a,b\"\n\n[mqtt]\nhost=broker\n";
}

} // namespace

void TstConfig::serializedDataIsRefused_data()
{
    const QByteArray variant = hugeListData(QDataStream::Qt_4_0);
    const QByteArray dateTime = hugeListData(QDataStream::Qt_5_6);
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("entry");

    QTest::newRow("plain") << "extra/list" << QByteArray("list=@Variant(" + variant + ")");
    QTest::newRow("quoted") << "extra/list" << QByteArray("list=\"@Variant(" + variant + ")\"");
    QTest::newRow("hex escape") << "extra/list" << QByteArray("list=\\x40Variant(" + variant + ")");
    QTest::newRow("octal escape") << "extra/list" << QByteArray("list=\\100Variant(" + variant + ")");
    // The reader keeps the low 16 bits of a longer number.
    QTest::newRow("hex escape past 16 bits")
        << "extra/list" << QByteArray("list=\\x10040Variant(" + variant + ")");
    QTest::newRow("octal escape past 16 bits")
        << "extra/list" << QByteArray("list=\\200100Variant(" + variant + ")");
    QTest::newRow("unknown escape") << "extra/list" << QByteArray("list=\\q@Variant(" + variant + ")");
    QTest::newRow("not a comment") << "extra/#list" << QByteArray("#list=@Variant(" + variant + ")");
    QTest::newRow("list element") << "extra/list" << QByteArray("list=1, two, @Variant(" + variant + ")");
    QTest::newRow("line continuation") << "extra/list" << QByteArray("list=\\\n@Variant(" + variant + ")");
    QTest::newRow("date and time") << "extra/list" << QByteArray("list=@DateTime(" + dateTime + ")");
}

// A hand-edited entry that the settings class would decode from serialized data could make it
// allocate without bound at every start. The entry is left out, the rest of the file is read.
void TstConfig::serializedDataIsRefused()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, entry);
    const QString path = m_env->configPath();
    const QString refusal = QStringLiteral("[Config] ERROR: Ignoring ") + key
        + QStringLiteral(" in configuration file ") + path + QStringLiteral(" : serialized data");

    std::unique_ptr<Config> config;
    {
        LogCapture log;
        config = makeConfig(fileAround(entry));
        QCOMPARE(log.texts(QtCriticalMsg), QStringList { refusal });
    }
    QVERIFY(!config->keys().contains(key));
    QCOMPARE(config->get(QStringLiteral("log/level")).toString(), QStringLiteral("3"));
    QCOMPARE(config->get(QStringLiteral("extra/before")).toString(), QStringLiteral("kept,too"));
    QCOMPARE(config->get(QStringLiteral("extra/after")).toString(), QStringLiteral("a,b"));
    QCOMPARE(config->get(QStringLiteral("mqtt/host")).toString(), QStringLiteral("broker"));

    // Writing does not read the entry back either, and leaves it out.
    LogCapture log;
    config->set(QStringLiteral("mqtt/port"), 1884);
    QVERIFY(log.texts(QtWarningMsg).isEmpty());
    QVERIFY(log.texts(QtCriticalMsg).isEmpty());
    const QByteArray text = m_env->readFile(QStringLiteral("gui.conf"));
    QVERIFY(!text.contains("list="));
    QVERIFY(!text.contains("Variant("));
    QVERIFY(!text.contains("DateTime("));
    QVERIFY(text.contains("port=1884\n"));
    QVERIFY(text.contains("[extra]\nafter=\"a,b\"\nbefore=\"kept,too\"\n"));
    Config reread(path, kDefaults);
    QVERIFY(log.texts(QtCriticalMsg).isEmpty());
    QCOMPARE(reread.get(QStringLiteral("mqtt/host")).toString(), QStringLiteral("broker"));
}

// What the program writes reads back the same, '@' texts and all, once the file has been
// written anew without an entry it refused.
void TstConfig::writtenValuesRoundTrip()
{
    const Values values {
        { QStringLiteral("extra/commas"), QStringLiteral("a, b,c") },
        { QStringLiteral("extra/quotes"), QStringLiteral("say \"hi\", \"@Variant(x)\"") },
        { QStringLiteral("extra/variant"), QStringLiteral("@Variant(x)") },
        { QStringLiteral("extra/date"), QStringLiteral("@DateTime(x)") },
        { QStringLiteral("extra/at"), QStringLiteral("@@x") },
        { QStringLiteral("extra/bytes"), QStringLiteral("@ByteArray(x)") },
        { QStringLiteral("extra/listed"), QStringLiteral("x, @Variant(y)") },
        { QStringLiteral("extra/escapes"), QStringLiteral("C:\\x40\\100; \t\u039a\u03b1\u03bb\u03ae") },
        // Written as "\x401..." and "\x4000": digits that begin like '@' in hex.
        { QStringLiteral("extra/cyrillic"),
            QStringLiteral("\u0401\u043b\u043a\u0430, \u0406\u0432\u0430\u043d") },
        { QStringLiteral("extra/cjk"), QStringLiteral("\u4000") },
        { QStringLiteral("extra/number"), 42 },
        { QStringLiteral("extra/fraction"), 2.5 },
        { QStringLiteral("extra/flag"), false },
        { QStringLiteral("extra/empty"), QString() },
    };
    auto config = makeConfig(fileAround("list=@Variant(" + hugeListData(QDataStream::Qt_4_0) + ")"));
    LogCapture log;
    config->set(values);

    Config reread(m_env->configPath(), kDefaults);
    QVERIFY(log.texts(QtWarningMsg).isEmpty());
    QVERIFY(log.texts(QtCriticalMsg).isEmpty());
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        QCOMPARE(reread.get(it.key()).toString(), it.value().toString());
}

// Written without the refused entry through the link, which stays a link.
void TstConfig::linkedFileStaysLinked()
{
    QVERIFY(QDir(m_env->path()).mkdir(QStringLiteral("etc")));
    const QString target = m_env->filePath(QStringLiteral("etc/gui.conf"));
    QVERIFY(m_env->writeFile(QStringLiteral("etc/gui.conf"),
        iniText("2", "localhost", "1883") + "list=@Variant(" + hugeListData(QDataStream::Qt_4_0) + ")\n"));
    QVERIFY(QFile::link(target, m_env->configPath()));

    auto config = makeConfig();
    SignalLog signalLog(*config);
    config->set(QStringLiteral("mqtt/port"), 1884);
    QVERIFY(QFileInfo(m_env->configPath()).isSymLink());
    QCOMPARE(QFileInfo(m_env->configPath()).symLinkTarget(), target);
    const QByteArray text = m_env->readFile(QStringLiteral("etc/gui.conf"));
    QVERIFY(text.contains("port=1884\n"));
    QVERIFY(!text.contains("list="));
    QCOMPARE(fileMode(target), 0600);

    // Still watched through the link.
    QVERIFY(m_env->writeFile(QStringLiteral("etc/gui.conf"), iniText("2", "localhost", "1999")));
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.events.size(), 3, TestTime::signal());
    QCOMPARE(config->get(QStringLiteral("mqtt/port")).toInt(), 1999);
}

void TstConfig::handAddedEntriesSurviveASave_data()
{
    QTest::addColumn<QByteArray>("beside");
    QTest::addColumn<QString>("refused");

    QTest::newRow("refused entry") << QByteArray("list=SERIALIZED\n") << "extra/list";
    QTest::newRow("line it cannot parse") << QByteArray("not an entry\n") << QString();
}

// A set() before the watch has read a hand edit keeps the entries added by hand. A refused entry
// is left out without the settings class decoding it; a line it cannot parse stops no write.
void TstConfig::handAddedEntriesSurviveASave()
{
    QFETCH(QByteArray, beside);
    QFETCH(QString, refused);
    {
        QSettings settings(m_env->filePath(QStringLiteral("scratch.conf")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("list"), QDate(2020, 1, 1));
    }
    const QByteArray scratch = m_env->readFile(QStringLiteral("scratch.conf"));
    const QByteArray serialized = scratch.mid(scratch.indexOf("@Variant(")).trimmed();
    QVERIFY(serialized.startsWith("@Variant("));
    beside.replace("SERIALIZED", serialized);

    auto config = makeConfig(iniText("2", "localhost", "1883"));
    QVERIFY(m_env->writeFile(QStringLiteral("gui.conf"),
        iniText("2", "localhost", "1883") + "\n[extra]\nadded=by hand\n" + beside));

    LogCapture log;
    config->set(QStringLiteral("mqtt/port"), 1884);
    QVERIFY(log.texts(QtWarningMsg).isEmpty());
    // Reading has not seen it, so the save logs it.
    QCOMPARE(log.texts(QtCriticalMsg),
        refused.isEmpty() ? QStringList()
                          : QStringList { QStringLiteral("[Config] ERROR: Ignoring ") + refused
                              + QStringLiteral(" in configuration file ") + m_env->configPath()
                              + QStringLiteral(" : serialized data") });
    const QByteArray text = m_env->readFile(QStringLiteral("gui.conf"));
    QVERIFY(text.contains("[extra]\nadded=by hand\n"));
    QVERIFY(text.contains("port=1884\n"));
    QVERIFY(!text.contains("list="));
    QVERIFY(!text.contains("Variant("));

    Config reread(m_env->configPath(), kDefaults);
    QCOMPARE(reread.get(QStringLiteral("extra/added")).toString(), QStringLiteral("by hand"));
    QCOMPARE(reread.get(QStringLiteral("mqtt/port")).toInt(), 1884);
}

// A temporary directory that is full or read-only costs no setting: the file is still read and written.
void TstConfig::noTemporaryDirectory()
{
    m_env->withoutTemporaryDirectory();

    QVERIFY(m_env->writeFile(QStringLiteral("gui.conf"), iniText("3", "broker", "1999")));
    QVERIFY(::chmod(QFile::encodeName(m_env->configPath()).constData(), 0600) == 0);
    LogCapture log;
    auto config = makeConfig();
    QCOMPARE(config->get(QStringLiteral("mqtt/port")).toInt(), 1999);
    QCOMPARE(config->get(QStringLiteral("mqtt/host")).toString(), QStringLiteral("broker"));
    config->set(QStringLiteral("mqtt/port"), 1884);
    QCOMPARE(log.texts(QtWarningMsg), QStringList());
    QVERIFY(m_env->readFile(QStringLiteral("gui.conf")).contains("port=1884\n"));
    QCOMPARE(m_env->entries(), QStringList { QStringLiteral("gui.conf") });
}

QTEST_GUILESS_MAIN(TstConfig)
#include "tst_Config.moc"
