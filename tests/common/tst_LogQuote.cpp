/*
 * Tests logQuote, which makes a payload fit a log line: up to LogQuoteBytes bytes of UTF-8 come
 * back whole, and longer input is cut at a character boundary and followed by "... (N bytes)"
 * giving the full size. An optional second argument gives the length to report when the passed
 * bytes are a masked or shortened copy of the payload.
 */
#include "Common/LogQuote.h"

#include <QtTest>

class tst_LogQuote : public QObject {
    Q_OBJECT

private slots:
    void quote_data();
    void quote();
    void textIsMeasuredInBytes();
    void stoodInInputReportsItsLength();
};

void tst_LogQuote::quote_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected");

    // Exactly LogQuoteBytes bytes, the longest input kept whole.
    const QByteArray full(LogQuoteBytes, 'a');
    const QString cutSuffix = QStringLiteral("... (%1 bytes)");
    // "é" takes two bytes: one straddles the cut.
    const QByteArray straddling = QByteArray(LogQuoteBytes - 1, 'b') + "\xc3\xa9" + "tail";

    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("short, kept whole") << QByteArray("{\"plate\":\"KXB4321\"}") << "{\"plate\":\"KXB4321\"}";
    QTest::newRow("exactly the limit, kept whole") << full << QString::fromLatin1(full);
    // The text stops at LogQuoteBytes bytes and the suffix reports the whole input, LogQuoteBytes
    // + 1.
    QTest::newRow("one byte over") << full + "z"
                                   << QString::fromLatin1(full) + cutSuffix.arg(LogQuoteBytes + 1);
    QTest::newRow("8 MiB") << QByteArray(8 * 1024 * 1024, 'c')
                           << QString(LogQuoteBytes, QLatin1Char('c')) + cutSuffix.arg(8 * 1024 * 1024);
    QTest::newRow("cut before a character, not inside it")
        << straddling << QString(LogQuoteBytes - 1, QLatin1Char('b')) + cutSuffix.arg(straddling.size());
}

void tst_LogQuote::quote()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);

    const QString quoted = logQuote(input);
    QCOMPARE(quoted, expected);
    // Output never exceeds the limit by more than 32 bytes of suffix, and a cut never leaves half
    // a character decoded as U+FFFD.
    QVERIFY(quoted.toUtf8().size() <= LogQuoteBytes + 32);
    QVERIFY(!quoted.contains(QChar::ReplacementCharacter));
}

void tst_LogQuote::textIsMeasuredInBytes()
{
    // 2000 Greek letters are 4000 bytes, 3000 are 6000: the limit is in bytes, not characters.
    const QString within(2000, QChar(0x03A9));
    const QString over(3000, QChar(0x03A9));
    QCOMPARE(logQuote(within), within);
    // Since 4000 bytes stay whole and 6000 are cut, the cut keeps LogQuoteBytes / 2 two-byte
    // letters.
    QCOMPARE(logQuote(over), QString(LogQuoteBytes / 2, QChar(0x03A9)) + QStringLiteral("... (6000 bytes)"));
    QCOMPARE(logQuote(QStringLiteral("oruv/ui/config/set")), QStringLiteral("oruv/ui/config/set"));
}

void tst_LogQuote::stoodInInputReportsItsLength()
{
    // A masked copy of a long payload is cut, with the payload's own length.
    QCOMPARE(logQuote(QByteArray(LogQuoteBytes + 10, 'm'), 9000),
        QString(LogQuoteBytes, QLatin1Char('m')) + QStringLiteral("... (9000 bytes)"));
    // A short copy of a long payload says that there was more.
    QCOMPARE(logQuote(QByteArray("{\"password\":\"****\"}"), 9000),
        QStringLiteral("{\"password\":\"****\"}... (9000 bytes)"));
}

QTEST_MAIN(tst_LogQuote)
#include "tst_LogQuote.moc"
