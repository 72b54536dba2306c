#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QProcess;
class QSocketNotifier;

// Stands in for the system log of a child program. The child runs in a private mount namespace
// (unshare) whose /dev is a copy that has this sink's datagram socket at /dev/log, so the
// platform's own syslog() path is exercised while the host's log is never touched.
class SyslogSink : public QObject {
    Q_OBJECT
public:
    struct Record {
        int priority = -1; // facility * 8 + severity, as sent
        QString message; // the text after the sender's identity
        QByteArray raw;
    };

    explicit SyslogSink(QObject* parent = nullptr);
    ~SyslogSink() override;

    // Whether private mount namespaces can be made here; `reason` tells why not.
    static bool isSupported(QString* reason = nullptr);

    // Binds the socket; false with errorString() on failure.
    bool start();
    QString errorString() const;

    // Sets `process` up to run `program` with `arguments` with this sink as its system log.
    void setProgram(QProcess& process, const QString& program, const QStringList& arguments) const;

    QList<Record> records() const;
    QStringList messages() const;
    void clear();

signals:
    void received();

private:
    static QStringList wrapper(
        const QString& oldDev, const QString& socket, const QString& program, const QStringList& arguments);
    void onReadable();

    QTemporaryDir m_dir;
    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    QList<Record> m_records;
    QString m_error;
};
