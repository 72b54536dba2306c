#pragma once

#include "FaultSchedule.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTextStream>

// The figures of one soak and how they stand against its goals.
struct SoakReport {
    struct Incident {
        int vehicle = 0;
        FaultSchedule::Gate gate = FaultSchedule::Gate::Entrance;
        FaultSchedule::Fault fault = FaultSchedule::Fault::None;
        QString what;
    };

    // Goals of a long run.
    static constexpr qint64 CpuPerVehicleGoalMs = 20;
    static constexpr qint64 RssGrowthGoalKb = 2048;

    quint32 seed = 0;
    // The program runs under the sanitizers: its CPU and memory figures are theirs, and the goals
    // are not judged.
    bool sanitized = false;
    // Why the run ended before its last vehicle; empty when it did not.
    QString aborted;
    bool privateNetwork = false;
    int stallBoundMs = 0;
    int vehicles = 0;
    int served = 0; // sessions closed with success
    int refused = 0; // sessions closed in Error, the lane idle again in time
    QList<Incident> stalls;
    QList<Incident> cardsLeft;
    int programRestarts = 0;
    // Stops of the program with SIGTERM that did not end with status 0 and no sanitizer report.
    QStringList stops;
    QMap<FaultSchedule::Fault, int> faults;
    // Session errors by text.
    QMap<QString, int> errors;

    int closed = 0; // transactions the terminal queued
    int received = 0; // distinct transactions the back office accepted
    int lost = 0; // queued, never accepted
    int duplicated = 0; // accepted more than once
    int unknown = 0; // accepted, never queued

    qint64 startupCpuMs = 0;
    qint64 measuredCpuMs = 0;
    qint64 measuredWallMs = 0;
    int measuredVehicles = 0;
    // The idle program's CPU per second of time, after the last vehicle; < 0 when unknown.
    double idleCpuMsPerS = -1.0;
    qint64 rssStartKb = -1; // the program up and idle, before the first vehicle
    qint64 rssWarmKb = -1;
    qint64 rssEndKb = -1;
    qint64 rssMaxKb = -1;
    qint64 wallMs = 0;

    double cpuPerVehicleMs() const;
    qint64 rssGrowthKb() const;
    // Run to the end: no stall, no card left, nothing lost, duplicated or unknown, every stop
    // clean.
    bool correct() const;
    // Also the CPU and memory goals; never for a program under the sanitizers.
    bool meetsGoals() const;
    void print(QTextStream& out) const;
};
