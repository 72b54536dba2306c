/*
 * Tests manager::Logger, the process-wide singleton that sets level filters, message patterns,
 * color and the outputs (standard error, system log). Some tests run in this process: they read
 * the QLoggingCategory filters that setLevel leaves, or format a message with qFormatLogMessage.
 * Tests of real output relaunch this executable with "--child". main sends that run to runChild,
 * which configures the Logger from its arguments and plays one scenario, while startChild builds
 * those arguments and, when given a SyslogSink, lets the sink launch the child so its system log
 * records can be collected. In-process tests restore the level and color they change, because the
 * singleton is shared.
 */
#include "Common/Deferred.h"
#include "Common/Logger.h"
#include "support/SyslogSink.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// 8 threads of 200 lines give the 1600 distinct lines that wholeLinesFromManyThreads expects on
// each output.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 200;

// The escape character that starts each color sequence in the expected colored texts.
const QString kEsc = QString(QChar(27));

// A child run of this executable: "--child <scenario> <level> <stderr> <syslog> <color>".
int runChild(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Argument 0 is the program and 1 is "--child", so the five options need seven arguments;
    // fewer returns 2, which the tests see as a nonzero exit code.
    if (args.size() < 7)
        return 2;
    const QString scenario = args.at(2);

    manager::Logger* logger = manager::Logger::instance();
    // The Logger is configured before the first message, so every scenario line goes through the
    // chosen level, outputs and color.
    logger->setLevel(args.at(3).toInt());
    logger->setStderr(args.at(4) == QLatin1String("1"));
    logger->setSyslog(args.at(5) == QLatin1String("1"));
    logger->setColor(args.at(6) == QLatin1String("1"));

    // A "qt." category, which the level filters treat apart from the program's own messages; at
    // level 4 it shows up as "msg-qt-debug".
    static QLoggingCategory qtCategory("qt.zelk.test");
    if (scenario == QLatin1String("types")) {
        qDebug("msg-debug");
        qInfo("msg-info");
        qWarning("msg-warning");
        qCritical("msg-critical");
        qCDebug(qtCategory, "msg-qt-debug");
        return 0;
    }
    if (scenario == QLatin1String("fatal")) {
        qInfo("msg-before");
        // qFatal aborts the process, so this branch never reaches the later scenarios; the tests
        // expect a crash exit.
        qFatal("msg-fatal");
    }
    if (scenario == QLatin1String("delay")) {
        qInfo("msg-first");
        // The 1100 ms delay puts the second line's timestamp at 1.1 seconds or later, as
        // timeStamps checks.
        QTimer::singleShot(1100, [] {
            qInfo("msg-second");
            QCoreApplication::quit();
        });
        // The event loop runs until the timer has printed the second line and quits.
        return app.exec();
    }
    if (scenario == QLatin1String("deferred")) {
        // A callback registered on a pending result makes this thread's delivery proxy.
        Deferred<int> pending;
        pending.done([](int) {}, Qt::AutoConnection);
        // After this line, the exit must add exactly one more, the debug line that
        // deferredResultsEndWithTheProcess expects.
        qInfo("msg-registered");
        return 0;
    }
    if (scenario == QLatin1String("threads")) {
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Each line carries its thread and line number, so the parent can tell all 1600 apart
            // and spot any that are lost, doubled or mixed.
            threads.emplace_back(QThread::create([t] {
                for (int i = 0; i < kLinesPerThread; ++i)
                    qInfo("thread %d line %d %s", t, i, "padding-padding-padding-padding-padding-padding");
            }));
        }
        for (auto& thread : threads)
            thread->start();
        // All threads are joined before returning, so none is still writing when the process
        // exits.
        for (auto& thread : threads)
            thread->wait();
        return 0;
    }
    return 2;
}

// Defaults: level 3 (debug), standard error on, system log off, no color; each test changes only
// what it checks.
struct ChildOptions {
    int level = 3;
    bool toStderr = true;
    bool toSyslog = false;
    bool color = false;
};

} // namespace

class TstLogger : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void levelFilters_data();
    void levelFilters();
    void outOfRangeEnumChangesNothing();
    void patterns_data();
    void patterns();

    void stderrLines_data();
    void stderrLines();
    void timeStamps();
    void deferredResultsEndWithTheProcess();
    void bothOutputsOffFatalStillAborts();
    void syslogRecords_data();
    void syslogRecords();
    void syslogFatal();
    void wholeLinesFromManyThreads();

