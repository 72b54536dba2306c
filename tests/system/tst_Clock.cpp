/*
 * Exercises manager::Clock in two layers: the static parsers and the server check are fed strings
 * directly, and the object itself runs against FakeCommands. FakeCommands provides scripted
 * timedatectl, systemctl and sync programs, passes cat, cp and sed through to the real tools, and
 * records every call. Each test gets fresh fakes and a temporary directory holding a
 * timesyncd.conf and an empty tmp working directory, and both paths go to the Clock constructor.
 * Tests then assert the exact ordered command list, the change signals, the config file's bytes
 * and the log lines written on failure. makeClock turns off periodic refresh and clears the call
 * log, so only the commands of the step under test are counted.
 */
#include "system/Clock.h"

#include "support/FakeCommands.h"
#include "support/TestTime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using manager::Clock;

// Registers FakeCommands::Mode with the meta-type system so it can be a QTest data column, as in
// failingStatusKeepsValues and writeStopsAtFirstFailedStep.
Q_DECLARE_METATYPE(FakeCommands::Mode)

namespace {

// Starting config for every test: NTP= has no active value and FallbackNTP is commented out, so
// parseNtpServer falls back to the commented list. setNtpServerRefusesUnsafeText compares the file
// against these exact bytes to show it was never touched.
const char* const s_timesyncdConf = "[Time]\n"
                                    "#NTP=\n"
                                    "#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n"
                                    "#RootDistanceMaxSec=5\n";

// A file that cannot be opened reads as an empty array, so a content comparison simply fails
// instead of stopping the test run.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY in a void helper returns only from the helper on failure; the failure is still recorded
// against the running test.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// Status text in the layout whose NTP line reads "NTP service:" with values such as active,
// inactive or n/a; the three arguments fill the zone, the synchronized flag and the NTP service
// value, in that order.
QString debian12Status(const QString& zone, const QString& synced, const QString& ntp)
{
    return QStringLiteral("               Local time: Thu 2024-01-04 12:00:00 EET\n"
                          "           Universal time: Thu 2024-01-04 10:00:00 UTC\n"
                          "                 RTC time: Thu 2024-01-04 10:00:00\n"
                          "                Time zone: %1 (EET, +0200)\n"
                          "System clock synchronized: %2\n"
                          "              NTP service: %3\n"
                          "          RTC in local TZ: no\n")
        .arg(zone, synced, ntp);
}

// Same status but with the NTP state on a "systemd-timesyncd.service active:" line holding yes or
// no, the second layout parseStatus must read.
QString unitStatus(const QString& zone, const QString& synced, const QString& ntp)
{
    return QStringLiteral("      Local time: Thu 2024-01-04 12:00:00 EET\n"
                          "  Universal time: Thu 2024-01-04 10:00:00 UTC\n"
                          "        RTC time: Thu 2024-01-04 10:00:00\n"
                          "       Time zone: %1 (EET, +0200)\n"
                          "System clock synchronized: %2\n"
                          "systemd-timesyncd.service active: %3\n"
                          " RTC in local TZ: no\n")
        .arg(zone, synced, ntp);
}

} // namespace

// QTest runs the private slots in declaration order, calling init before each test and cleanup
// after it.
class tst_Clock : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // parsing, no processes
    void parseStatus_data();
    void parseStatus();
    void parseNtpServer_data();
    void parseNtpServer();
    void parseTimezones();
    void ntpServerValidation_data();
    void ntpServerValidation();

    // against the fake host commands
    void constructionReadsEverything();
    void unitStatusForm();
    void settersWithCurrentValueRunNothing_data();
    void settersWithCurrentValueRunNothing();
    void setTimezone();
    void setTimezoneRefusesUnlistedZones_data();
    void setTimezoneRefusesUnlistedZones();
    void failedSetCommandShowsInStatusOnly();
    void failingStatusKeepsValues_data();
    void failingStatusKeepsValues();
    void failingConfigReadKeepsServer();
    void statusChangesSignalOnce();
    void setNtpEnabled();
    void ntpSyncWhenAlreadyOn();
    void ntpSyncWhenOff();
    void setNtpServerEditsOnlyTheNtpLine();
    void setNtpServerRefusesUnsafeText_data();
    void setNtpServerRefusesUnsafeText();
    void writeStopsAtFirstFailedStep_data();
    void writeStopsAtFirstFailedStep();
    void plantedTempFileIsNotUsed();
    void missingSyncProgramStillRestarts();
    void refreshInterval();

