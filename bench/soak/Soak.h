#pragma once

#include "FaultSchedule.h"
#include "ProgramLog.h"
#include "SoakLane.h"
#include "SoakReport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>

// Vehicles through the real terminal program against the simulated lane, entrance and exit, with
// the faults of a schedule, playing the driver and, after an incident, the technician. A vehicle
// is over when its session is back in Idle; one that is not back within the stall bound (what
// the program's own time-outs allow for one vehicle) has stalled the lane: the technician clears
// the card path and restarts the program. After each vehicle the card path must hold no card of
// a driver. At the end every transaction the terminal closed must have reached the back office
// once.
class Soak : public QObject {
    Q_OBJECT

public:
    struct Settings {
        FaultSchedule::Settings schedule;
        SoakLane::Settings lane;
        // Vehicles before CPU and memory are measured (screens and caches filled).
        int warmup = 10;
        bool privateNetwork = false;
        // The terminal's time-outs for the run.
        int triggerDelayMs = 100;
        int responseTimeoutMs = 2000;
        int collectTimeoutSec = 5;
        // Configuration keys of the program set over the soak's own.
        QMap<QString, QVariant> config;
    };

    explicit Soak(const Settings& settings, QObject* parent = nullptr);
    ~Soak() override;

    // False when the lane could not be brought up (see error()); the report tells the rest.
    bool run();
    QString error() const { return m_error; }
    const SoakReport& report() const { return m_report; }

    // From the vehicle's arrival to the session back in Idle, at most: the camera cycle, the card
    // work with each device request timing out, the driver's time to take the card, the fixed
    // delays of permission, barrier and reset, and room for the broker to come back.
    static int stallBoundMs(const Settings& settings);

private:
    struct Run;

    bool runVehicle(int index);
    bool setGate(FaultSchedule::Gate gate);
    void step(Run& run);
    void stepEntrance(Run& run, int state);
    void stepExit(Run& run, int state);
    // The next driver pulls out an early card that the slot did not draw in.
    void pullEarlyCard();
    // At the exit, once the session is over: the driver takes a card handed back late.
    void stepAfterSession(Run& run);
    void applyFault(Run& run);
    void clearFault(Run& run);
    // Cards of drivers still in the card path after the vehicle; empty when none.
    QString cardsLeft(const Run& run);
    void clearCardPath();
    bool recover(const QString& why);
    // The program's CPU and memory; after a vehicle also a line of samples.csv.
    void sample(const FaultSchedule::Vehicle* done);
    void settleTransactions();
    // The idle program's CPU rate, once the last vehicle is through.
    void measureIdle();
    void onProgramEvent(const ProgramLog::Event& event);
    void onTransactionAnswered(const QString& uid, int status, const QString& cardUid);
    qint64 now() const { return m_clock.elapsed(); }

    Settings m_settings;
    SoakLane m_lane;
    SoakReport m_report;
    QList<FaultSchedule::Vehicle> m_vehicles;
    FaultSchedule::Gate m_gate = FaultSchedule::Gate::Entrance;
    QElapsedTimer m_clock;
    QFile m_samples;
    QString m_error;
    Run* m_run = nullptr;
    QStringList m_queued;
    QHash<QString, int> m_accepted;
    QSet<QString> m_retried;
    // The card the next driver pushed in while the vehicle ahead was leaving.
    QString m_earlyCard;
    qint64 m_earlyAt = -1;
    int m_blanks = 0;
    bool m_engineStarted = false;
    // The entrance has its next blank card ready on the reader.
    bool m_cardPrepared = false;
    // Per program run: vehicles since it came up, CPU and time at the last sample.
    int m_instanceVehicles = 0;
    qint64 m_cpuMark = 0;
    qint64 m_sampleAt = 0;
};
