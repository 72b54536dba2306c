/*
 * Drives CardIssuer against the dispenser and RFID simulators that CardLaneFixture provides. It
 * checks each dispensing operation (prepare, move, issue, present, eject, dispose, retract) by its
 * settled outcome, the ordered request list, the log lines, the fail counter and where each card
 * ends up on the simulated card path. init builds a fresh fixture for every test row and cleanup
 * destroys it. Faults are armed by scripting simulator replies before the operation starts. Most
 * checks call sync first, so the request list and the card positions hold everything the operation
 * caused. The tests read an outcome state of 0 as pending, 1 as resolved and 2 as failed, as the
 * comparisons against the error text show.
 */
#include "CardLaneFixture.h"

#include <QtTest>

#include <memory>

using manager::CardIssuer;
using Result = CardIssuer::Result;
using Reply = SimService::Reply;

// Qt Test runs every private slot except init and cleanup as a test function, feeds it the rows of
// the matching _data slot, and calls init and cleanup around each row.
class tst_CardIssuerDispensing : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void prepareIssuePresent();
    void moveCardOnRfid_data();
    void moveCardOnRfid();
    void failureTable_data();
    void failureTable();
    void cardNotCollected_data();
    void cardNotCollected();
    void twoHandOversInARow();
    void issueWithoutCardPreparesFirst();
    void issueFailureDisposes_data();
    void issueFailureDisposes();
    void creationResetsCounterBeforeDisable();
    void disableFailureStillSettles_data();
    void disableFailureStillSettles();
    void readerFoundWithoutTag();
    void updatingReaderMovesNoCard();
    void cardAnnouncedBeforeEnableReply();
    void sensorReportedBeforeReply();
    void cardTakenBeforeEjectReply_data();
    void cardTakenBeforeEjectReply();
    void sensorTimedFromReply();
    void missingCardsNeverDereferenced();
    void issuerGoneBeforeReplies();

private:
    // m_lane holds a fixture only between init and cleanup, and this accessor dereferences it
    // unchecked, so only test bodies and the helpers may call it.
    CardLaneFixture& lane() { return *m_lane; }
    // A card prepared on the RFID position; the logs start empty after it.
    Tag::Ptr prepare();
    // Hands the card over: the driver takes it as soon as it is in the mouth.
    QSharedPointer<Outcome<Result>> handOver(int seconds);

    // Rebuilt for each row, so scripted replies, card positions and the fail counter of one row
    // never reach the next.
    std::unique_ptr<CardLaneFixture> m_lane;
};

void tst_CardIssuerDispensing::init()
{
    m_lane = std::make_unique<CardLaneFixture>();
    // If the fixture cannot start, QVERIFY aborts this row before its test body runs.
    QVERIFY(m_lane->start());
}

void tst_CardIssuerDispensing::cleanup()
{
    m_lane.reset();
}

Tag::Ptr tst_CardIssuerDispensing::prepare()
{
    // settle waits, up to its bound, for the preparation to settle; a state other than 1, a
    // missing tag or a failed sync all yield a null pointer that callers must QVERIFY.
    auto prepared = lane().settle(lane().issuer.prepareCard());
    if (prepared->state != 1 || !prepared->value.tag || !lane().sync())
        return Tag::Ptr();
    // Clearing both logs lets the caller compare only the requests and lines of its own next
    // operation.
    lane().requests.clear();
    lane().log.clear();
    return prepared->value.tag;
}

QSharedPointer<Outcome<Result>> tst_CardIssuerDispensing::handOver(int seconds)
{
    CardLaneFixture* fixture = m_lane.get();
    // Captures the fixture pointer rather than this and uses the issuer as context. The driver
    // takes the card the moment the issuer reports it ejected.
    auto connection = QObject::connect(&fixture->issuer, &CardIssuer::cardEjected, &fixture->issuer,
        [fixture](Tag::Ptr) { fixture->path().takeCard(); });
    auto outcome = fixture->settle(fixture->issuer.presentCard(seconds));
    // Dropped right after settling, so a later cardEjected in the same test does not take a card
    // the test means to leave in the mouth.
    QObject::disconnect(connection);
    return outcome;
}

