#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Stand-ins for host commands. A private directory is put first on PATH for
// the life of the object (PATH is restored by the destructor); each fake is a
// POSIX shell script in it that keeps its state in files below stateDir(), so
// a test can read and change that state between runs. Every invocation is
// recorded with its arguments. Each fake can be switched to fail, to print
// garbage, to hang or to crash.
//
// Script bodies run with these variables set:
//   FAKE_NAME   the command's name
//   FAKE_STATE  the command's own state directory (exists)
// and may use the helper `fake_get KEY [DEFAULT]` to read a state file.
class FakeCommands {
public:
    enum class Mode {
        Normal, // run the body
        Fail, // print a complaint on standard error and exit with code 1
        Garbage, // print the garbage text (see setGarbage) and exit with code 0
        Hang, // never finish (sleeps an hour; exec'd so a kill ends it)
        Crash, // end by SIGSEGV
    };

    FakeCommands();
    ~FakeCommands();
    FakeCommands(const FakeCommands&) = delete;
    FakeCommands& operator=(const FakeCommands&) = delete;

    bool isValid() const;
    QString binDir() const;
    QString stateDir() const;
    // Absolute path of a fake, for code that runs a program by absolute path.
    QString path(const QString& name) const;

    // Adds (or replaces) a fake whose normal behaviour is the shell `body`.
    bool addScript(const QString& name, const QString& body);
    // Adds a fake that runs the host's real program of that name (looked up
    // on the PATH as it was before) in Normal mode, so it can still be made
    // to fail, hang or crash.
    bool addPassthrough(const QString& name);

    // The mode takes effect after the given number of further normal runs
    // (e.g. Fail with 1: the next run succeeds, every later one fails).
    void setMode(const QString& name, Mode mode, int normalRunsFirst = 0);
    void setGarbage(const QString& name, const QByteArray& text);

    // State file FAKE_STATE/key of a command.
    QString state(const QString& name, const QString& key) const;
    void setState(const QString& name, const QString& key, const QString& value);

    // Recorded invocations of one command: one list of arguments per run.
    QList<QStringList> calls(const QString& name) const;
    // Every recorded run of every fake, in order, as "name arg1 arg2 ...".
    QStringList allCalls() const;
    void clearCalls();

    // Ready-made fakes of the host's time keeping.
    //
    // timedatectl: state keys "timezone" (default "Etc/UTC"), "ntp" ("yes" /
    // "no"), "synced" ("yes" / "no"), "zones" (one name per line), "format"
    // ("debian12": "NTP service: active", or "unit": the
    // "systemd-timesyncd.service active: yes" line). Understands
    // "--no-pager list-timezones", "status", "set-timezone ZONE" (fails for
    // a zone not in "zones") and "set-ntp true|false".
    bool addTimedatectl();
    // systemctl: records every run and exits 0; "restart UNIT" appends the
    // unit to the state file "restarted".
    bool addSystemctl();

private:
    QString commandStateDir(const QString& name) const;
    // A program on the PATH as it was before our directory went in front.
    QString hostProgram(const QString& name) const;

    QTemporaryDir m_dir;
    QByteArray m_oldPath;
    bool m_hadPath = false;
};
