/*
 * Mirrors the system's time zone, NTP state and NTP server into Qt properties, reading them from
 * timedatectl and the timesyncd configuration file. Changes go back through the same tools. The
 * constructor loads the list of zones once; after that a repeating timer calls refresh(), which
 * polls status and configuration and emits a signal only for values that moved. The setters
 * validate their input, run the command, then re-read the affected part instead of assuming it
 * worked, so the properties follow what the system reports. Every command goes through executeCmd,
 * which blocks for up to the configured wait and turns any failure into a null string.
 */
#include "system/Clock.h"

#include "Common/CommandRunner.h"
#include "Common/Log.h"
#include "Common/LogQuote.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <climits>

namespace manager {

const char* const Clock::ConfigFile = "/etc/systemd/timesyncd.conf";
const char* const Clock::SyncProgram = "/bin/sync";

namespace {

const Log s_log(QStringLiteral("Clock"));

// Ten seconds between polls until setRefreshInterval sets another interval.
const int s_defaultIntervalMs = 10000;
// The longest NTP server name, in characters, that isValidNtpServer accepts.
const int s_maxServerLength = 253;

// Log lines must stay one line each, whatever the operator typed.
QString printable(const QString& text)
{
    // The text is cut first to ten characters past the limit. A rejected name of 5000 characters
    // is logged as its first 263, which still shows that it ran long.
    QString result = text.left(s_maxServerLength + 10);
    for (QChar& c : result) {
        // Control characters below 0x20 and DEL become '?', so a typed line feed cannot split the
        // log entry.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    return result;
}

} // namespace

Clock::Clock(QObject* parent, const QString& configFile, const QString& tempDir, const QString& syncProgram,
    int commandWaitMs)
    : QObject(parent)
    , m_configFile(configFile)
    , m_tempDir(tempDir.isEmpty() ? QDir::tempPath() : tempDir)
    , m_syncProgram(syncProgram)
    , m_commandWaitMs(commandWaitMs)
{
    // Read once. setTimezone checks against this list, and if timedatectl fails here, splitting
    // the null result leaves a single empty entry, so every zone is refused.
    m_timezones = readTimezones();
    initTimer();
    // Polls at once, so the properties hold system values before the first tick ten seconds later.
    refresh();
}

int Clock::refreshInterval() const
{
    // Integer division: an interval of 1500 ms reads as 1 s, and a timer stopped with interval 0
    // reads as 0.
    return m_timer.interval() / 1000;
}

void Clock::initTimer()
{
    connect(&m_timer, &QTimer::timeout, this, &Clock::refresh);
    m_timer.setSingleShot(false);
    m_timer.setInterval(s_defaultIntervalMs);
    m_timer.start();
}

QString Clock::executeCmd(const QString& program, const QStringList& arguments, int msecs, bool* ok)
{
    if (ok)
        *ok = false;
    // The command line is built only for the log messages below.
    const CommandRunner::Result result = CommandRunner::run(program, arguments, msecs);
    const QString line = CommandRunner::commandLine(program, arguments);
    switch (result.outcome) {
    case CommandRunner::Outcome::NotStarted:
    case CommandRunner::Outcome::TimedOut:
        s_log.error(QStringLiteral("Could not execute '%1' : error=%2").arg(line).arg(result.processError));
        return QString();
    case CommandRunner::Outcome::Crashed:
        s_log.error(QStringLiteral("Command crashed '%1'").arg(line));
        return QString();
    case CommandRunner::Outcome::Exited:
        break;
    }
    // A command that ran but exited non-zero still fails: its output is dropped and ok stays
    // false.
    if (result.exitCode != 0) {
        s_log.error(QStringLiteral("Command failed '%1' : exitCode=%2 ").arg(line).arg(result.exitCode));
        return QString();
    }
    if (ok)
        *ok = true;
    QByteArray output = result.output;
    // Output is cut at the first NUL byte, so "abc\0def" yields "abc".
    const int zero = output.indexOf('\0');
    if (zero >= 0)
        output.truncate(zero);
    return QString::fromUtf8(output);
}

QString Clock::capture(const QString& text, const QString& pattern)
{
    // Only the first match counts, and captured(1) is capture group one; a pattern without a group
    // yields a null string.
    const QRegularExpressionMatch match = QRegularExpression(pattern).match(text);
    if (!match.hasMatch())
        return QString();
    return match.captured(1);
}

Clock::Status Clock::parseStatus(const QString& text)
{
    Status status;
    // The zone is the text between "Time zone: " and the last " (" on that line, so "Europe/Berlin
    // (CET, +0100)" gives "Europe/Berlin". synced is true for any captured text containing "yes".
    status.timezone = capture(text, QStringLiteral("Time zone:\\s(.+)\\s\\("));
    status.synced = capture(text, QStringLiteral("System clock synchronized:\\s(.+)\\s"))
                        .contains(QLatin1String("yes"));
    // Older systemd names the unit ("systemd-timesyncd.service active: yes");
    // systemd 247 and later print "NTP service: active" instead.
    const QString unitActive = capture(text, QStringLiteral(".+\\.service active:\\s(.+)\\s"));
    // capture returns a null string only when the pattern did not match, so the unit form wins
    // whenever that line is present. In the other form the whole word must equal "active", so
    // "inactive" gives false.
    if (!unitActive.isNull())
        status.ntpEnabled = unitActive.contains(QLatin1String("yes"));
    else
        status.ntpEnabled
            = capture(text, QStringLiteral("NTP service:[ \\t]*(\\S+)")) == QLatin1String("active");
    return status;
}

QString Clock::parseNtpServer(const QString& configText)
{
    // The pattern is not anchored, so it takes the first line containing NTP=, whatever comes
    // before it on that line (a commented #NTP= line as well). The capture runs to the end of that
    // line.
    return capture(configText, QStringLiteral("NTP=(.+)"));
}

QStringList Clock::parseTimezones(const QString& text)
{
    // Empty parts are kept, so the output's final line feed leaves an empty last entry;
    // setTimezone refuses empty zones separately.
    return text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
}

bool Clock::isValidNtpServer(const QString& server)
{
    // \z, not $: a $ would also let a final line feed through.
    static const QRegularExpression allowed(QStringLiteral("\\A[A-Za-z0-9.:-]*\\z"));
    // An empty string passes, since * allows zero characters. None of the allowed characters has a
    // meaning in a sed replacement, which writeNtpServer relies on.
    return server.size() <= s_maxServerLength && allowed.match(server).hasMatch();
}

QStringList Clock::readTimezones()
{
    return parseTimezones(executeCmd(QStringLiteral("timedatectl"),
        { QStringLiteral("--no-pager"), QStringLiteral("list-timezones") }, m_commandWaitMs));
}

void Clock::refreshStatus()
{
    const QString output
        = executeCmd(QStringLiteral("timedatectl"), { QStringLiteral("status") }, m_commandWaitMs);
    // On failure or empty output every property keeps its value and nothing is emitted.
    if (output.isEmpty())
        return;
    const Status status = parseStatus(output);

    if (status.timezone != m_timezone) {
        s_log.info(QStringLiteral("Timezone changed : ") + logQuote(status.timezone));
        m_timezone = status.timezone;
        emit timezoneChanged();
    }
    if (status.synced != m_ntpSynced) {
        s_log.info(QStringLiteral("NTP sync changed : ")
            + (status.synced ? QStringLiteral("synced") : QStringLiteral("not synced")));
        m_ntpSynced = status.synced;
        emit ntpSyncedChanged();
    }
    if (status.ntpEnabled != m_ntpEnabled) {
        s_log.info(QStringLiteral("NTP status changed : ")
            + (status.ntpEnabled ? QStringLiteral("enabled") : QStringLiteral("disabled")));
        m_ntpEnabled = status.ntpEnabled;
        emit ntpEnabledChanged();
    }
}

void Clock::refreshConfig()
{
    // Read through cat, so a missing or unreadable file fails like any other command and leaves
    // m_ntpServer as it was.
    const QString output = executeCmd(QStringLiteral("cat"), { m_configFile }, m_commandWaitMs);
    if (output.isEmpty())
        return;
    const QString server = parseNtpServer(output);
    // A file with no NTP= line parses to a null string. That equals an empty m_ntpServer, but
    // replaces a known server and emits ntpServerChanged.
    if (server != m_ntpServer) {
        s_log.info(QStringLiteral("NTP server changed : ") + logQuote(server));
        m_ntpServer = server;
        emit ntpServerChanged();
    }
}

void Clock::refresh()
{
    // Status first, then configuration. The two are independent, and a failing one does not stop
    // the other.
    refreshStatus();
    refreshConfig();
}

void Clock::setTimezone(const QString& zone)
{
    if (zone == m_timezone)
        return;
    // Emptiness is checked first because the zone list itself may contain an empty entry.
    if (zone.isEmpty() || !m_timezones.contains(zone)) {
        s_log.warning(QStringLiteral("Refusing unknown time zone : ") + printable(zone));
        return;
    }
    // Whether the command worked shows in the refreshStatus that follows: timezoneChanged fires
    // only if the system's zone actually moved.
    executeCmd(QStringLiteral("timedatectl"), { QStringLiteral("set-timezone"), zone }, m_commandWaitMs);
    refreshStatus();
}

void Clock::setNtpEnabled(bool on)
{
    // Compared with the last polled state, which may be up to one interval old.
    if (on == m_ntpEnabled)
        return;
    s_log.info(
        QStringLiteral("Setting NTP : ") + (on ? QStringLiteral("enabled") : QStringLiteral("disabled")));
    executeCmd(QStringLiteral("timedatectl"),
        { QStringLiteral("set-ntp"), on ? QStringLiteral("true") : QStringLiteral("false") }, m_commandWaitMs);
    refreshStatus();
}

void Clock::setNtpServer(const QString& server)
{
    if (server == m_ntpServer)
        return;
    if (!isValidNtpServer(server)) {
        s_log.warning(QStringLiteral("Refusing NTP server '%1' : only letters, digits, "
                                     "'.', '-' and ':' are allowed")
                          .arg(printable(server)));
        return;
    }
    s_log.info(QStringLiteral("Setting NTP server : ") + server);
    writeNtpServer(server);
    // The property comes from re-reading the file, not from server, so a write that stopped early
    // leaves it on the old value.
    refreshConfig();
}

bool Clock::writeNtpServer(const QString& server)
{
    // A private directory (mode 0700, unique name) for the working copy: a
    // fixed name in a shared directory could be planted or linked elsewhere.
    QTemporaryDir work(m_tempDir + QStringLiteral("/timesyncd-XXXXXX"));
    if (!work.isValid()) {
        s_log.error(QStringLiteral("Could not create a temporary directory in '%1' : %2")
                        .arg(m_tempDir, work.errorString()));
        return false;
    }
    // The copy lies inside work, which removes it together with the directory when the function
    // returns, on every path.
    const QString copy = work.filePath(QStringLiteral("timesyncd.conf"));

    // The steps run in order: copy the file out, edit every line starting with NTP= or #NTP= into
    // NTP=<server>, copy it back, flush, and restart the service. The server is inserted into the
    // sed replacement as it stands. A failing required step ends the write; for the flush, only
    // executeCmd's own log records the failure.
    const struct {
        QString program;
        QStringList arguments;
        bool required;
    } steps[] = {
        { QStringLiteral("cp"), { QStringLiteral("-f"), m_configFile, copy }, true },
        { QStringLiteral("sed"),
            { QStringLiteral("-i"), QStringLiteral("-E"), QStringLiteral("s/^#?NTP=.*/NTP=%1/").arg(server),
                copy },
            true },
        { QStringLiteral("cp"), { QStringLiteral("-f"), copy, m_configFile }, true },
        // The file is in place by now; a slow or failed flush must not keep
        // the service on the old server while the new one is shown.
        { m_syncProgram, {}, false },
        { QStringLiteral("systemctl"), { QStringLiteral("restart"), QStringLiteral("systemd-timesyncd") },
            true },
    };
    // executeCmd already logs each failure; this loop only decides whether to stop.
    for (const auto& step : steps) {
        bool ok = false;
        executeCmd(step.program, step.arguments, m_commandWaitMs, &ok);
        if (!ok && step.required) {
            // Going on would copy a half-edited or stale file over the system's.
            s_log.error(QStringLiteral("NTP server not written : stopped at '%1'")
                            .arg(CommandRunner::commandLine(step.program, step.arguments)));
            return false;
        }
    }
    return true;
}

void Clock::setRefreshInterval(int seconds)
{
    // Zero or a negative value stops polling, and refreshInterval then reads 0; a later positive
    // value starts it again.
    if (seconds < 1) {
        m_timer.stop();
        m_timer.setInterval(0);
        return;
    }
    // Clamped so the product fits an int. INT_MAX / 1000 is 2147483 s, so any larger request polls
    // about every 24.8 days.
    m_timer.setInterval(qMin(seconds, INT_MAX / 1000) * 1000);
    m_timer.setSingleShot(false);
    m_timer.start();
    // start() restarts the countdown, and refresh runs at once, so the new rhythm begins from
    // current values.
    refresh();
}

void Clock::ntpSync()
{
    s_log.info(QStringLiteral("Requesting NTP sync"));
    // This does nothing if NTP already counts as enabled; the refresh after it re-reads status and
    // configuration either way.
    setNtpEnabled(true);
    refresh();
}

} // namespace manager