void tst_CardIssuerDispensing::prepareIssuePresent()
{
    // Counts cardPrepared over all three phases; it must still be 1 after issuing, so issuing an
    // already prepared card does not prepare again.
    QSignalSpy prepared(&lane().issuer, &CardIssuer::cardPrepared);
    auto preparation = lane().settle(lane().issuer.prepareCard());
    QCOMPARE(preparation->state, 1);
    QCOMPARE(preparation->value.error, QString());
    const Tag::Ptr tag = preparation->value.tag;
    QVERIFY(tag);
    const QString uid = tag->uid();
    QCOMPARE(uid, lane().path().rfidCard());
    QCOMPARE(lane().issuer.currCard(), tag);
    QCOMPARE(prepared.count(), 1);
    QCOMPARE(prepared.at(0).at(0).value<Tag::Ptr>(), tag);
    // Preparing issues a card from the cartridge, enables the reader to find it and disables it
    // again; the enable must carry autoread false.
    QCOMPARE(lane().requests, (QStringList { "dispenser/issue", "rfid/enable", "rfid/disable" }));
    QCOMPARE(lane().rfidSim().requests("/enable").at(0).params.value("autoread"), QJsonValue(false));
    QVERIFY(lane().log.contains("[CardIssuer] Card found : " + uid));
    QVERIFY(lane().log.contains("[CardIssuer] RFID disabled"));
    lane().requests.clear();

    // The card data takes the prepared uid so the write targets the card on the reader; 4711 must
    // reappear as info.customsId in the card memory.
    auto card = CardLaneFixture::entryCard(4711);
    card->setUid(uid);
    auto issue = lane().settle(lane().issuer.issueCard(card));
    QCOMPARE(issue->state, 1);
    QCOMPARE(issue->value.error, QString());
    QVERIFY(issue->value.tag);
    QCOMPARE(issue->value.tag->uid(), uid);
    // The issued tag is a ZELKv1Card, matching the template name sent in both create and write.
    QVERIFY(issue->value.tag.dynamicCast<ZELKv1Card>());
    QCOMPARE(lane().requests,
        (QStringList { "rfid/enable", "rfid/card/create", "rfid/card/write", "rfid/disable" }));
    QCOMPARE(lane().rfidSim().requests("/card/create").at(0).params.value("template"), QJsonValue("ZELKv1"));
    const QJsonObject written = lane().rfidSim().requests("/card/write").at(0).params;
    QCOMPARE(written.value("uid"), QJsonValue(uid));
    QCOMPARE(written.value("template"), QJsonValue("ZELKv1"));
    const CardMemory memory = lane().path().card(uid);
    QCOMPARE(memory.templateName, QString("ZELKv1"));
    QCOMPARE(memory.data.value("info").toObject().value("customsId").toInt(), 4711);
    QCOMPARE(memory.data.value("info").toObject().value("status").toString(), QString("active"));
    // One issue leaves usageCounter at 1 and exactly one usage log entry.
    QCOMPARE(memory.data.value("usageCounter").toInt(), 1);
    QCOMPARE(memory.usageLog.size(), 1);
    QCOMPARE(prepared.count(), 1);
    QVERIFY(lane().log.contains("[CardIssuer] Card present. Creating."));
    QVERIFY(lane().log.contains("[CardIssuer] Creating card : ZELKv1"));
    QVERIFY(lane().log.contains("[CardIssuer] Card written successfully : " + uid));
    lane().requests.clear();

    QSignalSpy ejected(&lane().issuer, &CardIssuer::cardEjected);
    QSignalSpy removed(&lane().issuer, &CardIssuer::cardRemoved);
    // watch returns at once, unlike settle, so the test can look at the pending presentation: the
    // card is in the mouth and the state stays 0 until someone takes it.
    auto presentation = Outcome<Result>::watch(lane().issuer.presentCard(2));
    QVERIFY(ejected.wait(TestTime::signal()));
    QCOMPARE(ejected.at(0).at(0).value<Tag::Ptr>()->uid(), uid);
    QCOMPARE(lane().path().mouthCard(), uid);
    QCOMPARE(presentation->state, 0);
    // Taking the card is what settles the presentation. It resolves without a tag, cardRemoved
    // fires once with the uid, and currCard is cleared.
    QVERIFY(lane().path().takeCard());
    QTRY_COMPARE_WITH_TIMEOUT(presentation->state, 1, TestTime::signal());
    QVERIFY(!presentation->value.tag);
    QCOMPARE(presentation->value.error, QString());
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0).value<Tag::Ptr>()->uid(), uid);
    QVERIFY(!lane().issuer.currCard());
    // Presenting sends only the eject; no retract follows a collected card.
    QCOMPARE(lane().requests, QStringList { "dispenser/eject" });
    QCOMPARE(lane().log.count("[CardIssuer] Waiting for card to be collected (timeout=2 sec)"), 2);
    QVERIFY(lane().log.contains("[CardIssuer] Card collected successfully"));

    // After sync the card is in the driver's hand, the issuer is Ready with no failures or ERROR
    // lines, and the presentation settled exactly once.
    QVERIFY(lane().sync());
    QCOMPARE(lane().path().hand(), QStringList { uid });
    QCOMPARE(lane().issuer.state(), CardIssuer::Ready);
    QCOMPARE(lane().issuer.failCount(), 0);
    QCOMPARE(lane().errorLines(), QStringList());
    QCOMPARE(presentation->settled, 1);
}

void tst_CardIssuerDispensing::moveCardOnRfid_data()
{
    // Three start positions. A card already on the reader needs no request, a card in the mouth is
    // drawn back with accept, and an empty lane gets a new card issued. An empty warning means no
    // warning is checked.
    QTest::addColumn<QString>("where");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("warning");
    QTest::newRow("card on rfid") << "rfid" << QStringList() << "WARN: Card already present. Skipping.";
    QTest::newRow("card in mouth") << "mouth" << QStringList { "dispenser/accept" }
                                   << "WARN: Card in mouth. Retracting.";
    QTest::newRow("no card") << "" << QStringList { "dispenser/issue" } << "";
}

