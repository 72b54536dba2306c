#include "Common/Config.h"
#include "support/LogCapture.h"
#include "support/PrivateMount.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Values = QMap<QString, QVariant>;

const Values kDefaults {
    { QStringLiteral("log/level"), 2 },
    { QStringLiteral("mqtt/host"), QStringLiteral("localhost") },
    { QStringLiteral("mqtt/port"), 1883 },
    { QStringLiteral("cameras/triggerDelayMsec"), 2000 },
    { QStringLiteral("barrier/timeout"), 1000 },
    { QStringLiteral("barrier/retries"), 3 },
    { QStringLiteral("terminal/deviceId"), QStringLiteral("/etc/serialnumber") },
};

const qint64 kDiskBytes = 64 * 1024;

// The ways a change reaches the store: the maintenance pages (one key), the back office (several
// at once) and config/set (JSON).
void apply(Config& config, const QString& way, const QString& key, int value)
{
    if (way == QLatin1String("set")) {
        config.set(key, value);
    } else if (way == QLatin1String("set several")) {
        config.set(Values { { key, value } });
    } else {
        const QString section = key.section(QLatin1Char('/'), 0, 0);
        const QString name = key.section(QLatin1Char('/'), 1);
        config.fromJson(QJsonObject { { section, QJsonObject { { name, value } } } });
    }
}

// Fills the file system of `directory` to its last byte; the filler file's path.
QString fillUp(const QString& directory)
{
    const QString path = directory + QStringLiteral("/filler");
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return QString();
    const QByteArray block(4096, 'f');
    for (int size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.constData(), size_t(size)) == size) { }
    }
    ::close(fd);
    return path;
}

} // namespace

// A save that cannot be written whole leaves the file as it was, says why, and keeps the change
// for the next save; on a real full or read-only file system of the test's own.
class TstConfigSave : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fullDiskKeepsTheFile_data();
    void fullDiskKeepsTheFile();
    void changeKeptThroughAnOutsideEdit();
    void readOnlyDirectoryKeepsTheFile();
    void noRoomForAWorkingCopy();
    void unreadFileIsNotOverwritten_data();
    void unreadFileIsNotOverwritten();
    void editUnreadByTheWatchIsKept_data();
    void editUnreadByTheWatchIsKept();

private:
    // A small tmpfs below the test's directory, holding a configuration file written by a store.
    bool mountDisk();
    QString configPath() const { return m_disk + QStringLiteral("/gui.conf"); }
    QByteArray fileContent() const;
    QStringList diskEntries() const;

    std::unique_ptr<TestEnvironment> m_env;
    QString m_disk;
};

void TstConfigSave::init()
{
    QString reason;
    if (!PrivateMount::available(&reason))
        QSKIP(qPrintable(QStringLiteral("a small file system needs a private mount namespace: ") + reason));
    m_env = std::make_unique<TestEnvironment>();
    QVERIFY(m_env->isValid());
}

void TstConfigSave::cleanup()
{
    if (!m_disk.isEmpty())
        PrivateMount::unmount(m_disk);
    m_disk.clear();
    m_env.reset();
}

bool TstConfigSave::mountDisk()
{
    const QString path = m_env->filePath(QStringLiteral("disk"));
    QString reason;
    if (!QDir().mkpath(path) || !PrivateMount::mountTmpfs(path, kDiskBytes, &reason)) {
        qWarning("%s", qPrintable(reason));
        return false;
    }
    m_disk = path;
    return true;
}

