/*
 * Tests ValidatorRfid and SAM by feeding JSON objects to fromJson and checking the resulting
 * properties and the change signals each call emits, counted with QSignalSpy or recorded in order.
 * As these tests expect, the identity fields are read only when the object has a firmware key, and
 * the status fields (active, state, slots, sams) only when it has a state key. Either part can
 * come alone or both in one object. Keys of the wrong JSON type read as defaults, and the
 * validator keeps its SAM modules as children, rebuilding them on each status.
 */
#include "devices/SAM.h"
#include "devices/ValidatorRfid.h"
#include "support/TestTime.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

namespace {

// Parses a fixture; qFatal stops the whole run on malformed text, so a broken fixture cannot pass
// as an empty object that every check then reads as defaults.
QJsonObject json(const char* text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture: %s", qPrintable(error.errorString()));
    return document.object();
}

// Has no state key, so reading it must leave the status part untouched.
const char* const Info = R"({"firmware": "2.4.1", "model": "VR-200", "manufacturer": "Acme RFID", "uid": "0A1B2C3D"})";

// State 2 maps to "Searching"; the second module leaves out most keys, so its fields read as
// defaults.
const char* const Status = R"({
    "active": true, "error": "", "state": 2, "slots": [true, false, true],
    "sams": [
        {"slot": 1, "enabled": true, "unlocked": true, "atr": "3B8F8001", "batch": "B-17", "mode": "AV2",
         "name": "Transit", "production": "2021-06-30", "uid": "04A1B2", "vendor": "NXP", "version": "3.1"},
        {"slot": 3, "enabled": false, "unlocked": false, "name": "Spare"}
    ]
})";

} // namespace

class TestValidatorRfid : public QObject
{
    Q_OBJECT

private slots:
    void mapState_data();
    void mapState();
    void infoFillsIdentity();
    void statusFillsStateSlotsAndSams();
    void oneObjectCarriesBoth();
    void unknownState();
    void enabledFollowsState_data();
    void enabledFollowsState();
    void neitherKeyChangesNothing();
    void missingSamsEmptiesList();
    void sameStatusTwice();
    void slotCountSignalled();
    void wrongTypesReadAsDefaults();

    void samFromJson();
    void samBadProductionDate_data();
    void samBadProductionDate();
    void samSignalsOnlyChanges();
};

// Numbers 0 to 5 have names; values outside that range, above (6) or below (-1), both map to
// "Unknown".
void TestValidatorRfid::mapState_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0 << "Init";
    QTest::newRow("1") << 1 << "Idle";
    QTest::newRow("2") << 2 << "Searching";
    QTest::newRow("3") << 3 << "CardFound";
    QTest::newRow("4") << 4 << "Updating";
    QTest::newRow("5") << 5 << "Error";
    QTest::newRow("6") << 6 << "Unknown";
    QTest::newRow("-1") << -1 << "Unknown";
}

void TestValidatorRfid::mapState()
{
    QFETCH(int, number);
    QFETCH(QString, text);
    QCOMPARE(ValidatorRfid::mapState(number), text);
}

void TestValidatorRfid::infoFillsIdentity()
{
    ValidatorRfid validator;
    QSignalSpy firmware(&validator, &ValidatorRfid::firmwareChanged);
    QSignalSpy model(&validator, &ValidatorRfid::modelChanged);
    QSignalSpy manufacturer(&validator, &ValidatorRfid::manufacturerChanged);
    QSignalSpy uid(&validator, &ValidatorRfid::deviceUidChanged);
    QSignalSpy version(&validator, &ValidatorRfid::versionChanged);
    QSignalSpy sam(&validator, &ValidatorRfid::samChanged);
    QSignalSpy state(&validator, &ValidatorRfid::stateChanged);

    // fromJson returns the validator itself, so calls can be chained.
    QCOMPARE(&validator.fromJson(json(Info)), &validator);
    QCOMPARE(validator.firmware(), QStringLiteral("2.4.1"));
    QCOMPARE(validator.model(), QStringLiteral("VR-200"));
    QCOMPARE(validator.manufacturer(), QStringLiteral("Acme RFID"));
    QCOMPARE(validator.deviceUid(), QStringLiteral("0A1B2C3D"));
    QCOMPARE(validator.version(), QString());
    QCOMPARE(firmware.count(), 1);
    QCOMPARE(model.count(), 1);
    QCOMPARE(manufacturer.count(), 1);
    QCOMPARE(uid.count(), 1);
    // Info carries no version key, so version stays empty and no versionChanged comes.
    QCOMPARE(version.count(), 0);
    // No status in the object: the status part is left alone.
    QCOMPARE(sam.count(), 0);
    QCOMPARE(state.count(), 0);
    // active belongs to the status part, which this object does not carry.
    QVERIFY(!validator.active());
}

