/*
 * Unit tests for the Tag and Card JSON model and for the ZELKv1Card template. They cover type
 * names, lenient tag parsing, the "data" member of a serialized card, and reading, extending and
 * writing back a card's info, counter and usage log. Each slot builds its own card, so the only
 * shared pieces are the ReadCard fixture and the parse helper. Together they pin down that entries
 * read from a card stay in usageLogs() while data() writes only entries added afterwards, and that
 * malformed fields fall back to zero or empty values instead of failing.
 */
#include "devices/ZELKv1Card.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

namespace {

// A template whose data is empty, to see the card's "data" become null.
class EmptyCard : public Card {
public:
    // Returning an empty object is what makes Card::toJson emit a JSON null for "data", as
    // cardWithEmptyDataSendsNull checks.
    QJsonObject data() const override { return {}; }
    // Incoming data is dropped, so the card's data stays empty whatever is set.
    void setData(const QJsonObject&) override { }
};

// Aborts the whole run with qFatal unless the text parses to a JSON object, so a broken fixture
// cannot pass as a card defect.
QJsonObject parse(const char* text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        qFatal("bad fixture: %s", text);
    return doc.object();
}

// What the reader service reports for a card that has been through the
// entrance twice.
const char* const ReadCard = R"({
    "uid": "04A1B2C3D4E5F6",
    "type": 256,
    "template": "ZELKv1",
    "data": {
        "info": {"version": 3, "customsId": 1207, "status": "active"},
        "usageCounter": 2,
        "usageLog": [
            {"timestamp": "2024-02-29T23:59:58", "type": "entry", "usageCounter": 0,
             "deviceId": "T-01", "locationId": "L-7"},
            {"timestamp": "2024-03-01T07:05:09", "type": "exit", "usageCounter": 1,
             "deviceId": "T-02", "locationId": "L-8"}
        ]
    }
})";

} // namespace

class tst_Card : public QObject {
    Q_OBJECT

private slots:
    void typeToStr_data();
    void typeToStr();
    void tagJson_data();
    void tagJson();
    void cardWithEmptyDataSendsNull();
    void newCardData();
    void entranceCardJson();
    void readThenWrite();
    void setDataTwiceAppends();
    void malformedInfo_data();
    void malformedInfo();
    void malformedUsageEntries();
    void timestampFormat_data();
    void timestampFormat();
};

// Single flag values map to names. A combination (0x3 is 0x1|0x2), an unlisted bit (0x400) and a
// negative value all expect "Unknown", so typeToStr matches whole values and does not pick out
// bits.
void tst_Card::typeToStr_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::newRow("0x0") << 0x0 << "Unknown";
    QTest::newRow("0x1") << 0x1 << "ISO14443-4A";
    QTest::newRow("0x2") << 0x2 << "ISO14443-4B";
    QTest::newRow("0x4") << 0x4 << "MIFARE Classic 1K";
    QTest::newRow("0x8") << 0x8 << "MIFARE Classic 4K";
    QTest::newRow("0x10") << 0x10 << "MIFARE Plus 2K";
    QTest::newRow("0x20") << 0x20 << "MIFARE Plus 4K";
    QTest::newRow("0x40") << 0x40 << "MIFARE Ultralight";
    QTest::newRow("0x80") << 0x80 << "MIFARE Mini";
    QTest::newRow("0x100") << 0x100 << "MIFARE DESFire";
    QTest::newRow("0x200") << 0x200 << "EMV";
    QTest::newRow("0x8000") << 0x8000 << "Other";
    QTest::newRow("0x3 combined") << 0x3 << "Unknown";
    QTest::newRow("0x400") << 0x400 << "Unknown";
    QTest::newRow("negative") << -1 << "Unknown";
}

void tst_Card::typeToStr()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    // The int is cast straight into Tag::Type, so out-of-range values such as -1 reach typeToStr
    // unchanged.
    QCOMPARE(Tag::typeToStr(static_cast<Tag::Type>(type)), text);
}

// fromJson never rejects an object here. A type that is not a JSON integer (the string "4", the
// fraction 1.5) reads as 0, and a uid that is not a string reads as empty.
void tst_Card::tagJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<int>("type");
    QTest::newRow("complete") << QByteArray(R"({"uid":"04AB","type":4})") << "04AB" << 4;
    QTest::newRow("type as string") << QByteArray(R"({"uid":"04AB","type":"4"})") << "04AB" << 0;
    QTest::newRow("type missing") << QByteArray(R"({"uid":"04AB"})") << "04AB" << 0;
    QTest::newRow("type fraction") << QByteArray(R"({"uid":"04AB","type":1.5})") << "04AB" << 0;
    QTest::newRow("uid missing") << QByteArray(R"({"type":256})") << "" << 256;
    QTest::newRow("uid a number") << QByteArray(R"({"uid":12,"type":256})") << "" << 256;
    QTest::newRow("empty") << QByteArray("{}") << "" << 0;
}

