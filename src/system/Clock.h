#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace manager {

// Time zone and network time synchronisation of the host, through the host's
// time-keeping commands. Every command blocks the calling thread for at most
// one second; a failed command leaves the properties as they were.
class Clock : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList timezones READ timezones NOTIFY timezonesChanged)
    Q_PROPERTY(QString timezone READ timezone WRITE setTimezone NOTIFY timezoneChanged)
    Q_PROPERTY(QString ntpServer READ ntpServer WRITE setNtpServer NOTIFY ntpServerChanged)
    Q_PROPERTY(bool ntpEnabled READ ntpEnabled WRITE setNtpEnabled NOTIFY ntpEnabledChanged)
    Q_PROPERTY(bool ntpSynced READ ntpSynced NOTIFY ntpSyncedChanged)
    Q_PROPERTY(int refreshInterval READ refreshInterval WRITE setRefreshInterval)

public:
    static const char* const ConfigFile;
    static const char* const SyncProgram;
    static constexpr int CommandWaitMs = 1000;

    // What one "timedatectl status" output says.
    struct Status {
        QString timezone;
        bool synced = false;
        bool ntpEnabled = false;
    };

    // configFile: the time-synchronisation configuration that the NTP server
    // is written to; tempDir: where the private working copy is made (empty:
    // the system's temporary directory); syncProgram: flushes file systems;
    // commandWaitMs: how long each host command may take.
    explicit Clock(QObject* parent = nullptr, const QString& configFile = QString::fromLatin1(ConfigFile),
        const QString& tempDir = QString(), const QString& syncProgram = QString::fromLatin1(SyncProgram),
        int commandWaitMs = CommandWaitMs);

    QStringList timezones() const { return m_timezones; }
    QString timezone() const { return m_timezone; }
    QString ntpServer() const { return m_ntpServer; }
    bool ntpEnabled() const { return m_ntpEnabled; }
    bool ntpSynced() const { return m_ntpSynced; }
    int refreshInterval() const;

    void setTimezone(const QString& zone);
    void setNtpEnabled(bool on);
    void setNtpServer(const QString& server);
    void setRefreshInterval(int seconds);

    Q_INVOKABLE void ntpSync();
    Q_INVOKABLE void refresh();

    // Pure parsing of the commands' output.
    static QString capture(const QString& text, const QString& pattern);
    static Status parseStatus(const QString& text);
    static QString parseNtpServer(const QString& configText);
    static QStringList parseTimezones(const QString& text);
    // Host names and IPv4/IPv6 addresses only: the value ends up in a sed
    // script run as root, so nothing that sed could read as syntax may pass.
    static bool isValidNtpServer(const QString& server);

signals:
    void timezonesChanged();
    void timezoneChanged();
    void ntpServerChanged();
    void ntpEnabledChanged();
    void ntpSyncedChanged();

private:
    void initTimer();
    void refreshStatus();
    void refreshConfig();
    QStringList readTimezones();
    bool writeNtpServer(const QString& server);
    // Runs the program; output on success, empty text (and ok false) on any
    // failure, which is logged.
    static QString executeCmd(
        const QString& program, const QStringList& arguments, int msecs, bool* ok = nullptr);

    const QString m_configFile;
    const QString m_tempDir;
    const QString m_syncProgram;
    const int m_commandWaitMs;

    QStringList m_timezones;
    QString m_timezone;
    QString m_ntpServer;
    bool m_ntpEnabled = false;
    bool m_ntpSynced = false;
    QTimer m_timer { this };
};

} // namespace manager
