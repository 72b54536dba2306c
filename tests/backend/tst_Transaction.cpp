/*
 * Tests the Transaction record: its defaults, the mapping between the Type enum and its upper-case
 * text names, UID generation, the create factory, JSON and text output, and its meta-object
 * properties. Tests build records either directly or through create, then compare the accessors
 * with toJson. toJson emits the same seven string members in every case here and leaves out the
 * send details. There is no shared fixture, so each test stands alone.
 */
#include "backend/Transaction.h"

#include <QJsonObject>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QtTest>

using Backend::Transaction;

class tst_Transaction : public QObject {
    Q_OBJECT

private slots:
    void newRecord();
    void typeNames_data();
    void typeNames();
    void typeFromText_data();
    void typeFromText();
    void typeEnumKnownToMetaObject();
    void createUid();
    void create();
    void jsonTimestamp();
    void setterKeepsEqualValue();
    void toStringText();
    void propertiesReadOnly();
};

void tst_Transaction::newRecord()
{
    // A default record has type Issuance and empty or zero send details, yet toJson still emits
    // every member as a string, empty except for type.
    Transaction trans;
    QCOMPARE(trans.type(), Transaction::Issuance);
    QVERIFY(trans.timestamp().isNull());
    QVERIFY(trans.uuid().isEmpty());
    QVERIFY(trans.sendDetails().status.isEmpty());
    QVERIFY(trans.sendDetails().sendDate.isNull());
    QVERIFY(trans.sendDetails().schedDate.isNull());
    QCOMPARE(trans.sendDetails().attempts, 0);
    QCOMPARE(trans.sendDetails().respStatus, 0);
    QVERIFY(trans.sendDetails().respData.isEmpty());

    const QJsonObject json = trans.toJson();
    const QStringList members { "type", "timestamp", "deviceSerial", "cardUid", "transactionUid",
        "corloDbRecordId", "errorDetails" };
    QCOMPARE(json.size(), members.size());
    for (const QString& member : members) {
        QVERIFY2(json.value(member).isString(), qPrintable(member));
        if (member != "type")
            QVERIFY2(json.value(member).toString().isEmpty(), qPrintable(member));
    }
    QCOMPARE(json.value("type").toString(), QString("ISSUANCE"));
}

void tst_Transaction::typeNames_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    // Values 0 to 3 are the enum values; -1 and 4 lie outside the range and must give an empty
    // name.
    QTest::newRow("issuance") << 0 << "ISSUANCE";
    QTest::newRow("scan") << 1 << "SCAN";
    QTest::newRow("collection") << 2 << "COLLECTION";
    QTest::newRow("error report") << 3 << "ERROR_REPORT";
    QTest::newRow("below range") << -1 << "";
    QTest::newRow("above range") << 4 << "";
}

void tst_Transaction::typeNames()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    QCOMPARE(Transaction::typeToStr(static_cast<Transaction::Type>(type)), name);
    // TransactionTypes holds four entries whatever the row.
    QCOMPARE(Transaction::TransactionTypes.size(), 4);
    if (!name.isEmpty()) {
        // The name survives the way back through the text form.
        QCOMPARE(int(Transaction::strToType(name)), type);
        Transaction trans;
        trans.setType(static_cast<Transaction::Type>(type));
        QCOMPARE(trans.toJson().value("type").toString(), name);
    }
}

void tst_Transaction::typeFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("type");
    // strToType ignores letter case but not spaces. Only the text names are accepted, not the enum
    // keys, and anything unmatched, including empty text, falls back to Issuance.
    QTest::newRow("lower case") << "scan" << int(Transaction::Scan);
    QTest::newRow("mixed case") << "CoLLection" << int(Transaction::Collection);
    QTest::newRow("error_report") << "error_report" << int(Transaction::ErrorReport);
    QTest::newRow("empty") << "" << int(Transaction::Issuance);
    QTest::newRow("blank around") << " SCAN" << int(Transaction::Issuance);
    QTest::newRow("blank instead of underscore") << "ERROR REPORT" << int(Transaction::Issuance);
    QTest::newRow("key not name") << "ErrorReport" << int(Transaction::Issuance);
    QTest::newRow("garbage") << "\xC3\xA9\x01" << int(Transaction::Issuance);
}

void tst_Transaction::typeFromText()
{
    QFETCH(QString, text);
    QFETCH(int, type);
    QCOMPARE(int(Transaction::strToType(text)), type);
}

void tst_Transaction::typeEnumKnownToMetaObject()
{
    const QMetaEnum meta = QMetaEnum::fromType<Transaction::Type>();
    // The enum is known to the meta-object with four keys, and its keys are the C++ identifiers,
    // which differ from the text names.
    QCOMPARE(meta.keyCount(), 4);
    QCOMPARE(QByteArray(meta.valueToKey(Transaction::ErrorReport)), QByteArray("ErrorReport"));
}

