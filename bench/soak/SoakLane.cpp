/*
 * Brings up and drives the simulated lane for a soak run. It creates the work directory and
 * program log, starts a broker, starts lane-sim on free ports and waits for its ready line, writes
 * the program's configuration, connects an MQTT client that follows the lane's card-path state and
 * back-office answers, and then starts the terminal program from a copy in the work directory.
 * Program output is split into lines, logged, parsed into events that track session and terminal
 * state, and re-emitted. Every wait goes through waitFor, a nested event loop that rechecks its
 * condition each time changed() fires.
 */
#include "SoakLane.h"

#include "support/Broker.h"
#include "support/FreePort.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QSettings>

#include <unistd.h>

namespace {

// LaneStartMs bounds both lane-sim's ready line and the first lane state over the broker;
// ProgramStartMs bounds the program reaching ready and idle; StopMs is the grace after SIGTERM
// before a kill; BeatMs is the period of changed() from the beat timer.
const int LaneStartMs = 60000;
const int ProgramStartMs = 60000;
const int StopMs = 10000;
const int BeatMs = 500;

// The state topic carries the card path as a JSON object kept whole in m_cardPath; the transaction
// topic carries back-office answers.
const QString StateTopic = QStringLiteral("lane-sim/state");
const QString TransactionTopic = QStringLiteral("lane-sim/back-office/transaction");

} // namespace