void tst_Card::tagJson()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, uid);
    QFETCH(int, type);
    const Tag::Ptr tag = Tag::fromJson(QJsonDocument::fromJson(json).object());
    QVERIFY(tag);
    QCOMPARE(tag->uid(), uid);
    QCOMPARE(int(tag->type()), type);
    // toJson writes both keys even when they were missing on input, so "{}" comes back as uid ""
    // and type 0.
    QCOMPARE(tag->toJson(), (QJsonObject { { "uid", uid }, { "type", type } }));
    QCOMPARE(Tag::uidOrNone(tag), uid);
    QCOMPARE(Tag::uidOrNone(Tag::Ptr()), QString("<none>"));
}

void tst_Card::cardWithEmptyDataSendsNull()
{
    EmptyCard card;
    card.setUid("04CD");
    card.setType(Tag::MifareClassic1K);
    card.setName("Other");
    // The "data" key is present and holds null rather than being left out.
    const QJsonObject expected { { "uid", "04CD" }, { "type", 4 }, { "template", "Other" },
        { "data", QJsonValue::Null } };
    QCOMPARE(card.toJson(), expected);
    // value() on a missing key gives Undefined, not Null, so this separates "null" from "absent".
    QVERIFY(card.toJson().value("data").isNull());
}

void tst_Card::newCardData()
{
    // A default-constructed card has the fixed template name, status "available", zero counters
    // and no last usage.
    ZELKv1Card card;
    QCOMPARE(card.name(), QString("ZELKv1"));
    QCOMPARE(card.uid(), QString());
    QCOMPARE(int(card.type()), 0);
    QCOMPARE(card.status(), QString("available"));
    QCOMPARE(card.customsId(), 0);
    QCOMPARE(card.usageCounter(), 0);
    QVERIFY(card.usageLogs().isEmpty());
    QVERIFY(!card.lastUsage());
    // data() always lists info with version, customsId and status, plus the counter and an empty
    // log, even when nothing was set.
    QCOMPARE(card.data(), parse(R"({"info": {"customsId": 0, "status": "available", "version": 0},
                                    "usageCounter": 0, "usageLog": []})"));
    // Its data is never empty, so the card JSON always carries an object.
    QVERIFY(card.toJson().value("data").isObject());
}

void tst_Card::entranceCardJson()
{
    // The card that the entrance writes for an admitted vehicle.
    auto card = QSharedPointer<ZELKv1Card>::create();
    card->setUid("04A1B2C3D4E5F6");
    card->setType(Tag::MifareDesfire);
    card->setCustomsId(1207);
    card->setStatus("active");
    // before and after sit one second either side of addUsageLog, to allow for clock granularity.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    // This overload stamps the entry with the current time and records the counter as it stands,
    // 0, before incrUsageCounter raises it to 1.
    card->addUsageLog("entry", "T-01", "L-7");
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    card->incrUsageCounter(1);

    // Serializing through the Card base pointer exercises the virtual data() path.
    QJsonObject json = static_cast<Card::Ptr>(card)->toJson();
    QJsonObject data = json.value("data").toObject();
    QJsonArray log = data.value("usageLog").toArray();
    QCOMPARE(log.size(), 1);
    QJsonObject entry = log.at(0).toObject();
    const QString stamp = entry.value("timestamp").toString();
    // The stamp carries whole seconds and no zone suffix.
    QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$").match(stamp).hasMatch(),
        qPrintable(stamp));
    const QDateTime written = QDateTime::fromString(stamp, "yyyy-MM-ddThh:mm:ss");
    // The stamp drops milliseconds, so the lower bound is truncated the same way. For example, a
    // before of 12:00:00.750 becomes 12:00:00, and a stamp of 12:00:00 still passes.
    QVERIFY(written >= before.addMSecs(-before.time().msec()) && written <= after);

    // The varying stamp is swapped for a placeholder so the rest of the object can be compared
    // exactly.
    entry.insert("timestamp", "<stamp>");
    log.replace(0, entry);
    data.insert("usageLog", log);
    json.insert("data", data);
    const QJsonObject expected = parse(R"({
        "uid": "04A1B2C3D4E5F6", "type": 256, "template": "ZELKv1",
        "data": {
            "info": {"version": 0, "customsId": 1207, "status": "active"},
            "usageCounter": 1,
            "usageLog": [{"timestamp": "<stamp>", "type": "entry", "usageCounter": 0,
                          "deviceId": "T-01", "locationId": "L-7"}]
        }})");
    QCOMPARE(json, expected);
    // Making the entry did not move the counter; only incrUsageCounter does.
    QCOMPARE(card->usageCounter(), 1);
    // An entry added on the card is written by data() but is not put into usageLogs(), which holds
    // only entries read in.
    QVERIFY(card->usageLogs().isEmpty());
}