void tst_CardIssuerDispensing::moveCardOnRfid()
{
    QFETCH(QString, where);
    QFETCH(QStringList, requests);
    QFETCH(QString, warning);

    // uid stays empty in the no-card row, where the final check only asks that some card reached
    // the reader.
    QString uid;
    if (where == "rfid")
        uid = lane().placeBlankAtRfid();
    else if (where == "mouth")
        uid = lane().placeBlankInMouth();
    lane().requests.clear();

    auto moved = lane().settle(lane().issuer.moveCardOnRfid());
    QCOMPARE(moved->state, 1);
    // In every row the move resolves without a tag, since it only moves the card.
    QVERIFY(!moved->value.tag);
    QVERIFY(lane().sync());
    QCOMPARE(lane().requests, requests);
    if (!warning.isEmpty())
        QCOMPARE(
            lane().log.texts(QtWarningMsg).filter("[CardIssuer]"), QStringList { "[CardIssuer] " + warning });
    // Polled, not compared once, so the check does not rely on the path reporting the card before
    // the outcome settles.
    QTRY_VERIFY_WITH_TIMEOUT(!lane().path().rfidCard().isEmpty(), TestTime::signal());
    if (!uid.isEmpty())
        QCOMPARE(lane().path().rfidCard(), uid);
}

void tst_CardIssuerDispensing::failureTable_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<int>("failCount");
    QTest::addColumn<QStringList>("errorLines");

    // Once preparation's read fails, the issued card is disposed and one failure is counted; both
    // read-failure rows expect this.
    const QStringList readFailed { "dispenser/issue", "rfid/enable", "dispenser/dispose" };
    // Dispenser code 14 is taken as success. The issuer goes on to read the card that the test
    // places on the reader while the prepare runs.
    QTest::newRow("issue code 14 counts as success")
        << "prepare"
        << "issue-14"
        << "" << QStringList { "dispenser/issue", "rfid/enable", "rfid/disable" } << 0 << QStringList();
    // Code 13 fails before the reader is touched, sends no dispose and leaves failCount at 0.
    QTest::newRow("issue code 13") << "prepare"
                                   << "issue-13"
                                   << "Issue failed : Cartridge empty" << QStringList { "dispenser/issue" }
                                   << 0 << QStringList { "ERROR: Issue failed : Cartridge empty" };
    // A card in the mouth is retracted before issuing; when that accept fails, preparation stops
    // there without counting a failure.
    QTest::newRow("accept of a card in the mouth fails")
        << "prepare"
        << "accept-error"
        << "Accept failed : Card jam" << QStringList { "dispenser/accept" } << 0
        << QStringList { "ERROR: Accept failed : Card jam" };
    QTest::newRow("rfid enable error") << "prepare"
                                       << "enable-error"
                                       << "RFID enable failed : Reader fault" << readFailed << 1
                                       << QStringList { "ERROR: RFID enable failed : Reader fault" };
    QTest::newRow("no card found") << "prepare"
                                   << "no-card-found"
                                   << "Failed to find card : Timeout" << readFailed << 1
                                   << QStringList { "ERROR: Failed to find card : Timeout" };
    // Answered as done: the card may still reach the mouth, so it is awaited and then drawn
    // back; it never left the reader.
    QTest::newRow("no mouth-sensor change")
        << "present"
        << "no-mouth-change"
        << "Eject failed: Timeout waiting for mouth sensor"
        << QStringList { "dispenser/eject", "dispenser/accept" } << 0
        << QStringList { "ERROR: Timeout waiting for mouth sensor", "ERROR: Accept failed : No card in mouth",
               "ERROR: Card not collected and card retract failed",
               "ERROR: Eject failed: Timeout waiting for mouth sensor" };
    // An eject error ends the presentation at once: no retract is tried, and the error is logged
    // both raw and with the Eject failed prefix.
    QTest::newRow("eject error") << "present"
                                 << "eject-error"
                                 << "Eject failed: Failed to eject card : Card jam"
                                 << QStringList { "dispenser/eject" } << 0
                                 << QStringList { "ERROR: Failed to eject card : Card jam",
                                        "ERROR: Eject failed: Failed to eject card : Card jam" };
}

void tst_CardIssuerDispensing::failureTable()
{
    QFETCH(QString, operation);
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QFETCH(QStringList, requests);
    QFETCH(int, failCount);
    QFETCH(QStringList, errorLines);

    QString uid;
    // Present rows need a prepared card on the reader first; prepare also clears the logs so only
    // the presentation is compared.
    if (operation == "present")
        QVERIFY(prepare());
    if (fault == "issue-14")
        lane().dispenserSim().scriptReply("/issue", Reply::error(14, "Card already at RFID position"));
    else if (fault == "issue-13")
        lane().dispenserSim().scriptReply("/issue", Reply::error(13, "Cartridge empty"));
    else if (fault == "accept-error")
        lane().dispenserSim().scriptReply("/accept", Reply::error(11, "Card jam"));
    else if (fault == "enable-error")
        lane().rfidSim().scriptReply("/enable", Reply::error("Reader fault"));
    else if (fault == "no-card-found")
        lane().rfidSim().setFoundDelayMs(3000);
    else if (fault == "no-mouth-change")
        lane().dispenserSim().scriptReply("/eject", Reply::raw(R"({"completed":true})"));
    else if (fault == "eject-error")
        lane().dispenserSim().scriptReply("/eject", Reply::error(11, "Card jam"));
    // The accept fault needs a card in the mouth to retract; clearing requests keeps the
    // placement's own traffic out of the comparison.
    if (fault == "accept-error") {
        QVERIFY(!lane().placeBlankInMouth().isEmpty());
        lane().requests.clear();
    }

    QSignalSpy prepared(&lane().issuer, &CardIssuer::cardPrepared);
    // presentCard(1) gives a 1-second collect time-out.
    Deferred<Result> running
        = operation == "prepare" ? lane().issuer.prepareCard() : lane().issuer.presentCard(1);
    // The dispenser refuses to issue because a card already lies on the reader.
    if (fault == "issue-14") {
        // Placed only after prepareCard has started, so the issuer reads this card after the
        // refused issue; its uid is the one the resolved tag must carry.
        uid = lane().path().newBlankCard();
        lane().path().placeAtRfid(uid);
    }
    auto outcome = lane().settle(running);
    QVERIFY(lane().sync());

    QCOMPARE(outcome->value.error, error);
    // Rows with an empty error expect a resolved outcome, the others a failed one.
    QCOMPARE(outcome->state, error.isEmpty() ? 1 : 2);
    if (error.isEmpty()) {
        QVERIFY(outcome->value.tag);
        QCOMPARE(outcome->value.tag->uid(), uid);
        QCOMPARE(prepared.count(), 1);
    } else {
        QVERIFY(!outcome->value.tag);
        QCOMPARE(prepared.count(), 0);
    }
    QCOMPARE(lane().requests, requests);
    QCOMPARE(lane().issuer.failCount(), failCount);
    // Every dispose request must have put exactly one card in the bin, and no card gets there
    // otherwise.
    QCOMPARE(lane().path().bin().size(), requests.count("dispenser/dispose"));
    QCOMPARE(lane().errorLines(), errorLines);
}

