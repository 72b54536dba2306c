/*
 * Data-driven Qt Test cases for the free conversion helpers between dates, strings and JSON. Each
 * `_data` slot fills a table, and the matching slot fetches one row at a time and compares the
 * helper's result with the expected column. The date tests check null handling, the time-zone
 * suffix written for each time spec, rejection of unparsable text, and that parse-then-format
 * round-trips. The JSON tests check compact output, a lossless round trip, and that anything but a
 * well-formed top-level object parses to an empty object.
 */
#include "Common/Conversions.h"

#include <QJsonArray>
#include <QtTest>

class tst_Conversions : public QObject {
    Q_OBJECT

private slots:
    void dateToStr_data();
    void dateToStr();
    void strToDate_data();
    void strToDate();
    void jsonRoundTrip();
    void strToJson_data();
    void strToJson();
};

void tst_Conversions::dateToStr_data()
{
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<QVariant>("expected");

    // A null date must give an invalid QVariant, not an empty string, which is why the test
    // compares isValid and isNull separately.
    QTest::newRow("null") << QDateTime() << QVariant();
    QTest::newRow("local time, no offset") << QDateTime(QDate(2024, 12, 31), QTime(23, 59, 58), Qt::LocalTime)
                                           << QVariant("2024-12-31T23:59:58");
    QTest::newRow("utc") << QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC)
                         << QVariant("2024-01-02T03:04:05Z");
    QTest::newRow("offset") << QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::OffsetFromUTC, 7200)
                            << QVariant("2024-01-02T03:04:05+02:00");
    // The 678 ms are not written: output has whole-second precision.
    QTest::newRow("milliseconds dropped") << QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 678), Qt::LocalTime)
                                          << QVariant("2024-01-02T03:04:05");
}

void tst_Conversions::dateToStr()
{
    QFETCH(QDateTime, date);
    QFETCH(QVariant, expected);

    // The `::` prefix reaches the free helper, because the test slot has the same name.
    const QVariant result = ::dateToStr(date);
    QCOMPARE(result.isValid(), expected.isValid());
    QCOMPARE(result.isNull(), expected.isNull());
    if (expected.isValid()) {
        QCOMPARE(result.userType(), int(QMetaType::QString));
        QCOMPARE(result.toString(), expected.toString());
    }
}

void tst_Conversions::strToDate_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected");

    QTest::newRow("empty") << QString() << QDateTime();
    QTest::newRow("garbage") << "yesterday" << QDateTime();
    // February 30 does not exist, so the parse must give a null date instead of rolling over into
    // March.
    QTest::newRow("impossible date") << "2024-02-30T10:00:00" << QDateTime();
    // Text without a suffix is expected as a default QDateTime, which uses local time.
    QTest::newRow("card form") << "2024-03-09T07:05:03" << QDateTime(QDate(2024, 3, 9), QTime(7, 5, 3));
    QTest::newRow("utc") << "2024-03-09T07:05:03Z" << QDateTime(QDate(2024, 3, 9), QTime(7, 5, 3), Qt::UTC);
    // A date without a time parses to midnight of that day.
    QTest::newRow("date only") << "2024-03-09" << QDateTime(QDate(2024, 3, 9), QTime(0, 0));
}

void tst_Conversions::strToDate()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);

    const QDateTime result = ::strToDate(text);
    QCOMPARE(result.isNull(), expected.isNull());
    QCOMPARE(result, expected);
    // Formatting the parsed value and parsing it again must give the same date, e.g.
    // "2024-03-09T07:05:03Z" gives a UTC value, which is written back with "Z" and parses to an
    // equal value.
    if (!expected.isNull())
        QCOMPARE(::strToDate(::dateToStr(result).toString()), result);
}

void tst_Conversions::jsonRoundTrip()
{
    // Mixes a string, a number, a nested array holding an object, a JSON null, and non-ASCII text
    // with escaped quotes.
    const QJsonObject object { { "plate", "ABC 123" }, { "confidence", 97 },
        { "log", QJsonArray { 1, "two", QJsonObject { { "x", true } } } }, { "none", QJsonValue::Null },
        { "text", QString::fromUtf8("Καλημέρα \"quoted\"") } };
    const QByteArray text = ::jsonToStr(object);
    // Compact form: no line breaks and no space after a key's colon.
    QVERIFY(!text.contains('\n'));
    QVERIFY(!text.contains(": "));
    QCOMPARE(::strToJson(text), object);
    QCOMPARE(::jsonToStr(QJsonObject()), QByteArray("{}"));
}

void tst_Conversions::strToJson_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QJsonObject>("expected");

    QTest::newRow("object") << QByteArray("{\"a\":1}") << QJsonObject { { "a", 1 } };
    // A valid array or scalar at the top level also yields an empty object, the same as a parse
    // failure.
    QTest::newRow("array") << QByteArray("[1,2]") << QJsonObject();
    QTest::newRow("scalar") << QByteArray("42") << QJsonObject();
    QTest::newRow("broken") << QByteArray("{\"a\":") << QJsonObject();
    QTest::newRow("empty") << QByteArray() << QJsonObject();
    QTest::newRow("zero bytes") << QByteArray(8, '\0') << QJsonObject();
}

void tst_Conversions::strToJson()
{
    QFETCH(QByteArray, text);
    // QTEST fetches the "expected" column itself and compares it with the result.
    QTEST(::strToJson(text), "expected");
}

// Runs under a QCoreApplication without a GUI, which is enough for these helpers.
QTEST_GUILESS_MAIN(tst_Conversions)
#include "tst_Conversions.moc"
