/*
 * Checks that FaultSchedule::make turns Settings into one Vehicle per index, each with a gate and
 * a fault, by comparing its output across seeds, block sizes, rates, warmups and quiet tails. The
 * two helpers build Settings and pick out, in order, the faults one gate met. The tests expect
 * equal settings to give equal schedules and gates to alternate block by block. They expect faults
 * only after the warmup and where appliesTo allows, and back-office faults only before the quiet
 * tail. They also expect every kind at a gate once before any repeat, and leaveOut, name and
 * fromName to agree on the text they read.
 */
#include "FaultSchedule.h"

#include <QtTest>

using Fault = FaultSchedule::Fault;
using Gate = FaultSchedule::Gate;

// Lets Settings serve as a QTest data column in rules_data.
Q_DECLARE_METATYPE(FaultSchedule::Settings)

namespace {

// Only these six fields are set; any other field, such as faults, keeps whatever a default
// Settings holds.
FaultSchedule::Settings settings(quint32 seed, int vehicles, int block, double rate, int warmup, int tail)
{
    FaultSchedule::Settings s;
    s.seed = seed;
    s.vehicles = vehicles;
    s.blockSize = block;
    s.rate = rate;
    s.warmup = warmup;
    s.quietTail = tail;
    return s;
}

// Keeps schedule order and drops Fault::None, so everyKindBeforeARepeat can cut the result into
// rounds of consecutive faults.
QList<Fault> faultsAt(const QList<FaultSchedule::Vehicle>& vehicles, Gate gate)
{
    QList<Fault> faults;
    for (const FaultSchedule::Vehicle& vehicle : vehicles) {
        if (vehicle.gate == gate && vehicle.fault != Fault::None)
            faults.append(vehicle.fault);
    }
    return faults;
}

} // namespace

// Which vehicle of a soak meets which fault at which gate: the rules that keep a soak's faults
// meaningful (a fault only where it can happen, every kind before a repeat, none of the back
// office's where its retries could not finish) over many seeds.
class tst_FaultSchedule : public QObject {
    Q_OBJECT

private slots:
    void sameSettingsSameSchedule();
    void gatesTakeTurns_data();
    void gatesTakeTurns();
    void rules_data();
    void rules();
    void everyKindBeforeARepeat();
    void onlyTheChosenFaults();
    void leaveOut_data();
    void leaveOut();
    void names();
};

// Seed 11 twice and seed 12 once with otherwise equal settings: the two seed-11 runs must match
// gate and fault vehicle by vehicle, while the seed-12 run need differ in just one fault.
void tst_FaultSchedule::sameSettingsSameSchedule()
{
    const auto one = FaultSchedule::make(settings(11, 200, 10, 0.5, 5, 8));
    const auto again = FaultSchedule::make(settings(11, 200, 10, 0.5, 5, 8));
    const auto other = FaultSchedule::make(settings(12, 200, 10, 0.5, 5, 8));
    QCOMPARE(one.size(), 200);
    bool same = true;
    bool differs = false;
    for (int i = 0; i < one.size(); ++i) {
        QCOMPARE(one.at(i).index, i);
        same = same && one.at(i).fault == again.at(i).fault && one.at(i).gate == again.at(i).gate;
        differs = differs || one.at(i).fault != other.at(i).fault;
    }
    QVERIFY(same);
    QVERIFY(differs);
}

void tst_FaultSchedule::gatesTakeTurns_data()
{
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("vehicles");
    QTest::newRow("one by one") << 1 << 6;
    QTest::newRow("blocks of three") << 3 << 10;
    // With 7 vehicles and a block of 50, every index divides to block 0, so all vehicles are
    // expected at the entrance.
    QTest::newRow("one block longer than the run") << 50 << 7;
    QTest::newRow("block of zero taken as one") << 0 << 4;
}