private:
    // Each host command may take a whole child program run, as on a loaded machine the fakes can
    // take longer than the product's wait; tests of a hanging command give that wait.
    std::unique_ptr<Clock> makeClock(int commandWaitMs = TestTime::process());
    // A hanging fake is only abandoned after the product's own wait, so Hang gets
    // Clock::CommandWaitMs; every other mode gets the test's process time so normal runs on a slow
    // machine do not time out.
    static int commandWaitFor(FakeCommands::Mode mode);
    // Every recorded call as one "program args" string, in run order, matching the form the
    // assertions compare against.
    QStringList runCommands() const;

    // Rebuilt in init, so fake states, modes and recorded calls never carry over between tests.
    std::unique_ptr<FakeCommands> m_fake;
    // Owns the temporary directory; resetting it removes the config file, the tmp directory and
    // anything planted there.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_configFile;
    // Working directory handed to Clock for its edit copies; several tests require it to be empty
    // again after a write.
    QString m_tempDir;
};

void tst_Clock::init()
{
    m_fake = std::make_unique<FakeCommands>();
    QVERIFY(m_fake->isValid());
    QVERIFY(m_fake->addTimedatectl());
    QVERIFY(m_fake->addSystemctl());
    QVERIFY(m_fake->addScript(QStringLiteral("sync"), QStringLiteral("exit 0")));
    // The real cat, cp and sed run, so the config file is genuinely read, copied and edited while
    // each call is still logged.
    for (const char* tool : { "cat", "cp", "sed" })
        QVERIFY(m_fake->addPassthrough(QString::fromLatin1(tool)));

    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_configFile = m_dir->filePath(QStringLiteral("timesyncd.conf"));
    writeFile(m_configFile, s_timesyncdConf);
    m_tempDir = m_dir->filePath(QStringLiteral("tmp"));
    // The working directory exists and is empty at the start of each test.
    QVERIFY(QDir().mkpath(m_tempDir));
}

void tst_Clock::cleanup()
{
    // Dropping both lets the next init start from fresh fakes and a fresh directory.
    m_fake.reset();
    m_dir.reset();
}

int tst_Clock::commandWaitFor(FakeCommands::Mode mode)
{
    return mode == FakeCommands::Mode::Hang ? Clock::CommandWaitMs : TestTime::process();
}

std::unique_ptr<Clock> tst_Clock::makeClock(int commandWaitMs)
{
    // Construction already runs list-timezones, status and cat (see constructionReadsEverything).
    auto clock = std::make_unique<Clock>(
        nullptr, m_configFile, m_tempDir, m_fake->path(QStringLiteral("sync")), commandWaitMs);
    // Periodic refreshes would mix their commands into what a test counts.
    clock->setRefreshInterval(0);
    // Clearing here drops those start-up calls, so each test's runCommands holds only what the
    // test itself triggers.
    m_fake->clearCalls();
    return clock;
}

QStringList tst_Clock::runCommands() const
{
    return m_fake->allCalls();
}

void tst_Clock::parseStatus_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("timezone");
    QTest::addColumn<bool>("synced");
    QTest::addColumn<bool>("ntpEnabled");

    QTest::newRow("debian12 active synced")
        << debian12Status("Europe/Athens", "yes", "active") << "Europe/Athens" << true << true;
    QTest::newRow("debian12 inactive")
        << debian12Status("Europe/Athens", "no", "inactive") << "Europe/Athens" << false << false;
    // n/a counts as disabled, the same as inactive.
    QTest::newRow("debian12 n/a") << debian12Status("Etc/UTC", "no", "n/a") << "Etc/UTC" << false << false;
    QTest::newRow("unit form yes") << unitStatus("Europe/Berlin", "yes", "yes") << "Europe/Berlin" << true
                                   << true;
    QTest::newRow("unit form no") << unitStatus("Europe/Berlin", "no", "no") << "Europe/Berlin" << false
                                  << false;
    // Without a Time zone line the zone stays empty while the other two lines are still read, so
    // each key is matched on its own.
    QTest::newRow("no time zone line")
        << QStringLiteral("System clock synchronized: yes\nNTP service: active\n") << QString() << true
        << true;
    // Unrecognised text and empty text both give the default status: empty zone and both flags
    // false.
    QTest::newRow("garbage") << QStringLiteral("%%@@ garbage ## !!") << QString() << false << false;
    QTest::newRow("empty") << QString() << QString() << false << false;
}

void tst_Clock::parseStatus()
{
    QFETCH(QString, output);
    QFETCH(QString, timezone);
    QFETCH(bool, synced);
    QFETCH(bool, ntpEnabled);

    const Clock::Status status = Clock::parseStatus(output);
    QCOMPARE(status.timezone, timezone);
    QCOMPARE(status.synced, synced);
    QCOMPARE(status.ntpEnabled, ntpEnabled);
}

