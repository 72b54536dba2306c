#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A real mosquitto broker for tests, on a free port of 127.0.0.1 (or the one given), configured
// from a private temporary directory. start() and restart() return only once this broker accepts
// connections (or the broker failed, then false). The port is kept across restarts so that
// clients can reconnect to the same address. The destructor stops the broker.
class Broker {
public:
    explicit Broker(quint16 port = 0);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    bool start();
    void stop();
    bool restart();

    bool isRunning() const;
    quint16 port() const;
    QString host() const;
    // The broker's own log (connections with their client id, protocol, keep-alive, user).
    QByteArray log() const;

private:
    class Process;

    bool writeConfig();
    // Until this start of the broker (its `runs`-th in the log) accepts connections.
    bool waitUntilAccepting(int runs, int timeoutMs);
    int runCount() const;
    QString logTail() const;

    QTemporaryDir m_dir;
    std::unique_ptr<Process> m_process;
    quint16 m_port = 0;
};
