/*
 * Tests an IPv4 record whose five string properties are backed by a map that toMap returns. A key
 * enters the map only when it is set or read by fromMap, and mask is stored under "netmask". Each
 * setter signals only when the value differs from what the getter returned. fromMap reads the five
 * keys, turns numbers into text and ignores other keys, so afterwards all five keys are present.
 */
#include "system/IPv4.h"

#include <QSignalSpy>
#include <QtTest>

class tst_IPv4 : public QObject {
    Q_OBJECT

private slots:
    void newRecordIsEmpty();
    void settingEmptyTextOnMissingKey();
    void settersSignalOnlyOnChange_data();
    void settersSignalOnlyOnChange();
    void maskIsStoredAsNetmask();
    void fromMapAppliesTheFiveFields();
    void fromMapEmptyOnNewRecord();
    void fromMapNumbersAndForeignKeys();
    void comparisonPattern();
};

void tst_IPv4::newRecordIsEmpty()
{
    IPv4 record;
    QCOMPARE(record.address(), QString());
    QCOMPARE(record.mask(), QString());
    QCOMPARE(record.gateway(), QString());
    QCOMPARE(record.dns0(), QString());
    QCOMPARE(record.dns1(), QString());
    QVERIFY(record.toMap().isEmpty());
}

void tst_IPv4::settingEmptyTextOnMissingKey()
{
    IPv4 record;
    QSignalSpy changed(&record, &IPv4::addressChanged);
    // The key is added with a null value but no signal is sent, because address() already returned
    // an empty string.
    record.setAddress(QString());
    QCOMPARE(changed.count(), 0);
    QCOMPARE(record.toMap().keys(), QStringList { "address" });
    QVERIFY(record.toMap().value("address").isNull());
    QCOMPARE(record.address(), QString());
}

void tst_IPv4::settersSignalOnlyOnChange_data()
{
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QString>("key");
    QTest::newRow("address") << QByteArray("address") << "address";
    QTest::newRow("mask") << QByteArray("mask") << "netmask";
    QTest::newRow("gateway") << QByteArray("gateway") << "gateway";
    QTest::newRow("dns0") << QByteArray("dns0") << "dns0";
    QTest::newRow("dns1") << QByteArray("dns1") << "dns1";
}

void tst_IPv4::settersSignalOnlyOnChange()
{
    QFETCH(QByteArray, property);
    QFETCH(QString, key);

    IPv4 record;
    // The "2" prefix is what Qt's SIGNAL() macro puts before a signature, so this spies on, for
    // example, "maskChanged()" by name.
    QSignalSpy changed(&record, QByteArray("2" + property + "Changed()").constData());
    QVERIFY(changed.isValid());

    // setProperty returns true only for a declared property, which confirms that each name exists
    // on the class.
    QVERIFY(record.setProperty(property.constData(), QStringLiteral("10.1.2.3")));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(record.property(property.constData()).toString(), QStringLiteral("10.1.2.3"));
    QCOMPARE(record.toMap().value(key).toString(), QStringLiteral("10.1.2.3"));

    QVERIFY(record.setProperty(property.constData(), QStringLiteral("10.1.2.3")));
    QCOMPARE(changed.count(), 1);

    // Clearing to an empty string signals, but the key stays, so the map still has one entry.
    QVERIFY(record.setProperty(property.constData(), QString()));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(record.toMap().size(), 1);
}

void tst_IPv4::maskIsStoredAsNetmask()
{
    IPv4 record;
    record.setMask(QStringLiteral("255.255.255.0"));
    QVERIFY(!record.toMap().contains("mask"));
    QCOMPARE(record.toMap().value("netmask").toString(), QStringLiteral("255.255.255.0"));
}

void tst_IPv4::fromMapAppliesTheFiveFields()
{
    IPv4 record;
    QSignalSpy address(&record, &IPv4::addressChanged);
    QSignalSpy mask(&record, &IPv4::maskChanged);
    QSignalSpy gateway(&record, &IPv4::gatewayChanged);
    QSignalSpy dns0(&record, &IPv4::dns0Changed);
    QSignalSpy dns1(&record, &IPv4::dns1Changed);

    // The other four keys are missing and read as empty, which equals their current value, so only
    // maskChanged fires.
    const QVariantMap m { { "netmask", "255.255.0.0" } };
    record.fromMap(m);
    QCOMPARE(record.mask(), QStringLiteral("255.255.0.0"));
    QCOMPARE(mask.count(), 1);
    QCOMPARE(address.count() + gateway.count() + dns0.count() + dns1.count(), 0);

    // Applying the same map again changes nothing and sends no signal.
    record.fromMap(m);
    QCOMPARE(mask.count(), 1);

    // After fromMap the record names all five keys, so an incoming map that
    // lacks some of them never compares equal.
    QCOMPARE(record.toMap().size(), 5);
    QVERIFY(record.toMap() != m);
}

void tst_IPv4::fromMapEmptyOnNewRecord()
{
    IPv4 record;
    QSignalSpy any(&record, &IPv4::addressChanged);
    // An empty map on a new record sends no signals but adds all five keys with null values.
    record.fromMap(QVariantMap());
    QCOMPARE(any.count(), 0);
    QCOMPARE(record.toMap().keys(), (QStringList { "address", "dns0", "dns1", "gateway", "netmask" }));
    for (const QVariant& value : record.toMap())
        QVERIFY(value.isNull());
}

void tst_IPv4::fromMapNumbersAndForeignKeys()
{
    IPv4 record;
    // 42 becomes "42" and 8.5 becomes "8.5"; "mask" is not read because only "netmask" is, and
    // "interface" is not copied.
    record.fromMap({ { "address", 42 }, { "dns1", 8.5 }, { "interface", "eth0" }, { "mask", "255.0.0.0" } });
    QCOMPARE(record.address(), QStringLiteral("42"));
    QCOMPARE(record.dns1(), QStringLiteral("8.5"));
    QCOMPARE(record.mask(), QString());
    QVERIFY(!record.toMap().contains("interface"));
    QVERIFY(!record.toMap().contains("mask"));
}

void tst_IPv4::comparisonPattern()
{
    const QVariantMap full { { "address", "192.168.1.20" }, { "netmask", "255.255.255.0" },
        { "gateway", "192.168.1.1" }, { "dns0", "192.168.1.1" }, { "dns1", "8.8.8.8" } };
    IPv4 record;
    record.fromMap(full);
    // A map holding exactly the five keys comes back equal through toMap.
    QCOMPARE(record.toMap(), full);
    QCOMPARE(record.address(), QStringLiteral("192.168.1.20"));
    QCOMPARE(record.gateway(), QStringLiteral("192.168.1.1"));
    QCOMPARE(record.dns0(), QStringLiteral("192.168.1.1"));
    QCOMPARE(record.dns1(), QStringLiteral("8.8.8.8"));
}

QTEST_GUILESS_MAIN(tst_IPv4)
#include "tst_IPv4.moc"