void tst_Clock::parseNtpServer_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("server");

    // With no live NTP= value, the commented FallbackNTP value is returned whole, including the
    // space between the two pool names.
    QTest::newRow("only a commented fallback")
        << QString::fromLatin1(s_timesyncdConf) << "0.debian.pool.ntp.org 1.debian.pool.ntp.org";
    // An NTP= value wins over a FallbackNTP line below it.
    QTest::newRow("server above fallback")
        << QStringLiteral("[Time]\nNTP=ntp.example.org\n#FallbackNTP=0.debian.pool.ntp.org\n")
        << "ntp.example.org";
    // An uncommented key with an empty value is skipped, and parsing moves on to the next key.
    QTest::newRow("empty key skipped")
        << QStringLiteral("[Time]\nNTP=\nFallbackNTP=time.example.org\n") << "time.example.org";
    // With neither NTP nor FallbackNTP present, the result is empty; the commented
    // RootDistanceMaxSec line is not taken.
    QTest::newRow("no server at all") << QStringLiteral("[Time]\n#RootDistanceMaxSec=5\n") << QString();
}

void tst_Clock::parseNtpServer()
{
    QFETCH(QString, config);
    QFETCH(QString, server);
    QCOMPARE(Clock::parseNtpServer(config), server);
}

void tst_Clock::parseTimezones()
{
    // Splitting keeps the empty piece after the final newline, so the list ends with an empty
    // string. Empty input gives a one-element list holding an empty string.
    QCOMPARE(Clock::parseTimezones(QStringLiteral("Europe/Athens\nUTC\n")),
        (QStringList { "Europe/Athens", "UTC", QString() }));
    QCOMPARE(Clock::parseTimezones(QString()), QStringList { QString() });
}

void tst_Clock::ntpServerValidation_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("valid");

    QTest::newRow("host name") << "ntp.example.org" << true;
    QTest::newRow("pool name") << "0.debian.pool.ntp.org" << true;
    QTest::newRow("ipv4") << "192.168.1.10" << true;
    QTest::newRow("ipv6") << "2001:db8::1" << true;
    QTest::newRow("hyphen") << "time-a.example.org" << true;
    // An empty server counts as valid.
    QTest::newRow("empty") << QString() << true;
    // The server lands in the replacement of a sed s/// command, so a slash would end the
    // replacement and let the following text act as sed flags or commands.
    QTest::newRow("sed execute flag") << "x/e" << false;
    QTest::newRow("sed command") << "a/;1e touch /tmp/owned;#" << false;
    // Blanks, newlines, ampersand, backslash and quote are each refused; in a sed replacement an
    // ampersand inserts the matched text and a backslash starts an escape.
    QTest::newRow("blank") << "a b" << false;
    QTest::newRow("newline") << "a\nb" << false;
    QTest::newRow("trailing newline") << "ntp.example.org\n" << false;
    QTest::newRow("ampersand") << "a&b" << false;
    QTest::newRow("backslash") << "a\\nb" << false;
    QTest::newRow("quote") << "a'b" << false;
    // The length limit is exact: 253 characters pass and 254 are refused.
    QTest::newRow("too long") << QString(254, QLatin1Char('a')) << false;
    QTest::newRow("longest") << QString(253, QLatin1Char('a')) << true;
}

void tst_Clock::ntpServerValidation()
{
    QFETCH(QString, server);
    QFETCH(bool, valid);
    QCOMPARE(Clock::isValidNtpServer(server), valid);
}

void tst_Clock::constructionReadsEverything()
{
    m_fake->setState("timedatectl", "timezone", "Europe/Athens");
    m_fake->setState("timedatectl", "ntp", "yes");
    m_fake->setState("timedatectl", "synced", "yes");
    // Built directly rather than through makeClock, so the start-up calls stay in the log and the
    // refresh interval keeps its default.
    Clock clock(nullptr, m_configFile, m_tempDir, m_fake->path("sync"), TestTime::process());

    // The fake's zone list comes back as parsed, including the trailing empty entry from the final
    // newline.
    QCOMPARE(clock.timezones(),
        (QStringList { "Africa/Abidjan", "America/New_York", "Etc/UTC", "Europe/Athens", "Europe/Berlin",
            "UTC", QString() }));
    QCOMPARE(clock.timezone(), QStringLiteral("Europe/Athens"));
    QVERIFY(clock.ntpEnabled());
    QVERIFY(clock.ntpSynced());
    QCOMPARE(clock.ntpServer(), QStringLiteral("0.debian.pool.ntp.org 1.debian.pool.ntp.org"));
    // Left at its default, the refresh interval reads 10.
    QCOMPARE(clock.refreshInterval(), 10);
    // Start-up runs exactly three commands, in this order: zone list, status, then cat of the
    // config file.
    QCOMPARE(runCommands(),
        (QStringList {
            "timedatectl --no-pager list-timezones", "timedatectl status", "cat " + m_configFile }));
}

