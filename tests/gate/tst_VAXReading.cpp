/*
 * Checks the VAXReading contract through its getters and setters and through Qt's meta-object
 * system. It covers initial values, that create() returns an unparented object owned by a shared
 * pointer, that each setter emits its own change signal once and only on a real change, the exact
 * order of declared signals, the set of read-only properties, and which fields clearValues()
 * resets. SignalRecorder connects to every signal the reading's class declares and logs the names,
 * so a test compares the whole emission sequence rather than spying on one signal. fieldCases() is
 * a table of setter/check pairs. The data-driven setter test uses it, and so does the clearValues
 * test, to move every field off its initial value.
 */
#include "gate/VAXReading.h"

#include <QMetaMethod>
#include <QPointer>
#include <QSignalSpy>
#include <QWeakPointer>
#include <QtTest>

#include <functional>

namespace {

// Records the name of every signal a reading emits, in order.
class SignalRecorder : public QObject {
    Q_OBJECT

public:
    // Walks only the methods declared by the reading's own class (from methodOffset on), so
    // QObject's signals such as destroyed are never recorded. Each signal found is connected by
    // QMetaMethod to the single record() slot. A slot with no parameters can take signals of any
    // parameter list.
    explicit SignalRecorder(VAXReading* reading)
    {
        const QMetaObject* meta = reading->metaObject();
        // Looked up by its normalized signature "record()"; it has no parameters, so it is
        // compatible with every signal of the reading.
        const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("record()"));
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Signal)
                connect(reading, method, this, slot);
        }
    }

    // Signal names in emission order, without parameter lists, e.g. "plateChanged"; tests compare
    // the whole list, so both extra and missing emissions fail.
    QStringList names;

public slots:
    // senderSignalIndex() gives the emitting signal's index in the sender's meta-object, which is
    // turned back into a bare name; this only works when record() runs through a signal
    // connection, not when it is called directly.
    void record()
    {
        names.append(QString::fromLatin1(sender()->metaObject()->method(senderSignalIndex()).name()));
    }
};

// One settable field. The name is both the data row name and the prefix of the expected signal
// (name + "Changed"). set writes a fixed test value, and holds checks that the getter returns
// exactly that value.
struct FieldCase {
    const char* name;
    std::function<void(VAXReading&)> set;
    std::function<bool(const VAXReading&)> holds;
};