void tst_Card::readThenWrite()
{
    // The fixture has version 3, counter 2 and two log entries.
    const QSharedPointer<ZELKv1Card> card = ZELKv1Card::fromJson(parse(ReadCard));
    QCOMPARE(card->uid(), QString("04A1B2C3D4E5F6"));
    QCOMPARE(int(card->type()), 0x100);
    QCOMPARE(card->name(), QString("ZELKv1"));
    QCOMPARE(card->customsId(), 1207);
    QCOMPARE(card->status(), QString("active"));
    QCOMPARE(card->usageCounter(), 2);
    QCOMPARE(card->usageLogs().size(), 2);
    const ZELKv1Card::_Usage* last = card->lastUsage();
    QVERIFY(last);
    // lastUsage() points at the final element of usageLogs() itself: the addresses match, so it is
    // not a copy.
    QCOMPARE(last, &card->usageLogs().last());
    QCOMPARE(last->type, QString("exit"));
    QCOMPARE(last->deviceId, QString("T-02"));
    QCOMPARE(last->locationId, QString("L-8"));
    QCOMPARE(last->usageCounter, 1);
    // A stamp without a zone is read as local time.
    QCOMPARE(last->timestamp, QDateTime(QDate(2024, 3, 1), QTime(7, 5, 9), Qt::LocalTime));

    // The history read is never written back; "version" is written as 0.
    QCOMPARE(card->data(), parse(R"({"info": {"customsId": 1207, "status": "active", "version": 0},
                                     "usageCounter": 2, "usageLog": []})"));

    ZELKv1Card::_Usage exit;
    exit.type = "exit";
    exit.deviceId = "T-03";
    exit.locationId = "L-9";
    exit.timestamp = QDateTime(QDate(2024, 3, 2), QTime(18, 0, 1));
    // The entry records the counter before the increment, 2, while the card's counter then becomes
    // 3.
    exit.usageCounter = card->usageCounter();
    card->addUsageLog(exit);
    card->incrUsageCounter(1);
    card->setStatus("returned");

    const QJsonObject written = static_cast<Card::Ptr>(card)->toJson();
    const QJsonObject expected = parse(R"({
        "uid": "04A1B2C3D4E5F6", "type": 256, "template": "ZELKv1",
        "data": {
            "info": {"version": 0, "customsId": 1207, "status": "returned"},
            "usageCounter": 3,
            "usageLog": [{"timestamp": "2024-03-02T18:00:01", "type": "exit", "usageCounter": 2,
                          "deviceId": "T-03", "locationId": "L-9"}]
        }})");
    // Only the newly added exit entry is written, and version goes out as 0 although 3 was read.
    QCOMPARE(written, expected);
    // The two read entries are still all that usageLogs() holds.
    QCOMPARE(card->usageLogs().size(), 2);

    // Reading what was written gives the same card data back.
    const QSharedPointer<ZELKv1Card> again = ZELKv1Card::fromJson(written);
    QCOMPARE(again->customsId(), 1207);
    QCOMPARE(again->usageCounter(), 3);
    QCOMPARE(again->usageLogs().size(), 1);
    // The entry serializes identically after the round trip, timestamp text included.
    QCOMPARE(again->usageLogs().first().toJson(), expected["data"]["usageLog"][0].toObject());
}

// A second setData appends read entries rather than replacing them: 2 from the fixture plus 1 from
// the second call gives 3.
void tst_Card::setDataTwiceAppends()
{
    ZELKv1Card card;
    const QJsonObject data = parse(ReadCard).value("data").toObject();
    card.setData(data);
    card.addUsageLog("entry", "T-01", "L-1");
    QJsonObject second = data;
    second.insert("usageLog", QJsonArray { QJsonObject { { "type", "third" } } });
    card.setData(second);
    QCOMPARE(card.usageLogs().size(), 3);
    QCOMPARE(card.usageLogs().at(0).type, QString("entry"));
    QCOMPARE(card.usageLogs().at(2).type, QString("third"));
    // The new entries were left alone.
    QCOMPARE(card.data().value("usageLog").toArray().size(), 1);
}

