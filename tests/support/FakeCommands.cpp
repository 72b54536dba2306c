/*
 * Installs fake command-line programs as shell scripts in a temporary bin directory placed first
 * on PATH, and restores PATH when destroyed. Each script first appends its name and arguments to a
 * shared call log, then picks a mode from its own state directory: normal, fail, garbage, hang or
 * crash, optionally after a number of normal runs; only in normal mode does its own body run.
 * Tests configure the fakes with setMode, setGarbage and setState, and afterwards read calls() or
 * state() to see what the code under test invoked and changed. The scripts and this class share
 * nothing but files in the temporary directory.
 */
#include "support/FakeCommands.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

// Wraps the text in single quotes and turns each quote inside into '\'' (close, escaped quote,
// reopen); e.g. it's becomes 'it'\''s'.
QString shellQuote(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A short write counts as failure, as does a failed open.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(data) == data.size();
}

// Must match the '\037' that the script's printf puts between arguments in the call log.
const char s_separator = '\037';

} // namespace

// With no temporary directory nothing is set up and PATH stays as it was; the destructor checks
// the same condition.
FakeCommands::FakeCommands()
{
    if (!m_dir.isValid())
        return;
    QDir(m_dir.path()).mkpath(QStringLiteral("bin"));
    QDir(m_dir.path()).mkpath(QStringLiteral("state"));
    writeFile(m_dir.filePath(QStringLiteral("calls.log")), QByteArray());

    // An unset PATH and an empty one are told apart, so the destructor can restore exactly the one
    // it found.
    m_hadPath = qEnvironmentVariableIsSet("PATH");
    m_oldPath = qgetenv("PATH");
    QByteArray path = QFile::encodeName(binDir());
    // With an empty or unset PATH the new value is the bin directory alone, with no ':' after it.
    if (!m_oldPath.isEmpty())
        path += ':' + m_oldPath;
    qputenv("PATH", path);
}

FakeCommands::~FakeCommands()
{
    if (!m_dir.isValid())
        return;
    if (m_hadPath)
        qputenv("PATH", m_oldPath);
    else
        qunsetenv("PATH");
}

bool FakeCommands::isValid() const
{
    return m_dir.isValid();
}

QString FakeCommands::binDir() const
{
    return m_dir.filePath(QStringLiteral("bin"));
}

QString FakeCommands::stateDir() const
{
    return m_dir.filePath(QStringLiteral("state"));
}

QString FakeCommands::path(const QString& name) const
{
    return binDir() + QLatin1Char('/') + name;
}

QString FakeCommands::commandStateDir(const QString& name) const
{
    return stateDir() + QLatin1Char('/') + name;
}

