// Resident memory of the terminal at its idle driver screen against a minimal Qt Quick window
// (minimal-window, beside this program), side by side in one run. Each round brings up a broker,
// the simulated lane (lane-sim) and the terminal as a registered card-vending terminal with its
// id files; once it shows "DispenseScreen" the minimal window is started beside it, and both are
// sampled together until the settle time has passed. Prints each round (with the screens the
// terminal passed on its way) and the medians: VmRSS with its anonymous, file-backed and shared
// parts (MiB), and the ratio of the two VmRSS against the goal of 1.3.
//
// Measure a Release build, both programs on the same display:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=ON
//   cmake --build build/bench --target bench_memory
//   xvfb-run -a -s "-screen 0 1024x600x24" build/bench/bench/memory/bench_memory
// Options: --rounds N (3), --settle SECONDS (5), --program PATH (another build of the terminal,
// to compare two of them against the same floor).

#include "support/Broker.h"
#include "support/FreePort.h"
#include "support/TestEnvironment.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

const int StartTimeoutMs = 60000;
const int SampleIntervalMs = 250;
const double Goal = 1.3;
const QByteArray IdleScreen = "DispenseScreen";

struct Rss {
    double total = 0; // VmRSS
    double anon = 0;  // RssAnon
    double file = 0;  // RssFile
    double shmem = 0; // RssShmem
};

// The resident set of a running process, in MiB; all zero once it is gone.
Rss residentOf(qint64 pid)
{
    Rss rss;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return rss;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        const double mib = fields.at(1).toDouble() / 1024.0;
        if (fields.at(0) == "VmRSS:")
            rss.total = mib;
        else if (fields.at(0) == "RssAnon:")
            rss.anon = mib;
        else if (fields.at(0) == "RssFile:")
            rss.file = mib;
        else if (fields.at(0) == "RssShmem:")
            rss.shmem = mib;
    }
    return rss;
}

// A child program whose merged output is kept, stopped when this object goes.
class Child {
public:
    explicit Child(const QString& name)
        : m_name(name)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
    }
    ~Child()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    QProcess& process() { return m_process; }
    const QByteArray& output() const { return m_output; }
    qint64 pid() const { return m_process.processId(); }

    // Waits until the output holds `text`; false (with the output's tail) when the program ended
    // or the time ran out first.
    bool waitFor(const QByteArray& text)
    {
        const bool seen = QTest::qWaitFor(
            [this, &text] { return m_output.contains(text) || m_process.state() == QProcess::NotRunning; },
            StartTimeoutMs);
        if (seen && m_output.contains(text))
            return true;
        std::fprintf(stderr, "%s: no \"%s\"; its output ends with:\n%s\n", qPrintable(m_name), text.constData(),
            m_output.right(3000).constData());
        return false;
    }

private:
    QString m_name;
    QProcess m_process;
    QByteArray m_output;
};

QProcessEnvironment childEnvironment(const TestEnvironment& env)
{
    QProcessEnvironment environment = env.processEnvironment();
    // Both programs on this program's display, as the terminal runs.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return environment;
}

// The screens named in the terminal's log, in order.
QStringList screensOf(const QByteArray& output)
{
    const QByteArray marker = "Setting screen : ";
    QStringList screens;
    for (const QByteArray& line : output.split('\n')) {
        const int at = line.indexOf(marker);
        if (at >= 0)
            screens << QString::fromUtf8(line.mid(at + marker.size())).trimmed();
    }
    return screens;
}

// The terminal's files: ids, configuration and the API key of a registered terminal. The back
// office is not played: the stored key is what makes the terminal ready.
bool prepareTerminal(const TestEnvironment& env, const Broker& broker, quint16 barrierPort, const QString& program)
{
    QDir(env.path()).mkpath(QStringLiteral("ids"));
    QDir(env.path()).mkpath(QStringLiteral("bin"));
    bool ok = env.writeFile(QStringLiteral("ids/serialnumber"), "GATE-BENCH-1\n")
        && env.writeFile(QStringLiteral("ids/customsId"), "42\n")
        && env.writeFile(QStringLiteral("ids/locationId"), "7\n")
        && env.writeFile(QStringLiteral("timesyncd.conf"), "[Time]\nNTP=127.0.0.1\n");
    ok = ok
        && env.writeConfig({
            { "log/syslog", false },
            { "log/stderr", true },
            { "mqtt/host", broker.host() },
            { "mqtt/port", int(broker.port()) },
            { "barrier/address", QStringLiteral("tcp://127.0.0.1:%1").arg(barrierPort) },
            { "card-bo/url", "https://127.0.0.1:9/" },
            { "card-bo/rootCA", env.filePath("rootCA.crt") },
            { "card-bo/pubCert", env.filePath("device.crt") },
            { "card-bo/privKey", env.filePath("device.key") },
            { "cameras/alpr1", QString() },
            { "cameras/alpr2", QString() },
            { "cameras/ccr1", QString() },
            { "cameras/ccr2", QString() },
            { "terminal/deviceId", env.filePath("ids/serialnumber") },
            { "terminal/customsId", env.filePath("ids/customsId") },
            { "terminal/locationId", env.filePath("ids/locationId") },
        });
    QSettings store(env.path() + QStringLiteral("/.xdg/config/oruv/zelk-card-bo.conf"), QSettings::IniFormat);
    store.setValue(QStringLiteral("apiKey"), QStringLiteral("bench-key"));
    store.sync();
    // The program keeps its event log beside itself: it runs from a link in the working directory.
    const QString binary = env.filePath(QStringLiteral("bin/zelk-terminal-ui"));
    if (::link(QFile::encodeName(program).constData(), QFile::encodeName(binary).constData()) != 0)
        ok = ok && QFile::copy(program, binary);
    return ok && store.status() == QSettings::NoError;
}

