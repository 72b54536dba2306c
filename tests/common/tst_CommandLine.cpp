#include "support/SyslogSink.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest>

#include <memory>

namespace {

const QString kSecret = QStringLiteral("s3cr3t-pass");

// The end of the configuration print: the last key, then the closing dashes.
const QRegularExpression kPrintDone(
    QStringLiteral("\\[Config\\]  topics/rfid +: [^\\n]*\\n[^\\n]*\\[Config\\] -{60}\\n"));

// A file that keeps the child out of the system log, so these runs need no sandbox.
const QMap<QString, QVariant> kQuietFile {
    { QStringLiteral("log/syslog"), false },
    { QStringLiteral("log/stderr"), true },
};

} // namespace

class TstCommandLine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void earlyExits_data();
    void earlyExits();
    void helpListsTheOptionsInOrder();
    void freshStart_data();
    void freshStart();
    void overrides_data();
    void overrides();
    void unwritableConfigurationWarns();
    void startUpLinesKeepTheirLevels_data();
    void startUpLinesKeepTheirLevels();

private:
    // `messagePattern`, when given, replaces Qt's message pattern in the child (all its output).
    void start(
        const QStringList& arguments, SyslogSink* sink = nullptr, const QString& messagePattern = QString());
    void collect();
    bool printDone();
    void stop();

    QString m_binary;
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_out;
    QByteArray m_err;
};

void TstCommandLine::initTestCase()
{
    m_binary = qEnvironmentVariable("ZELK_BINARY");
    QVERIFY2(!m_binary.isEmpty() && QFileInfo(m_binary).isExecutable(), "ZELK_BINARY names no program");
}

void TstCommandLine::init()
{
    m_env = std::make_unique<TestEnvironment>();
    QVERIFY(m_env->isValid());
    m_out.clear();
    m_err.clear();
}

void TstCommandLine::cleanup()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(TestTime::process());
    }
    m_process.reset();
    m_env.reset();
}

void TstCommandLine::start(const QStringList& arguments, SyslogSink* sink, const QString& messagePattern)
{
    m_process = std::make_unique<QProcess>();
    m_process->setWorkingDirectory(m_env->path());
    QProcessEnvironment environment = m_env->processEnvironment();
    if (!messagePattern.isEmpty())
        environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"), messagePattern);
    m_process->setProcessEnvironment(environment);
    if (sink) {
        sink->setProgram(*m_process, m_binary, arguments);
    } else {
        m_process->setProgram(m_binary);
        m_process->setArguments(arguments);
    }
    m_process->start();
}

void TstCommandLine::collect()
{
    m_out += m_process->readAllStandardOutput();
    m_err += m_process->readAllStandardError();
}

bool TstCommandLine::printDone()
{
    collect();
    return kPrintDone.match(QString::fromUtf8(m_err)).hasMatch();
}

void TstCommandLine::stop()
{
    QCOMPARE(m_process->state(), QProcess::Running);
    m_process->terminate();
    QTRY_COMPARE_WITH_TIMEOUT(m_process->state(), QProcess::NotRunning, TestTime::process());
    collect();
}

void TstCommandLine::earlyExits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    const QString version = QStringLiteral("zelk-terminal-ui 0.0.3-60-g6fa1c8b\n");
    QTest::newRow("-h") << QStringList { "-h" } << 0 << "Usage: "
                        << "";
    QTest::newRow("--help") << QStringList { "--help" } << 0 << "Usage: "
                            << "";
    QTest::newRow("-V") << QStringList { "-V" } << 0 << version << "";
    QTest::newRow("--version") << QStringList { "--version" } << 0 << version << "";
    QTest::newRow("help before version") << QStringList { "-V", "-h" } << 0 << "Usage: "
                                         << "";
    QTest::newRow("help with other options") << QStringList { "-p", kSecret, "-h" } << 0 << "Usage: "
                                             << "";
    QTest::newRow("unknown option") << QStringList { "--bogus" } << 1 << ""
                                    << "ERROR: Unknown option 'bogus'.";
    QTest::newRow("parse error beats help") << QStringList { "-h", "-x" } << 1 << ""
                                            << "ERROR: Unknown option 'x'.";
    QTest::newRow("missing value") << QStringList { "-v" } << 1 << ""
                                   << "ERROR: Missing value after '-v'.";
    QTest::newRow("password and error") << QStringList { "-p", kSecret, "--bogus" } << 1 << ""
                                        << "ERROR: Unknown option 'bogus'.";
    QTest::newRow("compact password and error") << QStringList { "-p" + kSecret, "-Z" } << 1 << ""
                                                << "ERROR: Unknown option 'Z'.";
}