void TestValidatorRfid::statusFillsStateSlotsAndSams()
{
    ValidatorRfid validator;
    QSignalSpy active(&validator, &ValidatorRfid::activeChanged);
    QSignalSpy samChanged(&validator, &ValidatorRfid::samChanged);
    QSignalSpy firmware(&validator, &ValidatorRfid::firmwareChanged);
    validator.fromJson(json(Status));

    QVERIFY(validator.active());
    QCOMPARE(active.count(), 1);
    QCOMPARE(validator.state(), QStringLiteral("Searching"));
    // enabled is derived from the state: Searching (2) gives true.
    QVERIFY(validator.enabled());
    QCOMPARE(validator.error(), QString());
    QCOMPARE(validator.numberOfSlots(), 3);
    QCOMPARE(validator.slotList(), (QList<bool>{true, false, true}));
    QCOMPARE(samChanged.count(), 1);
    QCOMPARE(firmware.count(), 0);

    QCOMPARE(validator.sams().size(), 2);
    SAM* first = validator.sam();
    QVERIFY(first);
    QCOMPARE(first, validator.sams().first());
    // The first module is parented to the validator, which ties its lifetime to the validator's.
    QCOMPARE(first->parent(), &validator);
    QCOMPARE(first->slot(), 1);
    QCOMPARE(first->name(), QStringLiteral("Transit"));
    QCOMPARE(validator.sams().at(1)->slot(), 3);
    QCOMPARE(validator.sams().at(1)->name(), QStringLiteral("Spare"));
    // The first module is also readable as the "sam" Qt property.
    QCOMPARE(validator.property("sam").value<SAM*>(), first);
}

void TestValidatorRfid::oneObjectCarriesBoth()
{
    // Copies every Info key into the Status object, so that one fromJson call has to read both
    // parts.
    QJsonObject both = json(Status);
    const QJsonObject info = json(Info);
    for (auto it = info.begin(); it != info.end(); ++it)
        both.insert(it.key(), it.value());
    ValidatorRfid validator;
    validator.fromJson(both);
    QCOMPARE(validator.firmware(), QStringLiteral("2.4.1"));
    QCOMPARE(validator.state(), QStringLiteral("Searching"));
    QCOMPARE(validator.sams().size(), 2);
}

void TestValidatorRfid::unknownState()
{
    ValidatorRfid validator;
    validator.fromJson(json(Status));
    QVERIFY(validator.enabled());
    QSignalSpy enabled(&validator, &ValidatorRfid::enabledChanged);
    // State 7 is past the named range, so it reads "Unknown" and enabled drops from true to false
    // with exactly one signal.
    validator.fromJson(json(R"({"active": true, "state": 7})"));
    QCOMPARE(validator.state(), QStringLiteral("Unknown"));
    QVERIFY(!validator.enabled());
    QCOMPARE(enabled.count(), 1);
}

// Of the named states, only Searching and CardFound enable the validator.
void TestValidatorRfid::enabledFollowsState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("Init") << 0 << false;
    QTest::newRow("Idle") << 1 << false;
    QTest::newRow("Searching") << 2 << true;
    QTest::newRow("CardFound") << 3 << true;
    QTest::newRow("Updating") << 4 << false;
    QTest::newRow("Error") << 5 << false;
}

void TestValidatorRfid::enabledFollowsState()
{
    QFETCH(int, state);
    QFETCH(bool, enabled);
    ValidatorRfid validator;
    QStringList order;
    connect(&validator, &ValidatorRfid::stateChanged, [&order] { order << "state"; });
    connect(&validator, &ValidatorRfid::enabledChanged, [&order] { order << "enabled"; });
    // The object holds only a state key, which is enough for the status part to be read.
    validator.fromJson(QJsonObject{{"state", state}});
    QCOMPARE(validator.enabled(), enabled);
    // stateChanged must come before enabledChanged, so a handler of the latter already sees the
    // new state.
    QCOMPARE(order, (QStringList{"state", "enabled"}));
}

