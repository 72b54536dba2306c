#pragma once

#include "ChildProcess.h"
#include "ProgramLog.h"

#include "Common/MqttClient.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <memory>

class Broker;

// Everything a soak runs, in one work directory: a private broker, lane-sim with the devices,
// the barrier, the four cameras (at port 80, where the terminal calls them) and the back office,
// and the terminal program itself, configured by lane-sim to point at them and registered
// already. It hands on what the lane shows: the program's log events, the card path, the back
// office's answers to transactions; and drives it through the control topics.
class SoakLane : public QObject {
    Q_OBJECT

public:
    struct Settings {
        QString program;
        QString laneSim;
        QString workDir;
        int cards = 100;
        // Where the terminal calls its cameras on 127.0.0.11-14; 0: no cameras (their keys
        // empty, the program calls none).
        int cameraPort = 80;
        // Configuration keys beyond those that point at the lane.
        QMap<QString, QVariant> config;
    };

    explicit SoakLane(const Settings& settings, QObject* parent = nullptr);
    ~SoakLane() override;

    // Broker, lane and program, up to the program's first idle session; false with error().
    bool start();
    QString error() const { return m_error; }

    // Starts the program (when it is not running), up to a ready terminal and an idle session.
    bool startProgram();
    // Stops the program with SIGTERM, as the service manager does (killed when it does not end in
    // time): true when it ended by itself with status 0 and without a sanitizer report, else
    // false with error(). True when it was not running.
    bool stopProgram();
    // Ends the program with SIGKILL at once, as a crash or a power cut would.
    void killProgram();
    // The broker down for `downMs`, then back on its port.
    bool restartBroker(int downMs);
    qint64 programPid() const;
    bool programRunning() const;

    // Publishes on the terminal's control topics ("oruv/ui/loop/present", "oruv/ui/button").
    void publishTerminal(const QString& topic);
    // A lane-sim control action: part "" (devices), "cameras" or "back-office".
    void control(const QString& part, const QString& action, const QJsonObject& params = QJsonObject());

    // Runs the event loop until `done` holds (checked on every change) or `timeoutMs` passed.
    bool waitFor(const std::function<bool()>& done, int timeoutMs);
    void pause(int ms);

    int sessionState() const { return m_sessionState; }
    int terminalState() const { return m_terminalState; }
    QJsonObject cardPath() const { return m_cardPath; }
    QString logPath() const;

signals:
    void programEvent(const ProgramLog::Event& event);
    // Every line of the program's output, as it comes.
    void programLine(const QString& line);
    void transactionAnswered(const QString& uid, int status, const QString& cardUid);
    // Anything seen, and a beat every half second, so that waits check their conditions.
    void changed();

private:
    bool startLane();
    void onProgramOutput();
    void onMessage(const QByteArray& payload, const QByteArray& topic);
    bool fail(const QString& text);

    Settings m_settings;
    QDir m_dir;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<ChildProcess> m_lane;
    std::unique_ptr<ChildProcess> m_program;
    manager::MqttClient m_mqtt;
    QFile m_log;
    QByteArray m_pending;
    QTimer m_beat;
    QString m_error;
    int m_sessionState = -1;
    int m_terminalState = -1;
    // The program run's first sanitizer report line; empty when there is none.
    QString m_sanitizerReport;
    QJsonObject m_cardPath;
};