struct Round {
    Rss program;
    Rss window;
};

bool measureRound(const QString& programPath, int settleMs, Round* result)
{
    TestEnvironment env;
    Broker broker;
    if (!env.isValid() || !broker.start()) {
        std::fprintf(stderr, "no working directory or no broker\n");
        return false;
    }
    const QProcessEnvironment environment = childEnvironment(env);
    const quint16 barrierPort = FreePort::local();

    Child lane(QStringLiteral("lane-sim"));
    lane.process().setProcessEnvironment(environment);
    lane.process().setWorkingDirectory(env.path());
    lane.process().start(QStringLiteral(ZELK_LANE_SIM),
        { "--host", broker.host(), "--port", QString::number(broker.port()), "--barrier-port",
            QString::number(barrierPort) });
    if (!lane.waitFor("lane-sim: ready"))
        return false;

    if (!prepareTerminal(env, broker, barrierPort, programPath)) {
        std::fprintf(stderr, "cannot write the terminal's files in %s\n", qPrintable(env.path()));
        return false;
    }
    Child program(QStringLiteral("zelk-terminal-ui"));
    program.process().setProcessEnvironment(environment);
    program.process().setWorkingDirectory(env.path());
    program.process().start(env.filePath(QStringLiteral("bin/zelk-terminal-ui")), QStringList());
    if (!program.waitFor("Setting screen : " + IdleScreen))
        return false;
    // The screens it passed on its way: each one may have left its trace in the memory.
    std::printf("  screens: %s\n", qPrintable(screensOf(program.output()).join(QStringLiteral(", "))));

    Child window(QStringLiteral("minimal-window"));
    window.process().setProcessEnvironment(environment);
    window.process().start(QStringLiteral(ZELK_MINIMAL_WINDOW), QStringList());
    if (!window.waitFor("minimal-window: shown"))
        return false;

    // Both settle side by side; the last sample counts, the peak is shown beside it.
    QElapsedTimer settle;
    settle.start();
    Rss peakProgram, peakWindow;
    while (true) {
        result->program = residentOf(program.pid());
        result->window = residentOf(window.pid());
        if (result->program.total == 0 || result->window.total == 0) {
            std::fprintf(stderr, "a program ended while it was measured\n");
            return false;
        }
        peakProgram.total = std::max(peakProgram.total, result->program.total);
        peakWindow.total = std::max(peakWindow.total, result->window.total);
        if (settle.elapsed() >= settleMs)
            break;
        QTest::qWait(SampleIntervalMs);
    }
    std::printf("  peak during settling: program %.1f MiB, minimal window %.1f MiB\n", peakProgram.total,
        peakWindow.total);
    if (screensOf(program.output()).constLast() != QString::fromLatin1(IdleScreen)) {
        std::fprintf(stderr, "the terminal left its idle screen while it was measured\n");
        return false;
    }
    return true;
}

void printRss(const char* name, const Rss& rss)
{
    std::printf("  %-16s VmRSS %7.1f MiB (anon %6.1f, file %6.1f, shmem %5.1f)\n", name, rss.total, rss.anon,
        rss.file, rss.shmem);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({
        { "rounds", "Rounds, each with a fresh lane, terminal and window.", "count", "3" },
        { "settle", "Seconds both are sampled side by side.", "seconds", "5" },
        { "program", "The terminal to measure.", "path", QStringLiteral(ZELK_PROGRAM) },
    });
    parser.process(app);
    const int rounds = std::max(1, parser.value("rounds").toInt());
    const int settleMs = std::max(1, parser.value("settle").toInt()) * 1000;
    const QString programPath = parser.value("program");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY")) {
        std::fprintf(stderr, "no display: run under xvfb-run -a -s \"-screen 0 1024x600x24\"\n");
        return 2;
    }
    if (QByteArray(ZELK_BUILD_TYPE) != "Release")
        std::fprintf(stderr, "warning: a %s build, not the Release build the goal is measured on\n", ZELK_BUILD_TYPE);
    std::printf("terminal %s\n", qPrintable(programPath));

    std::vector<double> programs, windows, ratios;
    for (int i = 1; i <= rounds; ++i) {
        Round round;
        std::printf("round %d of %d\n", i, rounds);
        if (!measureRound(programPath, settleMs, &round))
            return 1;
        printRss("program", round.program);
        printRss("minimal window", round.window);
        const double ratio = round.program.total / round.window.total;
        std::printf("  ratio %.2f\n", ratio);
        std::fflush(stdout);
        programs.push_back(round.program.total);
        windows.push_back(round.window.total);
        ratios.push_back(ratio);
    }
    const double ratio = median(ratios);
    std::printf("median of %d: program %.1f MiB, minimal window %.1f MiB, ratio %.2f (goal at most %.2f: %s)\n",
        rounds, median(programs), median(windows), ratio, Goal, ratio <= Goal ? "met" : "missed");
    return 0;
}