// Every field with a setter, set to a value other than its initial one.
const QList<FieldCase>& fieldCases()
{
    // Built once and shared. setterSignalsOnChangeOnly_data stores only an index into this list,
    // and the test function looks the case up again by that index, so both must see the same
    // order. Every value differs from the initial one checked in freshReading: vehicleSpeed starts
    // at -3 and is set to 7, the other integers start at -1, and the strings start empty.
    static const QList<FieldCase> cases {
        { "confidence", [](VAXReading& r) { r.setConfidence(42.5); },
            [](const VAXReading& r) { return r.confidence() == 42.5; } },
        { "processingTime", [](VAXReading& r) { r.setProcessingTime(42.5); },
            [](const VAXReading& r) { return r.processingTime() == 42.5; } },
        { "date", [](VAXReading& r) { r.setDate(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC)); },
            [](const VAXReading& r) {
                return r.date() == QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
            } },
        { "utcDate",
            [](VAXReading& r) { r.setUtcDate(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC)); },
            [](const VAXReading& r) {
                return r.utcDate() == QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
            } },
        { "direction", [](VAXReading& r) { r.setDirection(7); },
            [](const VAXReading& r) { return r.direction() == 7; } },
        { "multiPlate", [](VAXReading& r) { r.setMultiPlate(7); },
            [](const VAXReading& r) { return r.multiPlate() == 7; } },
        { "roiId", [](VAXReading& r) { r.setRoiId(7); }, [](const VAXReading& r) { return r.roiId() == 7; } },
        { "signalEd", [](VAXReading& r) { r.setSignalEd(7); },
            [](const VAXReading& r) { return r.signalEd() == 7; } },
        { "tag", [](VAXReading& r) { r.setTag(7); }, [](const VAXReading& r) { return r.tag() == 7; } },
        { "vehicleSpeed", [](VAXReading& r) { r.setVehicleSpeed(7); },
            [](const VAXReading& r) { return r.vehicleSpeed() == 7; } },
        { "blacklist", [](VAXReading& r) { r.setBlacklist(QStringLiteral("blacklist-value")); },
            [](const VAXReading& r) { return r.blacklist() == QStringLiteral("blacklist-value"); } },
        { "category", [](VAXReading& r) { r.setCategory(QStringLiteral("category-value")); },
            [](const VAXReading& r) { return r.category() == QStringLiteral("category-value"); } },
        { "country", [](VAXReading& r) { r.setCountry(QStringLiteral("country-value")); },
            [](const VAXReading& r) { return r.country() == QStringLiteral("country-value"); } },
        { "countryCode", [](VAXReading& r) { r.setCountryCode(QStringLiteral("countryCode-value")); },
            [](const VAXReading& r) { return r.countryCode() == QStringLiteral("countryCode-value"); } },
        { "directionStr", [](VAXReading& r) { r.setDirectionStr(QStringLiteral("directionStr-value")); },
            [](const VAXReading& r) { return r.directionStr() == QStringLiteral("directionStr-value"); } },
        { "directionStr2", [](VAXReading& r) { r.setDirectionStr2(QStringLiteral("directionStr2-value")); },
            [](const VAXReading& r) { return r.directionStr2() == QStringLiteral("directionStr2-value"); } },
        { "directionStr3", [](VAXReading& r) { r.setDirectionStr3(QStringLiteral("directionStr3-value")); },
            [](const VAXReading& r) { return r.directionStr3() == QStringLiteral("directionStr3-value"); } },
        { "epoch", [](VAXReading& r) { r.setEpoch(QStringLiteral("epoch-value")); },
            [](const VAXReading& r) { return r.epoch() == QStringLiteral("epoch-value"); } },
        { "formatted", [](VAXReading& r) { r.setFormatted(QStringLiteral("formatted-value")); },
            [](const VAXReading& r) { return r.formatted() == QStringLiteral("formatted-value"); } },
        { "id", [](VAXReading& r) { r.setId(QStringLiteral("id-value")); },
            [](const VAXReading& r) { return r.id() == QStringLiteral("id-value"); } },
        { "imageId", [](VAXReading& r) { r.setImageId(QStringLiteral("imageId-value")); },
            [](const VAXReading& r) { return r.imageId() == QStringLiteral("imageId-value"); } },
        { "ip", [](VAXReading& r) { r.setIp(QStringLiteral("ip-value")); },
            [](const VAXReading& r) { return r.ip() == QStringLiteral("ip-value"); } },
        { "plate", [](VAXReading& r) { r.setPlate(QStringLiteral("plate-value")); },
            [](const VAXReading& r) { return r.plate() == QStringLiteral("plate-value"); } },
        { "plateUtf8", [](VAXReading& r) { r.setPlateUtf8(QStringLiteral("plateUtf8-value")); },
            [](const VAXReading& r) { return r.plateUtf8() == QStringLiteral("plateUtf8-value"); } },
        { "safeDate", [](VAXReading& r) { r.setSafeDate(QStringLiteral("safeDate-value")); },
            [](const VAXReading& r) { return r.safeDate() == QStringLiteral("safeDate-value"); } },
        { "state", [](VAXReading& r) { r.setState(QStringLiteral("state-value")); },
            [](const VAXReading& r) { return r.state() == QStringLiteral("state-value"); } },
        { "stateCode", [](VAXReading& r) { r.setStateCode(QStringLiteral("stateCode-value")); },
            [](const VAXReading& r) { return r.stateCode() == QStringLiteral("stateCode-value"); } },
        { "type", [](VAXReading& r) { r.setType(QStringLiteral("type-value")); },
            [](const VAXReading& r) { return r.type() == QStringLiteral("type-value"); } },
        { "uuid", [](VAXReading& r) { r.setUuid(QStringLiteral("uuid-value")); },
            [](const VAXReading& r) { return r.uuid() == QStringLiteral("uuid-value"); } },
        { "vehicleClass", [](VAXReading& r) { r.setVehicleClass(QStringLiteral("vehicleClass-value")); },
            [](const VAXReading& r) { return r.vehicleClass() == QStringLiteral("vehicleClass-value"); } },
        { "vehicleColor", [](VAXReading& r) { r.setVehicleColor(QStringLiteral("vehicleColor-value")); },
            [](const VAXReading& r) { return r.vehicleColor() == QStringLiteral("vehicleColor-value"); } },
        { "vehicleGenClass",
            [](VAXReading& r) { r.setVehicleGenClass(QStringLiteral("vehicleGenClass-value")); },
            [](const VAXReading& r) {
                return r.vehicleGenClass() == QStringLiteral("vehicleGenClass-value");
            } },
        { "vehicleMake", [](VAXReading& r) { r.setVehicleMake(QStringLiteral("vehicleMake-value")); },
            [](const VAXReading& r) { return r.vehicleMake() == QStringLiteral("vehicleMake-value"); } },
        { "vehicleModel", [](VAXReading& r) { r.setVehicleModel(QStringLiteral("vehicleModel-value")); },
            [](const VAXReading& r) { return r.vehicleModel() == QStringLiteral("vehicleModel-value"); } },
        { "whitelist", [](VAXReading& r) { r.setWhitelist(QStringLiteral("whitelist-value")); },
            [](const VAXReading& r) { return r.whitelist() == QStringLiteral("whitelist-value"); } },
        { "containerConfidence", [](VAXReading& r) { r.setContainerConfidence(42.5); },
            [](const VAXReading& r) { return r.containerConfidence() == 42.5; } },
        { "containerProcessingTime", [](VAXReading& r) { r.setContainerProcessingTime(7); },
            [](const VAXReading& r) { return r.containerProcessingTime() == 7; } },
        { "containerDate",
            [](VAXReading& r) { r.setContainerDate(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC)); },
            [](const VAXReading& r) {
                return r.containerDate() == QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
            } },
        { "containerCode", [](VAXReading& r) { r.setContainerCode(QStringLiteral("containerCode-value")); },
            [](const VAXReading& r) { return r.containerCode() == QStringLiteral("containerCode-value"); } },
        { "containerSizeCode",
            [](VAXReading& r) { r.setContainerSizeCode(QStringLiteral("containerSizeCode-value")); },
            [](const VAXReading& r) {
                return r.containerSizeCode() == QStringLiteral("containerSizeCode-value");
            } },
    };
    return cases;
}