void tst_FaultSchedule::gatesTakeTurns()
{
    QFETCH(int, block);
    QFETCH(int, vehicles);
    // Rate 0.0 means no vehicle gets a fault, so only the gate order is under test.
    const auto schedule = FaultSchedule::make(settings(3, vehicles, block, 0.0, 0, 0));
    // A block of 0 counts as 1 and is never used as a divisor. With block 3, indices 0 to 2 are
    // Entrance, 3 to 5 Exit, 6 to 8 Entrance and 9 Exit.
    const int size = qMax(1, block);
    for (const FaultSchedule::Vehicle& vehicle : schedule) {
        const Gate expected = (vehicle.index / size) % 2 == 0 ? Gate::Entrance : Gate::Exit;
        QCOMPARE(vehicle.gate, expected);
        QCOMPARE(vehicle.fault, Fault::None);
    }
}

void tst_FaultSchedule::rules_data()
{
    QTest::addColumn<FaultSchedule::Settings>("settings");
    // The seed given here is overwritten by the loop in rules(), which tries seeds 1 to 40 for
    // each row.
    QTest::newRow("every vehicle, short blocks") << settings(0, 60, 3, 1.0, 4, 8);
    QTest::newRow("every vehicle, one vehicle blocks") << settings(0, 40, 1, 1.0, 2, 10);
    QTest::newRow("a third, long run") << settings(0, 1000, 10, 0.3, 20, 8);
    // A tail of 12 in a run of 12 leaves no index below vehicles minus tail, so no back-office
    // fault may appear at all.
    QTest::newRow("tail as long as the run") << settings(0, 12, 4, 1.0, 0, 12);
}

void tst_FaultSchedule::rules()
{
    QFETCH(FaultSchedule::Settings, settings);
    for (quint32 seed = 1; seed <= 40; ++seed) {
        settings.seed = seed;
        const auto schedule = FaultSchedule::make(settings);
        int faults = 0;
        for (const FaultSchedule::Vehicle& vehicle : schedule) {
            // Built before the None check so that each failure message names the seed, the vehicle
            // index and the fault.
            const QByteArray where = QByteArray("seed ") + QByteArray::number(seed) + " vehicle "
                + QByteArray::number(vehicle.index) + ' ' + FaultSchedule::name(vehicle.fault).toUtf8();
            if (vehicle.fault == Fault::None)
                continue;
            ++faults;
            QVERIFY2(vehicle.index >= settings.warmup, where);
            QVERIFY2(FaultSchedule::appliesTo(vehicle.fault, vehicle.gate), where);
            if (FaultSchedule::isBackOffice(vehicle.fault))
                QVERIFY2(vehicle.index < settings.vehicles - settings.quietTail, where);
            if (vehicle.fault == Fault::EarlyCard)
                QVERIFY2(vehicle.index > 0 && schedule.at(vehicle.index - 1).gate == Gate::Exit, where);
        }
        // Only a rate of 1.0 guarantees a fault; at 0.3 a schedule with none still passes.
        if (settings.rate >= 1.0)
            QVERIFY(faults > 0);
    }
}

void tst_FaultSchedule::everyKindBeforeARepeat()
{
    // Long blocks, a fault for every vehicle, no tail: each gate goes through all its kinds
    // before one comes up again.
    const auto schedule = FaultSchedule::make(settings(5, 200, 50, 1.0, 0, 0));
    for (Gate gate : { Gate::Entrance, Gate::Exit }) {
        QList<Fault> kinds;
        for (Fault fault : FaultSchedule::all()) {
            if (FaultSchedule::appliesTo(fault, gate))
                kinds.append(fault);
        }
        const QList<Fault> faults = faultsAt(schedule, gate);
        // Enough faults for two full rounds of this gate's kinds.
        QVERIFY(faults.size() >= 2 * kinds.size());
        // Steps through exactly two rounds, each of kinds.size() faults, and each kind must occur
        // once in each.
        for (int start = 0; start + kinds.size() <= 2 * kinds.size(); start += kinds.size()) {
            const QList<Fault> round = faults.mid(start, kinds.size());
            for (Fault kind : kinds)
                QVERIFY2(round.count(kind) == 1, qPrintable(FaultSchedule::name(kind)));
        }
    }
}

