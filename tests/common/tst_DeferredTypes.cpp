/*
 * Instantiates Deferred over each result type used here: no values, (int, QJsonValue), a Modbus
 * data unit, plain records, shared pointers, lists and maps. Each is settled once, so the
 * templates compile and the values come through intact. roundTrip() resolves a fresh deferred and
 * returns what its done callback received. Further slots build thenAlias chains, when() joins and
 * Utils::waitSignal waits over these types. One slot checks through QMetaObject that every
 * DeclaredOperation is a public method with its declared return type. The last slot passes a
 * record that carries its own deferred.
 */
#include "Common/Deferred.h"
#include "Common/Utils.h"

#include "DeferredTypesInUse.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMetaMethod>
#include <QModbusDataUnit>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QtTest>

#include <memory>

// Every result type the system instantiates, with the chains, joins and signal
// waits built over them, compiled and used once. Records that other parts of
// the system define are small stand-ins here.
namespace deferred_types_test {

struct Tag {
    using Ptr = QSharedPointer<Tag>;
    QByteArray uid;
};

class Card : public QObject {
    Q_OBJECT
};

class VAXReading : public QObject {
    Q_OBJECT

public:
    QString plate;
};

// Result pairs an error text with a shared reading; the reading-lifetime block below uses it to
// watch when the reading is freed.
struct VAXCamera {
    struct Result {
        QString error;
        QSharedPointer<VAXReading> reading;
    };
};

namespace Backend {
struct ESB {
    struct Response {
        int status = 0;
        QString body;
    };
};
} // namespace Backend

// Each record carries its own deferred, made with the record.
struct Test {
    QString name;
    int cards = 0;
    // A Deferred<Test> inside Test makes the type refer to itself through its deferred;
    // testRecordCarriesItsDeferred shows how such a record is handed over.
    Deferred<Test> deferred;
};

namespace manager {

struct RFID {
    struct Result {
        Tag::Ptr tag;
        QString error;
    };
};

struct CardIssuer {
    struct Result {
        Tag::Ptr tag;
        QString error;
    };
};

// Its two value-less signals are the ones signalWaitsInUse waits on, one emitted and one not.
class Dispenser : public QObject {
    Q_OBJECT

public:
    struct Result {
        int code = 0;
        QString description;
    };

signals:
    void cardInMouthChanged();
    void cardInRfidChanged();
};

// cardInserted carries a QSharedPointer<Card>, giving waitSignal a signal with one argument.
class CardIssuerSignals : public QObject {
    Q_OBJECT

signals:
    void cardInserted(QSharedPointer<Card> card);
};

} // namespace manager

using ReadingMap = QMap<QString, QSharedPointer<VAXReading>>;

// Resolves a fresh deferred with `value` and returns what a done callback saw.
template <typename... Types> std::tuple<Types...> roundTrip(Types... values)
{
    // The done callback is registered before resolve and runs during it, filling seen; the tuple
    // requires every type to be default-constructible.
    Deferred<Types...> d;
    std::tuple<Types...> seen;
    d.done([&](Types... v) { seen = std::make_tuple(v...); });
    d.resolve(values...);
    return seen;
}

} // namespace deferred_types_test

using namespace deferred_types_test;

class tst_DeferredTypes : public QObject {
    Q_OBJECT

private slots:
    void everyResultTypeSettles();
    void chainsInUse();
    void joinsInUse();
    void signalWaitsInUse();
    void invokableReturnTypes();
    void testRecordCarriesItsDeferred();
};