void TestValidatorRfid::neitherKeyChangesNothing()
{
    ValidatorRfid validator;
    validator.fromJson(json(Info));
    validator.fromJson(json(Status));
    QSignalSpy sam(&validator, &ValidatorRfid::samChanged);
    QSignalSpy state(&validator, &ValidatorRfid::stateChanged);
    QSignalSpy firmware(&validator, &ValidatorRfid::firmwareChanged);
    // Neither firmware nor state is present, so active, model and the empty sams array are all
    // ignored.
    validator.fromJson(json(R"({"active": false, "model": "X", "sams": []})"));
    QCOMPARE(sam.count(), 0);
    QCOMPARE(state.count(), 0);
    QCOMPARE(firmware.count(), 0);
    QVERIFY(validator.active());
    QCOMPARE(validator.model(), QStringLiteral("VR-200"));
    QCOMPARE(validator.sams().size(), 2);
}

void TestValidatorRfid::missingSamsEmptiesList()
{
    ValidatorRfid validator;
    validator.fromJson(json(Status));
    // QPointer becomes null once the old module is deleted, which is how the deferred release is
    // observed.
    QPointer<SAM> old = validator.sam();
    QSignalSpy sam(&validator, &ValidatorRfid::samChanged);
    // A status without a sams key empties the list, and sam() then returns null.
    validator.fromJson(json(R"({"active": true, "state": 2, "slots": [true, false, true]})"));
    QCOMPARE(sam.count(), 1);
    QCOMPARE(validator.sam(), nullptr);
    QVERIFY(validator.sams().isEmpty());
    // The old modules are released once control returns to the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(old.isNull(), TestTime::signal());
}

void TestValidatorRfid::sameStatusTwice()
{
    ValidatorRfid validator;
    validator.fromJson(json(Status));

    QList<QSignalSpy*> spies;
    const QMetaObject* meta = validator.metaObject();
    QStringList names;
    // Starting at methodOffset skips the signals inherited from QObject. The fixed count of 11
    // fails whenever a signal is added or removed, which keeps this check over all of the
    // validator's own signals.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal)
            continue;
        names << QString::fromLatin1(method.name());
        spies << new QSignalSpy(&validator, method);
    }
    // The spies are created only after the first read, so they count just the second, identical
    // status.
    QCOMPARE(names.size(), 11);

    validator.fromJson(json(Status));
    for (int i = 0; i < spies.size(); ++i) {
        // The modules are rebuilt, so only samChanged comes again.
        const int expected = names.at(i) == QLatin1String("samChanged") ? 1 : 0;
        QVERIFY2(spies.at(i)->count() == expected, qPrintable(names.at(i)));
    }
    // The spies were allocated with new and are released here.
    qDeleteAll(spies);
    QCOMPARE(validator.sams().size(), 2);
    QCOMPARE(validator.sam()->name(), QStringLiteral("Transit"));
}

void TestValidatorRfid::slotCountSignalled()
{
    ValidatorRfid validator;
    QSignalSpy slotCount(&validator, &ValidatorRfid::numberOfSlotsChanged);
    // Two slots give a count of 2 and one numberOfSlotsChanged.
    validator.fromJson(json(R"({"state": 1, "slots": [true, true]})"));
    QCOMPARE(slotCount.count(), 1);
    QCOMPARE(validator.numberOfSlots(), 2);
    // Same count, other values: the count did not change.
    validator.fromJson(json(R"({"state": 1, "slots": [false, false]})"));
    QCOMPARE(slotCount.count(), 1);
    QCOMPARE(validator.slotList(), (QList<bool>{false, false}));
    // A status without a slots key reads as an empty slot list, so the count drops from 2 to 0 and
    // signals.
    validator.fromJson(json(R"({"state": 1})"));
    QCOMPARE(slotCount.count(), 2);
    QCOMPARE(validator.numberOfSlots(), 0);
}

void TestValidatorRfid::wrongTypesReadAsDefaults()
{
    ValidatorRfid validator;
    // Every key has the wrong type. A number firmware and a null model read as empty strings, the
    // string "2" reads as state 0 ("Init"), "yes" as false, and an object as no slots. Each of the
    // three sams entries still yields a module, and the string slot reads as 0.
    validator.fromJson(json(R"({"firmware": 12, "model": null, "state": "2", "active": "yes",
                                "slots": {"a": 1}, "sams": [1, "x", {"slot": "2"}]})"));
    QCOMPARE(validator.firmware(), QString());
    QCOMPARE(validator.model(), QString());
    QCOMPARE(validator.state(), QStringLiteral("Init"));
    QVERIFY(!validator.active());
    QCOMPARE(validator.numberOfSlots(), 0);
    QCOMPARE(validator.sams().size(), 3);
    QCOMPARE(validator.sam()->slot(), 0);
}