// Names of the signals VAXReading itself declares, in meta-object index order, which moc assigns
// in declaration order; starting at methodOffset leaves out signals inherited from QObject.
QStringList declaredSignals()
{
    QStringList names;
    const QMetaObject& meta = VAXReading::staticMetaObject;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        if (meta.method(i).methodType() == QMetaMethod::Signal)
            names.append(QString::fromLatin1(meta.method(i).name()));
    }
    return names;
}

} // namespace

// QTest runs each private slot as one test function; a slot ending in _data supplies the rows for
// the slot of the same name without that suffix.
class tst_VAXReading : public QObject {
    Q_OBJECT

private slots:
    void freshReading();
    void createOwnsWithoutParent();
    void setterSignalsOnChangeOnly_data();
    void setterSignalsOnChangeOnly();
    void signalsInDeclaredOrder();
    void readOnlyProperties();
    void clearValuesOnFreshReadingIsSilent();
    void clearValuesResetsOnlyItsFields();
};

// Pins the initial value of each field: the three doubles and most integers start at -1,
// vehicleSpeed at -3, and the three date-times are null.
void tst_VAXReading::freshReading()
{
    VAXReading reading;
    QCOMPARE(reading.confidence(), -1.0);
    QCOMPARE(reading.processingTime(), -1.0);
    QCOMPARE(reading.containerConfidence(), -1.0);
    QCOMPARE(reading.vehicleSpeed(), -3);
    for (int value : { reading.direction(), reading.multiPlate(), reading.roiId(), reading.signalEd(),
             reading.tag(), reading.containerProcessingTime() })
        QCOMPARE(value, -1);
    QVERIFY(reading.date().isNull());
    QVERIFY(reading.utcDate().isNull());
    QVERIFY(reading.containerDate().isNull());

    // The text getters are collected so each one gets both the empty check and the not-null check
    // below.
    const QStringList texts { reading.blacklist(), reading.category(), reading.country(),
        reading.countryCode(), reading.directionStr(), reading.directionStr2(), reading.directionStr3(),
        reading.epoch(), reading.formatted(), reading.id(), reading.imageId(), reading.ip(), reading.plate(),
        reading.plateUtf8(), reading.safeDate(), reading.state(), reading.stateCode(), reading.type(),
        reading.uuid(), reading.vehicleClass(), reading.vehicleColor(), reading.vehicleGenClass(),
        reading.vehicleMake(), reading.vehicleModel(), reading.whitelist(), reading.containerCode(),
        reading.containerSizeCode() };
    for (const QString& text : texts) {
        QVERIFY(text.isEmpty());
        // Empty, not null: the interface shows "" rather than "no value".
        QVERIFY(!text.isNull());
    }
}