void tst_Clock::unitStatusForm()
{
    // The fake prints the second status layout, so the NTP state comes from the
    // systemd-timesyncd.service active line.
    m_fake->setState("timedatectl", "format", "unit");
    m_fake->setState("timedatectl", "ntp", "yes");
    auto clock = makeClock();
    QVERIFY(clock->ntpEnabled());

    QSignalSpy enabled(clock.get(), &Clock::ntpEnabledChanged);
    m_fake->setState("timedatectl", "ntp", "no");
    // refresh rereads the status, and the change from yes to no raises ntpEnabledChanged exactly
    // once.
    clock->refresh();
    QVERIFY(!clock->ntpEnabled());
    QCOMPARE(enabled.count(), 1);
}

void tst_Clock::settersWithCurrentValueRunNothing_data()
{
    QTest::addColumn<QString>("property");
    QTest::newRow("timezone") << "timezone";
    QTest::newRow("ntpEnabled") << "ntpEnabled";
    QTest::newRow("ntpServer") << "ntpServer";
}

void tst_Clock::settersWithCurrentValueRunNothing()
{
    QFETCH(QString, property);
    auto clock = makeClock();
    const QByteArray name = property.toLatin1();
    // The leading "2" is what the SIGNAL() macro adds, so this builds the string signature of a
    // signal such as timezoneChanged().
    QSignalSpy changed(clock.get(), QByteArray("2" + name + "Changed()").constData());

    // Each property is written back through the meta-object with its own current value.
    // setProperty returns true for an existing writable property, and the setter must see that
    // nothing changed, so it runs no command and emits nothing.
    QVERIFY(clock->setProperty(name.constData(), clock->property(name.constData())));
    QCOMPARE(runCommands(), QStringList());
    QCOMPARE(changed.count(), 0);
}

void tst_Clock::setTimezone()
{
    auto clock = makeClock();
    QSignalSpy changed(clock.get(), &Clock::timezoneChanged);

    clock->setTimezone(QStringLiteral("Europe/Berlin"));
    QCOMPARE(clock->timezone(), QStringLiteral("Europe/Berlin"));
    QCOMPARE(changed.count(), 1);
    // A set runs the command and then rereads the status; the zone and the signal come from that
    // reread, as failedSetCommandShowsInStatusOnly shows.
    QCOMPARE(runCommands(), (QStringList { "timedatectl set-timezone Europe/Berlin", "timedatectl status" }));
    // The fake's own state confirms the command reached it.
    QCOMPARE(m_fake->state("timedatectl", "timezone"), QStringLiteral("Europe/Berlin"));
}

void tst_Clock::setTimezoneRefusesUnlistedZones_data()
{
    QTest::addColumn<QString>("zone");
    QTest::newRow("unknown") << "Mars/Olympus_Mons";
    // The empty string is in the parsed zone list, yet it is still refused.
    QTest::newRow("empty list entry") << "";
    // A zone starting with dashes is refused before it can reach timedatectl as an option.
    QTest::newRow("option-like") << "--help";
}

void tst_Clock::setTimezoneRefusesUnlistedZones()
{
    QFETCH(QString, zone);
    auto clock = makeClock();
    QSignalSpy changed(clock.get(), &Clock::timezoneChanged);

    // ignoreMessage makes the test fail unless this warning appears; the regex anchors only the
    // start, because the zone text follows.
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression("^\\[Clock\\] WARN: Refusing unknown time zone : "));
    clock->setTimezone(zone);
    QCOMPARE(runCommands(), QStringList());
    // Etc/UTC is the fake's default zone, and it stays because no command ran.
    QCOMPARE(clock->timezone(), QStringLiteral("Etc/UTC"));
    QCOMPARE(changed.count(), 0);
}

