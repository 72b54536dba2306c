// The lane soak: vehicles through the real terminal program against lane-sim, entrance and exit,
// with a random fault schedule; prints the figures and exits non-zero when the lane stalled, kept
// a card, lost or duplicated a transaction (with --strict also when the CPU or memory goal is
// missed).
//
//   bench_soak [--vehicles N] [--seed S] [--fault-rate R] [--faults a,b] [--skip-faults a,b] ...

#include "Soak.h"
#include "support/PrivateNetwork.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>

namespace {

// Replaces the list with the parsed names; empty items are skipped, so an empty text yields an
// empty list and true. An unknown name, or the name of Fault::None, returns false with the names
// before it already appended.
bool faultList(const QString& text, QList<FaultSchedule::Fault>* faults)
{
    faults->clear();
    for (const QString& name : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        FaultSchedule::Fault fault;
        if (!FaultSchedule::fromName(name.trimmed(), &fault) || fault == FaultSchedule::Fault::None)
            return false;
        faults->append(fault);
    }
    return true;
}

// False when the text is no integer or is below minimum, e.g. "--vehicles 0" against minimum 1;
// value is written either way.
bool number(const QCommandLineParser& parser, const QString& name, int minimum, int* value)
{
    bool ok = false;
    *value = parser.value(name).toInt(&ok);
    return ok && *value >= minimum;
}

} // namespace