void tst_Transaction::createUid()
{
    // Lower-case hex in 8-4-4-4-12 groups with no braces, 36 characters including the hyphens.
    const QRegularExpression shape("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    QSet<QString> seen;
    for (int i = 0; i < 100; ++i) {
        const QString uid = Transaction::createUid();
        QCOMPARE(uid.size(), 36);
        QVERIFY2(shape.match(uid).hasMatch(), qPrintable(uid));
        seen.insert(uid);
    }
    // All 100 generated UIDs are distinct.
    QCOMPARE(seen.size(), 100);
}

void tst_Transaction::create()
{
    // A one-second margin on each side keeps clock granularity from failing the range check.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const Transaction::Ptr trans = Transaction::create(Transaction::Scan, "SN-1", "04A1B2C3", QString());
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    QVERIFY(trans);
    QCOMPARE(trans->type(), Transaction::Scan);
    QCOMPARE(trans->uuid().size(), 36);
    QVERIFY(trans->timestamp() >= before && trans->timestamp() <= after);
    QCOMPARE(trans->timestamp().timeSpec(), Qt::LocalTime);
    QCOMPARE(trans->deviceSerial(), QString("SN-1"));
    QCOMPARE(trans->cardUid(), QString("04A1B2C3"));
    // create sets the database id to "0" and the status to PENDING, unlike a default-constructed
    // record.
    QCOMPARE(trans->corloDbId(), QString("0"));
    QVERIFY(trans->errorDetails().isEmpty());
    QCOMPARE(trans->sendDetails().status, QString("PENDING"));
    QCOMPARE(trans->sendDetails().attempts, 0);
    QVERIFY(trans->sendDetails().schedDate.isNull());
    QVERIFY(trans->sendDetails().sendDate.isNull());

    const QJsonObject json = trans->toJson();
    QCOMPARE(json.value("type").toString(), QString("SCAN"));
    QCOMPARE(json.value("transactionUid").toString(), trans->uuid());
    QCOMPARE(json.value("corloDbRecordId").toString(), QString("0"));
    QCOMPARE(json.value("errorDetails").toString(), QString());
    QCOMPARE(json.value("deviceSerial").toString(), QString("SN-1"));
    QCOMPARE(json.value("cardUid").toString(), QString("04A1B2C3"));
    // Send details stay out of the JSON.
    QVERIFY(!json.contains("status") && !json.contains("attempts"));

    // An empty card UID is accepted, and the error details are stored as given.
    const Transaction::Ptr other = Transaction::create(Transaction::ErrorReport, "SN-1", "", "Jam");
    QVERIFY(other->uuid() != trans->uuid());
    QCOMPARE(other->errorDetails(), QString("Jam"));
}

void tst_Transaction::jsonTimestamp()
{
    Transaction trans;
    trans.setTimestamp(QDateTime(QDate(2024, 3, 9), QTime(7, 5, 3, 250), Qt::LocalTime));
    // The 250 milliseconds are dropped from the text form.
    QCOMPARE(trans.toJson().value("timestamp").toString(), QString("2024-03-09T07:05:03"));

    // A time given in another zone is still sent as local time without offset.
    const QDateTime utc(QDate(2024, 3, 9), QTime(7, 5, 3), Qt::UTC);
    trans.setTimestamp(utc);
    // A UTC time is converted to local time first, so the expected text depends on the machine's
    // zone.
    QCOMPARE(trans.toJson().value("timestamp").toString(), utc.toLocalTime().toString("yyyy-MM-ddTHH:mm:ss"));
}

void tst_Transaction::setterKeepsEqualValue()
{
    Transaction trans;
    trans.setCardUid("AA");
    trans.setCardUid("AA");
    QCOMPARE(trans.cardUid(), QString("AA"));
    trans.setCardUid("BB");
    QCOMPARE(trans.cardUid(), QString("BB"));

    // Writes made through sendDetails() are kept on the record.
    trans.sendDetails().attempts = 3;
    trans.sendDetails().status = "FAILED";
    QCOMPARE(trans.sendDetails().attempts, 3);
    QCOMPARE(trans.sendDetails().status, QString("FAILED"));
}

void tst_Transaction::toStringText()
{
    Transaction trans;
    trans.setUuid("u-1");
    trans.setType(Transaction::Collection);
    trans.setCardUid("CAFE");
    trans.setTimestamp(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)));
    // The text form is the UUID followed by the type name, the card UID and the creation time in
    // ISO form.
    QCOMPARE(trans.toString(), QString("u-1 (type=COLLECTION, cardUid=CAFE, created=2024-01-02T03:04:05)"));
}

void tst_Transaction::propertiesReadOnly()
{
    const QMetaObject& meta = Transaction::staticMetaObject;
    const QStringList names { "type", "timestamp", "deviceSerial", "cardUid", "uuid", "corloDbId",
        "errorDetails" };
    for (int i = 0; i < names.size(); ++i) {
        // The seven properties are expected in this order at the start of the class's own property
        // range, none writable, yet each readable through property().
        const QMetaProperty prop = meta.property(meta.propertyOffset() + i);
        QCOMPARE(QString(prop.name()), names.at(i));
        QVERIFY(!prop.isWritable());
    }
    Transaction trans;
    trans.setCardUid("42");
    QCOMPARE(trans.property("cardUid").toString(), QString("42"));
}

// Runs the tests without a GUI application.
QTEST_GUILESS_MAIN(tst_Transaction)
#include "tst_Transaction.moc"
