#include "gate/Session.h"
#include "gate/VAXReading.h"

#include <QSignalSpy>
#include <QTest>

class TestSession : public QObject {
    Q_OBJECT

private slots:
    void freshSession();
    void stateChangesSignalOnce();
    void stateToStr_data();
    void stateToStr();
    void settersSignalOnlyOnChange_data();
    void settersSignalOnlyOnChange();
    void readingsComparedByObject();
    void cardNeverSignals();
    void plateByKey();
};

void TestSession::freshSession()
{
    Session session;
    QCOMPARE(session.state(), Session::Stopped);
    QCOMPARE(session.result(), false);
    QVERIFY(session.error().isEmpty());
    QVERIFY(session.start().isNull());
    QVERIFY(session.end().isNull());
    QVERIFY(session.uuid().isEmpty());
    QVERIFY(session.cardId().isEmpty());
    QVERIFY(session.card().isNull());
    QCOMPARE(session.cardReturned(), false);
    QCOMPARE(session.buttonPressed(), false);
    const Session::Readings readings = session.readings();
    QCOMPARE(readings.keys(), (QStringList { "Front", "Rear" }));
    QVERIFY(readings.value("Front"));
    QVERIFY(readings.value("Rear"));
    QVERIFY(readings.value("Front") != readings.value("Rear"));
    QVERIFY(readings.value("Front")->plate().isEmpty());
}

void TestSession::stateChangesSignalOnce()
{
    Session session;
    QSignalSpy spy(&session, &Session::stateChanged);
    session.setState(Session::Stopped);
    QCOMPARE(spy.count(), 0);

    session.setState(Session::Idle);
    session.setState(Session::Idle);
    session.setState(Session::DataCollect);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(0).at(0).value<Session::State>(), Session::Stopped);
    QCOMPARE(spy.at(0).at(1).value<Session::State>(), Session::Idle);
    QCOMPARE(spy.at(1).at(0).value<Session::State>(), Session::Idle);
    QCOMPARE(spy.at(1).at(1).value<Session::State>(), Session::DataCollect);
    QCOMPARE(session.state(), Session::DataCollect);
}

void TestSession::stateToStr_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");
    const QStringList names { "Stopped", "Idle", "DataCollect", "WaitUser", "Permission", "CardProcess",
        "WaitCollect", "Exit", "PostExit", "Error" };
    for (int i = 0; i < names.size(); ++i)
        QTest::newRow(qPrintable(names.at(i))) << i << names.at(i);
    QTest::newRow("10") << 10 << "Unknown";
    QTest::newRow("-1") << -1 << "Unknown";
}

void TestSession::stateToStr()
{
    QFETCH(int, value);
    QFETCH(QString, name);
    QCOMPARE(Session::stateToStr(Session::State(value)), name);
}

void TestSession::settersSignalOnlyOnChange_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("result") << "result" << QVariant(true);
    QTest::newRow("error") << "error" << QVariant("Card not collected");
    QTest::newRow("start") << "start" << QVariant(QDateTime(QDate(2026, 3, 1), QTime(8, 15)));
    QTest::newRow("end") << "end" << QVariant(QDateTime(QDate(2026, 3, 1), QTime(8, 16)));
    QTest::newRow("uuid") << "uuid" << QVariant("0f8b1c9e-3d6a-4c1b-9a7e-2b5d8f0c4e11");
    QTest::newRow("type") << "type" << QVariant("CARD_VENDING_MACHINE");
    QTest::newRow("deviceId") << "deviceId" << QVariant("GATE-IN-1");
    QTest::newRow("customsId") << "customsId" << QVariant("42");
    QTest::newRow("locationId") << "locationId" << QVariant("7");
    QTest::newRow("cardId") << "cardId" << QVariant("04A1B2C3");
    QTest::newRow("cardReturned") << "cardReturned" << QVariant(true);
    QTest::newRow("buttonPressed") << "buttonPressed" << QVariant(true);
}

void TestSession::settersSignalOnlyOnChange()
{
    QFETCH(QString, property);
    QFETCH(QVariant, value);
    Session session;
    const QMetaProperty meta
        = session.metaObject()->property(session.metaObject()->indexOfProperty(qPrintable(property)));
    QVERIFY(meta.isValid());
    QVERIFY(meta.isWritable());
    QVERIFY(meta.hasNotifySignal());
    QSignalSpy spy(&session, meta.notifySignal());

    QVERIFY(meta.write(&session, value));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(meta.read(&session), value);
    QVERIFY(meta.write(&session, value));
    QCOMPARE(spy.count(), 1);

    // No other field moves along.
    QSignalSpy state(&session, &Session::stateChanged);
    QSignalSpy readings(&session, &Session::readingsChanged);
    QVERIFY(meta.write(&session, QVariant(meta.type(), nullptr)));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(state.count(), 0);
    QCOMPARE(readings.count(), 0);
}

void TestSession::readingsComparedByObject()
{
    Session session;
    QSignalSpy spy(&session, &Session::readingsChanged);

    session.setReadings(session.readings());
    QCOMPARE(spy.count(), 0);

    Session::Readings same = session.readings();
    session.setReadings(same);
    QCOMPARE(spy.count(), 0);

    // Equal content, but a new object under the key.
    Session::Readings renewed = session.readings();
    renewed.insert("Front", VAXReading::create());
    session.setReadings(renewed);
    QCOMPARE(spy.count(), 1);

    // The map is replaced whole: its keys are the caller's.
    Session::Readings cameras { { "alpr1", VAXReading::create() } };
    session.setReadings(cameras);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(session.readings().keys(), QStringList { "alpr1" });
}

void TestSession::cardNeverSignals()
{
    Session session;
    QList<QSignalSpy*> spies;
    const QMetaObject* meta = session.metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        if (meta->method(i).methodType() == QMetaMethod::Signal)
            spies << new QSignalSpy(&session, meta->method(i));
    }
    auto card = QSharedPointer<ZELKv1Card>::create();
    session.setCard(card);
    QCOMPARE(session.card(), card);
    session.setCard(QSharedPointer<ZELKv1Card>());
    QVERIFY(session.card().isNull());
    for (QSignalSpy* spy : spies)
        QCOMPARE(spy->count(), 0);
    qDeleteAll(spies);
}

void TestSession::plateByKey()
{
    Session session;
    QVERIFY(session.plate("Front").isEmpty());
    const auto reading = VAXReading::create();
    reading->setPlate("ABC1234");
    session.setReadings({ { "alpr1", reading }, { "ccr1", QSharedPointer<VAXReading>() } });
    QCOMPARE(session.plate("alpr1"), QStringLiteral("ABC1234"));
    QVERIFY(session.plate("ccr1").isEmpty());
    QVERIFY(session.plate("Front").isEmpty());
    // The screens call it by name.
    QString plate;
    QVERIFY(QMetaObject::invokeMethod(&session, "plate", Q_RETURN_ARG(QString, plate), Q_ARG(QString, "alpr1")));
    QCOMPARE(plate, QStringLiteral("ABC1234"));
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_Session.moc"