private:
    void startChild(
        QProcess& process, const QString& scenario, const ChildOptions& options, SyslogSink* sink = nullptr);
    static QStringList lines(const QByteArray& output);

    TestEnvironment m_env;
};

void TstLogger::initTestCase()
{
    // The child processes take their environment and working directory from m_env, so nothing can
    // run without it.
    QVERIFY(m_env.isValid());
    // The in-process checks below only read filters and patterns; nothing goes to the host's log.
    manager::Logger* logger = manager::Logger::instance();
    logger->setSyslog(false);
    logger->setStderr(true);
}

void TstLogger::levelFilters_data()
{
    QTest::addColumn<int>("level");
    // debug, info, warning, critical for the program's own category, then for a "qt." one
    QTest::addColumn<QString>("own");
    QTest::addColumn<QString>("qt");

    // The flags read debug, info, warning, critical: level 1 gives "--WC", warnings and criticals
    // only; only level 4 opens the "qt." categories.
    QTest::newRow("0 errors") << 0 << "---C"
                              << "----";
    QTest::newRow("1 warnings") << 1 << "--WC"
                                << "----";
    QTest::newRow("2 information") << 2 << "-IWC"
                                   << "----";
    QTest::newRow("3 debug") << 3 << "DIWC"
                             << "----";
    QTest::newRow("4 everything") << 4 << "DIWC"
                                  << "DIWC";
    // Out-of-range numbers -1, 5 and 7 fall back to information, like level 2.
    QTest::newRow("-1 is information") << -1 << "-IWC"
                                       << "----";
    QTest::newRow("5 is information") << 5 << "-IWC"
                                      << "----";
    QTest::newRow("7 is information") << 7 << "-IWC"
                                      << "----";
}

void TstLogger::levelFilters()
{
    QFETCH(int, level);
    QFETCH(QString, own);
    QFETCH(QString, qt);

    static QLoggingCategory qtCategory("qt.zelk.filters");
    static QLoggingCategory otherCategory("zelk.filters");
    const auto flags = [](const QLoggingCategory& category) {
        return QString(category.isDebugEnabled() ? 'D' : '-') + QString(category.isInfoEnabled() ? 'I' : '-')
            + QString(category.isWarningEnabled() ? 'W' : '-')
            + QString(category.isCriticalEnabled() ? 'C' : '-');
    };

    // Start from the opposite extreme so that a level that installs nothing is caught.
    manager::Logger::instance()->setLevel(level >= 3 ? 0 : 4);
    manager::Logger::instance()->setLevel(level);

    QCOMPARE(flags(*QLoggingCategory::defaultCategory()), own);
    QCOMPARE(flags(otherCategory), own);
    QCOMPARE(flags(qtCategory), qt);

    // Information level is put back so later tests start from the same filters.
    manager::Logger::instance()->setLevel(2);
}

void TstLogger::outOfRangeEnumChangesNothing()
{
    manager::Logger* logger = manager::Logger::instance();
    logger->setLevel(manager::Logger::Error);
    // An out-of-range enum value leaves the Error filters in place, with warnings off and
    // criticals on, unlike the out-of-range numbers in levelFilters, which fall back to
    // information.
    logger->setLevel(static_cast<manager::Logger::Level>(9));
    QVERIFY(!QLoggingCategory::defaultCategory()->isWarningEnabled());
    QVERIFY(QLoggingCategory::defaultCategory()->isCriticalEnabled());
    logger->setLevel(manager::Logger::Info);
}

void TstLogger::patterns_data()
{
    QTest::addColumn<bool>("color");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("expected");

    const QString msg = QStringLiteral("hello");
    // Without color the pattern is the bare message, whatever the type or category.
    QTest::newRow("plain info") << false << int(QtInfoMsg) << "default" << msg;
    QTest::newRow("plain warning") << false << int(QtWarningMsg) << "default" << msg;
    QTest::newRow("plain debug") << false << int(QtDebugMsg) << "default" << msg;
    QTest::newRow("plain critical") << false << int(QtCriticalMsg) << "default" << msg;
    QTest::newRow("plain category hidden") << false << int(QtWarningMsg) << "zelk.cat" << msg;
    QTest::newRow("color info") << true << int(QtInfoMsg) << "default" << msg;
    QTest::newRow("color warning yellow")
        << true << int(QtWarningMsg) << "default" << kEsc + "[33mhello" + kEsc + "[39m";
    QTest::newRow("color debug magenta")
        << true << int(QtDebugMsg) << "default" << kEsc + "[35mhello" + kEsc + "[39m";
    QTest::newRow("color critical red")
        << true << int(QtCriticalMsg) << "default" << kEsc + "[31mhello" + kEsc + "[39m";
    // With color, a category other than "default" is shown in brackets before the message.
    QTest::newRow("color category shown") << true << int(QtInfoMsg) << "zelk.cat"
                                          << "[zelk.cat] hello";
    QTest::newRow("color category warning") << true << int(QtWarningMsg) << "zelk.cat"
                                            << "[zelk.cat] " + kEsc + "[33mhello" + kEsc + "[39m";
}

