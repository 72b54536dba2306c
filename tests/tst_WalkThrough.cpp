#include "support/Broker.h"
#include "support/FakeCommands.h"
#include "support/MqttRecorder.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace {

// The run command's lane: its broker, barrier, cameras, the cameras' posts and back office.
const quint16 BrokerPort = 1883;
const QStringList LaneOptions { "--host", "127.0.0.1", "--port", "1883", "--barrier-port", "1502",
    "--camera-port", "80", "--camera-post-port", "8000", "--back-office-port", "9876" };

const QString Heading = QStringLiteral("## Driving a vehicle");

// What a command of the walk-through does, by the program it runs and the topic it publishes on.
enum class Step { Watch, Plate, Loop, Button, TakeCard, Model, InsertCard, Unknown };

Step stepOf(const QString& command)
{
    if (command.startsWith(QLatin1String("mosquitto_sub ")))
        return Step::Watch;
    if (!command.startsWith(QLatin1String("mosquitto_pub ")))
        return Step::Unknown;
    static const QRegularExpression option(
        QStringLiteral("(?:^|\\s)-t\\s+(?:'([^']*)'|\"([^\"]*)\"|(\\S+))"));
    const QRegularExpressionMatch match = option.match(command);
    const QString topic = match.captured(1) + match.captured(2) + match.captured(3);
    static const QHash<QString, Step> Topics { { "lane-sim/cameras/control/plate", Step::Plate },
        { "oruv/ui/loop/present", Step::Loop }, { "oruv/ui/button", Step::Button },
        { "lane-sim/control/take-card", Step::TakeCard }, { "lane-sim/control/model", Step::Model },
        { "lane-sim/control/insert-card", Step::InsertCard } };
    return Topics.value(topic, Step::Unknown);
}

QString nameOf(Step step)
{
    static const QStringList Names { "watch", "plate", "loop", "button", "take-card", "model", "insert-card",
        "unknown" };
    return Names.value(int(step));
}

// The commands of the section's code blocks (lines indented by four blanks), in order.
QStringList sectionCommands(const QString& readme, const QString& heading)
{
    QStringList commands;
    bool inside = false;
    for (const QString& line : readme.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("## "))) {
            inside = line.trimmed() == heading;
            continue;
        }
        if (inside && line.startsWith(QLatin1String("    ")) && !line.trimmed().isEmpty())
            commands << line.trimmed();
    }
    return commands;
}

QJsonObject objectOf(const QByteArray& payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// A control action's result says it was done; the reason it was not goes to the log.
bool succeeded(const QJsonObject& result)
{
    if (result.value("ok").toBool())
        return true;
    qWarning().noquote() << "lane-sim answered:" << QJsonDocument(result).toJson(QJsonDocument::Compact);
    return false;
}

} // namespace

// The README's walk-through, a vehicle at the entrance and one at the exit, as a newcomer runs
// it: the commands of its "Driving a vehicle" section exactly as written, in order, against the
// run command's set-up (mosquitto on 1883, lane-sim with the run command's ports and gui.conf,
// the program in that gui.conf's directory), checking after each what the section says happens.
// It runs in a network of its own (as root): the set-up's fixed addresses and ports meet no other
// test, and the commands need no port of their own.
class tst_WalkThrough : public QObject {
    Q_OBJECT

public:
    explicit tst_WalkThrough(const QString& networkError)
        : m_networkError(networkError)
    {
    }

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void readmeServesAnEntranceAndAnExitVehicle();

private:
    void startLane();
    void startProgram();
    // Runs one command of the README as a shell runs it; false when it failed.
    bool run(const QString& command);
    // The lane's answer to the action of a control topic, published after `mark`.
    QJsonObject resultAfter(int mark, const QString& base, const QString& action);
    // The last state published on `topic`.
    QJsonObject lastState(const QString& topic) const;
    // Whether the program's output holds `text` after `mark`.
    bool saidAfter(int mark, const QString& text) const { return m_output.indexOf(text.toUtf8(), mark) >= 0; }
    QString backOfficeLog() const;

    QString m_networkError;
    QStringList m_commands;
    FakeCommands m_fakes;
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<QProcess> m_lane;
    std::unique_ptr<MqttRecorder> m_recorder;
    std::unique_ptr<QProcess> m_program;
    std::unique_ptr<QProcess> m_watch;
    QByteArray m_output;
};