void tst_Clock::failedSetCommandShowsInStatusOnly()
{
    auto clock = makeClock();
    QSignalSpy changed(clock.get(), &Clock::timezoneChanged);
    // The service listed the zone at start-up but no longer accepts it.
    m_fake->setState("timedatectl", "zones", "Etc/UTC\n");
    // The zone was listed at start-up, so the check passes and the command runs, failing with exit
    // code 1. The status reread still follows and reports the unchanged zone, so no signal fires.
    QTest::ignoreMessage(QtCriticalMsg,
        "[Clock] ERROR: Command failed 'timedatectl set-timezone Europe/Berlin' : "
        "exitCode=1 ");
    clock->setTimezone(QStringLiteral("Europe/Berlin"));
    QCOMPARE(runCommands(), (QStringList { "timedatectl set-timezone Europe/Berlin", "timedatectl status" }));
    QCOMPARE(clock->timezone(), QStringLiteral("Etc/UTC"));
    QCOMPARE(changed.count(), 0);
}

void tst_Clock::failingStatusKeepsValues_data()
{
    QTest::addColumn<FakeCommands::Mode>("mode");
    QTest::addColumn<QString>("log");

    // Each failure mode produces its own log line: a non-zero exit, a run given up after its wait,
    // or a crash.
    QTest::newRow("fails") << FakeCommands::Mode::Fail
                           << "[Clock] ERROR: Command failed 'timedatectl status' : exitCode=1 ";
    QTest::newRow("hangs") << FakeCommands::Mode::Hang
                           << "[Clock] ERROR: Could not execute 'timedatectl status' : error=2";
    QTest::newRow("crashes") << FakeCommands::Mode::Crash
                             << "[Clock] ERROR: Command crashed 'timedatectl status'";
}

void tst_Clock::failingStatusKeepsValues()
{
    QFETCH(FakeCommands::Mode, mode);
    QFETCH(QString, log);

    m_fake->setState("timedatectl", "timezone", "Europe/Athens");
    // Hang gets the full product wait; the fake's defaults give NTP on and synced, which the next
    // two checks confirm.
    auto clock = makeClock(commandWaitFor(mode));
    QVERIFY(clock->ntpEnabled());
    QVERIFY(clock->ntpSynced());
    QSignalSpy zone(clock.get(), &Clock::timezoneChanged);
    QSignalSpy synced(clock.get(), &Clock::ntpSyncedChanged);
    QSignalSpy enabled(clock.get(), &Clock::ntpEnabledChanged);

    // The fake now reports different values, but its status command is broken, so none of them may
    // reach the Clock.
    m_fake->setState("timedatectl", "timezone", "Europe/Berlin");
    m_fake->setState("timedatectl", "ntp", "no");
    m_fake->setState("timedatectl", "synced", "no");
    m_fake->setMode("timedatectl", mode);
    QTest::ignoreMessage(QtCriticalMsg, log.toUtf8().constData());
    QElapsedTimer elapsed;
    elapsed.start();
    clock->refresh();
    // The whole refresh is bounded by three waits (scaled through TestTime::latest), so a hung
    // status command is abandoned instead of blocking refresh.
    QVERIFY2(elapsed.elapsed() < TestTime::latest(3 * Clock::CommandWaitMs),
        "a hanging command is given up after its wait");

    QCOMPARE(clock->timezone(), QStringLiteral("Europe/Athens"));
    QVERIFY(clock->ntpEnabled());
    QVERIFY(clock->ntpSynced());
    QCOMPARE(zone.count() + synced.count() + enabled.count(), 0);
}

void tst_Clock::failingConfigReadKeepsServer()
{
    auto clock = makeClock();
    const QString server = clock->ntpServer();
    QSignalSpy changed(clock.get(), &Clock::ntpServerChanged);

    // A failing cat leaves its output unparsed, so the previously read server stays and
    // ntpServerChanged is not emitted.
    m_fake->setMode("cat", FakeCommands::Mode::Fail);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[Clock\\] ERROR: Command failed 'cat "));
    clock->refresh();
    QCOMPARE(clock->ntpServer(), server);
    QCOMPARE(changed.count(), 0);

    // A missing file: cat exits non-zero, same outcome.
    m_fake->setMode("cat", FakeCommands::Mode::Normal);
    QFile::remove(m_configFile);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[Clock\\] ERROR: Command failed 'cat "));
    clock->refresh();
    QCOMPARE(clock->ntpServer(), server);
    QCOMPARE(changed.count(), 0);
}

