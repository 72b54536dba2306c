#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

// Leaves the application's event loop with exit code 0 on SIGTERM or SIGINT, as the maintenance
// menu's exit does, so that a stop by the service manager ends the program as that exit does. A
// second signal ends the process at once, by the signal's default action. The handler only writes
// to a socket pair; the event loop reads it. One object per process, on the main thread; the
// handlers stay until it goes.
class QuitSignals : public QObject {
    Q_OBJECT

public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

    // False when the handlers could not be installed (the signals then end the process at once).
    bool isActive() const { return m_notifier != nullptr; }

private:
    void onSignal();

    std::unique_ptr<QSocketNotifier> m_notifier;
};
