#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

// A private place to run in: a temporary working directory with XDG_CONFIG_HOME and
// XDG_RUNTIME_DIR inside it (set for this process while the environment lives, and offered to
// child programs), standard paths in test mode. Nothing outside the directory is touched.
class QProcess;

class TestEnvironment {
public:
    TestEnvironment();
    ~TestEnvironment();
    TestEnvironment(const TestEnvironment&) = delete;
    TestEnvironment& operator=(const TestEnvironment&) = delete;

    bool isValid() const;
    // The working directory.
    QString path() const;
    QString filePath(const QString& name) const;
    // Where the program looks for its configuration by default: gui.conf in the working directory.
    QString configPath() const;

    // Writes a configuration file of the given "section/name" keys in the program's INI format.
    bool writeConfig(
        const QMap<QString, QVariant>& values, const QString& name = QStringLiteral("gui.conf")) const;
    bool writeFile(const QString& name, const QByteArray& content) const;
    QByteArray readFile(const QString& name) const;
    // Names of the entries of the working directory, hidden ones included.
    QStringList entries() const;
    // Points TMPDIR, while the environment lives, at a directory nothing can be created in, not
    // even by root: it stands for a full or read-only temporary directory.
    void withoutTemporaryDirectory();

    // Environment for a child program: this process's environment with the XDG directories of this
    // environment, the offscreen platform and no outside logging settings.
    QProcessEnvironment processEnvironment() const;

    // The simulated lane's program: ZELK_LANE_SIM, or the one built beside the test programs.
    static QString laneSimPath();
    // Waits until the started simulated lane says on its standard output that it is ready; false
    // when it ends first or is not ready within `ms`.
    static bool laneSimReady(QProcess& lane, int ms);

private:
    QTemporaryDir m_dir;
    QMap<QByteArray, QByteArray> m_saved;
};