void tst_Clock::statusChangesSignalOnce()
{
    m_fake->setState("timedatectl", "synced", "no");
    auto clock = makeClock();
    QVERIFY(!clock->ntpSynced());
    QSignalSpy synced(clock.get(), &Clock::ntpSyncedChanged);
    QSignalSpy zone(clock.get(), &Clock::timezoneChanged);

    m_fake->setState("timedatectl", "synced", "yes");
    clock->refresh();
    // The second refresh sees the same status, so ntpSyncedChanged has fired only once.
    clock->refresh();
    QVERIFY(clock->ntpSynced());
    QCOMPARE(synced.count(), 1);

    // Output without a time-zone line empties the zone, once.
    m_fake->setGarbage("timedatectl", "System clock synchronized: yes\nNTP service: active\n");
    // Garbage mode makes timedatectl print the text set just above instead of its usual status.
    m_fake->setMode("timedatectl", FakeCommands::Mode::Garbage);
    clock->refresh();
    clock->refresh();
    QCOMPARE(clock->timezone(), QString());
    QCOMPARE(zone.count(), 1);
    // The garbage text still carries the synchronized and NTP lines, so both stay true and the
    // synced count stays at one.
    QVERIFY(clock->ntpSynced());
    QVERIFY(clock->ntpEnabled());
    QCOMPARE(synced.count(), 1);
}

void tst_Clock::setNtpEnabled()
{
    auto clock = makeClock();
    QVERIFY(clock->ntpEnabled());
    QSignalSpy enabled(clock.get(), &Clock::ntpEnabledChanged);

    clock->setNtpEnabled(false);
    QVERIFY(!clock->ntpEnabled());
    QCOMPARE(enabled.count(), 1);
    // set-ntp takes the word false or true and is followed by a status reread.
    QCOMPARE(runCommands(), (QStringList { "timedatectl set-ntp false", "timedatectl status" }));

    // Cleared so the second step's command list is checked on its own.
    m_fake->clearCalls();
    clock->setNtpEnabled(true);
    QVERIFY(clock->ntpEnabled());
    QCOMPARE(enabled.count(), 2);
    QCOMPARE(runCommands(), (QStringList { "timedatectl set-ntp true", "timedatectl status" }));
}

void tst_Clock::ntpSyncWhenAlreadyOn()
{
    auto clock = makeClock();
    QVERIFY(clock->ntpEnabled());
    clock->ntpSync();
    // With NTP already on, ntpSync only refreshes: status then cat, with no set-ntp.
    QCOMPARE(runCommands(), (QStringList { "timedatectl status", "cat " + m_configFile }));
}

void tst_Clock::ntpSyncWhenOff()
{
    m_fake->setState("timedatectl", "ntp", "no");
    auto clock = makeClock();
    QVERIFY(!clock->ntpEnabled());
    clock->ntpSync();
    QVERIFY(clock->ntpEnabled());
    // With NTP off, ntpSync first turns it on, which has its own status reread, and then refreshes
    // in full, so status appears twice.
    QCOMPARE(runCommands(),
        (QStringList {
            "timedatectl set-ntp true", "timedatectl status", "timedatectl status", "cat " + m_configFile }));
}