SoakLane::SoakLane(const Settings& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_dir(settings.workDir)
{
    // Lets ProgramLog::Event travel through queued signal connections.
    qRegisterMetaType<ProgramLog::Event>("ProgramLog::Event");
    m_beat.setInterval(BeatMs);
    // The beat wakes every waitFor loop twice a second, so conditions on process state are
    // rechecked even when no output or message arrives.
    connect(&m_beat, &QTimer::timeout, this, &SoakLane::changed);
    connect(&m_mqtt, &manager::MqttClient::received, this, &SoakLane::onMessage);
    m_mqtt.setClientId(QStringLiteral("soak-driver"));
    m_mqtt.setRetryMillis(200);
    m_mqtt.subscribe(StateTopic, 1);
    m_mqtt.subscribe(TransactionTopic, 1);
}

SoakLane::~SoakLane()
{
    // The program goes down first, with the same SIGTERM-then-kill grace as the lane below; a
    // failure text from stopProgram is ignored here.
    stopProgram();
    if (m_lane && m_lane->state() != QProcess::NotRunning) {
        m_lane->terminate();
        if (!m_lane->waitForFinished(StopMs))
            m_lane->kill();
        m_lane->waitForFinished();
    }
    m_mqtt.disconnect();
}

// Stores the text for error() and returns false, so callers can write return fail(...).
bool SoakLane::fail(const QString& text)
{
    m_error = text;
    return false;
}

QString SoakLane::logPath() const
{
    return m_dir.filePath(QStringLiteral("program.log"));
}

bool SoakLane::start()
{
    // The directories must exist before the log, the configuration and the binary copy are written
    // into them.
    for (const char* sub : { "lane", "xdg/config/oruv", "xdg/runtime", "bin" }) {
        if (!m_dir.mkpath(QLatin1String(sub)))
            return fail(QStringLiteral("cannot create %1 in %2").arg(QLatin1String(sub), m_dir.path()));
    }
    // The runtime directory is made owner-only; Qt warns about a runtime directory with wider
    // permissions.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("xdg/runtime")),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Truncated once per start; later program restarts append to the same log through this open
    // file.
    m_log.setFileName(logPath());
    if (!m_log.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(QStringLiteral("cannot write %1").arg(logPath()));

    m_broker = std::make_unique<Broker>();
    if (!m_broker->start())
        return fail(
            QStringLiteral("the broker did not start: ") + QString::fromUtf8(m_broker->log().right(2000)));
    if (!startLane())
        return false;

    // Registered already: the back office knows any key, and the first tick finds this one.
    QSettings store(
        m_dir.filePath(QStringLiteral("xdg/config/oruv/zelk-card-bo.conf")), QSettings::IniFormat);
    store.setValue(QStringLiteral("apiKey"), QStringLiteral("soak-key"));
    QSettings config(m_dir.filePath(QStringLiteral("gui.conf")), QSettings::IniFormat);
    if (m_settings.cameraPort == 0) {
        // The defaults name cameras elsewhere: the program must call none.
        for (const char* key : { "cameras/alpr1", "cameras/alpr2", "cameras/ccr1", "cameras/ccr2" })
            config.setValue(QLatin1String(key), QString());
    }
    // Entries from the settings are written after the camera entries, so they can override them.
    for (auto it = m_settings.config.constBegin(); it != m_settings.config.constEnd(); ++it)
        config.setValue(it.key(), it.value());
    // Flushed to disk before the program reads them; status is only meaningful after sync.
    store.sync();
    config.sync();
    if (store.status() != QSettings::NoError || config.status() != QSettings::NoError)
        return fail(QStringLiteral("cannot write the configuration in %1").arg(m_dir.path()));

    m_mqtt.setHostname(m_broker->host());
    m_mqtt.setPort(m_broker->port());
    m_mqtt.connect();
    m_beat.start();
    // Ready only when connected and at least one lane state has arrived, which fills m_cardPath.
    if (!waitFor([this] { return m_mqtt.isConnected() && !m_cardPath.isEmpty(); }, LaneStartMs))
        return fail(QStringLiteral("no state of the lane through the broker"));

    // The program keeps its event log beside itself: it runs from a copy in the work directory.
    const QString binary = m_dir.filePath(QStringLiteral("bin/zelk-terminal-ui"));
    // A hard link fails if the target exists, so any old copy is removed first; when linking fails
    // the file is copied.
    QFile::remove(binary);
    if (::link(QFile::encodeName(m_settings.program).constData(), QFile::encodeName(binary).constData()) != 0
        && !QFile::copy(m_settings.program, binary))
        return fail(QStringLiteral("cannot copy %1 to %2").arg(m_settings.program, binary));
    return startProgram();
}

bool SoakLane::startLane()
{
    // Camera port comes from the settings; the other three ports are taken fresh on each lane
    // start.
    const quint16 barrierPort = FreePort::local();
    const quint16 postPort = FreePort::local();
    const quint16 backOfficePort = FreePort::local();
    m_lane = std::make_unique<ChildProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The lane's own message traces would outgrow the run.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    m_lane->setProcessEnvironment(environment);
    m_lane->setStandardErrorFile(m_dir.filePath(QStringLiteral("lane.log")));
    m_lane->setWorkingDirectory(m_dir.path());
    m_lane->start(m_settings.laneSim,
        { "--host", m_broker->host(), "--port", QString::number(m_broker->port()), "--barrier-port",
            QString::number(barrierPort), "--camera-port", QString::number(m_settings.cameraPort),
            "--camera-post-port", QString::number(postPort), "--back-office-port",
            QString::number(backOfficePort), "--work-dir", m_dir.filePath("lane"), "--config",
            m_dir.filePath("gui.conf"), "--cards", QString::number(m_settings.cards), "--capacity",
            QString::number(m_settings.cards), "--sensor-delay", "20", "--found-delay", "20" });
    if (!m_lane->waitForStarted())
        return fail(QStringLiteral("lane-sim did not start: ") + m_lane->errorString());
    // The lambda below captures this local by reference; the disconnect after waitFor keeps it
    // from running once output is gone.
    QByteArray output;
    connect(m_lane.get(), &QProcess::readyReadStandardOutput, this, [this, &output] {
        output += m_lane->readAllStandardOutput();
        emit changed();
    });
    // Also stops waiting when lane-sim exits, so a crash does not cost the whole time-out.
    const bool ready
        = waitFor([&] { return output.contains("lane-sim: ready") || m_lane->state() != QProcess::Running; },
            LaneStartMs);
    m_lane->disconnect(this);
    if (!ready || m_lane->state() != QProcess::Running)
        return fail(QStringLiteral("lane-sim did not come up; see %1").arg(m_dir.filePath("lane.log")));
    return true;
}

bool SoakLane::startProgram()
{
    // A program already running is kept as is, not restarted.
    if (programRunning())
        return true;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("xdg/config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("xdg/runtime")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    // Logging variables from the caller's environment are dropped so they cannot reshape or
    // silence the lines ProgramLog::parse reads.
    for (const char* name : { "QT_LOGGING_RULES", "QT_LOGGING_CONF", "QT_MESSAGE_PATTERN" })
        environment.remove(QLatin1String(name));
    // Reset so the wait below cannot pass on states left from the previous program.
    m_sessionState = -1;
    m_terminalState = -1;
    m_sanitizerReport.clear();
    m_pending.clear();
    m_program = std::make_unique<ChildProcess>();
    m_program->setProcessEnvironment(environment);
    m_program->setWorkingDirectory(m_dir.path());
    // Merged so everything the program writes, on either channel, is parsed and logged.
    m_program->setProcessChannelMode(QProcess::MergedChannels);
    connect(m_program.get(), &QProcess::readyRead, this, &SoakLane::onProgramOutput);
    connect(m_program.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
        &SoakLane::changed);
    m_program->start(m_dir.filePath(QStringLiteral("bin/zelk-terminal-ui")), QStringList());
    if (!m_program->waitForStarted())
        return fail(QStringLiteral("the program did not start: ") + m_program->errorString());
    const bool up = waitFor(
        [this] {
            // Waits for the state values the error below calls ready and idle, or for the program
            // to exit early.
            return (m_terminalState == 2 && m_sessionState == 1) || m_program->state() != QProcess::Running;
        },
        ProgramStartMs);
    if (!up || m_program->state() != QProcess::Running)
        return fail(QStringLiteral("the program did not come up ready and idle; see %1").arg(logPath()));
    return true;
}

bool SoakLane::stopProgram()
{
    if (!m_program)
        return true;
    // Signals are cut before terminating; the remaining output is drained by the explicit
    // onProgramOutput call after the program ends.
    m_program->disconnect(this);
    bool killed = false;
    if (m_program->state() != QProcess::NotRunning) {
        m_program->terminate();
        if (!m_program->waitForFinished(StopMs)) {
            killed = true;
            m_program->kill();
        }
        m_program->waitForFinished();
    }
    onProgramOutput();
    // Read before the process object is destroyed by reset.
    const QProcess::ExitStatus status = m_program->exitStatus();
    const int code = m_program->exitCode();
    m_program.reset();
    // A kill is reported ahead of the exit status, and a sanitizer report only after a clean exit.
    if (killed)
        return fail(QStringLiteral("the program did not end within %1 s of SIGTERM").arg(StopMs / 1000));
    if (status != QProcess::NormalExit || code != 0)
        return fail(status == QProcess::NormalExit
                ? QStringLiteral("the program ended with status %1 on SIGTERM").arg(code)
                : QStringLiteral("the program crashed on SIGTERM"));
    if (!m_sanitizerReport.isEmpty())
        return fail(QStringLiteral("sanitizer report: ") + m_sanitizerReport);
    return true;
}

// No grace period and no exit check; the last parsed session and terminal states stay as they
// were.
void SoakLane::killProgram()
{
    if (!m_program)
        return;
    m_program->disconnect(this);
    m_program->kill();
    m_program->waitForFinished();
    onProgramOutput();
    m_program.reset();
}

bool SoakLane::restartBroker(int downMs)
{
    m_broker->stop();
    // pause keeps the event loop running, so lane state and program output are still handled while
    // the broker is down.
    pause(downMs);
    return m_broker->start();
}

qint64 SoakLane::programPid() const
{
    // Zero when no program object exists.
    return m_program ? m_program->processId() : 0;
}

bool SoakLane::programRunning() const
{
    return m_program && m_program->state() == QProcess::Running;
}

void SoakLane::onProgramOutput()
{
    if (!m_program)
        return;
    // Bytes after the last newline stay in m_pending until their line is complete.
    m_pending += m_program->readAll();
    int start = 0;
    for (int end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n', start)) {
        const QByteArray line = m_pending.mid(start, end - start);
        start = end + 1;
        m_log.write(line + '\n');
        const QString text = QString::fromUtf8(line);
        emit programLine(text);
        const ProgramLog::Event event = ProgramLog::parse(text);
        // Lines of no known kind are still logged and emitted as programLine, but raise no event.
        if (event.kind == ProgramLog::Kind::Other)
            continue;
        // Only the first sanitizer report of a program run is kept.
        if (event.kind == ProgramLog::Kind::SanitizerReport && m_sanitizerReport.isEmpty())
            m_sanitizerReport = event.text;
        if (event.kind == ProgramLog::Kind::SessionState)
            m_sessionState = event.to;
        else if (event.kind == ProgramLog::Kind::TerminalState)
            m_terminalState = event.to;
        emit programEvent(event);
    }
    // Consumed bytes are dropped: with "a\nb" pending, start ends at 2 and "b" remains.
    m_pending.remove(0, start);
    m_log.flush();
    emit changed();
}

void SoakLane::onMessage(const QByteArray& payload, const QByteArray& topic)
{
    // Payloads that are not a JSON object give an empty object.
    const QJsonObject object = QJsonDocument::fromJson(payload).object();
    if (topic == StateTopic.toUtf8()) {
        m_cardPath = object;
    } else if (topic == TransactionTopic.toUtf8()) {
        emit transactionAnswered(object.value(QStringLiteral("transactionUid")).toString(),
            object.value(QStringLiteral("status")).toInt(),
            object.value(QStringLiteral("cardUid")).toString());
    }
    // Any topic, even an unknown one, wakes the waiters.
    emit changed();
}

void SoakLane::publishTerminal(const QString& topic)
{
    // Empty payload, QoS 0, not retained.
    m_mqtt.publish(QByteArray(), topic, 0, false);
}

void SoakLane::control(const QString& part, const QString& action, const QJsonObject& params)
{
    // Part "p" with action "a" publishes to lane-sim/p/control/a; an empty part gives
    // lane-sim/control/a.
    const QString base = part.isEmpty() ? QStringLiteral("lane-sim") : QStringLiteral("lane-sim/") + part;
    m_mqtt.publish(QJsonDocument(params).toJson(QJsonDocument::Compact),
        base + QStringLiteral("/control/") + action, 1, false);
}

bool SoakLane::waitFor(const std::function<bool()>& done, int timeoutMs)
{
    // Skips the nested loop when the condition already holds.
    if (done())
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The connection is removed right after the loop, since the lambda captures locals of this
    // call.
    const QMetaObject::Connection check = connect(this, &SoakLane::changed, &loop, [&] {
        if (done())
            loop.quit();
    });
    deadline.start(timeoutMs);
    loop.exec();
    disconnect(check);
    // Rechecked at the end, so a time-out returns false unless the condition turned true.
    return done();
}

void SoakLane::pause(int ms)
{
    // A nested loop rather than a sleep, so signals and timers keep being delivered during the
    // pause.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