int main(int argc, char* argv[])
{
    // Before anything starts a thread: the threads and programs to come share the namespace.
    const bool shared = [&] {
        // argv is scanned by hand because the option parser needs the application object, which is
        // made only after the network step.
        for (int i = 1; i < argc; ++i) {
            if (qstrcmp(argv[i], "--shared-network") == 0)
                return true;
        }
        return false;
    }();
    QString networkError;
    // With --shared-network no private namespace is tried; otherwise a failed entry falls back to
    // the machine's network, and networkError is reported further down.
    const bool privateNetwork = !shared && PrivateNetwork::enter(&networkError);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bench_soak"));
    // The MQTT client's message traces would bury the report.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    QCommandLineParser parser;
    // The help text lists every fault name FaultSchedule::all() returns, joined by commas.
    parser.setApplicationDescription(
        QStringLiteral(
            "Vehicles through the terminal program against the simulated lane, with faults.\nFaults: ")
        + [] {
              QStringList names;
              for (FaultSchedule::Fault fault : FaultSchedule::all())
                  names << FaultSchedule::name(fault);
              return names.join(QStringLiteral(", "));
          }());
    parser.addHelpOption();
    // Options with a fourth entry carry a default; warmup, seed, faults, skip-faults and work-dir
    // have none, so isSet tells whether the user gave them.
    parser.addOptions({
        { "vehicles", "Vehicles to drive.", "count", "20" },
        { "block", "Vehicles per block at one gate (entrance and exit take turns).", "count", "10" },
        { "fault-rate", "Share of vehicles that meet a fault.", "rate", "0.3" },
        { "warmup", "Vehicles before CPU and memory are measured (default: two blocks or a tenth).",
            "count" },
        { "seed", "Seed of the fault schedule (default: from the clock).", "seed" },
        { "faults", "Faults to draw from (default: all).", "list" },
        { "skip-faults", "Faults to leave out, at one gate with \"entrance:\" or \"exit:\" before the name.",
            "list" },
        { "program", "The terminal program.", "path", QStringLiteral(ZELK_SOAK_PROGRAM) },
        { "lane-sim", "The simulated lane.", "path", QStringLiteral(ZELK_SOAK_LANE_SIM) },
        { "work-dir", "Where to run (default: a temporary directory, removed unless --keep).", "dir" },
        { "keep", "Keep the work directory with the logs." },
        { "strict", "Fail also when the CPU or memory goal is missed, or cannot be judged (sanitizers)." },
        { "set", "A configuration key of the program for the run, e.g. log/level=0 (repeatable).",
            "key=value" },
        { "shared-network",
            "Run in the machine's network, not a private one (the cameras need 127.0.0.11-14:80 free)." },
    });
    parser.process(app);

    Soak::Settings settings;
    int vehicles = 0;
    int block = 0;
    bool rateOk = false;
    const double rate = parser.value("fault-rate").toDouble(&rateOk);
    // The fault rate must parse and lie within 0 to 1. Any bad number exits with status 2, which
    // keeps it apart from the status 1 of a failed soak.
    if (!number(parser, "vehicles", 1, &vehicles) || !number(parser, "block", 1, &block) || !rateOk
        || rate < 0 || rate > 1) {
        std::fprintf(stderr, "bench_soak: invalid number in the options\n");
        return 2;
    }
    settings.schedule.vehicles = vehicles;
    settings.schedule.blockSize = block;
    settings.schedule.rate = rate;
    // A fault-free start; the back office's last faults leave time for the retries.
    settings.schedule.warmup = 2;
    settings.schedule.quietTail = 8;
    // Measurement starts after two blocks or a tenth of the vehicles, whichever is more: 20
    // vehicles in blocks of 10 give 20, 500 vehicles give 50.
    settings.warmup = qMax(2 * block, vehicles / 10);
    // An explicit --warmup replaces the computed value and may be 0.
    if (parser.isSet("warmup") && !number(parser, "warmup", 0, &settings.warmup)) {
        std::fprintf(stderr, "bench_soak: invalid warm-up\n");
        return 2;
    }
    settings.schedule.seed
        = parser.isSet("seed") ? parser.value("seed").toUInt() : quint32(QDateTime::currentMSecsSinceEpoch());
    // Without --faults the schedule keeps its own fault list.
    if (parser.isSet("faults") && !faultList(parser.value("faults"), &settings.schedule.faults)) {
        std::fprintf(stderr, "bench_soak: unknown fault in --faults\n");
        return 2;
    }
    // Each item goes to FaultSchedule::leaveOut together with the schedule, which also takes the
    // gate prefix; the first item it refuses ends the program.
    for (const QString& name : parser.value("skip-faults").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!FaultSchedule::leaveOut(name.trimmed(), &settings.schedule)) {
            std::fprintf(
                stderr, "bench_soak: unknown fault or gate in --skip-faults: %s\n", qPrintable(name));
            return 2;
        }
    }
    for (const QString& assignment : parser.values("set")) {
        const int equals = assignment.indexOf(QLatin1Char('='));
        // A value of 0 or less refuses both a missing '=' and an empty key; the value may be
        // empty, and a later --set of the same key replaces the earlier one.
        if (equals <= 0) {
            std::fprintf(stderr, "bench_soak: --set wants key=value\n");
            return 2;
        }
        settings.config.insert(assignment.left(equals), assignment.mid(equals + 1));
    }
    settings.privateNetwork = privateNetwork;
    // The warning is written only when a private network was wanted and could not be entered.
    if (!privateNetwork && !shared)
        std::fprintf(stderr, "bench_soak: no private network (%s); running in the machine's\n",
            qPrintable(networkError));

    // Made only when it is the work directory: an unused one would be left behind by --keep.
    std::optional<QTemporaryDir> temporary;
    if (!parser.isSet("work-dir"))
        temporary.emplace();
    settings.lane.program = parser.value("program");
    settings.lane.laneSim = parser.value("lane-sim");
    settings.lane.workDir = temporary ? temporary->path() : parser.value("work-dir");
    // The lane gets 100 cards more than there are vehicles, e.g. 120 for 20 vehicles.
    settings.lane.cards = vehicles + 100;

    Soak soak(settings);
    const bool ran = soak.run();
    QTextStream out(stdout);
    soak.report().print(out);
    // A run that did not finish fails in either mode. With --strict the CPU and memory goals must
    // also be met, which meetsGoals never grants under the sanitizers.
    const bool passed
        = ran && (parser.isSet("strict") ? soak.report().meetsGoals() : soak.report().correct());
    // A failed run keeps the temporary directory, as --keep does, so its logs can be read; a
    // directory given with --work-dir is never removed here.
    if (!passed || parser.isSet("keep")) {
        if (temporary)
            temporary->setAutoRemove(false);
        std::fprintf(stderr, "bench_soak: logs in %s\n", qPrintable(settings.lane.workDir));
    }
    // Exit status 0 when passed and 1 when failed; option errors already returned 2.
    return passed ? 0 : 1;
}
