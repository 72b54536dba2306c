/*
 * Builds a private temporary directory with .xdg/config and .xdg/runtime inside it and points this
 * process's XDG variables at them while the object lives. The constructor saves each variable's
 * earlier value in m_saved before overriding it, and the destructor restores them;
 * withoutTemporaryDirectory() adds TMPDIR to the same map. Child programs get the same paths
 * through processEnvironment(), and the file helpers resolve names inside the directory.
 */
#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

namespace {
const char* const kVariables[] = { "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR" };
}

TestEnvironment::TestEnvironment()
{
    // Set before the validity check, so standard paths are in test mode even when no directory
    // could be made.
    QStandardPaths::setTestModeEnabled(true);
    if (!m_dir.isValid())
        return;
    QDir root(m_dir.path());
    root.mkpath(QStringLiteral(".xdg/config"));
    root.mkpath(QStringLiteral(".xdg/runtime"));
    // Owner-only access, as the XDG rules ask of a runtime directory.
    QFile::setPermissions(root.filePath(QStringLiteral(".xdg/runtime")),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const char* name : kVariables)
        m_saved.insert(name, qgetenv(name));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.filePath(QStringLiteral(".xdg/config"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root.filePath(QStringLiteral(".xdg/runtime"))));
}

TestEnvironment::~TestEnvironment()
{
    for (auto it = m_saved.constBegin(); it != m_saved.constEnd(); ++it) {
        // An empty saved value is restored by unsetting the variable, whether it was unset before
        // or set to nothing.
        if (it.value().isEmpty())
            qunsetenv(it.key().constData());
        else
            qputenv(it.key().constData(), it.value());
    }
}

void TestEnvironment::withoutTemporaryDirectory()
{
    // Saved only on the first call, so a second call cannot replace the earlier value with /proc.
    if (!m_saved.contains("TMPDIR"))
        m_saved.insert("TMPDIR", qgetenv("TMPDIR"));
    qputenv("TMPDIR", "/proc");
}

bool TestEnvironment::isValid() const
{
    return m_dir.isValid();
}

QString TestEnvironment::path() const
{
    return m_dir.path();
}

QString TestEnvironment::filePath(const QString& name) const
{
    return QDir(m_dir.path()).filePath(name);
}

QString TestEnvironment::configPath() const
{
    return filePath(QStringLiteral("gui.conf"));
}

bool TestEnvironment::writeConfig(const QMap<QString, QVariant>& values, const QString& name) const
{
    QSettings settings(filePath(name), QSettings::IniFormat);
    // Clearing first leaves only the given keys in the file, even when it already held others.
    settings.clear();
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        settings.setValue(it.key(), it.value());
    settings.sync();
    return settings.status() == QSettings::NoError;
}

bool TestEnvironment::writeFile(const QString& name, const QByteArray& content) const
{
    QFile file(filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size() && file.flush();
}

QByteArray TestEnvironment::readFile(const QString& name) const
{
    QFile file(filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QStringList TestEnvironment::entries() const
{
    QStringList names = QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    names.removeAll(QStringLiteral(".xdg"));
    return names;
}

QProcessEnvironment TestEnvironment::processEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QDir root(m_dir.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral(".xdg/config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral(".xdg/runtime")));
    // Only a default: a platform already set in the environment is kept.
    if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Removed so the child's messages use Qt's default format and filtering, whatever the test run
    // set.
    environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    environment.remove(QStringLiteral("QT_LOGGING_CONF"));
    return environment;
}

QString TestEnvironment::laneSimPath()
{
    const QString fromEnvironment = qEnvironmentVariable("ZELK_LANE_SIM");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QCoreApplication::applicationDirPath() + "/../peers/lane-sim";
}

bool TestEnvironment::laneSimReady(QProcess& lane, int ms)
{
    QByteArray output;
    const bool ended = QTest::qWaitFor(
        [&] {
            // Output is gathered across polls, so a marker split across reads is still found. What
            // is read here is consumed and is not left for the caller.
            output += lane.readAllStandardOutput();
            return output.contains("lane-sim: ready") || lane.state() != QProcess::Running;
        },
        ms);
    // A lane that printed the marker but then exited counts as not ready.
    return ended && lane.state() == QProcess::Running;
}
