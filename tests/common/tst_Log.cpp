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
};

Q_DECLARE_METATYPE(QtMsgType)

void tst_Log::levelsAndPrefix_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<QtMsgType>("type");
    QTest::addColumn<QString>("line");
    QTest::newRow("debug") << "debug" << QtDebugMsg << "[Barrier] Reading";
    QTest::newRow("info") << "info" << QtInfoMsg << "[Barrier] Reading";
    QTest::newRow("warning") << "warning" << QtWarningMsg << "[Barrier] WARN: Reading";
    QTest::newRow("error") << "error" << QtCriticalMsg << "[Barrier] ERROR: Reading";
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
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().first().type, type);
    QCOMPARE(capture.lines().first().text, line);
}

void tst_Log::nestedPrefix()
{
    const Log network(QStringLiteral("Network"));
    const Log ethernet(network, QStringLiteral("Ethernet"));
    QCOMPARE(network.prefix(), QStringLiteral("[Network] "));
    QCOMPARE(ethernet.prefix(), QStringLiteral("[Network][Ethernet] "));
    LogCapture capture;
    ethernet.warning(QStringLiteral("quoted \"text\" stays as it is"));
    QCOMPARE(capture.texts(),
        QStringList { QStringLiteral("[Network][Ethernet] WARN: quoted \"text\" stays as it is") });
}

QTEST_GUILESS_MAIN(tst_Log)
#include "tst_Log.moc"
