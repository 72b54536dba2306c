/*
 * Runs CardIssuer's technician self-tests, testDispense, testAcceptEject and testAcceptDispose,
 * against the simulated lane. Each test checks the exact order of service requests sent, the error
 * text, where the card ends up and that the failure counter is unchanged. init starts the fixture
 * so every case begins Ready. placeCards puts cards in place through the issuer and then clears
 * requests and log, so checks see only the self-test's own traffic. Faults are injected by
 * scripting one service endpoint's reply before the self-test starts.
 */
#include "CardLaneFixture.h"

#include <QtTest>

#include <memory>

using manager::CardIssuer;
using Result = CardIssuer::Result;
using Reply = SimService::Reply;

class tst_CardIssuerSelfTests : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void dispenseCycle();
    void dispenseFailures_data();
    void dispenseFailures();
    void acceptEject_data();
    void acceptEject();
    void acceptDispose_data();
    void acceptDispose();

private:
    CardLaneFixture& lane() { return *m_lane; }
    // Places the card for a scenario: "mouth", "rfid", "both" or "none".
    // Cards are prepared through the issuer, so it knows their tags.
    Tag::Ptr placeCards(const QString& where);

    std::unique_ptr<CardLaneFixture> m_lane;
};

void tst_CardIssuerSelfTests::init()
{
    m_lane = std::make_unique<CardLaneFixture>();
    QVERIFY(m_lane->start());
}

void tst_CardIssuerSelfTests::cleanup()
{
    m_lane.reset();
}

// Prepares a card on the reader, ejects it to the mouth for "mouth" and "both", and for "both"
// adds an unprepared blank on the reader; returns the prepared tag, or null for "none" or when any
// step fails, which the callers catch by comparing the tag's presence with where.
Tag::Ptr tst_CardIssuerSelfTests::placeCards(const QString& where)
{
    Tag::Ptr tag;
    if (where != "none") {
        auto prepared = lane().settle(lane().issuer.prepareCard());
        tag = prepared->value.tag;
        if (where != "rfid" && lane().settle(lane().issuer.eject())->state != 1)
            return Tag::Ptr();
        if (where == "both" && lane().placeBlankAtRfid().isEmpty())
            return Tag::Ptr();
    }
    if (!lane().sync())
        return Tag::Ptr();
    lane().requests.clear();
    lane().log.clear();
    return tag;
}

void tst_CardIssuerSelfTests::dispenseCycle()
{
    // One counted failure first shows the self-test leaves an existing count at 1 instead of
    // adding to or clearing it.
    QVERIFY(lane().countFailures(1));
    QVERIFY(lane().sync());
    lane().requests.clear();
    lane().log.clear();
    QSignalSpy disposed(&lane().issuer, &CardIssuer::cardDisposed);

    auto outcome = lane().settle(lane().issuer.testDispense());
    QCOMPARE(outcome->value.error, QString());
    QCOMPARE(outcome->state, 1);
    QVERIFY(!outcome->value.tag);
    QVERIFY(lane().sync());
    // A full cycle issues a card, reads its uid with the reader enabled, ejects it, takes it back
    // and disposes of it.
    QCOMPARE(lane().requests,
        (QStringList { "dispenser/issue", "rfid/enable", "rfid/disable", "dispenser/eject",
            "dispenser/accept", "dispenser/dispose" }));
    // Two cards in the bin: one from countFailures and the one from this cycle, whose uid the
    // cardDisposed signal carries.
    QCOMPARE(lane().path().bin().size(), 2);
    QCOMPARE(disposed.count(), 1);
    QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>()->uid(), lane().path().bin().last());
    QCOMPARE(lane().issuer.failCount(), 1);
    QCOMPARE(lane().errorLines(), QStringList());
    QCOMPARE(lane().issuer.state(), CardIssuer::Ready);
}

