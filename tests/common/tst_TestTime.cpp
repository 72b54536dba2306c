#include "support/TestTime.h"

#include <QObject>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <vector>

// The suite's own clock: every "nothing more happens" check leans on afterDeadline() keeping its
// promise, whatever the load.
class tst_TestTime : public QObject {
    Q_OBJECT

private slots:
    void bounds();
    void afterDeadline_data();
    void afterDeadline();
    void afterDeadlineLeavesLaterTimers();
};

void tst_TestTime::bounds()
{
    QVERIFY(TestTime::scale() >= 1.0);
    QCOMPARE(TestTime::scaled(1000), qCeil(1000 * TestTime::scale()));
    QVERIFY(TestTime::signal() <= TestTime::step());
    QVERIFY(TestTime::step() <= TestTime::start());
    QVERIFY(TestTime::start() <= TestTime::process());
    QCOMPARE(TestTime::earliest(1000), qint64(949));
    QCOMPARE(TestTime::earliest(250), qint64(236));
    QCOMPARE(TestTime::latest(1000), qint64(1000 + TestTime::jitter()));
}

void tst_TestTime::afterDeadline_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("ms");

    for (const int ms : { 1, 20, 99, 250, 1000 }) {
        QTest::addRow("coarse %d ms", ms) << int(Qt::CoarseTimer) << ms;
        QTest::addRow("precise %d ms", ms) << int(Qt::PreciseTimer) << ms;
    }
}

// Timers of up to the deadline, started before, have fired, and what they posted has arrived.
void tst_TestTime::afterDeadline()
{
    QFETCH(int, type);
    QFETCH(int, ms);

    QObject context;
    std::vector<std::unique_ptr<QTimer>> timers;
    int fired = 0;
    int delivered = 0;
    for (const int interval : { ms, ms / 2, ms - ms / 20, 0 }) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::TimerType(type));
        connect(timer.get(), &QTimer::timeout, &context, [&] {
            ++fired;
            QMetaObject::invokeMethod(
                &context, [&delivered] { ++delivered; }, Qt::QueuedConnection);
        });
        timer->start(interval);
        timers.push_back(std::move(timer));
    }
    TestTime::afterDeadline(ms);
    QCOMPARE(fired, 4);
    QCOMPARE(delivered, 4);
}

// A barrier, not a sleep of its own: a timer due after it has not fired yet.
void tst_TestTime::afterDeadlineLeavesLaterTimers()
{
    bool fired = false;
    QTimer later;
    later.setSingleShot(true);
    later.setTimerType(Qt::PreciseTimer);
    connect(&later, &QTimer::timeout, [&fired] { fired = true; });
    later.start(TestTime::step());
    TestTime::afterDeadline(100);
    QVERIFY(!fired);
    QVERIFY(later.isActive());
}

QTEST_GUILESS_MAIN(tst_TestTime)
#include "tst_TestTime.moc"