QByteArray TstConfigSave::fileContent() const
{
    QFile file(configPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList TstConfigSave::diskEntries() const
{
    return QDir(m_disk).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

void TstConfigSave::fullDiskKeepsTheFile_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("one key") << "set";
    QTest::newRow("the back office's several") << "set several";
    QTest::newRow("config/set") << "fromJson";
}

void TstConfigSave::fullDiskKeepsTheFile()
{
    QFETCH(QString, way);
    QVERIFY(mountDisk());
    Config config(configPath(), kDefaults);
    const QByteArray before = fileContent();
    QVERIFY(before.contains("triggerDelayMsec=2000\n"));
    const QString filler = fillUp(m_disk);
    QVERIFY(!filler.isEmpty());

    LogCapture log;
    QSignalSpy changed(&config, &Config::configChanged);
    apply(config, way, QStringLiteral("cameras/triggerDelayMsec"), 1500);

    // The old file stays whole; the change is told and kept in memory; the failure names the file
    // and the reason.
    QCOMPARE(fileContent(), before);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(config.get(QStringLiteral("cameras/triggerDelayMsec")).toInt(), 1500);
    QCOMPARE(log.texts(QtCriticalMsg),
        QStringList { QStringLiteral("[Config] ERROR: Could not write configuration file : ") + configPath()
            + QStringLiteral(" : No space left on device") });
    QCOMPARE(diskEntries(), (QStringList { QStringLiteral("filler"), QStringLiteral("gui.conf") }));

    // With room again, the next save writes it with the change of its own.
    QVERIFY(QFile::remove(filler));
    log.clear();
    apply(config, way, QStringLiteral("barrier/timeout"), 700);
    QVERIFY(log.texts(QtCriticalMsg).isEmpty());
    const QByteArray after = fileContent();
    QVERIFY2(after.contains("triggerDelayMsec=1500\n"), after.constData());
    QVERIFY2(after.contains("timeout=700\n"), after.constData());
    Config reread(configPath(), kDefaults);
    QCOMPARE(reread.get(QStringLiteral("cameras/triggerDelayMsec")).toInt(), 1500);
    QCOMPARE(reread.get(QStringLiteral("terminal/deviceId")).toString(), QStringLiteral("/etc/serialnumber"));
}

void TstConfigSave::changeKeptThroughAnOutsideEdit()
{
    QVERIFY(mountDisk());
    Config config(configPath(), kDefaults);
    const QString filler = fillUp(m_disk);
    QVERIFY(!filler.isEmpty());
    config.set(QStringLiteral("cameras/triggerDelayMsec"), 1500);
    QVERIFY(QFile::remove(filler));

    // An edit of another key on disk is taken; the change the file never got is not undone by
    // the old value the file still holds.
    QSignalSpy fileChanged(&config, &Config::configFileChanged);
    QSignalSpy changed(&config, &Config::configChanged);
    QByteArray edited = fileContent();
    edited.replace("retries=3\n", "retries=5\n");
    QFile file(configPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(edited), qint64(edited.size()));
    file.close();
    QVERIFY(fileChanged.wait(TestTime::signal()));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().value<Values>().keys(), QStringList { "barrier/retries" });
    QCOMPARE(config.get(QStringLiteral("barrier/retries")).toInt(), 5);
    QCOMPARE(config.get(QStringLiteral("cameras/triggerDelayMsec")).toInt(), 1500);

    config.set(QStringLiteral("barrier/timeout"), 700);
    const QByteArray after = fileContent();
    QVERIFY2(after.contains("triggerDelayMsec=1500\n"), after.constData());
    QVERIFY2(after.contains("retries=5\n"), after.constData());
}

void TstConfigSave::readOnlyDirectoryKeepsTheFile()
{
    QVERIFY(mountDisk());
    Config config(configPath(), kDefaults);
    const QByteArray before = fileContent();
    QString reason;
    QVERIFY2(PrivateMount::remountReadOnly(m_disk, &reason), qPrintable(reason));

    LogCapture log;
    config.set(QStringLiteral("mqtt/port"), 1884);
    QCOMPARE(fileContent(), before);
    QCOMPARE(config.get(QStringLiteral("mqtt/port")).toInt(), 1884);
    const QStringList errors = log.texts(QtCriticalMsg);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(QStringLiteral("[Config] ERROR: Could not write configuration file : ")
                 + configPath() + " : "),
        qPrintable(errors.first()));
    QVERIFY2(errors.first().endsWith(QStringLiteral(" is not writable")), qPrintable(errors.first()));
}