void tst_CardIssuerSelfTests::dispenseFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("cardAt");

    // The three requests every row past the issue step shares: issue a card and read its uid.
    const QStringList read { "dispenser/issue", "rfid/enable", "rfid/disable" };
    QTest::newRow("issue fails") << "issue"
                                 << "Issue failed : Cartridge empty" << QStringList { "dispenser/issue" }
                                 << "";
    // A failed uid read sends the card straight to disposal instead of ejecting it.
    QTest::newRow("uid read fails") << "read"
                                    << "RFID enable failed : Reader fault"
                                    << QStringList { "dispenser/issue", "rfid/enable", "dispenser/dispose" }
                                    << "bin";
    QTest::newRow("eject fails") << "eject"
                                 << "Failed to eject card : Card jam"
                                 << read + QStringList { "dispenser/eject" } << "rfid";
    // A bare completed reply to accept makes the issuer report "Retract timeout" with the card
    // left in the mouth.
    QTest::newRow("retract times out")
        << "retract"
        << "Retract timeout" << read + QStringList { "dispenser/eject", "dispenser/accept" } << "mouth";
    QTest::newRow("dispose fails") << "dispose"
                                   << "Dispose failed : Card jam"
                                   << read
            + QStringList { "dispenser/eject", "dispenser/accept", "dispenser/dispose" }
                                   << "rfid";
}

void tst_CardIssuerSelfTests::dispenseFailures()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QFETCH(QStringList, requests);
    QFETCH(QString, cardAt);

    if (fault == "issue")
        lane().dispenserSim().scriptReply("/issue", Reply::error(13, "Cartridge empty"));
    else if (fault == "read")
        lane().rfidSim().scriptReply("/enable", Reply::error("Reader fault"));
    else if (fault == "eject")
        lane().dispenserSim().scriptReply("/eject", Reply::error(11, "Card jam"));
    else if (fault == "retract")
        lane().dispenserSim().scriptReply("/accept", Reply::raw(R"({"completed":true})"));
    else if (fault == "dispose")
        lane().dispenserSim().scriptReply("/dispose", Reply::error(11, "Card jam"));

    // A failed read is reported only once the card is in the bin.
    CardLaneFixture* fixture = m_lane.get();
    int binnedWhenReported = -1;
    auto test = lane().issuer.testDispense();
    // The failure handler records the bin size at the moment failure is reported; for the read row
    // it must be 1, proving disposal finished first.
    test.fail([fixture, &binnedWhenReported](Result) { binnedWhenReported = fixture->path().bin().size(); });
    auto outcome = lane().settle(test);
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->value.error, error);
    QVERIFY(!outcome->value.tag);
    QVERIFY(lane().sync());
    QCOMPARE(lane().requests, requests);
    QCOMPARE(lane().errorLines(), QStringList { "ERROR: " + error });
    QCOMPARE(lane().issuer.failCount(), 0);
    // The outcome must settle exactly once and the error must be logged exactly once.
    QCOMPARE(outcome->settled, 1);
    if (cardAt == "bin") {
        QCOMPARE(binnedWhenReported, 1);
        QCOMPARE(lane().path().bin().size(), 1);
    } else if (cardAt == "rfid") {
        QVERIFY(!lane().path().rfidCard().isEmpty());
    } else if (cardAt == "mouth") {
        QVERIFY(!lane().path().mouthCard().isEmpty());
    }
}

void tst_CardIssuerSelfTests::acceptEject_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("line");
    // With a card in the mouth the issuer takes it back and ejects it, a card on the reader is
    // only ejected, a card in both places takes the mouth path and the dispenser refuses the
    // accept, and with no card nothing is sent.
    QTest::newRow("card in the mouth")
        << "mouth"
        << "" << QStringList { "dispenser/accept", "dispenser/eject" } << "Card in mouth. Retracting.";
    QTest::newRow("card on the reader")
        << "rfid"
        << "" << QStringList { "dispenser/eject" } << "Card in RFID. Ejecting.";
    QTest::newRow("cards in both places take the mouth path")
        << "both"
        << "Accept failed : Card already at RFID position" << QStringList { "dispenser/accept" }
        << "Card in mouth. Retracting.";
    QTest::newRow("no card") << "none"
                             << "No card found" << QStringList() << "";
}