// The shared pointer is the only owner: the reading has no QObject parent, and a weak pointer can
// still be promoted while the strong one lives. When the strong pointer leaves the inner scope the
// object is deleted, which the QPointer observes.
void tst_VAXReading::createOwnsWithoutParent()
{
    QPointer<VAXReading> watch;
    {
        const QSharedPointer<VAXReading> reading = VAXReading::create();
        QVERIFY(reading);
        QVERIFY(!reading->parent());
        watch = reading.data();
        const QWeakPointer<VAXReading> weak = reading;
        QVERIFY(weak.toStrongRef());
        // A reading from create() starts with the same vehicleSpeed of -3 as a default-constructed
        // one.
        QCOMPARE(reading->vehicleSpeed(), -3);
    }
    // QPointer is cleared when its QObject is destroyed, so null here means the reading was
    // deleted when its last strong reference went away.
    QVERIFY(watch.isNull());
}

// One row per field case, named after the field and carrying only its index into fieldCases().
void tst_VAXReading::setterSignalsOnChangeOnly_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < fieldCases().size(); ++i)
        QTest::newRow(fieldCases().at(i).name) << i;
}

// For each field, the fresh value must differ from the test value. The first set must then emit
// exactly the field's own change signal and nothing else, and setting the same value again must
// emit nothing.
void tst_VAXReading::setterSignalsOnChangeOnly()
{
    QFETCH(int, index);
    const FieldCase& field = fieldCases().at(index);
    VAXReading reading;
    // Guards the premise: if the initial value already equalled the test value, no signal would be
    // due and the comparison below would fail for the wrong reason.
    QVERIFY(!field.holds(reading));
    SignalRecorder recorder(&reading);

    field.set(reading);
    QVERIFY(field.holds(reading));
    // Compared as a whole list, so a setter that emits a second signal, or none, fails; for row
    // "tag" the list must be exactly {"tagChanged"}.
    QCOMPARE(recorder.names, QStringList { QString::fromLatin1(field.name) + QStringLiteral("Changed") });

    field.set(reading);
    // Still one entry: a set with an unchanged value must stay silent.
    QCOMPARE(recorder.names.size(), 1);
}

void tst_VAXReading::signalsInDeclaredOrder()
{
    // All 41 signals VAXReading declares, in declaration order; adding, removing or reordering a
    // signal in the class must be mirrored here. vehicleAccessChanged is the one signal with no
    // entry in fieldCases().
    const QStringList expected { "confidenceChanged", "processingTimeChanged", "directionChanged",
        "idChanged", "multiPlateChanged", "roiIdChanged", "signalEdChanged", "tagChanged",
        "vehicleAccessChanged", "vehicleSpeedChanged", "blacklistChanged", "categoryChanged",
        "countryChanged", "countryCodeChanged", "dateChanged", "directionStrChanged", "directionStr2Changed",
        "directionStr3Changed", "epochChanged", "formattedChanged", "imageIdChanged", "ipChanged",
        "plateChanged", "plateUtf8Changed", "safeDateChanged", "stateChanged", "stateCodeChanged",
        "typeChanged", "utcDateChanged", "uuidChanged", "vehicleClassChanged", "vehicleColorChanged",
        "vehicleGenClassChanged", "vehicleMakeChanged", "vehicleModelChanged", "whitelistChanged",
        "containerConfidenceChanged", "containerProcessingTimeChanged", "containerDateChanged",
        "containerCodeChanged", "containerSizeCodeChanged" };
    QCOMPARE(declaredSignals(), expected);
}

