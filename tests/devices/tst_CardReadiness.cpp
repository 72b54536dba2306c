/*
 * Table-driven tests for CardReadiness::judge and CardReadiness::stateToStr. Each judge row is a
 * string of words that readings() turns into a Readings value; the test then judges it and checks
 * the state, the reason and the resetFailCount flag. Most rows also carry readings that would trip
 * the rules listed after them, so the expected reason shows which rule takes precedence.
 * stateNames maps each named state, and a few values outside them, to the expected text.
 */
#include "devices/CardReadiness.h"

#include <QString>
#include <QStringList>
#include <QtTest>

using manager::CardReadiness;
using manager::RFID;

// The readiness rules alone, from readings written as "key" or "key=value" words; every row
// starts from a ready lane (reader idle, dispenser active, nothing on the card path).
class tst_CardReadiness : public QObject {
    Q_OBJECT

private slots:
    void judge_data();
    void judge();
    void stateNames_data();
    void stateNames();
};

namespace {

// Splits on spaces and drops empty words, so the empty string yields the base lane. The text
// before the first '=' is the key and the rest is the value. For example "fails=4 inRfid" gives
// failCount 4 and cardInRfid true, with active still true. An unknown key aborts the whole run
// through qFatal, so a mistyped row cannot pass silently.
CardReadiness::Readings readings(const QString& words)
{
    CardReadiness::Readings r;
    // Set here because the only word touching active is "inactive", which can just clear it.
    r.active = true;
    for (const QString& word : words.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = word.section(QLatin1Char('='), 0, 0);
        // section(1) returns everything after the first '=', and an empty string when there is
        // none, so flag words ignore any value.
        const QString value = word.section(QLatin1Char('='), 1);
        if (key == QLatin1String("rfid"))
            r.rfid = RFID::State(value.toInt());
        else if (key == QLatin1String("door"))
            r.doorOpen = true;
        else if (key == QLatin1String("inactive"))
            r.active = false;
        else if (key == QLatin1String("jammed"))
            r.jammed = true;
        else if (key == QLatin1String("empty"))
            r.outOfCards = true;
        else if (key == QLatin1String("fails"))
            r.failCount = value.toInt();
        else if (key == QLatin1String("inRfid"))
            r.cardInRfid = true;
        else if (key == QLatin1String("inMouth"))
            r.cardInMouth = true;
        else
            qFatal("unknown reading %s", qPrintable(word));
    }
    return r;
}

} // namespace

// Columns are the reading words, the expected state as an int, the expected reason text and
// whether the fail counter should be reset.
void tst_CardReadiness::judge_data()
{
    QTest::addColumn<QString>("readings");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("resetFailCount");

    // RFID states are written as their integer values, so readings() can rebuild them with toInt.
    const QString error = QStringLiteral("rfid=%1").arg(int(RFID::Error));
    const QString updating = QStringLiteral("rfid=%1").arg(int(RFID::Updating));
    const QString found = QStringLiteral("rfid=%1").arg(int(RFID::CardFound));

    QTest::newRow("ready") << "" << int(CardReadiness::Ready) << "" << false;
    QTest::newRow("reader error beats everything") << error + " door inactive jammed empty fails=4 inRfid"
                                                   << int(CardReadiness::Error) << "RFID error" << false;
    QTest::newRow("reader updating") << updating + " door" << int(CardReadiness::Init) << "RFID updating"
                                     << false;
    // Among these rows, only the open-door row and the inactive-dispenser row expect
    // resetFailCount to be true.
    QTest::newRow("open door resets the counter")
        << "door inactive jammed fails=4" << int(CardReadiness::Error) << "Cartridge door open" << true;
    QTest::newRow("inactive dispenser resets the counter")
        << "inactive jammed fails=4" << int(CardReadiness::Error) << "Dispenser error" << true;
    QTest::newRow("jammed keeps the counter")
        << "jammed empty fails=4" << int(CardReadiness::Error) << "Dispenser jammed" << false;
    QTest::newRow("out of cards") << "empty fails=4 inRfid" << int(CardReadiness::Error) << "No more cards"
                                  << false;
    QTest::newRow("four failures") << "fails=4 inRfid" << int(CardReadiness::Error) << "Too many failures"
                                   << false;
    // Together with the row above, this sets the limit: 3 failures stay Ready, and 4 give Error.
    QTest::newRow("three failures still serve") << "fails=3" << int(CardReadiness::Ready) << "" << false;
    QTest::newRow("card found by the reader")
        << found + " inMouth" << int(CardReadiness::Busy) << "Card on RFID" << false;
    QTest::newRow("card on the RFID position")
        << "inRfid inMouth" << int(CardReadiness::Busy) << "Card on RFID" << false;
    QTest::newRow("card in the mouth") << "inMouth" << int(CardReadiness::Busy) << "Card in Mouth" << false;
}

void tst_CardReadiness::judge()
{
    QFETCH(QString, readings);
    // The global qualifier reaches the helper, because the QFETCH local of the same name hides it.
    const CardReadiness::Verdict verdict = CardReadiness::judge(::readings(readings));
    // Compared as an int because the data column holds the state as an int.
    QTEST(int(verdict.state), "state");
    QTEST(verdict.reason, "reason");
    QTEST(verdict.resetFailCount, "resetFailCount");
    // Ready always comes with an empty reason, the other states never.
    QCOMPARE(verdict.reason.isEmpty(), verdict.state == CardReadiness::Ready);
}

void tst_CardReadiness::stateNames_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");
    QTest::newRow("Init") << int(CardReadiness::Init) << "Init";
    QTest::newRow("Busy") << int(CardReadiness::Busy) << "Busy";
    QTest::newRow("Ready") << int(CardReadiness::Ready) << "Ready";
    QTest::newRow("Error") << int(CardReadiness::Error) << "Error";
    // Values that match no named state must fall back to "Unknown", on either side of the named
    // ones.
    QTest::newRow("4") << 4 << "Unknown";
    QTest::newRow("7") << 7 << "Unknown";
    QTest::newRow("-1") << -1 << "Unknown";
}

void tst_CardReadiness::stateNames()
{
    QFETCH(int, value);
    QFETCH(QString, name);
    QCOMPARE(CardReadiness::stateToStr(CardReadiness::State(value)), name);
}

QTEST_GUILESS_MAIN(tst_CardReadiness)
#include "tst_CardReadiness.moc"