void tst_WalkThrough::initTestCase()
{
    if (!m_networkError.isEmpty())
        QSKIP(qPrintable(QStringLiteral("needs a network of its own (root): ") + m_networkError));
    QFile readme(QStringLiteral(ZELK_SOURCE_DIR "/README.md"));
    QVERIFY2(readme.open(QIODevice::ReadOnly), qPrintable(readme.errorString()));
    m_commands = sectionCommands(QString::fromUtf8(readme.readAll()), Heading);
    QVERIFY2(!m_commands.isEmpty(), "the README has no commands under \"## Driving a vehicle\"");

    QVERIFY(m_fakes.addTimedatectl());
    m_env = std::make_unique<TestEnvironment>();
    QVERIFY(m_env->isValid());
    m_broker = std::make_unique<Broker>(BrokerPort);
    QVERIFY(m_broker->start());
    m_recorder = std::make_unique<MqttRecorder>(QStringLiteral("lane-sim/#"));
    m_recorder->start(m_broker->host(), m_broker->port());
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isReady(), TestTime::start());
    startLane();
    startProgram();
}

void tst_WalkThrough::cleanup()
{
    if (!QTest::currentTestFailed())
        return;
    // What the program said last, and what the back office received.
    const QList<QByteArray> lines = m_output.split('\n');
    qWarning().noquote() << "The program's last lines:\n"
                         << lines.mid(qMax(0, lines.size() - 80)).join('\n') << "\nThe back office's log:\n"
                         << backOfficeLog();
}