void tst_CardIssuerDispensing::cardNotCollected_data()
{
    QTest::addColumn<bool>("retractFails");
    QTest::addColumn<QStringList>("errorLines");
    // The uncollected card is drawn back to the reader; Card not collected is logged twice.
    QTest::newRow("taken back") << false
                                << QStringList { "ERROR: Card not collected", "ERROR: Card not collected" };
    // The accept fails, so the accept error, the combined retract error and the plain
    // not-collected error are logged in that order.
    QTest::newRow("retraction fails too")
        << true
        << QStringList { "ERROR: Accept failed : Card jam",
               "ERROR: Card not collected and card retract failed", "ERROR: Card not collected" };
}

void tst_CardIssuerDispensing::cardNotCollected()
{
    QFETCH(bool, retractFails);
    QFETCH(QStringList, errorLines);

    const Tag::Ptr tag = prepare();
    QVERIFY(tag);
    if (retractFails)
        lane().dispenserSim().scriptReply("/accept", Reply::error(11, "Card jam"));
    QSignalSpy removed(&lane().issuer, &CardIssuer::cardRemoved);
    // Nobody takes the card, so the 1-second collect time-out runs out and the issuer sends accept
    // to draw it back.
    auto outcome = lane().settle(lane().issuer.presentCard(1));
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->value.error, QString("Card not collected"));
    QVERIFY(!outcome->value.tag);
    QVERIFY(lane().sync());
    QCOMPARE(lane().requests, (QStringList { "dispenser/eject", "dispenser/accept" }));
    QCOMPARE(lane().errorLines(), errorLines);
    // cardRemoved never fires for a card the driver did not take.
    QCOMPARE(removed.count(), 0);
    // A failed retract leaves the card in the mouth. A successful one puts it back on the reader,
    // and the issuer reports the reason Card on RFID.
    if (retractFails) {
        QCOMPARE(lane().path().mouthCard(), tag->uid());
    } else {
        QCOMPARE(lane().path().rfidCard(), tag->uid());
        QCOMPARE(lane().issuer.reason(), QString("Card on RFID"));
        QVERIFY(lane().log.contains("[CardIssuer] Retracted card : " + tag->uid()));
    }
    // Neither case counts as a failure.
    QCOMPARE(lane().issuer.failCount(), 0);
}

void tst_CardIssuerDispensing::twoHandOversInARow()
{
    QSignalSpy removed(&lane().issuer, &CardIssuer::cardRemoved);
    QStringList handed;
    // Each round prepares, issues and hands over a new card, so the second round starts from the
    // state the first one left.
    for (int round = 0; round < 2; ++round) {
        const Tag::Ptr tag = prepare();
        QVERIFY(tag);
        auto card = CardLaneFixture::entryCard(12);
        card->setUid(tag->uid());
        QCOMPARE(lane().settle(lane().issuer.issueCard(card))->state, 1);
        auto outcome = handOver(2);
        QCOMPARE(outcome->state, 1);
        QCOMPARE(outcome->value.error, QString());
        handed.append(tag->uid());
        // Polled so the check does not rely on cardRemoved arriving before the presentation
        // settles.
        QTRY_COMPARE_WITH_TIMEOUT(removed.count(), round + 1, TestTime::signal());
        QCOMPARE(removed.at(round).at(0).value<Tag::Ptr>()->uid(), tag->uid());
    }
    // Two different cards were dispensed, and the hand holds both in hand-over order.
    QVERIFY(handed.at(0) != handed.at(1));
    QVERIFY(lane().sync());
    QCOMPARE(lane().path().hand(), handed);
    QCOMPARE(removed.count(), 2);
    QCOMPARE(lane().issuer.state(), CardIssuer::Ready);
    QCOMPARE(lane().errorLines(), QStringList());
}