// The settings class reads and writes only files of its own: with neither the temporary directory
// nor the file's own directory taking one, the file is neither read nor replaced, and both say so.
void TstConfigSave::noRoomForAWorkingCopy()
{
    QVERIFY(mountDisk());
    {
        Config config(configPath(), kDefaults);
        config.set(QStringLiteral("barrier/retries"), 5);
    }
    const QByteArray before = fileContent();
    QVERIFY(before.contains("retries=5\n"));
    QString reason;
    QVERIFY2(PrivateMount::remountReadOnly(m_disk, &reason), qPrintable(reason));
    m_env->withoutTemporaryDirectory();

    LogCapture log;
    Config config(configPath(), kDefaults);
    QCOMPARE(log.texts(QtWarningMsg),
        QStringList { QStringLiteral("[Config] WARN: Could not read configuration file : ") + configPath() });
    QVERIFY(log.texts(QtCriticalMsg).isEmpty());

    log.clear();
    config.set(QStringLiteral("mqtt/port"), 1884);
    QCOMPARE(log.texts(QtCriticalMsg),
        QStringList { QStringLiteral("[Config] ERROR: Could not write configuration file : ") + configPath()
            + QStringLiteral(" : no room for a working copy") });
    QVERIFY(log.texts(QtWarningMsg).isEmpty());
    QCOMPARE(fileContent(), before);
    QCOMPARE(diskEntries(), QStringList { QStringLiteral("gui.conf") });
}

void TstConfigSave::unreadFileIsNotOverwritten_data()
{
    fullDiskKeepsTheFile_data();
}