// VAXReading exposes exactly these seven properties of its own. Each is a read-only QString whose
// notify signal is the field's change signal. Reads through the property system follow the
// setters, while writes through it are refused.
void tst_VAXReading::readOnlyProperties()
{
    const QStringList names { "containerCode", "containerSizeCode", "country", "plate", "vehicleColor",
        "vehicleMake", "vehicleModel" };
    const QMetaObject& meta = VAXReading::staticMetaObject;
    // Counts only properties declared by VAXReading (objectName from QObject lies below
    // propertyOffset), so any added property breaks this check.
    QCOMPARE(meta.propertyCount() - meta.propertyOffset(), names.size());

    VAXReading reading;
    reading.setPlate(QStringLiteral("KXB4321"));
    reading.setContainerCode(QStringLiteral("MSCU1234565"));
    for (const QString& name : names) {
        // indexOfProperty returns -1 for an unknown name and property(-1) is invalid, which
        // QVERIFY2 reports with the property name.
        const QMetaProperty property = meta.property(meta.indexOfProperty(name.toLatin1().constData()));
        QVERIFY2(property.isValid(), qPrintable(name));
        QVERIFY(!property.isWritable());
        QCOMPARE(property.userType(), int(QMetaType::QString));
        QCOMPARE(QString::fromLatin1(property.notifySignal().name()), name + QStringLiteral("Changed"));
    }
    QCOMPARE(reading.property("plate").toString(), QStringLiteral("KXB4321"));
    QCOMPARE(reading.property("containerCode").toString(), QStringLiteral("MSCU1234565"));
    // QObject::setProperty returns false for a declared property that cannot be written, and the
    // value set through setPlate must stay.
    QVERIFY(!reading.setProperty("plate", QStringLiteral("other")));
    QCOMPARE(reading.plate(), QStringLiteral("KXB4321"));
}

// On a reading that still holds its initial values, clearValues() changes nothing and so must emit
// nothing, which shows it only signals fields whose value it actually changes.
void tst_VAXReading::clearValuesOnFreshReadingIsSilent()
{
    VAXReading reading;
    SignalRecorder recorder(&reading);
    reading.clearValues();
    QVERIFY(recorder.names.isEmpty());
}

// Puts every field off its initial value, then checks three things about clearValues(). It must
// emit the right change signals in the right order. The cleared fields must return to their
// initial values. Fields outside the reset must keep what was set.
void tst_VAXReading::clearValuesResetsOnlyItsFields()
{
    VAXReading reading;
    for (const FieldCase& field : fieldCases())
        field.set(reading);
    // Left at their initial value, so clearing them is no change.
    reading.setImageId(QString());
    reading.setContainerProcessingTime(-1);

    // Created after the setters so that only the signals from clearValues() are recorded.
    SignalRecorder recorder(&reading);
    reading.clearValues();
    // The expected order is the order in which clearValues() changes its fields, so a reset that
    // adds, drops or reorders a field changes this list.
    QCOMPARE(recorder.names,
        (QStringList { "plateChanged", "idChanged", "countryChanged", "blacklistChanged", "whitelistChanged",
            "vehicleMakeChanged", "vehicleModelChanged", "vehicleColorChanged", "dateChanged", "ipChanged",
            "typeChanged", "containerConfidenceChanged", "containerDateChanged", "containerCodeChanged",
            "containerSizeCodeChanged" }));

    // A cleared string goes back to empty but not null, the same as on a fresh reading.
    QVERIFY(reading.plate().isEmpty() && !reading.plate().isNull());
    QVERIFY(reading.date().isNull());
    QVERIFY(reading.containerDate().isNull());
    QCOMPARE(reading.containerConfidence(), -1.0);
    QCOMPARE(reading.containerProcessingTime(), -1);
    // Not part of the reset.
    QCOMPARE(reading.confidence(), 42.5);
    QCOMPARE(reading.direction(), 7);
    QCOMPARE(reading.directionStr(), QStringLiteral("directionStr-value"));
    QCOMPARE(reading.utcDate(), QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC));
    QCOMPARE(reading.vehicleClass(), QStringLiteral("vehicleClass-value"));
    QCOMPARE(reading.vehicleSpeed(), 7);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication; the .moc include is needed because
// the Q_OBJECT classes are defined in this .cpp file.
QTEST_GUILESS_MAIN(tst_VAXReading)
#include "tst_VAXReading.moc"