void tst_DeferredTypes::everyResultTypeSettles()
{
    {
        Deferred<> d;
        int runs = 0;
        d.done([&] { ++runs; });
        d.resolve();
        QCOMPARE(runs, 1);
    }
    {
        Deferred<int, QJsonValue> d;
        QList<int> percent;
        // Besides recording the percentage, the progress callback checks that the second value is
        // a string.
        d.progress([&](int p, QJsonValue text) {
            percent << p;
            QVERIFY(text.isString());
        });
        d.notify(50, QJsonValue(QStringLiteral("Downloaded 1 / 2")));
        // The rejection after notify leaves percent holding only the single progress value 50.
        d.reject(0, QJsonValue());
        QCOMPARE(percent, QList<int> { 50 });
        // roundTrip over two values returns both; only the first, 200, is checked.
        QCOMPARE(std::get<0>(roundTrip(200, QJsonValue(1))), 200);
    }
    {
        Deferred<QJsonValue> d;
        QString reason;
        d.fail([&](QJsonValue v) { reason = v.toString(); });
        d.reject(QJsonValue(QStringLiteral("Timeout")));
        QCOMPARE(reason, QStringLiteral("Timeout"));
    }
    {
        // A holding-register unit of two values starting at address 0; the 7 at index 1 must
        // survive the copy through the deferred.
        QModbusDataUnit unit(QModbusDataUnit::HoldingRegisters, 0, 2);
        unit.setValue(1, 7);
        QCOMPARE(std::get<0>(roundTrip(unit)).value(1), quint16(7));
    }
    {
        auto tag = Tag::Ptr::create();
        tag->uid = "04A1";
        const auto seen = std::get<0>(roundTrip(manager::RFID::Result { tag, QString() }));
        QCOMPARE(seen.tag, tag);
        QVERIFY(seen.error.isEmpty());
    }
    {
        const auto seen = std::get<0>(roundTrip(manager::Dispenser::Result { -1, QStringLiteral("mqtt") }));
        QCOMPARE(seen.code, -1);
    }
    {
        Deferred<manager::CardIssuer::Result> d;
        QString error;
        d.fail([&](manager::CardIssuer::Result r) { error = r.error; });
        d.reject(manager::CardIssuer::Result { Tag::Ptr(), QStringLiteral("step : cause") });
        QCOMPARE(error, QStringLiteral("step : cause"));
    }
    {
        const auto seen = std::get<0>(roundTrip(Backend::ESB::Response { 200, QStringLiteral("{}") }));
        QCOMPARE(seen.status, 200);
    }
    QCOMPARE(std::get<0>(roundTrip(QStringLiteral("plate"))), QStringLiteral("plate"));
    QCOMPARE(std::get<0>(roundTrip(QByteArray("body"))), QByteArray("body"));
    {
        // The deferreds hold only references on the readings; the last goes with them.
        auto reading = QSharedPointer<VAXReading>::create();
        QWeakPointer<VAXReading> watch = reading;
        {
            // The same reading is held three ways: inside a result, inside a list of results and
            // inside a map, each resolved into its own deferred.
            Deferred<VAXCamera::Result> one;
            one.resolve(VAXCamera::Result { QString(), reading });
            Deferred<QList<VAXCamera::Result>> all;
            all.resolve(QList<VAXCamera::Result> { VAXCamera::Result { QString(), reading } });
            Deferred<ReadingMap> map;
            ReadingMap readings;
            readings.insert(QStringLiteral("Plate"), reading);
            map.resolve(readings);
            int seen = 0;
            map.done([&](ReadingMap m) { seen = m.size(); });
            QCOMPARE(seen, 1);
            // Once the local pointer is dropped, only the three deferreds' copies keep the reading
            // alive.
            reading.reset();
            QVERIFY(!watch.isNull());
        }
        QVERIFY(watch.isNull());
    }
    {
        Deferred<Test> d;
        int progress = 0;
        QString finished;
        d.progress([&](Test) { ++progress; }).done([&](Test t) { finished = t.name; });
        // The record's own deferred is a fresh one, separate from d.
        Test record { QStringLiteral("dispense"), 1, Deferred<Test>() };
        d.notify(record);
        d.notify(record);
        d.resolve(record);
        // Two notify calls give two progress calls, and resolve delivers the name "dispense".
        QCOMPARE(progress, 2);
        QCOMPARE(finished, QStringLiteral("dispense"));
    }
}

void tst_DeferredTypes::chainsInUse()
{
    {
        Deferred<> source;
        // thenAlias<> chains a value-less step that resolves at once; next takes that outcome,
        // read as state 1.
        const Deferred<> next = source.thenAlias<>([] {
            Deferred<> step;
            step.resolve();
            return step;
        });
        source.resolve();
        QCOMPARE(next.state(), 1);
    }
    {
        using Result = manager::CardIssuer::Result;
        Deferred<Result> source;
        const Deferred<Result> next = source.thenAlias<Result>([](Result r) {
            Deferred<Result> step;
            step.resolve(r);
            return step;
        });
        source.resolve(Result { Tag::Ptr::create(), QString() });
        QCOMPARE(next.state(), 1);
    }
    {
        // Two thenAlias chains hang off one source. The RFID step rejects, giving toRfid state 2,
        // and the other step returns a Deferred<> that is never settled, so toNothing stays
        // pending.
        Deferred<manager::Dispenser::Result> source;
        const Deferred<manager::RFID::Result> toRfid
            = source.thenAlias<manager::RFID::Result>([](manager::Dispenser::Result) {
                  Deferred<manager::RFID::Result> step;
                  step.reject(manager::RFID::Result { Tag::Ptr(), QStringLiteral("no card") });
                  return step;
              });
        const Deferred<> toNothing
            = source.thenAlias<>([](manager::Dispenser::Result) { return Deferred<>(); });
        source.resolve(manager::Dispenser::Result { 0, QString() });
        QCOMPARE(toRfid.state(), 2);
        QVERIFY(toNothing.isPending());
    }
    {
        Deferred<manager::RFID::Result> source;
        const Deferred<manager::RFID::Result> next = source.thenAlias<manager::RFID::Result>(
            [](manager::RFID::Result) { return Deferred<manager::RFID::Result>(); });
        // next is rejected (state 2) even though the step, had it run, would return a deferred
        // that never settles.
        source.rejectZero();
        QCOMPARE(next.state(), 2);
    }
    {
        Deferred<QString> trigger;
        // The step turns the trigger's error text into a camera result with a fresh reading; the
        // done callback, registered after settling, still receives it.
        const Deferred<VAXCamera::Result> result = trigger.thenAlias<VAXCamera::Result>([](QString error) {
            Deferred<VAXCamera::Result> posted;
            posted.resolve(VAXCamera::Result { error, QSharedPointer<VAXReading>::create() });
            return posted;
        });
        trigger.resolve(QString());
        VAXCamera::Result seen;
        result.done([&](VAXCamera::Result r) { seen = r; });
        QVERIFY(seen.reading);
    }
}