// Each row gives what setData must leave behind. A missing or wrongly typed field becomes 0 or
// empty, and status becomes "" rather than keeping the default "available". A usageLog that is not
// an array adds no entries.
void tst_Card::malformedInfo_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("customsId");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("usageCounter");
    QTest::addColumn<int>("entries");
    QTest::newRow("empty") << QByteArray("{}") << 0 << "" << 0 << 0;
    QTest::newRow("info missing") << QByteArray(R"({"usageCounter": 4})") << 0 << "" << 4 << 0;
    QTest::newRow("info an array") << QByteArray(R"({"info": [1207, "active"]})") << 0 << "" << 0 << 0;
    QTest::newRow("info fields of wrong type")
        << QByteArray(R"({"info": {"customsId": "1207", "status": 5}, "usageCounter": "2"})") << 0 << "" << 0
        << 0;
    QTest::newRow("status null") << QByteArray(R"({"info": {"customsId": 12, "status": null}})") << 12 << ""
                                 << 0 << 0;
    QTest::newRow("usageLog an object")
        << QByteArray(R"({"info": {"customsId": 1}, "usageLog": {"type": "entry"}})") << 1 << "" << 0 << 0;
    QTest::newRow("usageLog a string") << QByteArray(R"({"usageLog": "entry"})") << 0 << "" << 0 << 0;
}

void tst_Card::malformedInfo()
{
    QFETCH(QByteArray, data);
    QFETCH(int, customsId);
    QFETCH(QString, status);
    QFETCH(int, usageCounter);
    QFETCH(int, entries);
    ZELKv1Card card;
    card.setData(QJsonDocument::fromJson(data).object());
    QCOMPARE(card.customsId(), customsId);
    QCOMPARE(card.status(), status);
    QCOMPARE(card.usageCounter(), usageCounter);
    QCOMPARE(card.usageLogs().size(), entries);
}

void tst_Card::malformedUsageEntries()
{
    // The four non-object items still count as entries, giving 9 in all. Every timestamp here
    // differs from the exact local format: an impossible month, a space separator, a Z suffix,
    // milliseconds, or a number.
    const QJsonObject data = parse(R"({"usageLog": [
        7, null, "entry", [],
        {"timestamp": "2024-13-01T00:00:00", "type": "entry"},
        {"timestamp": "2024-03-01 07:05:09", "usageCounter": "3"},
        {"timestamp": "2024-03-01T07:05:09Z", "deviceId": 9, "locationId": null},
        {"timestamp": "2024-03-01T07:05:09.123"},
        {"timestamp": 1709276709}
    ]})");
    ZELKv1Card card;
    card.setData(data);
    QCOMPARE(card.usageLogs().size(), 9);
    for (const ZELKv1Card::_Usage& usage : card.usageLogs()) {
        QVERIFY(!usage.timestamp.isValid());
        QCOMPARE(usage.usageCounter, 0);
        QVERIFY(usage.deviceId.isEmpty());
        QVERIFY(usage.locationId.isEmpty());
        // An entry with no valid date is written with an empty timestamp.
        QCOMPARE(usage.toJson().value("timestamp"), QJsonValue(""));
    }
    // Index 4 is the first object; its string type is kept although its timestamp is rejected.
    QCOMPARE(card.usageLogs().at(4).type, QString("entry"));
}

// The rows cover a leap day, midnight and an hour past noon, which needs a 24-hour "hh" to
// round-trip.
void tst_Card::timestampFormat_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("leap day") << "2024-02-29T23:59:58";
    QTest::newRow("midnight") << "2023-01-01T00:00:00";
    QTest::newRow("afternoon") << "1999-12-31T13:07:05";
}

void tst_Card::timestampFormat()
{
    QFETCH(QString, text);
    ZELKv1Card::_Usage usage;
    usage.fromJson(QJsonObject { { "timestamp", text } });
    QVERIFY(usage.timestamp.isValid());
    QCOMPARE(usage.timestamp.timeSpec(), Qt::LocalTime);
    // Reading and writing back gives the very same text.
    QCOMPARE(usage.toJson().value("timestamp").toString(), text);
}

// No application object is created; these tests only use JSON and value types.
QTEST_APPLESS_MAIN(tst_Card)
#include "tst_Card.moc"