// A full disk with no other temporary directory at start: the file cannot be read, and the store
// runs on its defaults. Its broker and ids must not be replaced by them at a later save.
void TstConfigSave::unreadFileIsNotOverwritten()
{
    QFETCH(QString, way);
    QVERIFY(mountDisk());
    const QByteArray before = "[cameras]\ntriggerDelayMsec=2500\n\n[mqtt]\nhost=broker.lane7\n\n"
                              "[terminal]\ncustomsId=/data/customsId\ndeviceId=/data/serialnumber\n";
    {
        QFile file(configPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QCOMPARE(file.write(before), qint64(before.size()));
    }
    m_env->withoutTemporaryDirectory();
    const QString filler = fillUp(m_disk);
    QVERIFY(!filler.isEmpty());

    LogCapture log;
    Config config(configPath(), kDefaults);
    QCOMPARE(log.texts(QtWarningMsg),
        QStringList { QStringLiteral("[Config] WARN: Could not read configuration file : ") + configPath() });
    QCOMPARE(config.get(QStringLiteral("mqtt/host")).toString(), QStringLiteral("localhost"));

    // While it cannot be read, a change stays in memory and the file is left as it is.
    log.clear();
    QSignalSpy fileChanged(&config, &Config::configFileChanged);
    QSignalSpy changed(&config, &Config::configChanged);
    apply(config, way, QStringLiteral("cameras/triggerDelayMsec"), 1500);
    QCOMPARE(fileContent(), before);
    QCOMPARE(diskEntries(), (QStringList { QStringLiteral("filler"), QStringLiteral("gui.conf") }));
    QCOMPARE(log.texts(QtCriticalMsg),
        QStringList { QStringLiteral("[Config] ERROR: Could not write configuration file : ") + configPath()
            + QStringLiteral(" : no room for a working copy") });
    QCOMPARE(changed.count(), 1);
    QCOMPARE(config.get(QStringLiteral("cameras/triggerDelayMsec")).toInt(), 1500);

    // With room again, the next save takes the file's values first, as an edit of the file would
    // be taken, but not its old delay over the change made since; then writes both.
    QVERIFY(QFile::remove(filler));
    log.clear();
    changed.clear();
    apply(config, way, QStringLiteral("barrier/timeout"), 700);
    QCOMPARE(log.texts(QtCriticalMsg), QStringList());
    const QByteArray after = fileContent();
    for (const char* line : { "host=broker.lane7\n", "customsId=/data/customsId\n",
             "deviceId=/data/serialnumber\n", "triggerDelayMsec=1500\n", "timeout=700\n" })
        QVERIFY2(after.contains(line), after.constData());
    QCOMPARE(config.get(QStringLiteral("mqtt/host")).toString(), QStringLiteral("broker.lane7"));
    QCOMPARE(config.get(QStringLiteral("cameras/triggerDelayMsec")).toInt(), 1500);
    QCOMPARE(fileChanged.count(), 1);
    QList<QStringList> announced;
    for (const QList<QVariant>& signal : qAsConst(changed))
        announced.append(signal.first().value<Values>().keys());
    QCOMPARE(announced.size(), 2);
    QVERIFY(announced.contains(QStringList { "barrier/timeout" }));
    QVERIFY(announced.contains(QStringList { "mqtt/host", "terminal/customsId", "terminal/deviceId" }));

    Config reread(configPath(), kDefaults);
    QCOMPARE(
        reread.get(QStringLiteral("terminal/deviceId")).toString(), QStringLiteral("/data/serialnumber"));
    QCOMPARE(reread.get(QStringLiteral("cameras/triggerDelayMsec")).toInt(), 1500);
}

void TstConfigSave::editUnreadByTheWatchIsKept_data()
{
    QTest::addColumn<bool>("readByTheWatch");
    QTest::newRow("read by the next save") << false;
    QTest::newRow("read by the watch") << true;
}

// An outside edit that the watch cannot read is not taken for a file without entries: it is read
// at the next save, or when the watch sees the file again, and then undoes no change the file
// has not got yet.
void TstConfigSave::editUnreadByTheWatchIsKept()
{
    QFETCH(bool, readByTheWatch);
    QVERIFY(mountDisk());
    Config config(configPath(), kDefaults);
    m_env->withoutTemporaryDirectory();
    QString filler = fillUp(m_disk);
    QVERIFY(!filler.isEmpty());
    config.set(QStringLiteral("cameras/triggerDelayMsec"), 1500);
    QVERIFY(QFile::remove(filler));

    QSignalSpy fileChanged(&config, &Config::configFileChanged);
    QSignalSpy changed(&config, &Config::configChanged);
    LogCapture log;
    QByteArray edited = fileContent();
    QVERIFY(edited.contains("triggerDelayMsec=2000\n"));
    edited.replace("retries=3\n", "retries=5\n");
    const auto writeEdit = [this, &edited] {
        QFile file(configPath());
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(edited) == edited.size();
    };
    QVERIFY(writeEdit());
    filler = fillUp(m_disk);
    QVERIFY(!filler.isEmpty());
    const QString unread
        = QStringLiteral("[Config] WARN: Could not read configuration file : ") + configPath();
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(unread), TestTime::signal());
    QCOMPARE(changed.count(), 0);

    QVERIFY(QFile::remove(filler));
    if (readByTheWatch) {
        // The same content written again.
        QVERIFY(writeEdit());
        QVERIFY(fileChanged.wait(TestTime::signal()));
    }
    config.set(QStringLiteral("barrier/timeout"), 700);
    QCOMPARE(log.texts(QtCriticalMsg), QStringList());
    const QByteArray after = fileContent();
    for (const char* line : { "retries=5\n", "triggerDelayMsec=1500\n", "timeout=700\n" })
        QVERIFY2(after.contains(line), after.constData());
    QCOMPARE(config.get(QStringLiteral("barrier/retries")).toInt(), 5);
    QCOMPARE(config.get(QStringLiteral("cameras/triggerDelayMsec")).toInt(), 1500);
    QCOMPARE(fileChanged.count(), 1);
    QCOMPARE(changed.count(), 2);
    const Values edit { { QStringLiteral("barrier/retries"), QStringLiteral("5") } };
    QVERIFY(changed.at(0).first().value<Values>() == edit || changed.at(1).first().value<Values>() == edit);
}

int main(int argc, char* argv[])
{
    // Before QTest or Qt start a thread: the namespace is the whole process's.
    PrivateMount::enter();
    QCoreApplication app(argc, argv);
    TstConfigSave test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ConfigSave.moc"
