/*
 * Derives the soak's verdicts from the totals a SoakReport holds and writes them as a plain-text
 * report. cpuPerVehicleMs and rssGrowthKb turn raw totals into per-vehicle CPU time and memory
 * growth after warm-up. correct judges only the functional outcome, and meetsGoals adds the CPU
 * and memory goals on top of it. print calls the same three, so its result line matches what main
 * decides on.
 */
#include "SoakReport.h"

double SoakReport::cpuPerVehicleMs() const
{
    // -1 marks a run with no measured vehicle; e.g. 1500 ms of CPU over 100 vehicles gives 15.0
    // ms.
    return measuredVehicles > 0 ? double(measuredCpuMs) / measuredVehicles : -1.0;
}

qint64 SoakReport::rssGrowthKb() const
{
    // Growth is 0 when either reading is missing (-1), and it can be negative when memory shrank;
    // e.g. 50000 kB after warm-up and 51024 kB at the end give 1024 kB, within the 2048 kB goal.
    return rssWarmKb >= 0 && rssEndKb >= 0 ? rssEndKb - rssWarmKb : 0;
}

bool SoakReport::correct() const
{
    // Refused vehicles and session errors do not count against the run; an abort reason, a stall,
    // a card left, an unclean stop or any transaction mismatch does.
    return aborted.isEmpty() && stalls.isEmpty() && cardsLeft.isEmpty() && lost == 0 && duplicated == 0
        && unknown == 0 && stops.isEmpty();
}

bool SoakReport::meetsGoals() const
{
    // measuredVehicles > 0 is needed because the -1 of an unmeasured run would pass the <= goal
    // test; rssWarmKb >= 0 likewise keeps the 0 growth of a missing reading from passing.
    return correct() && !sanitized && measuredVehicles > 0 && cpuPerVehicleMs() <= CpuPerVehicleGoalMs
        && rssWarmKb >= 0 && rssGrowthKb() <= RssGrowthGoalKb;
}

void SoakReport::print(QTextStream& out) const
{
    // A count line, then one line per incident with its vehicle number and the names of its gate
    // and fault.
    const auto incidents = [&out](const char* title, const QList<Incident>& list) {
        out << title << ": " << list.size() << '\n';
        for (const Incident& incident : list) {
            out << "  vehicle " << incident.vehicle << " (" << FaultSchedule::name(incident.gate) << ", "
                << FaultSchedule::name(incident.fault) << "): " << incident.what << '\n';
        }
    };
    // Wall time and stall bound are shown in whole seconds, truncated by integer division: 59999
    // ms prints as 59 s.
    out << "soak: seed " << seed << ", " << vehicles << " vehicles in " << wallMs / 1000 << " s, "
        << (privateNetwork ? "private network" : "shared network") << ", stall bound " << stallBoundMs / 1000
        << " s\n";
    out << "faults:";
    // One name=count pair per fault in the map, in the order of the fault values.
    for (auto it = faults.constBegin(); it != faults.constEnd(); ++it)
        out << ' ' << FaultSchedule::name(it.key()) << '=' << it.value();
    out << '\n';
    out << "vehicles served: " << served << ", refused with an error: " << refused << '\n';
    // errors maps a session error's text to how often it occurred, so each line reads "count x
    // text".
    for (auto it = errors.constBegin(); it != errors.constEnd(); ++it)
        out << "  " << it.value() << " x " << it.key() << '\n';
    incidents("stalls", stalls);
    incidents("cards left in the card path", cardsLeft);
    out << "program restarts after an incident: " << programRestarts << '\n';
    out << "stops with SIGTERM that were not clean: " << stops.size() << '\n';
    for (const QString& stop : stops)
        out << "  " << stop << '\n';
    out << "transactions closed by the terminal: " << closed << ", received by the back office: " << received
        << ", lost: " << lost << ", duplicated: " << duplicated << ", unknown: " << unknown << '\n';
    out << "program CPU: " << startupCpuMs << " ms to start; ";
    // A negative idle rate means it was not measured; the idle share is then left out below as
    // well.
    if (idleCpuMsPerS >= 0)
        out << QString::number(idleCpuMsPerS, 'f', 2) << " ms per second idle; ";
    if (measuredVehicles > 0) {
        out << QString::number(cpuPerVehicleMs(), 'f', 1) << " ms per vehicle over " << measuredVehicles
            << " vehicles after warm-up";
        if (!sanitized)
            out << " (goal " << CpuPerVehicleGoalMs << ")";
        out << '\n';
        // The lane's own timers (permission, barrier, reset) keep a vehicle several seconds, and
        // the idle program's polling runs all that time: the rest is the vehicle's own work.
        const double seconds = double(measuredWallMs) / measuredVehicles / 1000.0;
        // e.g. 600000 ms over 100 vehicles is 6.0 s per vehicle; at 0.5 ms per idle second that is
        // 3.0 ms, so of 15.0 ms per vehicle 12.0 ms is the vehicle's own work.
        if (idleCpuMsPerS >= 0)
            out << "  of it " << QString::number(idleCpuMsPerS * seconds, 'f', 1)
                << " ms at the idle rate over " << QString::number(seconds, 'f', 1) << " s per vehicle, "
                << QString::number(cpuPerVehicleMs() - idleCpuMsPerS * seconds, 'f', 1)
                << " ms the vehicle's own work\n";
    } else
        out << "no vehicle measured after warm-up\n";
    out << "resident memory: " << rssStartKb << " kB at the start, ";
    if (rssWarmKb >= 0) {
        // The plus sign is written only for growth of 0 or more; a negative figure carries its own
        // minus.
        out << rssWarmKb << " kB after warm-up, " << rssEndKb << " kB at the end ("
            << (rssGrowthKb() >= 0 ? "+" : "") << rssGrowthKb() << " kB";
        if (!sanitized)
            out << ", goal within " << RssGrowthGoalKb;
        out << "), at most " << rssMaxKb << " kB\n";
    } else {
        // rssWarmKb stays -1 when the program never ran past warm-up, so no growth or goal can be
        // given.
        out << "not measured after warm-up (the program did not run past it)\n";
    }
    if (!aborted.isEmpty())
        out << "ABORTED: " << aborted << '\n';
    // Correctness is judged with or without the sanitizers; only the goals depend on them.
    out << "result: " << (correct() ? "correct" : "FAULTS");
    // Only a program without the sanitizers can be held to the CPU and memory goals.
    if (sanitized)
        out << " (CPU and memory not judged: the program runs under the sanitizers)";
    else
        out << ", goals " << (meetsGoals() ? "met" : "missed");
    out << '\n';
    // Without the flush the text could stay in the stream's buffer until the stream is destroyed,
    // after main's own lines on stderr.
    out.flush();
}