void TstLogger::patterns()
{
    QFETCH(bool, color);
    QFETCH(int, type);
    QFETCH(QString, category);
    QFETCH(QString, expected);

    const QByteArray categoryName = category.toLatin1();
    // A context built by hand lets qFormatLogMessage apply the Logger's installed pattern without
    // emitting anything.
    const QMessageLogContext context("file.cpp", 12, "void f()", categoryName.constData());
    manager::Logger::instance()->setColor(color);
    const QString formatted = qFormatLogMessage(QtMsgType(type), context, QStringLiteral("hello"));
    // Color is switched off before the comparison, so a failing row cannot leave it on for the
    // next.
    manager::Logger::instance()->setColor(false);
    QCOMPARE(formatted, expected);
}

void TstLogger::startChild(
    QProcess& process, const QString& scenario, const ChildOptions& options, SyslogSink* sink)
{
    const QStringList arguments { QStringLiteral("--child"), scenario, QString::number(options.level),
        options.toStderr ? QStringLiteral("1") : QStringLiteral("0"),
        options.toSyslog ? QStringLiteral("1") : QStringLiteral("0"),
        options.color ? QStringLiteral("1") : QStringLiteral("0") };
    process.setProcessEnvironment(m_env.processEnvironment());
    process.setWorkingDirectory(m_env.path());
    // With a sink, the sink sets program and arguments itself so it can launch the child;
    // otherwise this executable runs directly.
    if (sink) {
        sink->setProgram(process, QCoreApplication::applicationFilePath(), arguments);
    } else {
        process.setProgram(QCoreApplication::applicationFilePath());
        process.setArguments(arguments);
    }
    process.start();
}

QStringList TstLogger::lines(const QByteArray& output)
{
    // A trailing newline leaves an empty last item, which is dropped; empty output thus gives an
    // empty list, not one empty line.
    QStringList result = QString::fromUtf8(output).split(QLatin1Char('\n'));
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

void TstLogger::stderrLines_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("color");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("level 3 plain") << 3 << false
                                   << QStringList { "msg-debug", "msg-info", "msg-warning", "msg-critical" };
    QTest::newRow("level 1 plain") << 1 << false << QStringList { "msg-warning", "msg-critical" };
    QTest::newRow("level 0 plain") << 0 << false << QStringList { "msg-critical" };
    QTest::newRow("level 4 with qt") << 4 << false
                                     << QStringList { "msg-debug", "msg-info", "msg-warning", "msg-critical",
                                            "msg-qt-debug" };
    QTest::newRow("level 3 color") << 3 << true
                                   << QStringList { kEsc + "[35mmsg-debug" + kEsc + "[39m", "msg-info",
                                          kEsc + "[33mmsg-warning" + kEsc + "[39m",
                                          kEsc + "[31mmsg-critical" + kEsc + "[39m" };
}

void TstLogger::stderrLines()
{
    QFETCH(int, level);
    QFETCH(bool, color);
    QFETCH(QStringList, expected);

    QProcess process;
    ChildOptions options;
    options.level = level;
    options.color = color;
    startChild(process, QStringLiteral("types"), options);
    QVERIFY(process.waitForFinished(TestTime::process()));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);

    // "[%9.03f] message": nine characters of seconds with three decimals.
    static const QRegularExpression stamped(QStringLiteral("^\\[([ \\d]{4}\\d\\.\\d{3})\\] (.*)$"));
    QStringList messages;
    for (const QString& line : lines(process.readAllStandardError())) {
        const QRegularExpressionMatch match = stamped.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        // Timestamps count seconds from the start, so a short child run stays under 10.
        QVERIFY(match.captured(1).trimmed().toDouble() < 10.0);
        messages.append(match.captured(2));
    }
    // Colored output shows non-default category names, as patterns checks, so the qt line would
    // carry its category.
    if (color)
        expected.replaceInStrings(
            QStringLiteral("msg-qt-debug"), QStringLiteral("[qt.zelk.test] msg-qt-debug"));
    QCOMPARE(messages, expected);
    // Standard output stays empty: every message goes to standard error.
    QVERIFY(process.readAllStandardOutput().isEmpty());
}