void TstCommandLine::earlyExits()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    start(arguments);
    QVERIFY(m_process->waitForFinished(TestTime::process()));
    collect();
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), exitCode);

    const QString stdoutText = QString::fromUtf8(m_out);
    const QString stderrText = QString::fromUtf8(m_err);
    if (out.startsWith(QLatin1String("Usage: ")))
        QVERIFY2(stdoutText.startsWith(out), qPrintable(stdoutText));
    else
        QCOMPARE(stdoutText, out);
    if (err.isEmpty()) {
        QVERIFY2(!stderrText.contains(QLatin1String("ERROR")), qPrintable(stderrText));
    } else {
        QVERIFY2(stderrText.split(QLatin1Char('\n')).contains(err), qPrintable(stderrText));
        QCOMPARE(stderrText.count(QLatin1String("ERROR: ")), 1);
    }
    QVERIFY(!stdoutText.contains(kSecret) && !stderrText.contains(kSecret));
    // Nothing was created or read: no configuration file.
    QCOMPARE(m_env->entries(), QStringList());
}

void TstCommandLine::helpListsTheOptionsInOrder()
{
    start({ QStringLiteral("--help") });
    QVERIFY(m_process->waitForFinished(TestTime::process()));
    collect();
    const QString help = QString::fromUtf8(m_out);
    const QStringList expected {
        "-h, --help",
        "Print help and exit",
        "-V, --version",
        "Print version and exit",
        "-v, --verbose <level>",
        "Set log level: 0=err, 1=warn, 2=info(dfl), 3=dbg",
        "-e, --stderr",
        "Print messages to stderr, not just syslog",
        "-c, --color",
        "Print messages in color.",
        "-f, --config <filename>",
        "Set configuration file",
        "-H, --host <hostname>",
        "Set mqtt broker url",
        "-P, --port <port>",
        "Set mqtt broker port",
        "-u, --username <username>",
        "Set mqtt username",
        "-p, --password <password>",
        "Set mqtt password",
    };
    int position = 0;
    for (const QString& piece : expected) {
        const int found = help.indexOf(piece, position);
        QVERIFY2(found >= 0, qPrintable(piece));
        position = found + piece.size();
    }
    QCOMPARE(help.count(QRegularExpression(QStringLiteral("^  -"), QRegularExpression::MultilineOption)), 10);
}

void TstCommandLine::freshStart_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("file");
    QTest::newRow("no arguments") << QStringList {} << "gui.conf";
    QTest::newRow("named file") << QStringList { "-f", "other.conf" } << "other.conf";
}

void TstCommandLine::freshStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, file);

    // The defaults write to the system log: run with a stand-in for it.
    QString reason;
    if (!SyslogSink::isSupported(&reason))
        QSKIP(qPrintable(QStringLiteral("a start with defaults needs a private mount namespace: ") + reason));
    SyslogSink sink;
    QVERIFY2(sink.start(), qPrintable(sink.errorString()));

    start(arguments, &sink);
    QTRY_VERIFY_WITH_TIMEOUT(printDone(), TestTime::process());
    // Still running its event loop.
    QCOMPARE(m_process->state(), QProcess::Running);

    const QStringList errLines = QString::fromUtf8(m_err).split(QLatin1Char('\n'));
    QVERIFY(errLines.contains(QStringLiteral("[Config] Creating default config file : ") + file));
    if (!arguments.isEmpty())
        QVERIFY(errLines.contains(QStringLiteral("Using configuration file : ") + file));
    QVERIFY(QString::fromUtf8(m_err).contains(
        QStringLiteral("] [Config]  SETTINGS (") + file + QStringLiteral(")\n")));
    // The running terminal keeps other files of its own beside the configuration.
    QVERIFY(m_env->entries().contains(file));

    QSettings written(m_env->filePath(file), QSettings::IniFormat);
    QCOMPARE(written.allKeys().size(), 50);
    QCOMPARE(written.childGroups().size(), 9);
    QCOMPARE(written.value(QStringLiteral("log/level")).toString(), QStringLiteral("2"));

    // The same lines reached the system log as information records.
    QTRY_VERIFY_WITH_TIMEOUT(
        sink.messages().filter(QStringLiteral("[Config]  topics/rfid")).size() == 1, TestTime::process());
    bool titleSeen = false;
    for (const SyslogSink::Record& record : sink.records()) {
        if (record.message.endsWith(QStringLiteral("] [Config]  SETTINGS (") + file + QStringLiteral(")"))) {
            titleSeen = true;
            QCOMPARE(record.priority & 7, 6);
        }
        QVERIFY2(!record.message.contains(QLatin1String("plox")), record.raw.constData());
    }
    QVERIFY(titleSeen);
    stop();
}