void tst_CardIssuerSelfTests::acceptEject()
{
    QFETCH(QString, where);
    QFETCH(QString, error);
    QFETCH(QStringList, requests);
    QFETCH(QString, line);

    const Tag::Ptr tag = placeCards(where);
    QCOMPARE(bool(tag), where != "none");
    auto outcome = lane().settle(lane().issuer.testAcceptEject());
    QCOMPARE(outcome->value.error, error);
    QCOMPARE(outcome->state, error.isEmpty() ? 1 : 2);
    QVERIFY(lane().sync());
    QCOMPARE(lane().requests, requests);
    if (!line.isEmpty())
        QVERIFY(lane().log.contains("[CardIssuer] " + line));
    if (error.isEmpty()) {
        // On success the issuer returns the tag it prepared and that card ends in the mouth.
        QCOMPARE(outcome->value.tag, tag);
        QCOMPARE(lane().path().mouthCard(), tag->uid());
        QCOMPARE(lane().errorLines(), QStringList());
    } else {
        QVERIFY(!outcome->value.tag);
        QCOMPARE(lane().errorLines(), QStringList { "ERROR: " + error });
    }
    QCOMPARE(lane().issuer.failCount(), 0);
}

void tst_CardIssuerSelfTests::acceptDispose_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("line");
    // A card in the mouth is taken back and disposed, one on the reader is disposed, and with no
    // card the issuer enables acceptance and waits for an insert, failing with "Timeout" if none
    // comes.
    QTest::newRow("card in the mouth") << "mouth"
                                       << ""
                                       << "Card in mouth. Retracting and disposing.";
    QTest::newRow("card on the reader") << "rfid"
                                        << ""
                                        << "Card in RFID. Disposing.";
    QTest::newRow("card inserted by the technician") << "insert"
                                                     << ""
                                                     << "No card found. Waiting insert.";
    QTest::newRow("no card comes") << "none"
                                   << "Timeout"
                                   << "No card found. Waiting insert.";
}

void tst_CardIssuerSelfTests::acceptDispose()
{
    QFETCH(QString, where);
    QFETCH(QString, error);
    QFETCH(QString, line);

    // The "insert" row starts with no card, like "none"; the card is inserted only after the
    // self-test starts.
    const QString placed = where == "insert" ? QString("none") : where;
    const Tag::Ptr tag = placeCards(placed);
    QSignalSpy disposed(&lane().issuer, &CardIssuer::cardDisposed);
    auto test = Outcome<Result>::watch(lane().issuer.testAcceptDispose());
    QString uid = tag ? tag->uid() : QString();
    if (where == "insert") {
        // The card is inserted only after the issuer has enabled acceptance; its uid is then the
        // one expected in the bin.
        QTRY_VERIFY_WITH_TIMEOUT(lane().path().isAcceptEnabled(), TestTime::signal());
        uid = QStringLiteral("04FEEDC0FFEE01");
        QVERIFY(lane().path().insertCard(CardLaneFixture::zelkCard(uid, 5, 1)));
    }
    QTRY_VERIFY_WITH_TIMEOUT(test->state != 0, TestTime::signal());
    QCOMPARE(test->value.error, error);
    QCOMPARE(test->state, error.isEmpty() ? 1 : 2);
    QVERIFY(!test->value.tag);
    QVERIFY(lane().sync());
    QVERIFY(lane().log.contains("[CardIssuer] " + line));
    QCOMPARE(lane().issuer.failCount(), 0);

    if (where == "mouth")
        QCOMPARE(lane().requests, (QStringList { "dispenser/accept", "dispenser/dispose" }));
    else if (where == "rfid")
        QCOMPARE(lane().requests, QStringList { "dispenser/dispose" });
    else
        QCOMPARE(lane().requests.value(0), QString("dispenser/accept/enable"));
    if (error.isEmpty()) {
        QCOMPARE(lane().path().bin(), QStringList { uid });
        QCOMPARE(disposed.count(), 1);
    } else {
        // After a timeout acceptance stays enabled and no dispose is sent.
        QCOMPARE(lane().errorLines(), QStringList { "ERROR: Timeout" });
        QVERIFY(lane().path().isAcceptEnabled());
        QVERIFY(!lane().requests.contains("dispenser/dispose"));
    }
}

QTEST_GUILESS_MAIN(tst_CardIssuerSelfTests)
#include "tst_CardIssuerSelfTests.moc"