void TstLogger::timeStamps()
{
    QProcess process;
    startChild(process, QStringLiteral("delay"), ChildOptions());
    QVERIFY(process.waitForFinished(TestTime::process()));
    QCOMPARE(process.exitCode(), 0);

    const QStringList output = lines(process.readAllStandardError());
    QCOMPARE(output.size(), 2);
    // The first line comes within a second of the start, so its stamp reads "[    0." before the
    // decimals.
    QVERIFY2(output.at(0).startsWith(QLatin1String("[    0."))
            && output.at(0).endsWith(QLatin1String("] msg-first")),
        qPrintable(output.at(0)));
    QVERIFY(output.at(1).endsWith(QLatin1String("] msg-second")));
    // mid(1, 9) takes the nine-character seconds field after the opening bracket.
    const double second = output.at(1).mid(1, 9).trimmed().toDouble();
    QVERIFY2(second >= 1.1 && second < 10.0, qPrintable(output.at(1)));
}

// The deferred results' last word, at the process's exit, is a debug line of its own.
void TstLogger::deferredResultsEndWithTheProcess()
{
    QProcess process;
    startChild(process, QStringLiteral("deferred"), ChildOptions());
    QVERIFY(process.waitForFinished(TestTime::process()));
    QCOMPARE(process.exitCode(), 0);
    QStringList messages;
    for (const QString& line : lines(process.readAllStandardError()))
        messages.append(line.mid(12));
    QCOMPARE(messages, QStringList({ "msg-registered", "DeferredDataBase was deleted." }));
}

void TstLogger::bothOutputsOffFatalStillAborts()
{
    QProcess process;
    ChildOptions options;
    // With standard error off and the system log off by default, no output is left, yet the fatal
    // message must still abort the child.
    options.toStderr = false;
    startChild(process, QStringLiteral("fatal"), options);
    QVERIFY(process.waitForFinished(TestTime::process()));
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    QVERIFY(!process.readAllStandardError().contains("msg-"));
}

void TstLogger::syslogRecords_data()
{
    QTest::addColumn<bool>("color");
    QTest::addColumn<QList<int>>("severities");
    QTest::addColumn<QStringList>("texts");

    // System log severities by type: debug 7, info 6, warning 4, critical 2; every text except
    // info carries its level word.
    QTest::newRow("plain") << false << QList<int> { 7, 6, 4, 2 }
                           << QStringList { "[debug] msg-debug", "msg-info", "[warning] msg-warning",
                                  "[error] msg-critical" };
    QTest::newRow("color") << true << QList<int> { 7, 6, 4, 2 }
                           << QStringList { "[debug] " + kEsc + "[35mmsg-debug" + kEsc + "[39m", "msg-info",
                                  "[warning] " + kEsc + "[33mmsg-warning" + kEsc + "[39m",
                                  "[error] " + kEsc + "[31mmsg-critical" + kEsc + "[39m" };
}

void TstLogger::syslogRecords()
{
    QFETCH(bool, color);
    QFETCH(QList<int>, severities);
    QFETCH(QStringList, texts);

    QString reason;
    if (!SyslogSink::isSupported(&reason))
        QSKIP(qPrintable(QStringLiteral("system log checks need a private mount namespace: ") + reason));
    SyslogSink sink;
    QVERIFY2(sink.start(), qPrintable(sink.errorString()));

    QProcess process;
    ChildOptions options;
    options.toStderr = false;
    options.toSyslog = true;
    options.color = color;
    startChild(process, QStringLiteral("types"), options, &sink);
    // Polling with event processing until the child ends, then waiting separately for the records,
    // which may arrive after it exits.
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, TestTime::process());
    QCOMPARE(process.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(sink.records().size(), texts.size(), TestTime::process());
    // Standard error was switched off, so all output went to the system log.
    QVERIFY(process.readAllStandardError().isEmpty());

    static const QRegularExpression stamped(
        QStringLiteral("^\\[[ \\d]{4}\\d\\.\\d{3}\\] (.*)$"), QRegularExpression::DotMatchesEverythingOption);
    const QList<SyslogSink::Record> records = sink.records();
    for (int i = 0; i < records.size(); ++i) {
        const SyslogSink::Record& record = records.at(i);
        QVERIFY2(record.priority >= 0, record.raw.constData());
        // The platform's default facility (user), the severity of the message type.
        QCOMPARE(record.priority >> 3, 1);
        // The low three bits hold the severity: priority 12 is 1 << 3 | 4, user facility and
        // warning.
        QCOMPARE(record.priority & 7, severities.at(i));
        const QRegularExpressionMatch match = stamped.match(record.message);
        QVERIFY2(match.hasMatch(), record.raw.constData());
        QCOMPARE(match.captured(1), texts.at(i));
    }
}