void tst_CardIssuerDispensing::issueWithoutCardPreparesFirst()
{
    // With no current card, issueCard first runs a full preparation with a single warning, then
    // the full issue sequence.
    QVERIFY(!lane().issuer.currCard());
    auto card = CardLaneFixture::entryCard(3);
    lane().stampPreparedUid(card);
    QSignalSpy prepared(&lane().issuer, &CardIssuer::cardPrepared);
    auto outcome = lane().settle(lane().issuer.issueCard(card));
    QCOMPARE(outcome->state, 1);
    QCOMPARE(prepared.count(), 1);
    QCOMPARE(outcome->value.tag->uid(), lane().path().rfidCard());
    QCOMPARE(lane().requests,
        (QStringList { "dispenser/issue", "rfid/enable", "rfid/disable", "rfid/enable", "rfid/card/create",
            "rfid/card/write", "rfid/disable" }));
    QCOMPARE(lane().log.texts(QtWarningMsg).filter("[CardIssuer]"),
        QStringList { "[CardIssuer] WARN: Card not present. Preparing." });
    QCOMPARE(lane().errorLines(), QStringList());
}

void tst_CardIssuerDispensing::issueFailureDisposes_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<int>("failCount");

    // The built-in preparation's read fails and disposes once, counting one failure; the failed
    // issue then disposes again and counts a second, giving 2 disposes and a count of 2.
    QTest::newRow("preparation read fails")
        << "prepare-enable"
        << "RFID enable failed : Reader fault"
        << QStringList { "dispenser/issue", "rfid/enable", "dispenser/dispose", "dispenser/dispose" } << 2;
    // A jammed path fails the issue before any other request, yet a dispose is still sent and one
    // failure counted.
    QTest::newRow("issuer in error") << "jammed"
                                     << "Dispenser jammed" << QStringList { "dispenser/dispose" } << 1;
    // The issue-13 failure inside the built-in preparation does count here, unlike a plain
    // prepare, because the failed issue disposes and counts.
    QTest::newRow("preparation move fails")
        << "issue-13"
        << "Issue failed : Cartridge empty" << QStringList { "dispenser/issue", "dispenser/dispose" } << 1;
    // A write failure comes after every earlier reader step; no failure row disables the reader
    // before disposing.
    const QStringList created { "rfid/enable", "rfid/card/create", "rfid/card/write", "dispenser/dispose" };
    QTest::newRow("enable fails") << "enable"
                                  << "RFID enable failed : Reader fault"
                                  << QStringList { "rfid/enable", "dispenser/dispose" } << 1;
    QTest::newRow("card search fails")
        << "search"
        << "Card search failed : Timeout" << QStringList { "rfid/enable", "dispenser/dispose" } << 1;
    QTest::newRow("create fails") << "create"
                                  << "Create card failed : Card is locked"
                                  << QStringList { "rfid/enable", "rfid/card/create", "dispenser/dispose" }
                                  << 1;
    QTest::newRow("write fails") << "write"
                                 << "Write card failed : Write error" << created << 1;
}

void tst_CardIssuerDispensing::issueFailureDisposes()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QFETCH(QStringList, requests);
    QFETCH(int, failCount);

    auto card = CardLaneFixture::entryCard(3);
    // Faults that strike during the issue's own preparation start with no card, and so do the
    // jammed and code-13 rows. The other rows prepare first and give the card data the prepared
    // uid.
    const bool preparedBefore = !fault.startsWith("prepare") && fault != "jammed" && fault != "issue-13";
    if (preparedBefore) {
        const Tag::Ptr tag = prepare();
        QVERIFY(tag);
        card->setUid(tag->uid());
    } else {
        lane().stampPreparedUid(card);
    }
    if (fault == "prepare-enable" || fault == "enable")
        lane().rfidSim().scriptReply("/enable", Reply::error("Reader fault"));
    else if (fault == "jammed")
        lane().path().setJammed(true);
    else if (fault == "issue-13")
        lane().dispenserSim().scriptReply("/issue", Reply::error(13, "Cartridge empty"));
    else if (fault == "search")
        lane().rfidSim().setFoundDelayMs(3000);
    else if (fault == "create")
        lane().rfidSim().scriptReply("/card/create", Reply::error("Card is locked"));
    else if (fault == "write")
        lane().rfidSim().scriptReply("/card/write", Reply::error("Write error"));
    // Syncing and clearing after arming the fault leaves only the issue's own traffic in the list.
    QVERIFY(lane().sync());
    lane().requests.clear();

    // When the caller hears of the failure, the disposal has begun and is counted.
    int countSeenByCaller = -1;
    CardIssuer* issuer = &lane().issuer;
    auto issue = lane().issuer.issueCard(card);
    // The fail handler records failCount at the moment the caller is told, to prove the counter
    // was already raised by then.
    issue.fail([&countSeenByCaller, issuer](Result) { countSeenByCaller = issuer->failCount(); });
    auto outcome = lane().settle(issue);
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->value.error, error);
    QVERIFY(!outcome->value.tag);
    QCOMPARE(countSeenByCaller, failCount);
    // The dispose may be sent after the failure settles, so its count is polled before the full
    // list is compared.
    QTRY_COMPARE_WITH_TIMEOUT(
        lane().requests.count("dispenser/dispose"), requests.count("dispenser/dispose"), TestTime::signal());
    QVERIFY(lane().sync());
    QCOMPARE(lane().requests, requests);
    QCOMPARE(lane().issuer.failCount(), failCount);
    // Only a card prepared beforehand is sure to be in the bin, and it is the only one.
    if (preparedBefore)
        QCOMPARE(lane().path().bin().size(), 1);
}