void TstCommandLine::overrides_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("lines"); // start-up lines, in this order
    QTest::addColumn<QStringList>("absent"); // texts that must not appear
    QTest::addColumn<QVariantMap>("settings"); // effective values in the configuration print
    QTest::addColumn<QString>("file");

    QTest::newRow("all options") << QStringList { "-p", kSecret, "-u", "x", "-P", "1884", "-H", "127.0.0.9",
        "-c", "-e", "-v", "3", "-f", "custom.conf" }
                                 << QStringList { "Setting Log level : 3",
                                        "Log to stderr overridden from user to true",
                                        "Log with color overridden from user to true",
                                        "Setting MQTT Host : 127.0.0.9", "Setting MQTT Port : 1884",
                                        "Setting MQTT User : x", "Using configuration file : custom.conf" }
                                 << QStringList {}
                                 << QVariantMap { { "log/level", "3" }, { "log/color", "true" },
                                        { "log/stderr", "true" }, { "mqtt/host", "127.0.0.9" },
                                        { "mqtt/port", "1884" }, { "mqtt/username", "x" },
                                        { "mqtt/password", "****" } }
                                 << "custom.conf";
    QTest::newRow("long options") << QStringList { "--verbose=3", "--port=1885", "--username=y",
        "--password=" + kSecret }
                                  << QStringList { "Setting Log level : 3", "Setting MQTT Port : 1885",
                                         "Setting MQTT User : y" }
                                  << QStringList {}
                                  << QVariantMap { { "log/level", "3" }, { "mqtt/port", "1885" },
                                         { "mqtt/username", "y" }, { "mqtt/password", "****" } }
                                  << "gui.conf";
    QTest::newRow("verbose not a number")
        << QStringList { "-v", "abc" } << QStringList {} << QStringList { "Setting Log level" }
        << QVariantMap { { "log/level", "2" } } << "gui.conf";
    QTest::newRow("verbose out of range")
        << QStringList { "-v", "7" } << QStringList { "Setting Log level : 7" } << QStringList {}
        << QVariantMap { { "log/level", "7" } } << "gui.conf";
    QTest::newRow("port not a number")
        << QStringList { "-P", "abc" } << QStringList { "Setting MQTT Port : abc" } << QStringList {}
        << QVariantMap { { "mqtt/port", "0" } } << "gui.conf";
    QTest::newRow("password alone") << QStringList { "-p", kSecret } << QStringList {}
                                    << QStringList { "Setting MQTT" }
                                    << QVariantMap { { "mqtt/password", "****" }, { "mqtt/username", "" } }
                                    << "gui.conf";
    QTest::newRow("host with credentials")
        << QStringList { "-H", "mqtt://user:" + kSecret + "@127.0.0.9" }
        << QStringList { "Setting MQTT Host : mqtt://user:****@127.0.0.9" } << QStringList {}
        << QVariantMap { { "mqtt/host", "mqtt://user:****@127.0.0.9" } } << "gui.conf";
}