bool FakeCommands::addScript(const QString& name, const QString& body)
{
    // A name with '/' could not be a single file in the bin directory, so it is refused.
    if (!isValid() || name.isEmpty() || name.contains(QLatin1Char('/')))
        return false;
    // The script writes its counters and outputs into this directory, so it must exist before the
    // first run.
    QDir().mkpath(commandStateDir(name));

    // The helpers use the host's tools by absolute path, so that faking `cat`
    // or `sleep` does not change how the other fakes behave.
    const QString cat = shellQuote(hostProgram(QStringLiteral("cat")));
    const QString sleep = shellQuote(hostProgram(QStringLiteral("sleep")));
    QString script;
    script += QStringLiteral("#!/bin/sh\n");
    script += QStringLiteral("FAKE_NAME=%1\n").arg(shellQuote(name));
    script += QStringLiteral("FAKE_STATE=%1\n").arg(shellQuote(commandStateDir(name)));
    script += QStringLiteral("FAKE_LOG=%1\n").arg(shellQuote(m_dir.filePath(QStringLiteral("calls.log"))));
    // fake_get prints a state file, or its second argument when the file is absent. While .after
    // is above 0 it is decremented and the mode is forced to normal: after setMode(name, Fail, 2)
    // the first two calls run normally (.after goes 2, 1, 0) and the third fails. hang uses exec,
    // so the shell is replaced by sleep; crash ends the script with SIGSEGV.
    script += QStringLiteral(
        "{ printf '%s' \"$FAKE_NAME\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\n'; }"
        " >> \"$FAKE_LOG\"\n"
        "fake_get() { if [ -f \"$FAKE_STATE/$1\" ]; then %1 \"$FAKE_STATE/$1\"; else printf '%s' \"$2\"; "
        "fi; }\n"
        "fake_mode=$(fake_get .mode normal)\n"
        "if [ -f \"$FAKE_STATE/.after\" ]; then\n"
        "  fake_left=$(fake_get .after 0)\n"
        "  if [ \"$fake_left\" -gt 0 ]; then\n"
        "    printf '%s' $((fake_left - 1)) > \"$FAKE_STATE/.after\"; fake_mode=normal\n"
        "  fi\n"
        "fi\n"
        "case \"$fake_mode\" in\n"
        "  fail) echo \"$FAKE_NAME: simulated failure\" >&2; exit 1 ;;\n"
        "  garbage) fake_get .garbage '%%@@ garbage ## !!'; exit 0 ;;\n"
        "  hang) exec %2 3600 ;;\n"
        "  crash) kill -SEGV $$; exit 99 ;;\n"
        "esac\n")
                  .arg(cat, sleep);
    // Every other mode has exited or exec'd before this point, so the body runs in normal mode
    // only.
    script += body;
    if (!script.endsWith(QLatin1Char('\n')))
        script += QLatin1Char('\n');

    const QString file = path(name);
    if (!writeFile(file, script.toUtf8()))
        return false;
    // The script gets mode 0755, as the shell must be able to execute it.
    return QFile::setPermissions(file,
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
}

// Searches the PATH saved before the bin directory was prepended, so a fake is never found in
// place of the host's program.
QString FakeCommands::hostProgram(const QString& name) const
{
    const QStringList original
        = QString::fromLocal8Bit(m_oldPath).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return QStandardPaths::findExecutable(name, original);
}

// The fake still logs its calls and obeys its mode, then runs the host program with the same
// arguments.
bool FakeCommands::addPassthrough(const QString& name)
{
    const QString real = hostProgram(name);
    if (real.isEmpty())
        return false;
    return addScript(name, QStringLiteral("exec %1 \"$@\"\n").arg(shellQuote(real)));
}

void FakeCommands::setMode(const QString& name, Mode mode, int normalRunsFirst)
{
    // Indexed by the Mode value, so this list must keep the order of Mode's enumerators.
    static const char* const names[] = { "normal", "fail", "garbage", "hang", "crash" };
    // A negative count is stored as 0, meaning the mode applies from the next call on.
    setState(name, QStringLiteral(".after"), QString::number(qMax(0, normalRunsFirst)));
    setState(name, QStringLiteral(".mode"), QString::fromLatin1(names[static_cast<int>(mode)]));
}

// The text printed in garbage mode; without this file the script prints its built-in default.
void FakeCommands::setGarbage(const QString& name, const QByteArray& text)
{
    QDir().mkpath(commandStateDir(name));
    writeFile(commandStateDir(name) + QStringLiteral("/.garbage"), text);
}

// Returns the raw file contents, or an empty string when the file is missing; the scripts write
// with printf '%s', so there is no trailing newline to strip.
QString FakeCommands::state(const QString& name, const QString& key) const
{
    QFile file(commandStateDir(name) + QLatin1Char('/') + key);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

void FakeCommands::setState(const QString& name, const QString& key, const QString& value)
{
    QDir().mkpath(commandStateDir(name));
    writeFile(commandStateDir(name) + QLatin1Char('/') + key, value.toUtf8());
}

// Separators become spaces, so an argument containing a space cannot be told apart here; calls()
// keeps the arguments apart.
QStringList FakeCommands::allCalls() const
{
    QFile file(m_dir.filePath(QStringLiteral("calls.log")));
    QStringList lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    const QList<QByteArray> raw = file.readAll().split('\n');
    for (const QByteArray& line : raw) {
        if (line.isEmpty())
            continue;
        QByteArray readable = line;
        readable.replace(s_separator, ' ');
        lines << QString::fromUtf8(readable);
    }
    return lines;
}

QList<QStringList> FakeCommands::calls(const QString& name) const
{
    QList<QStringList> result;
    QFile file(m_dir.filePath(QStringLiteral("calls.log")));
    if (!file.open(QIODevice::ReadOnly))
        return result;
    const QList<QByteArray> raw = file.readAll().split('\n');
    for (const QByteArray& line : raw) {
        if (line.isEmpty())
            continue;
        // The first field is the command name and the rest are its arguments; a call without
        // arguments gives an empty list.
        QStringList parts = QString::fromUtf8(line).split(QLatin1Char(s_separator));
        if (parts.takeFirst() == name)
            result << parts;
    }
    return result;
}

void FakeCommands::clearCalls()
{
    writeFile(m_dir.filePath(QStringLiteral("calls.log")), QByteArray());
}

// Seeds the state the script reads: time zone, NTP, sync flag, status layout ("unit" prints a
// timesyncd line, anything else an "NTP service" line) and the zones that set-timezone accepts.
// set-timezone fails for a zone not in that list; set-ntp stores yes or no and rejects other
// words. A leading --no-pager is skipped.
bool FakeCommands::addTimedatectl()
{
    const QString name = QStringLiteral("timedatectl");
    setState(name, QStringLiteral("timezone"), QStringLiteral("Etc/UTC"));
    setState(name, QStringLiteral("ntp"), QStringLiteral("yes"));
    setState(name, QStringLiteral("synced"), QStringLiteral("yes"));
    setState(name, QStringLiteral("format"), QStringLiteral("debian12"));
    setState(name, QStringLiteral("zones"),
        QStringLiteral("Africa/Abidjan\nAmerica/New_York\nEtc/UTC\nEurope/Athens\nEurope/Berlin\nUTC\n"));
    return addScript(name, QStringLiteral(R"SH(
[ "$1" = "--no-pager" ] && shift
case "$1" in
  list-timezones)
    fake_get zones
    ;;
  status)
    printf '               Local time: Thu 2024-01-04 12:00:00 EET\n'
    printf '           Universal time: Thu 2024-01-04 10:00:00 UTC\n'
    printf '                 RTC time: Thu 2024-01-04 10:00:00\n'
    printf '                Time zone: %s (EET, +0200)\n' "$(fake_get timezone Etc/UTC)"
    printf 'System clock synchronized: %s\n' "$(fake_get synced no)"
    if [ "$(fake_get format debian12)" = unit ]; then
      printf 'systemd-timesyncd.service active: %s\n' "$(fake_get ntp no)"
    else
      if [ "$(fake_get ntp no)" = yes ]; then s=active; else s=inactive; fi
      printf '              NTP service: %s\n' "$s"
    fi
    printf '          RTC in local TZ: no\n'
    ;;
  set-timezone)
    found=no
    while IFS= read -r z; do
      [ -n "$z" ] && [ "$z" = "$2" ] && found=yes
    done <<ZONES
$(fake_get zones)
ZONES
    if [ "$found" != yes ]; then
      echo "Failed to set time zone: Invalid or not installed time zone '$2'" >&2
      exit 1
    fi
    printf '%s' "$2" > "$FAKE_STATE/timezone"
    ;;
  set-ntp)
    case "$2" in
      true|yes|on|1) printf yes > "$FAKE_STATE/ntp" ;;
      false|no|off|0) printf no > "$FAKE_STATE/ntp" ;;
      *) echo "Failed to parse NTP setting '$2'" >&2; exit 1 ;;
    esac
    ;;
  *)
    echo "Unknown command verb $1." >&2
    exit 1
    ;;
esac
)SH"));
}

// Each unit named in a "restart" call is appended on its own line to the state key "restarted";
// any other verb succeeds without doing anything.
bool FakeCommands::addSystemctl()
{
    return addScript(QStringLiteral("systemctl"), QStringLiteral(R"SH(
if [ "$1" = "restart" ]; then
  shift
  for unit in "$@"; do printf '%s\n' "$unit" >> "$FAKE_STATE/restarted"; done
fi
exit 0
)SH"));
}