void tst_CardIssuerDispensing::creationResetsCounterBeforeDisable()
{
    // Two failures are recorded up front, and prepare must leave them in place.
    QVERIFY(lane().countFailures(2));
    const Tag::Ptr tag = prepare();
    QVERIFY(tag);
    QCOMPARE(lane().issuer.failCount(), 2);
    // The disable is scripted to go unanswered, so the issue cannot settle until the issuer gives
    // up on it.
    lane().rfidSim().scriptReply("/disable", Reply::lost());

    auto card = CardLaneFixture::entryCard(8);
    card->setUid(tag->uid());
    auto outcome = Outcome<Result>::watch(lane().issuer.issueCard(card));
    // Once the disable is on the wire the counter is already 0 while the issue is still pending,
    // so the reset comes after writing and before disabling.
    QTRY_VERIFY_WITH_TIMEOUT(lane().requests.contains("rfid/disable"), TestTime::signal());
    QCOMPARE(lane().issuer.failCount(), 0);
    QCOMPARE(outcome->state, 0);
    QVERIFY(lane().log.contains("[CardIssuer] Reset fail counter : 0"));

    // The disable is never answered: the card is written, so the issue still succeeds.
    QTRY_COMPARE_WITH_TIMEOUT(outcome->state, 1, TestTime::signal());
    QCOMPARE(outcome->value.tag->uid(), tag->uid());
    // The disable's Timeout is the only error, and the written card is not disposed.
    QCOMPARE(lane().errorLines(), QStringList { "ERROR: RFID disable failed : Timeout" });
    QVERIFY(!lane().requests.contains("dispenser/dispose"));
}

void tst_CardIssuerDispensing::disableFailureStillSettles_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("requests");
    QTest::newRow("prepare") << "prepare" << QStringList { "dispenser/issue", "rfid/enable", "rfid/disable" };
    // With the reader already in CardFound and holding an active card, preparing skips issue and
    // enable and only disables.
    QTest::newRow("prepare, reader already found the card")
        << "prepare-found" << QStringList { "rfid/disable" };
    QTest::newRow("issue") << "issue"
                           << QStringList { "rfid/enable", "rfid/card/create", "rfid/card/write",
                                  "rfid/disable" };
}

void tst_CardIssuerDispensing::disableFailureStillSettles()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, requests);

    QString uid;
    auto card = CardLaneFixture::entryCard(8);
    if (operation == "issue") {
        const Tag::Ptr tag = prepare();
        QVERIFY(tag);
        uid = tag->uid();
        card->setUid(uid);
    } else if (operation == "prepare-found") {
        uid = lane().placeBlankAtRfid();
        QVERIFY(!uid.isEmpty());
        // The blank card makes readCard fail, yet the reader is left in CardFound with an active
        // card, which is the start condition of this row.
        QCOMPARE(lane().settle(lane().issuer.readCard())->state, 2); // blank: found, then not readable
        QTRY_VERIFY_WITH_TIMEOUT(
            lane().rfid.state() == manager::RFID::CardFound && lane().rfid.activeCard(), TestTime::signal());
        QVERIFY(lane().sync());
        lane().requests.clear();
        lane().log.clear();
    }
    // Every row gets a refused disable, which must not turn its resolved outcome into a failure.
    lane().rfidSim().scriptReply("/disable", Reply::error("Reader busy"));

    auto outcome
        = lane().settle(operation == "issue" ? lane().issuer.issueCard(card) : lane().issuer.prepareCard());
    // In the plain prepare row the uid is only known once the card has been issued onto the
    // reader.
    if (uid.isEmpty())
        uid = lane().path().rfidCard();
    QCOMPARE(outcome->state, 1);
    QCOMPARE(outcome->value.error, QString());
    QVERIFY(outcome->value.tag);
    QCOMPARE(outcome->value.tag->uid(), uid);
    QVERIFY(lane().sync());
    QCOMPARE(lane().requests, requests);
    QCOMPARE(lane().errorLines(), QStringList { "ERROR: RFID disable failed : Reader busy" });
    // The success line for disabling is absent, yet failCount stays 0 and the card stays on the
    // reader.
    QVERIFY(!lane().log.contains("[CardIssuer] RFID disabled"));
    QCOMPARE(lane().issuer.failCount(), 0);
    QCOMPARE(lane().path().rfidCard(), uid);
}

void tst_CardIssuerDispensing::readerFoundWithoutTag()
{
    // The reader claims a card without having announced one.
    QVERIFY(!lane().placeBlankAtRfid().isEmpty());
    // After the forced state the manager must report CardFound while holding no active card.
    lane().rfidSim().forceState(3);
    QTRY_COMPARE_WITH_TIMEOUT(lane().rfid.state(), manager::RFID::CardFound, TestTime::signal());
    QVERIFY(!lane().rfid.activeCard());
    lane().requests.clear();

    auto outcome = lane().settle(lane().issuer.readCardUid());
    QCOMPARE(outcome->state, 1);
    QVERIFY(!outcome->value.tag);
    QVERIFY(lane().log.contains("[CardIssuer] Card already present : <none>"));
    QCOMPARE(lane().requests, QStringList { "rfid/disable" });
}