void TestValidatorRfid::samFromJson()
{
    // Reads the first, fully filled module of the Status fixture.
    const QJsonObject object = json(Status).value("sams").toArray().first().toObject();
    SAM sam(object);
    QCOMPARE(sam.slot(), 1);
    QVERIFY(sam.enabled());
    QVERIFY(sam.unlocked());
    QCOMPARE(sam.atr(), QStringLiteral("3B8F8001"));
    QCOMPARE(sam.batch(), QStringLiteral("B-17"));
    QCOMPARE(sam.mode(), QStringLiteral("AV2"));
    QCOMPARE(sam.name(), QStringLiteral("Transit"));
    // The production string "2021-06-30" becomes a QDate.
    QCOMPARE(sam.production(), QDate(2021, 6, 30));
    QCOMPARE(sam.uid(), QStringLiteral("04A1B2"));
    QCOMPARE(sam.vendor(), QStringLiteral("NXP"));
    QCOMPARE(sam.version(), QStringLiteral("3.1"));
    QCOMPARE(sam.property("production").toDate(), QDate(2021, 6, 30));

    // A default-constructed module has slot 0, disabled, a null date and an empty name.
    SAM empty;
    QCOMPARE(empty.slot(), 0);
    QVERIFY(!empty.enabled());
    QVERIFY(empty.production().isNull());
    QCOMPARE(empty.name(), QString());
}

void TestValidatorRfid::samBadProductionDate_data()
{
    // Only a plain year-month-day date is accepted. A day-first order, an impossible day, a
    // trailing time, free text and an empty string all give a null date.
    QTest::addColumn<QString>("production");
    QTest::newRow("day first") << "30-06-2021";
    QTest::newRow("no such day") << "2021-02-30";
    QTest::newRow("with time") << "2021-06-30T10:00:00";
    QTest::newRow("text") << "soon";
    QTest::newRow("empty") << "";
}

void TestValidatorRfid::samBadProductionDate()
{
    QFETCH(QString, production);
    SAM sam(QJsonObject{{"slot", 2}, {"production", production}});
    QVERIFY(sam.production().isNull());
    // A rejected date does not stop the other keys from being read.
    QCOMPARE(sam.slot(), 2);
}

void TestValidatorRfid::samSignalsOnlyChanges()
{
    SAM sam;
    QSignalSpy name(&sam, &SAM::nameChanged);
    QSignalSpy slot(&sam, &SAM::slotChanged);
    QSignalSpy production(&sam, &SAM::productionChanged);
    QSignalSpy vendor(&sam, &SAM::vendorChanged);

    // A fresh module signals only for the keys whose values differ from the defaults, so vendor
    // stays silent.
    sam.fromJson(QJsonObject{{"slot", 1}, {"name", "A"}, {"production", "2020-01-02"}});
    QCOMPARE(slot.count(), 1);
    QCOMPARE(name.count(), 1);
    QCOMPARE(production.count(), 1);
    QCOMPARE(vendor.count(), 0);

    // Slot and production repeat their values and stay silent, while the new name adds one signal.
    QCOMPARE(&sam.fromJson(QJsonObject{{"slot", 1}, {"name", "B"}, {"production", "2020-01-02"}}), &sam);
    QCOMPARE(slot.count(), 1);
    QCOMPARE(name.count(), 2);
    QCOMPARE(production.count(), 1);

    // Missing keys read as the initial values.
    sam.fromJson(QJsonObject());
    QCOMPARE(sam.slot(), 0);
    QCOMPARE(sam.name(), QString());
    QVERIFY(sam.production().isNull());
    // Resetting to defaults counts as a change for slot, name and production alike.
    QCOMPARE(slot.count(), 2);
    QCOMPARE(name.count(), 3);
    QCOMPARE(production.count(), 2);
}

// Runs on a QCoreApplication without a GUI; its event loop is what QTRY_VERIFY_WITH_TIMEOUT spins
// to let the deferred deletion of old modules happen.
QTEST_GUILESS_MAIN(TestValidatorRfid)
#include "tst_ValidatorRfid.moc"