void tst_WalkThrough::cleanupTestCase()
{
    for (QProcess* process : { m_watch.get(), m_program.get(), m_lane.get() }) {
        if (!process || process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        if (!process->waitForFinished(TestTime::signal()))
            process->kill();
        process->waitForFinished(TestTime::signal());
    }
    m_watch.reset();
    m_program.reset();
    m_lane.reset();
    m_recorder.reset();
    m_broker.reset();
    m_env.reset();
}

void tst_WalkThrough::startLane()
{
    // The host's system log stays out of it; the lane sets its own keys beside this one.
    QVERIFY(m_env->writeConfig({ { "log/syslog", false } }));
    m_lane = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    m_lane->setProcessEnvironment(environment);
    m_lane->setStandardErrorFile(m_env->filePath(QStringLiteral("lane/lane-sim.log")));
    QVERIFY(QDir(m_env->path()).mkpath(QStringLiteral("lane")));
    m_lane->setWorkingDirectory(m_env->path());
    m_lane->start(TestEnvironment::laneSimPath(),
        LaneOptions + QStringList { "--work-dir", m_env->filePath("lane"), "--config", m_env->configPath() });
    QVERIFY2(m_lane->waitForStarted(TestTime::start()), qPrintable(m_lane->errorString()));
    QVERIFY2(TestEnvironment::laneSimReady(*m_lane, TestTime::start()),
        "lane-sim did not come up; see lane/lane-sim.log");
}

void tst_WalkThrough::startProgram()
{
    // The program keeps its event log beside itself: it runs from a copy in the working directory.
    const QString binary = m_env->filePath(QStringLiteral("zelk-terminal-ui"));
    const QString built = qEnvironmentVariable("ZELK_BINARY");
    QVERIFY2(QFileInfo(built).isExecutable(), "ZELK_BINARY names no program");
    if (::link(QFile::encodeName(built).constData(), QFile::encodeName(binary).constData()) != 0)
        QVERIFY(QFile::copy(built, binary));

    // As the run command gives them: the settings store and a runtime directory in the lane's.
    QDir lane(m_env->filePath(QStringLiteral("lane")));
    QVERIFY(lane.mkpath(QStringLiteral("xdg")) && lane.mkpath(QStringLiteral("runtime")));
    QVERIFY(QFile::setPermissions(lane.filePath(QStringLiteral("runtime")),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QProcessEnvironment environment = m_env->processEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), lane.filePath(QStringLiteral("xdg")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), lane.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    m_program = std::make_unique<QProcess>();
    m_program->setProcessEnvironment(environment);
    m_program->setWorkingDirectory(m_env->path());
    m_program->setProcessChannelMode(QProcess::MergedChannels);
    connect(m_program.get(), &QProcess::readyRead, this, [this] { m_output += m_program->readAll(); });
    m_program->start(binary, QStringList());
    QVERIFY2(m_program->waitForStarted(TestTime::start()), qPrintable(m_program->errorString()));
}

bool tst_WalkThrough::run(const QString& command)
{
    QProcess shell;
    shell.setWorkingDirectory(m_env->path());
    shell.start(QStringLiteral("sh"), { QStringLiteral("-c"), command });
    if (!shell.waitForFinished(TestTime::step())) {
        shell.kill();
        shell.waitForFinished();
        qWarning().noquote() << "did not end:" << command;
        return false;
    }
    if (shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0) {
        qWarning().noquote() << "failed:" << command << "\n" << shell.readAllStandardError();
        return false;
    }
    return true;
}

QJsonObject tst_WalkThrough::resultAfter(int mark, const QString& base, const QString& action)
{
    const QString topic = base + QStringLiteral("/result/") + action;
    QJsonObject result;
    [[maybe_unused]] const bool answered = QTest::qWaitFor(
        [&] {
            const QList<MqttRecorder::Message> messages = m_recorder->messages();
            for (int i = mark; i < messages.size(); ++i) {
                if (messages.at(i).topic == topic) {
                    result = objectOf(messages.at(i).payload);
                    return true;
                }
            }
            return false;
        },
        TestTime::step());
    return result;
}

QJsonObject tst_WalkThrough::lastState(const QString& topic) const
{
    const QList<MqttRecorder::Message> messages = m_recorder->messages(topic);
    return messages.isEmpty() ? QJsonObject() : objectOf(messages.last().payload);
}

QString tst_WalkThrough::backOfficeLog() const
{
    return QString::fromUtf8(m_env->readFile(QStringLiteral("lane/back-office.log")));
}

void tst_WalkThrough::readmeServesAnEntranceAndAnExitVehicle()
{
    const QList<Step> expected { Step::Watch, Step::Plate, Step::Loop, Step::Button, Step::TakeCard,
        Step::Model, Step::Loop, Step::InsertCard, Step::TakeCard };
    QList<Step> steps;
    QStringList names, expectedNames;
    for (const QString& command : qAsConst(m_commands)) {
        steps << stepOf(command);
        names << nameOf(steps.last());
    }
    for (Step step : expected)
        expectedNames << nameOf(step);
    // A walk-through told otherwise needs its checks told here too.
    QVERIFY2(steps == expected,
        qPrintable(QStringLiteral("the README's steps are %1, this test checks %2:\n%3")
                       .arg(names.join(", "), expectedNames.join(", "), m_commands.join('\n'))));

    // The driver's screen once the terminal is registered.
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("TERMINAL REGISTERED"), 30000 + TestTime::start());
    const int registered = m_output.indexOf("TERMINAL REGISTERED");
    QTRY_VERIFY_WITH_TIMEOUT(saidAfter(registered, "Setting screen : DispenseScreen"), TestTime::step());

    // The longest step a command starts: the cameras' trigger delay, the card's writing or the
    // lane's barrier and reset delays.
    const int laneStep = TestTime::scaled(8000) + TestTime::step();
    bool entrance = true;
    QString plate;
    QString card;
    int vehicleMark = 0;
    for (int i = 0; i < m_commands.size(); ++i) {
        const QString& command = m_commands.at(i);
        const Step step = steps.at(i);
        qInfo().noquote() << "README:" << command;
        const int output = m_output.size();
        const int messages = m_recorder->messages().size();

        if (step == Step::Watch) {
            m_watch = std::make_unique<QProcess>();
            m_watch->setProcessChannelMode(QProcess::MergedChannels);
            m_watch->start(QStringLiteral("sh"), { QStringLiteral("-c"), QStringLiteral("exec ") + command });
            QVERIFY2(m_watch->waitForStarted(TestTime::start()), qPrintable(command));
            // Under way once the retained state of the lane reaches it.
            QTRY_VERIFY2_WITH_TIMEOUT(m_watch->bytesAvailable() > 0 || m_watch->state() != QProcess::Running,
                qPrintable(command), TestTime::step());
            QVERIFY2(m_watch->state() == QProcess::Running, qPrintable(command));
            continue;
        }
        QVERIFY2(run(command), qPrintable(command));

        switch (step) {
        case Step::Plate: {
            QVERIFY2(succeeded(resultAfter(messages, "lane-sim/cameras", "plate")), qPrintable(command));
            QTRY_VERIFY_WITH_TIMEOUT(m_recorder->messages().size() > messages
                    && !m_recorder->messages("lane-sim/cameras/state").isEmpty(),
                TestTime::step());
            plate = lastState("lane-sim/cameras/state")
                        .value("cameras")
                        .toObject()
                        .value("alpr1")
                        .toObject()
                        .value("reading")
                        .toString();
            QVERIFY(!plate.isEmpty());
            break;
        }
        case Step::Loop:
            // A transaction starts.
            QTRY_VERIFY2_WITH_TIMEOUT(
                saidAfter(output, "(1)Idle -> (2)DataCollect"), qPrintable(command), TestTime::step());
            vehicleMark = output;
            break;
        case Step::Button: {
            // The cameras read, and the card is written and presented in the slot.
            QTRY_VERIFY2_WITH_TIMEOUT(
                saidAfter(output, "Setting screen : Success"), qPrintable(command), laneStep);
            QVERIFY2(plate.isEmpty() || saidAfter(vehicleMark, "Plate : " + plate), qPrintable(plate));
            QTRY_VERIFY_WITH_TIMEOUT(
                !lastState("lane-sim/state").value("mouth").toString().isEmpty(), TestTime::step());
            card = lastState("lane-sim/state").value("mouth").toString();
            break;
        }
        case Step::TakeCard: {
            QVERIFY2(succeeded(resultAfter(messages, "lane-sim", "take-card")), qPrintable(command));
            QTRY_VERIFY_WITH_TIMEOUT(
                lastState("lane-sim/state").value("hand").toArray().contains(card), TestTime::step());
            // Idle again, the transaction at the back office.
            const QString idle = entrance ? "DispenseScreen" : "CollectScreen";
            QTRY_VERIFY2_WITH_TIMEOUT(
                saidAfter(output, "Setting screen : " + idle), qPrintable(command), laneStep);
            const QRegularExpression sent(
                QStringLiteral("transaction 201 type=%1 transactionUid=\\S+ cardUid=%2\n")
                    .arg(entrance ? "ISSUANCE" : "COLLECTION", QRegularExpression::escape(card)));
            QTRY_VERIFY2_WITH_TIMEOUT(
                sent.match(backOfficeLog()).hasMatch(), qPrintable(backOfficeLog()), TestTime::step());
            if (entrance) {
                // The next blank card ready on the reader.
                QTRY_VERIFY2_WITH_TIMEOUT(saidAfter(output, "[IssueEngine] Card prepared : "),
                    qPrintable(command), TestTime::step());
                QVERIFY(!lastState("lane-sim/state").value("rfid").toString().isEmpty());
            }
            break;
        }
        case Step::Model: {
            QVERIFY2(succeeded(resultAfter(messages, "lane-sim", "model")), qPrintable(command));
            QTRY_VERIFY_WITH_TIMEOUT(
                lastState("lane-sim/state").value("dispenser").toObject().value("model").toString()
                    == "QTK5521",
                TestTime::step());
            entrance = false;
            // An exit terminal with an empty card path, the slot taking cards.
            QTRY_VERIFY2_WITH_TIMEOUT(
                saidAfter(output, "Setting screen : CollectScreen"), qPrintable(command), TestTime::step());
            QTRY_VERIFY_WITH_TIMEOUT(lastState("lane-sim/state").value("acceptEnabled").toBool()
                    && lastState("lane-sim/state").value("rfid").isNull()
                    && lastState("lane-sim/state").value("mouth").isNull(),
                TestTime::step());
            break;
        }
        case Step::InsertCard:
            QVERIFY2(succeeded(resultAfter(messages, "lane-sim", "insert-card")), qPrintable(command));
            // Read, written back and handed back.
            QTRY_VERIFY2_WITH_TIMEOUT(
                saidAfter(output, "Setting screen : Success"), qPrintable(command), laneStep);
            QTRY_COMPARE_WITH_TIMEOUT(
                lastState("lane-sim/state").value("mouth").toString(), card, TestTime::step());
            break;
        case Step::Watch:
        case Step::Unknown:
            break;
        }
    }

    // What the watch showed.
    const QByteArray watched = m_watch->readAll();
    for (const char* topic :
        { "lane-sim/state ", "oruv/ui/loop/present", "lane-sim/back-office/transaction " })
        QVERIFY2(watched.contains(topic), topic);
    // The lane's gui.conf leaves the program nothing to warn of.
    for (const char* line : { "readable by others", "No update topic configured" })
        QVERIFY2(!m_output.contains(line), line);
}

int main(int argc, char* argv[])
{
    // Before anything starts a thread: the threads and programs to come share the namespace.
    QString networkError;
    if (!PrivateNetwork::enter(&networkError) && networkError.isEmpty())
        networkError = QStringLiteral("no private network");
    QCoreApplication app(argc, argv);
    tst_WalkThrough test(networkError);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_WalkThrough.moc"