void tst_DeferredTypes::joinsInUse()
{
    Deferred<> readings;
    Deferred<> card;
    // The value-less join resolves only after both readings and card have resolved.
    const Deferred<> both = Deferred<>::when(readings, card);
    readings.resolve();
    card.resolve();
    QCOMPARE(both.state(), 1);

    QList<Deferred<QString>> markers { Deferred<QString>(), Deferred<QString>() };
    // when() also accepts a list of deferreds of another value type, here QString, and resolves
    // once every marker has.
    const Deferred<> cycle = Deferred<>::when(markers);
    for (const Deferred<QString>& marker : markers)
        marker.resolve(QStringLiteral("camera"));
    QCOMPARE(cycle.state(), 1);
}

void tst_DeferredTypes::signalWaitsInUse()
{
    manager::CardIssuerSignals issuer;
    // Explicit template arguments name the class and the pointer-to-member type of the signal that
    // carries a QSharedPointer<Card>.
    const Deferred<> inserted = Utils::waitSignal<manager::CardIssuerSignals,
        void (manager::CardIssuerSignals::*)(QSharedPointer<Card>)>(
        &issuer, &manager::CardIssuerSignals::cardInserted, 1000);
    emit issuer.cardInserted(QSharedPointer<Card>::create());
    QCOMPARE(inserted.state(), 1);

    manager::Dispenser dispenser;
    const Deferred<> mouth = Utils::waitSignal<manager::Dispenser, void (manager::Dispenser::*)()>(
        &dispenser, &manager::Dispenser::cardInMouthChanged, 1000);
    // Here the template arguments are deduced from the signal pointer.
    const Deferred<> rfid = Utils::waitSignal(&dispenser, &manager::Dispenser::cardInRfidChanged, 1000);
    emit dispenser.cardInRfidChanged();
    QCOMPARE(rfid.state(), 1);
    // Each wait is tied to its own signal: emitting cardInRfidChanged leaves the
    // cardInMouthChanged wait pending.
    QVERIFY(mouth.isPending());
}

// The system's own classes, not stand-ins: an operation left undeclared (or
// declared with another return type) shows here.
void tst_DeferredTypes::invokableReturnTypes()
{
    // Each entry gives a class meta-object, an operation name and an expected return type name;
    // eight entries are expected.
    const QList<DeclaredOperation> operations = declaredDeferredOperations();
    QCOMPARE(operations.size(), 8);
    for (const DeclaredOperation& operation : operations) {
        const QMetaObject& meta = *operation.meta;
        const QString where = QString::fromLatin1(meta.className()) + "::" + operation.name;
        int found = 0;
        // Scanning starts at methodOffset, so only methods the class itself declares are checked,
        // not inherited QObject ones.
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            if (method.name() != operation.name)
                continue;
            // Every method with the name counts, including overloads, and each one must be public
            // and return the declared type.
            ++found;
            QVERIFY2(method.access() == QMetaMethod::Public, qPrintable(where));
            QCOMPARE(QByteArray(method.typeName()), operation.returnType);
        }
        QVERIFY2(found > 0, qPrintable(where + " is not declared to the meta-object system"));
    }
}

// The record that resolves its own deferred is handed over without that
// handle: a state that stores a handle on itself would never be freed.
void tst_DeferredTypes::testRecordCarriesItsDeferred()
{
    Test record { QStringLiteral("accept-eject"), 0, Deferred<Test>() };
    QString seen;
    record.deferred.done([&](Test t) { seen = t.name; });
    // notify hands over the whole record as progress, its deferred handle included.
    record.deferred.notify(record);
    Test finished = record;
    // The copy's handle is replaced with a fresh deferred before resolving, so the resolved value
    // holds no handle on the state of record.deferred.
    finished.deferred = Deferred<Test>();
    record.deferred.resolve(finished);
    QCOMPARE(seen, QStringLiteral("accept-eject"));
    // The record's deferred ends resolved, read as state 1, after one progress call and the
    // resolve.
    QCOMPARE(record.deferred.state(), 1);
}

// Runs the slots under a QCoreApplication without a GUI.
QTEST_GUILESS_MAIN(tst_DeferredTypes)
#include "tst_DeferredTypes.moc"
