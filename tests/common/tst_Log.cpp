/*
 * Checks how Log turns calls into captured Qt messages: one message per call, with a bracketed
 * class prefix, nested or instance names, and a level word. The level word comes only from
 * warning() and error(); line() passes its text bare at the given type. An untagged Log has an
 * empty prefix, but parts named under it keep their own name. The last test switches debug and
 * info off on the default category and checks that nothing is written while they are off.
 */
#include "Common/Log.h"
#include "support/LogCapture.h"

#include <QString>
#include <QtTest>

class tst_Log : public QObject {
    Q_OBJECT

private slots:
    void levelsAndPrefix_data();
    void levelsAndPrefix();
    void nestedPrefix();
    void instancePrefix();
    void untaggedLines();
    void untaggedParts();
    void levelSwitchedOff();
};

// Registering QtMsgType lets it serve as an addColumn and QFETCH column type in the data-driven
// test below.
Q_DECLARE_METATYPE(QtMsgType)

void tst_Log::levelsAndPrefix_data()
{
    // The level column picks which Log method levelsAndPrefix calls; the type column is what the
    // captured message must carry.
    QTest::addColumn<QString>("level");
    QTest::addColumn<QtMsgType>("type");
    QTest::addColumn<QString>("line");
    QTest::newRow("debug") << "debug" << QtDebugMsg << "[Barrier] Reading";
    QTest::newRow("info") << "info" << QtInfoMsg << "[Barrier] Reading";
    QTest::newRow("warning") << "warning" << QtWarningMsg << "[Barrier] WARN: Reading";
    QTest::newRow("error") << "error" << QtCriticalMsg << "[Barrier] ERROR: Reading";
    // These rows go through line() with a warning or critical type and expect no level word, so
    // WARN and ERROR come from warning() and error(), not from the message type.
    QTest::newRow("warning line") << "line warning" << QtWarningMsg << "[Barrier] Reading";
    QTest::newRow("error line") << "line error" << QtCriticalMsg << "[Barrier] Reading";
}

// One whole message per call, at its level, nothing quoted or spaced by QDebug.
void tst_Log::levelsAndPrefix()
{
    QFETCH(QString, level);
    QFETCH(QtMsgType, type);
    QFETCH(QString, line);
    const Log log(QStringLiteral("Barrier"));
    const QString text = QStringLiteral("Reading");
    // The capture starts after the Log is built and just before the call, so lines() holds only
    // what the branch below writes.
    LogCapture capture;
    if (level == QLatin1String("debug"))
        log.debug(text);
    else if (level == QLatin1String("info"))
        log.info(text);
    else if (level == QLatin1String("warning"))
        log.warning(text);
    else if (level == QLatin1String("error"))
        log.error(text);
    else
        log.line(type, text);
    // Exactly one captured line shows that the prefix, level word and text arrive as a single
    // message.
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().first().type, type);
    QCOMPARE(capture.lines().first().text, line);
}

void tst_Log::nestedPrefix()
{
    const Log network(QStringLiteral("Network"));
    const Log ethernet(network, QStringLiteral("Ethernet"));
    // Nested names join with no space between brackets, and the prefix ends in one space:
    // "[Network][Ethernet] ".
    QCOMPARE(network.prefix(), QStringLiteral("[Network] "));
    QCOMPARE(ethernet.prefix(), QStringLiteral("[Network][Ethernet] "));
    LogCapture capture;
    // The embedded quotes must come out unescaped, as plain text rather than QDebug-quoted.
    ethernet.warning(QStringLiteral("quoted \"text\" stays as it is"));
    QCOMPARE(capture.texts(),
        QStringList { QStringLiteral("[Network][Ethernet] WARN: quoted \"text\" stays as it is") });
}

// An instance's name follows the class's, and the level word follows both.
void tst_Log::instancePrefix()
{
    const Log camera(QStringLiteral("VAXCamera"));
    // An instance's name is set off by a space, "[VAXCamera] [ALPR] ", unlike a nested name, and
    // the class Log's own prefix stays as it was.
    const Log alpr = camera.instance(QStringLiteral("ALPR"));
    LogCapture capture;
    alpr.error(QStringLiteral("Timeout"));
    camera.info(QStringLiteral("unchanged"));
    QCOMPARE(capture.texts(),
        (QStringList {
            QStringLiteral("[VAXCamera] [ALPR] ERROR: Timeout"), QStringLiteral("[VAXCamera] unchanged") }));
}

// Texts of no class stand alone; the level words still come from the level.
void tst_Log::untaggedLines()
{
    const Log log = Log::untagged();
    QCOMPARE(log.prefix(), QString());
    LogCapture capture;
    // Through line() the warning text stands bare, while warning() below adds "WARN: ".
    log.line(QtWarningMsg, QStringLiteral("Cannot resolve already processed deferred object."));
    log.debug(QStringLiteral("gone"));
    log.warning(QStringLiteral("late"));
    // texts(type) filters by message type, so the debug line stays out of the warning list.
    QCOMPARE(capture.texts(QtWarningMsg),
        (QStringList { QStringLiteral("Cannot resolve already processed deferred object."),
            QStringLiteral("WARN: late") }));
    QCOMPARE(capture.texts(QtDebugMsg), QStringList { QStringLiteral("gone") });
}

// Start-up lines keep their bare texts, the level word included; a part named under them
// has its own name only.
void tst_Log::untaggedParts()
{
    const Log log = Log::untagged();
    // A part built on an untagged Log gets only its own bracket, with no empty parent bracket
    // before it.
    const Log part(log, QStringLiteral("Ethernet"));
    QCOMPARE(log.prefix(), QString());
    QCOMPARE(part.prefix(), QStringLiteral("[Ethernet] "));
    LogCapture capture;
    log.error(QStringLiteral("Unknown option 'x'."));
    log.info(QStringLiteral("Setting MQTT Port : 1884"));
    log.instance(QStringLiteral("ALPR")).warning(QStringLiteral("Timeout"));
    part.info(QStringLiteral("up"));
    // Four calls give four lines; error() maps to QtCriticalMsg and info() to QtInfoMsg.
    QCOMPARE(capture.lines().size(), 4);
    QCOMPARE(capture.lines().at(0).type, QtCriticalMsg);
    QCOMPARE(capture.lines().at(1).type, QtInfoMsg);
    QCOMPARE(capture.texts(),
        (QStringList { QStringLiteral("ERROR: Unknown option 'x'."),
            QStringLiteral("Setting MQTT Port : 1884"), QStringLiteral("[ALPR] WARN: Timeout"),
            QStringLiteral("[Ethernet] up") }));
}

// A level switched off for the default category (the configured log level) writes nothing.
void tst_Log::levelSwitchedOff()
{
    QLoggingCategory* category = QLoggingCategory::defaultCategory();
    const Log log(QStringLiteral("Barrier"));
    LogCapture capture;
    category->setEnabled(QtDebugMsg, false);
    category->setEnabled(QtInfoMsg, false);
    log.debug(QStringLiteral("hidden"));
    log.info(QStringLiteral("hidden too"));
    log.warning(QStringLiteral("shown"));
    // Both levels are switched back on before any comparison, so a failing check cannot leave the
    // shared default category muted for later tests.
    category->setEnabled(QtDebugMsg, true);
    category->setEnabled(QtInfoMsg, true);
    log.debug(QStringLiteral("shown again"));
    QCOMPARE(capture.texts(),
        (QStringList { QStringLiteral("[Barrier] WARN: shown"), QStringLiteral("[Barrier] shown again") }));
}

QTEST_GUILESS_MAIN(tst_Log)
#include "tst_Log.moc"