void tst_CardIssuerDispensing::updatingReaderMovesNoCard()
{
    // A card moved onto a reader that refuses to read would only go to the bin.
    const int cartridge = lane().path().cartridgeCount();
    lane().rfidSim().setUpdating(true);
    // An updating reader puts the issuer into Init, with RFID updating as the reason.
    QTRY_COMPARE_WITH_TIMEOUT(lane().issuer.state(), CardIssuer::Init, TestTime::signal());
    QCOMPARE(lane().issuer.reason(), QString("RFID updating"));
    lane().log.clear();
    // Each refusal is checked right after watch with no waiting, so preparing is turned down at
    // once, three times in a row.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto refused = Outcome<Result>::watch(lane().issuer.prepareCard());
        QCOMPARE(refused->state, 2);
        QCOMPARE(refused->value.error, QString("RFID updating"));
        QVERIFY(!refused->value.tag);
    }
    // reached is awaited for both simulators before the empty request lists are taken as proof
    // that nothing was sent.
    QVERIFY(reached(lane().rig.mqtt, lane().dispenserSim()));
    QVERIFY(reached(lane().rig.mqtt, lane().rfidSim()));
    QVERIFY(lane().dispenserSim().requests("/issue").isEmpty());
    QVERIFY(lane().dispenserSim().requests("/dispose").isEmpty());
    QVERIFY(lane().rfidSim().requests("/enable").isEmpty());
    QCOMPARE(lane().path().cartridgeCount(), cartridge);
    QVERIFY(lane().path().rfidCard().isEmpty());
    QVERIFY(lane().path().bin().isEmpty());
    QCOMPARE(lane().issuer.failCount(), 0);
    QCOMPARE(lane().errorLines(), QStringList());
    QCOMPARE(lane().issuer.state(), CardIssuer::Init);

    // The reader back: preparing works again.
    lane().rfidSim().setUpdating(false);
    // Once the update ends the issuer is Ready again, and preparing takes exactly one card from
    // the cartridge and bins none.
    QTRY_COMPARE_WITH_TIMEOUT(lane().issuer.state(), CardIssuer::Ready, TestTime::signal());
    auto prepared = lane().settle(lane().issuer.prepareCard());
    QCOMPARE(prepared->state, 1);
    QVERIFY(prepared->value.tag);
    QCOMPARE(prepared->value.tag->uid(), lane().path().rfidCard());
    QCOMPARE(lane().path().cartridgeCount(), cartridge - 1);
    QVERIFY(lane().path().bin().isEmpty());
}

void tst_CardIssuerDispensing::cardAnnouncedBeforeEnableReply()
{
    // The reader announces the card under its field before it answers "/enable": preparing and
    // creating the card find it all the same, and nothing goes to the bin.
    lane().rfidSim().setRacy(true);
    auto prepared = lane().settle(lane().issuer.prepareCard());
    QCOMPARE(prepared->value.error, QString());
    QCOMPARE(prepared->state, 1);
    QVERIFY(prepared->value.tag);
    const QString uid = lane().path().rfidCard();
    QCOMPARE(prepared->value.tag->uid(), uid);
    QCOMPARE(lane().issuer.currCard(), prepared->value.tag);
    // The racy announcement changes neither the preparation's requests nor, further on, the
    // issue's.
    QCOMPARE(lane().requests, (QStringList { "dispenser/issue", "rfid/enable", "rfid/disable" }));
    lane().requests.clear();

    auto card = CardLaneFixture::entryCard(4711);
    card->setUid(uid);
    auto issued = lane().settle(lane().issuer.issueCard(card));
    QCOMPARE(issued->value.error, QString());
    QCOMPARE(issued->state, 1);
    QCOMPARE(issued->value.tag->uid(), uid);
    QCOMPARE(lane().requests,
        (QStringList { "rfid/enable", "rfid/card/create", "rfid/card/write", "rfid/disable" }));
    // The data was written to the announced card, and no card went to the bin.
    QCOMPARE(lane().path().card(uid).data.value("info").toObject().value("customsId").toInt(), 4711);
    QVERIFY(lane().sync());
    QVERIFY(lane().path().bin().isEmpty());
    QCOMPARE(lane().issuer.failCount(), 0);
    QCOMPARE(lane().errorLines(), QStringList());
}

void tst_CardIssuerDispensing::sensorReportedBeforeReply()
{
    // The dispenser reports the moved card before it answers the request.
    lane().dispenserSim().setRacy(true);
    const Tag::Ptr tag = prepare();
    QVERIFY(tag);
    // handOver takes the card on cardEjected, so the early sensor report must not keep the
    // presentation from resolving.
    auto handed = handOver(2);
    QCOMPARE(handed->value.error, QString());
    QCOMPARE(handed->state, 1);

    // The second card is presented with nobody taking it; it is not collected and goes back to the
    // reader, logging the same two errors as a successful retract.
    const Tag::Ptr second = prepare();
    QVERIFY(second);
    auto refused = lane().settle(lane().issuer.presentCard(1));
    QCOMPARE(refused->value.error, QString("Card not collected"));
    QVERIFY(lane().sync());
    QCOMPARE(lane().path().rfidCard(), second->uid());
    QCOMPARE(lane().errorLines(), (QStringList { "ERROR: Card not collected", "ERROR: Card not collected" }));
}