void tst_Clock::setNtpServerEditsOnlyTheNtpLine()
{
    auto clock = makeClock();
    QSignalSpy changed(clock.get(), &Clock::ntpServerChanged);

    clock->setNtpServer(QStringLiteral("ntp.example.org"));
    QCOMPARE(clock->ntpServer(), QStringLiteral("ntp.example.org"));
    QCOMPARE(changed.count(), 1);
    // Only the NTP line becomes active. The pattern ^#?NTP= does not match #FallbackNTP=, because
    // after the optional # that line continues with F, not N.
    QCOMPARE(readFile(m_configFile),
        QByteArray("[Time]\n"
                   "NTP=ntp.example.org\n"
                   "#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n"
                   "#RootDistanceMaxSec=5\n"));

    const QStringList calls = runCommands();
    // Six calls: copy to a working file under tmp, sed edit on it, copy back over the config,
    // sync, timesyncd restart and a cat reread.
    QCOMPARE(calls.size(), 6);
    // The working file name starts with timesyncd- and carries a varying suffix, so only prefixes
    // are compared.
    QVERIFY(calls.at(0).startsWith("cp -f " + m_configFile + " " + m_tempDir + "/timesyncd-"));
    QVERIFY(
        calls.at(1).startsWith("sed -i -E s/^#?NTP=.*/NTP=ntp.example.org/ " + m_tempDir + "/timesyncd-"));
    // The copy back's source is that working file, so only its target is checked.
    QVERIFY(calls.at(2).endsWith(" " + m_configFile));
    QCOMPARE(
        calls.mid(3), (QStringList { "sync", "systemctl restart systemd-timesyncd", "cat " + m_configFile }));
    // sed gets exactly four arguments (-i, -E, the script and the file), so the server stays
    // inside one argument.
    QCOMPARE(m_fake->calls("sed").first().size(), 4);
    // The fake records each restarted unit followed by a newline.
    QCOMPARE(m_fake->state("systemctl", "restarted"), QStringLiteral("systemd-timesyncd\n"));
    // The private working copy is gone.
    QCOMPARE(
        QDir(m_tempDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    // A second server replaces the first.
    clock->setNtpServer(QStringLiteral("10.0.0.1"));
    QCOMPARE(clock->ntpServer(), QStringLiteral("10.0.0.1"));
    // The now-uncommented NTP= line still matches ^#?NTP=, so it is replaced in place, just before
    // #FallbackNTP=.
    QVERIFY(readFile(m_configFile).contains("\nNTP=10.0.0.1\n#FallbackNTP="));
}

void tst_Clock::setNtpServerRefusesUnsafeText_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("sed execute flag") << "x/e";
    QTest::newRow("sed program") << "x/;1e touch /tmp/owned;#";
    QTest::newRow("blank") << "a.example.org b.example.org";
    QTest::newRow("newline") << "a\nb";
    QTest::newRow("trailing newline") << "ntp.example.org\n";
    QTest::newRow("ampersand") << "&";
}

void tst_Clock::setNtpServerRefusesUnsafeText()
{
    QFETCH(QString, server);
    auto clock = makeClock();
    const QString before = clock->ntpServer();
    QSignalSpy changed(clock.get(), &Clock::ntpServerChanged);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^\\[Clock\\] WARN: Refusing NTP server '"));
    clock->setNtpServer(server);
    // Refused before any command: no copy, edit or restart, and the file keeps its exact starting
    // bytes.
    QCOMPARE(runCommands(), QStringList());
    QCOMPARE(readFile(m_configFile), QByteArray(s_timesyncdConf));
    QCOMPARE(clock->ntpServer(), before);
    QCOMPARE(changed.count(), 0);
}

void tst_Clock::writeStopsAtFirstFailedStep_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<FakeCommands::Mode>("mode");
    // Number of normal runs the command makes before the chosen mode takes effect.
    QTest::addColumn<int>("normalRunsFirst");
    QTest::addColumn<QStringList>("ran");
    QTest::addColumn<bool>("fileChanged");
    QTest::addColumn<bool>("stopped");

    // The full write sequence when no step stops it.
    const QStringList all { "cp", "sed", "cp", "sync", "systemctl" };
    QTest::newRow("first copy fails")
        << "cp" << FakeCommands::Mode::Fail << 0 << QStringList { "cp" } << false << true;
    QTest::newRow("edit fails") << "sed" << FakeCommands::Mode::Fail << 0 << QStringList { "cp", "sed" }
                                << false << true;
    QTest::newRow("edit hangs") << "sed" << FakeCommands::Mode::Hang << 0 << QStringList { "cp", "sed" }
                                << false << true;
    // One normal run lets the first cp through, so only the copy back crashes and the config keeps
    // its old text.
    QTest::newRow("copy back crashes")
        << "cp" << FakeCommands::Mode::Crash << 1 << QStringList { "cp", "sed", "cp" } << false << true;
    // The new file is in place: the service is still restarted to use it.
    QTest::newRow("sync fails") << "sync" << FakeCommands::Mode::Fail << 0 << all << true << false;
    QTest::newRow("sync hangs") << "sync" << FakeCommands::Mode::Hang << 0 << all << true << false;
    // The file has already changed, yet a failed restart still counts as a stop naming systemctl.
    QTest::newRow("restart fails") << "systemctl" << FakeCommands::Mode::Fail << 0 << all << true << true;
}