void TstCommandLine::overrides()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, absent);
    QFETCH(QVariantMap, settings);
    QFETCH(QString, file);

    QVERIFY(m_env->writeConfig(kQuietFile, file));
    const QByteArray before = m_env->readFile(file);

    start(arguments);
    QTRY_VERIFY_WITH_TIMEOUT(printDone(), TestTime::process());
    stop();

    const QString err = QString::fromUtf8(m_err);
    const QStringList errLines = err.split(QLatin1Char('\n'));
    int previous = -1;
    for (const QString& line : lines) {
        const int index = errLines.indexOf(line);
        QVERIFY2(index > previous, qPrintable(line + QStringLiteral(" in\n") + err));
        previous = index;
    }
    for (const QString& text : absent)
        QVERIFY2(!err.contains(text), qPrintable(text));
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it) {
        const QRegularExpression line(QStringLiteral("\\] \\[Config\\]  %1 +: %2\\n")
                                          .arg(QRegularExpression::escape(it.key()),
                                              QRegularExpression::escape(it.value().toString())));
        QVERIFY2(
            line.match(err).hasMatch(), qPrintable(it.key() + QStringLiteral(" : ") + it.value().toString()));
    }
    QVERIFY(!err.contains(kSecret));
    QVERIFY(!QString::fromUtf8(m_out).contains(kSecret));
    // Overrides are never written to the file.
    QCOMPARE(m_env->readFile(file), before);
    QVERIFY(m_env->entries().contains(file));
}

void TstCommandLine::unwritableConfigurationWarns()
{
    QString reason;
    if (!SyslogSink::isSupported(&reason))
        QSKIP(qPrintable(QStringLiteral("a start with defaults needs a private mount namespace: ") + reason));
    SyslogSink sink;
    QVERIFY2(sink.start(), qPrintable(sink.errorString()));
    QVERIFY(m_env->writeFile(QStringLiteral("plain"), "x"));

    start({ QStringLiteral("-f"), QStringLiteral("plain/gui.conf") }, &sink);
    QTRY_VERIFY_WITH_TIMEOUT(printDone(), TestTime::process());
    QVERIFY(
        QString::fromUtf8(m_err)
            .split(QLatin1Char('\n'))
            .contains(QStringLiteral(
                "[Config] ERROR: Could not write configuration file : plain/gui.conf : Not a directory")));
    stop();
}

void TstCommandLine::startUpLinesKeepTheirLevels_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("runs"); // else it ends with exit code 1
    QTest::addColumn<QStringList>("lines"); // "<level> <text>", in this order

    QTest::newRow("bad command line") << QStringList { "-P", "1884", "--bogus" } << false
                                      << QStringList { "critical ERROR: Unknown option 'bogus'." };
    QTest::newRow("overrides") << QStringList { "-v", "3", "-e", "-c", "-H", "127.0.0.9", "-P", "1884", "-u",
        "x", "-p", kSecret, "-f", "custom.conf" }
                               << true
                               << QStringList { "info Setting Log level : 3",
                                      "info Log to stderr overridden from user to true",
                                      "info Log with color overridden from user to true",
                                      "info Setting MQTT Host : 127.0.0.9", "info Setting MQTT Port : 1884",
                                      "info Setting MQTT User : x",
                                      "info Using configuration file : custom.conf" };
}

// The lines of the command line go to Qt's default output before the log handler is set up: the
// texts alone, each at its level (which a pattern of the child's shows).
void TstCommandLine::startUpLinesKeepTheirLevels()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, runs);
    QFETCH(QStringList, lines);
    QVERIFY(m_env->writeConfig(kQuietFile, QStringLiteral("custom.conf")));

    start(arguments, nullptr, QStringLiteral("%{type} %{message}"));
    if (runs) {
        QTRY_VERIFY_WITH_TIMEOUT(printDone(), TestTime::process());
        stop();
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(m_process->state(), QProcess::NotRunning, TestTime::process());
        QCOMPARE(m_process->exitCode(), 1);
        collect();
    }

    // Up to the last of them, the start-up lines are the child's only lines at their levels (Qt's
    // own notes on the platform come as warnings), whole, in their order.
    const QStringList errLines = QString::fromUtf8(m_err).split(QLatin1Char('\n'));
    QStringList written;
    for (const QString& line : errLines.mid(0, errLines.indexOf(lines.last()) + 1)) {
        if (!line.startsWith(QLatin1String("warning ")))
            written.append(line);
    }
    QVERIFY2(written == lines, qPrintable(QString::fromUtf8(m_err)));
    QVERIFY(!QString::fromUtf8(m_err).contains(kSecret));
}

QTEST_GUILESS_MAIN(TstCommandLine)
#include "tst_CommandLine.moc"
