/*
 * Checks SoakReport::print together with correct and meetsGoals. Correctness depends only on a
 * lost transaction, while the CPU and memory goals are judged and printed only when the program
 * runs without the sanitizers. Under the sanitizers, meetsGoals is false even for figures within
 * the goals.
 */
#include "SoakReport.h"

#include <QtTest>

// The soak's verdict: its last line says whether the lane was correct, and judges the CPU and
// memory goals only for a program that runs without the sanitizers.
class tst_SoakReport : public QObject {
    Q_OBJECT

private slots:
    void verdict_data();
    void verdict();
};

void tst_SoakReport::verdict_data()
{
    QTest::addColumn<bool>("sanitized");
    QTest::addColumn<bool>("lost");
    QTest::addColumn<qint64>("cpuMs");
    QTest::addColumn<QString>("last");
    QTest::addColumn<bool>("goalsMet");

    const QString notJudged
        = QStringLiteral(" (CPU and memory not judged: the program runs under the sanitizers)");
    QTest::newRow("release, within the goals")
        << false << false << qint64(150) << "result: correct, goals met" << true;
    QTest::newRow("release, CPU over")
        << false << false << qint64(250) << "result: correct, goals missed" << false;
    QTest::newRow("release, a transaction lost")
        << false << true << qint64(150) << "result: FAULTS, goals missed" << false;
    QTest::newRow("sanitizers, CPU over")
        << true << false << qint64(900) << "result: correct" + notJudged << false;
    // Within the goals, yet goalsMet is false, because goals are not judged under the sanitizers.
    QTest::newRow("sanitizers, within the goals")
        << true << false << qint64(150) << "result: correct" + notJudged << false;
    QTest::newRow("sanitizers, a transaction lost")
        << true << true << qint64(900) << "result: FAULTS" + notJudged << false;
}

void tst_SoakReport::verdict()
{
    QFETCH(bool, sanitized);
    QFETCH(bool, lost);
    QFETCH(qint64, cpuMs);
    QFETCH(QString, last);
    QFETCH(bool, goalsMet);

    // Every figure except sanitized, lost and the CPU time is fixed, so only those three decide
    // the verdict.
    SoakReport report;
    report.sanitized = sanitized;
    report.vehicles = 20;
    report.served = 20;
    report.closed = 20;
    report.received = lost ? 19 : 20;
    report.lost = lost ? 1 : 0;
    report.measuredVehicles = 10;
    // The CPU rows sit either side of the printed goal of 20: 150 ms over 10 vehicles is 15 per
    // vehicle, and 250 is 25.
    report.measuredCpuMs = cpuMs;
    report.measuredWallMs = 60000;
    report.rssStartKb = 40000;
    report.rssWarmKb = 42000;
    report.rssEndKb = 42100;
    report.rssMaxKb = 42500;

    QString text;
    QTextStream out(&text);
    report.print(out);
    // Skipping empty parts keeps a trailing newline from making the last entry empty.
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.last(), last);
    // Correctness follows a lost transaction alone, with or without the sanitizers.
    QCOMPARE(report.correct(), !lost);
    QCOMPARE(report.meetsGoals(), goalsMet);
    // The figures are printed either way; the goals beside them only where they are judged.
    QVERIFY(text.contains(" ms per vehicle over 10 vehicles"));
    QCOMPARE(text.contains("(goal 20)"), !sanitized);
    QCOMPARE(text.contains("goal within 2048"), !sanitized);
}

QTEST_GUILESS_MAIN(tst_SoakReport)
#include "tst_SoakReport.moc"