void tst_Clock::writeStopsAtFirstFailedStep()
{
    QFETCH(QString, command);
    QFETCH(FakeCommands::Mode, mode);
    QFETCH(int, normalRunsFirst);
    QFETCH(QStringList, ran);
    QFETCH(bool, fileChanged);
    QFETCH(bool, stopped);

    auto clock = makeClock(commandWaitFor(mode));
    // From here the chosen command misbehaves, after the given number of normal runs.
    m_fake->setMode(command, mode, normalRunsFirst);
    // Every failing step first logs either a Command failed or a Could not execute line.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[Clock\\] ERROR: (Command|Could not)"));
    // A stop adds a second error naming the step. The pattern allows a leading directory, because
    // sync is passed as a full path, and requires a blank or quote after the name.
    if (stopped)
        QTest::ignoreMessage(QtCriticalMsg,
            QRegularExpression("^\\[Clock\\] ERROR: NTP server not written : stopped at "
                               "'([^' ]*/)?"
                + QRegularExpression::escape(command) + "[ ']"));
    clock->setNtpServer(QStringLiteral("ntp.example.org"));

    QStringList programs;
    for (const QString& call : runCommands())
        programs << call.section(QLatin1Char(' '), 0, 0);
    // Only program names are compared, since arguments carry the random working file name; every
    // outcome ends with the cat reread.
    QCOMPARE(programs.join(" "), (ran + QStringList { "cat" }).join(" "));
    QCOMPARE(readFile(m_configFile).contains("\nNTP=ntp.example.org\n"), fileChanged);
    // The server property comes from the cat reread, so it shows the new value only when the file
    // really changed.
    QCOMPARE(clock->ntpServer() == QStringLiteral("ntp.example.org"), fileChanged);
    // The working file is removed after every outcome, including a hung sed.
    QCOMPARE(
        QDir(m_tempDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    // restarted stays empty when systemctl never ran or when it was itself the failing step.
    QCOMPARE(m_fake->state("systemctl", "restarted").isEmpty(),
        !ran.contains("systemctl") || command == "systemctl");
}

void tst_Clock::plantedTempFileIsNotUsed()
{
    // Someone plants the old fixed working file as a link to a file of theirs
    // (or to a system file) in the temporary directory.
    const QString victim = m_dir->filePath(QStringLiteral("victim"));
    writeFile(victim, "precious\n");
    // A symlink with the plain name timesyncd.conf sits in the working directory before the Clock
    // exists.
    QVERIFY(QFile::link(victim, m_tempDir + QStringLiteral("/timesyncd.conf")));

    auto clock = makeClock();
    clock->setNtpServer(QStringLiteral("ntp.example.org"));
    QCOMPARE(clock->ntpServer(), QStringLiteral("ntp.example.org"));
    // The link target is untouched, so the edit went to the Clock's own uniquely named file and
    // not through the link.
    QCOMPARE(readFile(victim), QByteArray("precious\n"));
    QVERIFY(readFile(m_configFile).startsWith("[Time]\nNTP=ntp.example.org\n"));
    // Afterward only the planted link remains; the Clock's working file is gone.
    QCOMPARE(QDir(m_tempDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
        QStringList { "timesyncd.conf" });
}

void tst_Clock::missingSyncProgramStillRestarts()
{
    const QString missing = m_dir->filePath(QStringLiteral("no-such-sync"));
    // The sync path names a file that does not exist, so that step cannot start at all.
    Clock clock(nullptr, m_configFile, m_tempDir, missing, TestTime::process());
    clock.setRefreshInterval(0);
    m_fake->clearCalls();
    // The start failure is logged with the full path; no stop message is expected.
    QTest::ignoreMessage(QtCriticalMsg,
        QStringLiteral("[Clock] ERROR: Could not execute '%1' : error=0").arg(missing).toUtf8().constData());
    clock.setNtpServer(QStringLiteral("ntp.example.org"));
    QStringList programs;
    for (const QString& call : runCommands())
        programs << call.section(QLatin1Char(' '), 0, 0);
    // sync is absent because it never started, yet the restart and the cat reread still run and
    // the new server is read back.
    QCOMPARE(programs, (QStringList { "cp", "sed", "cp", "systemctl", "cat" }));
    QCOMPARE(m_fake->state("systemctl", "restarted"), QStringLiteral("systemd-timesyncd\n"));
    QCOMPARE(clock.ntpServer(), QStringLiteral("ntp.example.org"));
}

void tst_Clock::refreshInterval()
{
    auto clock = makeClock();
    // makeClock set it to zero.
    QCOMPARE(clock->refreshInterval(), 0);

    clock->setRefreshInterval(30);
    QCOMPARE(clock->refreshInterval(), 30);
    // A new non-zero interval triggers one immediate refresh: status then cat.
    QCOMPARE(runCommands(), (QStringList { "timedatectl status", "cat " + m_configFile }));

    m_fake->clearCalls();
    clock->setRefreshInterval(1);
    // Going from 30 to 1 refreshes at once (two calls), and the timer then adds at least one more
    // refresh within the signal wait.
    QCOMPARE(runCommands().size(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(runCommands().size() >= 4, TestTime::signal());

    clock->setRefreshInterval(0);
    QCOMPARE(clock->refreshInterval(), 0);
    const QList<QTimer*> timers = clock->findChildren<QTimer*>();
    // The Clock has exactly one QTimer child; an interval of zero stops it rather than deleting
    // it.
    QCOMPARE(timers.size(), 1);
    QVERIFY(!timers.first()->isActive());
}

QTEST_GUILESS_MAIN(tst_Clock)
#include "tst_Clock.moc"