void tst_FaultSchedule::onlyTheChosenFaults()
{
    FaultSchedule::Settings chosen = settings(9, 100, 5, 1.0, 0, 0);
    // Jam is expected at the entrance and BlankCard at the exit.
    chosen.faults = { Fault::Jam, Fault::BlankCard };
    const auto schedule = FaultSchedule::make(chosen);
    QVERIFY(faultsAt(schedule, Gate::Entrance).count(Fault::Jam) > 0);
    QVERIFY(faultsAt(schedule, Gate::Exit).count(Fault::BlankCard) > 0);
    for (const FaultSchedule::Vehicle& vehicle : schedule)
        QVERIFY(vehicle.fault == Fault::Jam || vehicle.fault == Fault::BlankCard);
    // An entrance has nothing to draw from an exit fault alone: its vehicles go without.
    chosen.faults = { Fault::EarlyCard };
    // Only entrance vehicles are checked here; exit vehicles may draw EarlyCard.
    for (const FaultSchedule::Vehicle& vehicle : FaultSchedule::make(chosen)) {
        if (vehicle.gate == Gate::Entrance)
            QCOMPARE(vehicle.fault, Fault::None);
    }
}

void tst_FaultSchedule::leaveOut_data()
{
    // A rejected text leaves the settings alone, so Jam then stays at both gates; a gate prefix
    // removes Jam only at that gate.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("atEntrance");
    QTest::addColumn<bool>("atExit");
    QTest::newRow("both gates") << "jam" << true << false << false;
    QTest::newRow("exit only") << "exit:jam" << true << true << false;
    QTest::newRow("entrance only") << "entrance:jam" << true << false << true;
    QTest::newRow("unknown gate") << "lane:jam" << false << true << true;
    QTest::newRow("empty gate") << ":jam" << false << true << true;
    QTest::newRow("gate without fault") << "exit:" << false << true << true;
    QTest::newRow("gate and fault swapped") << "jam:exit" << false << true << true;
    QTest::newRow("no fault at all") << "exit:none" << false << true << true;
}

void tst_FaultSchedule::leaveOut()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(bool, atEntrance);
    QFETCH(bool, atExit);
    // Rate 1.0 and 400 vehicles give each gate enough faults that every kind still chosen shows
    // up.
    FaultSchedule::Settings chosen = settings(21, 400, 10, 1.0, 0, 0);
    // leaveOut edits the settings in place and reports whether it accepted the text.
    QCOMPARE(FaultSchedule::leaveOut(text, &chosen), ok);
    const auto schedule = FaultSchedule::make(chosen);
    QCOMPARE(faultsAt(schedule, Gate::Entrance).contains(Fault::Jam), atEntrance);
    QCOMPARE(faultsAt(schedule, Gate::Exit).contains(Fault::Jam), atExit);
    // The other kinds stay at both gates.
    QVERIFY(faultsAt(schedule, Gate::Entrance).contains(Fault::DoorOpenShut));
    QVERIFY(faultsAt(schedule, Gate::Exit).contains(Fault::DoorOpenShut));
}

// Each name must be non-empty, unique and read back to its own fault, and None must not be among
// all().
void tst_FaultSchedule::names()
{
    QSet<QString> seen;
    for (Fault fault : FaultSchedule::all()) {
        const QString name = FaultSchedule::name(fault);
        QVERIFY(!name.isEmpty());
        QVERIFY2(!seen.contains(name), qPrintable(name));
        seen.insert(name);
        Fault back = Fault::None;
        QVERIFY(FaultSchedule::fromName(name, &back));
        QCOMPARE(back, fault);
    }
    QVERIFY(!FaultSchedule::all().contains(Fault::None));
    // Jam rather than None, so that a write by a failed fromName would be seen.
    Fault untouched = Fault::Jam;
    QVERIFY(!FaultSchedule::fromName(QStringLiteral("Jam"), &untouched));
    QVERIFY(!FaultSchedule::fromName(QString(), &untouched));
    QCOMPARE(untouched, Fault::Jam);
}

QTEST_APPLESS_MAIN(tst_FaultSchedule)
#include "tst_FaultSchedule.moc"