void TstLogger::syslogFatal()
{
    QString reason;
    if (!SyslogSink::isSupported(&reason))
        QSKIP(qPrintable(QStringLiteral("system log checks need a private mount namespace: ") + reason));
    SyslogSink sink;
    QVERIFY2(sink.start(), qPrintable(sink.errorString()));

    QProcess process;
    ChildOptions options;
    options.toSyslog = true;
    // Standard error stays on by default here, so the fatal message is checked on both outputs.
    startChild(process, QStringLiteral("fatal"), options, &sink);
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, TestTime::process());
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    // Two records: "msg-before" and the fatal message.
    QTRY_COMPARE_WITH_TIMEOUT(sink.records().size(), 2, TestTime::process());

    const SyslogSink::Record fatal = sink.records().at(1);
    QCOMPARE(fatal.priority & 7, 3);
    QVERIFY2(fatal.message.contains(QLatin1String("] [fatal] ")), fatal.raw.constData());
    // Fatal messages carry where they came from, in both patterns.
    QVERIFY2(fatal.message.contains(QLatin1String(" at "))
            && fatal.message.endsWith(QLatin1String(" - msg-fatal")),
        fatal.raw.constData());

    const QStringList errLines = lines(process.readAllStandardError());
    QVERIFY(errLines.size() >= 2);
    QVERIFY(errLines.at(0).endsWith(QLatin1String("] msg-before")));
    QVERIFY(errLines.at(1).endsWith(QLatin1String(" - msg-fatal")));
}

void TstLogger::wholeLinesFromManyThreads()
{
    QString reason;
    // The system log is optional here; standard error is checked either way.
    const bool withSyslog = SyslogSink::isSupported(&reason);
    SyslogSink sink;
    if (withSyslog)
        QVERIFY2(sink.start(), qPrintable(sink.errorString()));

    QProcess process;
    ChildOptions options;
    options.toSyslog = withSyslog;
    startChild(process, QStringLiteral("threads"), options, withSyslog ? &sink : nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, TestTime::process());
    QCOMPARE(process.exitCode(), 0);

    static const QRegularExpression whole(
        QStringLiteral("^\\[[ \\d]{4}\\d\\.\\d{3}\\] thread (\\d+) line (\\d+) "
                       "padding-padding-padding-padding-padding-padding$"));
    // check returns an empty string on success or the first problem; the anchored pattern fails
    // any line that is cut or mixed, and the set of "thread/line" keys must reach 1600, so none is
    // missing or doubled.
    const auto check = [](const QStringList& texts) {
        QSet<QString> seen;
        for (const QString& text : texts) {
            const QRegularExpressionMatch match = whole.match(text);
            if (!match.hasMatch())
                return QStringLiteral("broken line: ") + text;
            seen.insert(match.captured(1) + QLatin1Char('/') + match.captured(2));
        }
        if (seen.size() != kThreads * kLinesPerThread)
            return QStringLiteral("lines seen: %1").arg(seen.size());
        return QString();
    };

    const QStringList errLines = lines(process.readAllStandardError());
    QCOMPARE(errLines.size(), kThreads * kLinesPerThread);
    const QString stderrProblem = check(errLines);
    QVERIFY2(stderrProblem.isEmpty(), qPrintable(stderrProblem));

    // The skip comes after the standard error checks, so those still run when the system log
    // cannot be tested.
    if (!withSyslog)
        QSKIP(qPrintable(
            QStringLiteral("standard error checked; the system log needs a private mount namespace: ")
            + reason));
    QTRY_COMPARE_WITH_TIMEOUT(sink.records().size(), kThreads * kLinesPerThread, TestTime::process());
    const QString syslogProblem = check(sink.messages());
    QVERIFY2(syslogProblem.isEmpty(), qPrintable(syslogProblem));
}

int main(int argc, char* argv[])
{
    // "--child" is handled before QTest sees the arguments, so a child plays its scenario without
    // running the tests.
    if (argc > 1 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TstLogger test;
    // Sets the source path that QFINDTESTDATA searches before qExec runs the test slots.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_Logger.moc"