// The driver's fingers are at the slot: the card is taken as soon as it reaches the mouth, and
// its removal may be reported before the eject's answer. The card is collected either way, well
// within the collect time-out.
void tst_CardIssuerDispensing::cardTakenBeforeEjectReply_data()
{
    QTest::addColumn<bool>("racy");
    QTest::newRow("reported after the answer") << false;
    QTest::newRow("reported before the answer") << true;
}

void tst_CardIssuerDispensing::cardTakenBeforeEjectReply()
{
    QFETCH(bool, racy);
    lane().dispenserSim().setRacy(racy);
    const Tag::Ptr tag = prepare();
    QVERIFY(tag);
    CardPath& path = lane().path();
    // Takes the card on any path change that shows it in the mouth, independent of the issuer's
    // signals and of when the eject is answered.
    const QMetaObject::Connection snatch = connect(&path, &CardPath::changed, this, [&path] {
        if (path.cardInMouth())
            path.takeCard();
    });
    // A collect time-out that the settling bound does not reach.
    auto presented = lane().settle(lane().issuer.presentCard(600));
    // Disconnected before the checks, since the lambda holds a reference into the fixture's path.
    disconnect(snatch);
    QCOMPARE(presented->value.error, QString());
    QCOMPARE(presented->state, 1);
    QVERIFY(path.hand().contains(tag->uid()));
    QVERIFY(lane().log.contains("[CardIssuer] Card collected successfully"));
}

void tst_CardIssuerDispensing::sensorTimedFromReply()
{
    QVERIFY(prepare());
    // The answer takes longer than the sensor wait; the wait starts with it.
    lane().dispenserSim().scriptReply("/eject", Reply::delayed(CardLaneFixture::sensorTimeoutMs() + 300));
    auto outcome = lane().settle(lane().issuer.eject());
    QCOMPARE(outcome->value.error, QString());
    QCOMPARE(outcome->state, 1);
    QVERIFY(lane().log.contains("[CardIssuer] Card ejected successfully"));
}

void tst_CardIssuerDispensing::missingCardsNeverDereferenced()
{
    auto created = lane().settle(lane().issuer.createCard(Card::Ptr()));
    QCOMPARE(created->state, 2);
    QCOMPARE(created->value.error, QString("Create card failed : No card to write"));
    QVERIFY(lane().log.contains("[CardIssuer] Creating card : <none>"));

    auto disposed = lane().settle(lane().issuer.dispose(true));
    QCOMPARE(disposed->state, 2);
    QCOMPARE(disposed->value.error, QString("Dispose failed : No card at RFID position"));
    QVERIFY(lane().log.contains("[CardIssuer] Disposing card : <none>"));

    auto retracted = lane().settle(lane().issuer.retract());
    QCOMPARE(retracted->state, 2);
    QCOMPARE(retracted->value.error, QString("Accept failed : No card in mouth"));
    QVERIFY(lane().log.contains("[CardIssuer] Retracting card : <none>"));

    // Issuing without card data throws the prepared card away like any failed issue.
    QVERIFY(lane().sync());
    lane().requests.clear();
    // With no current card the issue prepares first (issue, enable, disable), then fails on the
    // null data, disposes the card and counts one failure.
    auto issued = lane().settle(lane().issuer.issueCard(Card::Ptr()));
    QCOMPARE(issued->state, 2);
    QCOMPARE(issued->value.error, QString("Create card failed : No card to write"));
    QVERIFY(lane().sync());
    QCOMPARE(lane().requests,
        (QStringList { "dispenser/issue", "rfid/enable", "rfid/disable", "dispenser/dispose" }));
    QCOMPARE(lane().issuer.failCount(), 1);
}

void tst_CardIssuerDispensing::issuerGoneBeforeReplies()
{
    // A blank on the reader lets both ejects below find a card to push out.
    QVERIFY(!lane().placeBlankAtRfid().isEmpty());
    QSignalSpy replied(&lane().dispenserSim(), &SimService::replied);
    // The 200 ms delay lets the issuer be destroyed before either reply comes back.
    lane().dispenserSim().scriptReply("/eject", Reply::delayed(200));
    // A second issuer on the fixture's reader and dispenser, so destroying it leaves the fixture's
    // own issuer in place.
    auto second = std::make_unique<CardIssuer>(lane().rfid, lane().dispenser);
    auto ejected = Outcome<Result>::watch(second->eject());
    auto presented = Outcome<Result>::watch(second->presentCard(1));
    // eject and presentCard each send an eject; the test waits for both before destroying the
    // issuer.
    QTRY_COMPARE_WITH_TIMEOUT(lane().requests.count("dispenser/eject"), 2, TestTime::signal());
    second.reset();

    // The replies and the sensor change reach nobody; nothing settles, nothing crashes.
    QTRY_COMPARE_WITH_TIMEOUT(replied.count(), 2, TestTime::signal());
    // cardInMouth confirms the sensor change also arrived after the issuer was gone.
    QTRY_VERIFY_WITH_TIMEOUT(lane().dispenser.cardInMouth(), TestTime::signal());
    QVERIFY(lane().sync());
    // Both outcomes stay pending, since no reply was delivered to a destroyed issuer.
    QCOMPARE(ejected->state, 0);
    QCOMPARE(presented->state, 0);
    QCOMPARE(lane().requests, (QStringList { "dispenser/eject", "dispenser/eject" }));
}

// Builds a main without a GUI application; the moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_CardIssuerDispensing)
#include "tst_CardIssuerDispensing.moc"
