/*
 * Integration tests for manager::CardIssuer on a simulated card lane set to the dispenser's
 * collection model. init() gives each test, and each data row, a fresh CardLaneFixture.
 * lane().requests records the service paths called, in order; lane().log records the issuer's log
 * lines; path() shows where simulated cards sit. Issuer calls return a deferred result, which the
 * tests resolve through settle() or watch with Outcome::watch. They then check the state (1 with
 * an empty error, 2 with an error text), the tag, emitted signals, requests and the card's final
 * position. insertAndRead() brings the lane to a read card and clears the records, so later checks
 * see only the operation under test.
 */
#include "CardLaneFixture.h"
#include "support/TestTime.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

using manager::CardIssuer;
using Result = CardIssuer::Result;
using Reply = SimService::Reply;

namespace {
// Uid of the driver's card in every scenario; reads, returns and disposal are checked against it.
const QString DriverUid = QStringLiteral("04A1B2C3D4E5F6");
}

class tst_CardIssuerAccepting : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void insertedCardReadAndReturned();
    void unknownTemplateIsInvalid();
    void insertedCardNotFound();
    void unreadableCardReported_data();
    void unreadableCardReported();
    void acceptCard_data();
    void acceptCard();
    void waitInserted_data();
    void waitInserted();
    void waitCardInRfid_data();
    void waitCardInRfid();
    void unannouncedCardReadOnce_data();
    void unannouncedCardReadOnce();
    void cardAnnouncedBeforeEnableReply();
    void acceptanceSwitch_data();
    void acceptanceSwitch();
    void returnCardFailures_data();
    void returnCardFailures();
    void disableFailureStillSettles_data();
    void disableFailureStillSettles();
    void collectCard();
    void writeWithoutCard();

private:
    // Valid only between init() and cleanup(), while m_lane is set.
    CardLaneFixture& lane() { return *m_lane; }
    // Acceptance on, the driver's card inserted and read; the logs start empty after it.
    Card::Ptr insertAndRead(int customsId = 77);

    // Rebuilt in init() and destroyed in cleanup(), so scripted replies, delays, cards and records
    // never carry over between tests.
    std::unique_ptr<CardLaneFixture> m_lane;
};

void tst_CardIssuerAccepting::init()
{
    m_lane = std::make_unique<CardLaneFixture>();
    // The model is set before start() so the lane comes up with it; start() must succeed or the
    // test fails at once.
    m_lane->rig.services.setModel(DispenserService::CollectionModel);
    QVERIFY(m_lane->start());
}

void tst_CardIssuerAccepting::cleanup()
{
    m_lane.reset();
}

// Returns a null pointer on any failed step instead of failing itself, so callers check the result
// with QVERIFY.
Card::Ptr tst_CardIssuerAccepting::insertAndRead(int customsId)
{
    // State 1 means the enable request succeeded.
    if (lane().settle(lane().issuer.enableAccept())->state != 1)
        return Card::Ptr();
    // The spy is attached before insertion so an early cardInserted is not missed.
    QSignalSpy inserted(&lane().issuer, &CardIssuer::cardInserted);
    if (!lane().path().insertCard(CardLaneFixture::zelkCard(DriverUid, customsId, 3)))
        return Card::Ptr();
    // sync() lets pending traffic finish before the records are cleared, so requests from the read
    // do not leak into the caller's checks.
    if (!inserted.wait(TestTime::signal()) || !lane().sync())
        return Card::Ptr();
    lane().requests.clear();
    lane().log.clear();
    // The card is the first argument of the first cardInserted emission.
    return inserted.at(0).at(0).value<Card::Ptr>();
}

void tst_CardIssuerAccepting::insertedCardReadAndReturned()
{
    auto enabled = lane().settle(lane().issuer.enableAccept());
    QCOMPARE(enabled->state, 1);
    QVERIFY(!enabled->value.tag);
    // Enabling acceptance touches only the dispenser; the reader is not enabled until a card
    // arrives.
    QCOMPARE(lane().requests, QStringList { "dispenser/accept/enable" });
    QVERIFY(lane().path().isAcceptEnabled());
    QVERIFY(lane().log.contains("[CardIssuer] Enabling automatic card acceptance"));
    lane().requests.clear();

    QSignalSpy inserted(&lane().issuer, &CardIssuer::cardInserted);
    QVERIFY(lane().path().insertCard(CardLaneFixture::zelkCard(DriverUid, 77, 3)));
    QVERIFY(inserted.wait(TestTime::signal()));
    const Card::Ptr card = inserted.at(0).at(0).value<Card::Ptr>();
    const auto zelk = card.dynamicCast<ZELKv1Card>();
    QVERIFY(zelk);
    QCOMPARE(zelk->uid(), DriverUid);
    QCOMPARE(zelk->customsId(), 77);
    QCOMPARE(zelk->usageCounter(), 3);
    QCOMPARE(zelk->usageLogs().size(), 1);
    QCOMPARE(lane().issuer.currCard(), Tag::Ptr(card));
    // An insertion makes the issuer enable the reader and then read the card, in that order.
    QCOMPARE(lane().requests, (QStringList { "rfid/enable", "rfid/card/read" }));
    const QJsonObject read = lane().rfidSim().requests("/card/read").at(0).params;
    // The read asks for any template with one usage log and no top-up logs. That is why one log
    // entry comes back although the counter is 3.
    QCOMPARE(read, (QJsonObject { { "template", "auto" }, { "usageLogs", 1 }, { "topupLogs", 0 } }));
    QVERIFY(lane().log.contains("[CardIssuer] Card inserted"));
    QVERIFY(lane().log.contains("[CardIssuer] Card read successfully : uid=" + DriverUid + " name=ZELKv1"));
    // The reader stays on after a read.
    QCOMPARE(lane().rfid.state(), manager::RFID::CardFound);
    QCOMPARE(lane().issuer.reason(), QString("Card on RFID"));
    lane().requests.clear();

    QSignalSpy ejected(&lane().issuer, &CardIssuer::cardEjected);
    // Returning writes the card, disables the reader and then ejects, as the request list below
    // shows.
    auto returned = lane().settle(lane().issuer.returnCard(card));
    QCOMPARE(returned->value.error, QString());
    QCOMPARE(returned->state, 1);
    QCOMPARE(returned->value.tag->uid(), DriverUid);
    QCOMPARE(ejected.count(), 1);
    QVERIFY(lane().sync());
    QCOMPARE(lane().requests, (QStringList { "rfid/card/write", "rfid/disable", "dispenser/eject" }));
    // The card ends in the mouth, its stored customsId is unchanged, and the issuer's reason text
    // follows the card.
    QCOMPARE(lane().path().mouthCard(), DriverUid);
    const CardMemory memory = lane().path().card(DriverUid);
    QCOMPARE(memory.data.value("info").toObject().value("customsId").toInt(), 77);
    QCOMPARE(memory.usageLog.size(), 1);
    QCOMPARE(lane().issuer.reason(), QString("Card in Mouth"));

    QSignalSpy removed(&lane().issuer, &CardIssuer::cardRemoved);
    // Taking the card from the mouth emits cardRemoved carrying the same uid.
    QVERIFY(lane().path().takeCard());
    QVERIFY(removed.wait(TestTime::signal()));
    QCOMPARE(removed.at(0).at(0).value<Tag::Ptr>()->uid(), DriverUid);
    QCOMPARE(lane().errorLines(), QStringList());
    // The whole sequence produced one insertion and no error lines.
    QCOMPARE(inserted.count(), 1);
}

void tst_CardIssuerAccepting::unknownTemplateIsInvalid()
{
    QCOMPARE(lane().settle(lane().issuer.enableAccept())->state, 1);
    QSignalSpy inserted(&lane().issuer, &CardIssuer::cardInserted);
    QSignalSpy unusable(&lane().issuer, &CardIssuer::cardUnusable);
    const CardMemory foreign = CardMemory::fromJson(QJsonObject { { "uid", DriverUid }, { "type", 0x8 },
        { "template", "TRANSITv2" }, { "data", QJsonObject { { "a", 1 } } } });
    QVERIFY(lane().path().insertCard(foreign));
    QTRY_VERIFY_WITH_TIMEOUT(
        lane().log.contains("[CardIssuer] ERROR: Invalid card : uid=<none>"), TestTime::signal());
    QVERIFY(lane().sync());
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(lane().errorLines(), QStringList { "ERROR: Invalid card : uid=<none>" });
    // Reported to whoever must hand it back; the issuer itself moves nothing.
    QCOMPARE(unusable.count(), 1);
    QCOMPARE(unusable.at(0).at(0).toString(), QString("Invalid card : uid=<none>"));
    // The issuer stops reading, leaves the card on the reader and sends no eject.
    QVERIFY(!lane().issuer.isReadingInserted());
    QCOMPARE(lane().path().rfidCard(), DriverUid);
    QCOMPARE(lane().issuer.reason(), QString("Card on RFID"));
    QVERIFY(!lane().requests.contains("dispenser/eject"));
}

void tst_CardIssuerAccepting::insertedCardNotFound()
{
    // A find delay of 3000 ms makes the reader report a find timeout before the card is found.
    lane().rfidSim().setFoundDelayMs(3000);
    QCOMPARE(lane().settle(lane().issuer.enableAccept())->state, 1);
    QSignalSpy inserted(&lane().issuer, &CardIssuer::cardInserted);
    QSignalSpy unusable(&lane().issuer, &CardIssuer::cardUnusable);
    QVERIFY(lane().path().insertCard(CardLaneFixture::zelkCard(DriverUid, 77, 3)));
    QTRY_VERIFY_WITH_TIMEOUT(lane().issuer.isReadingInserted(), TestTime::signal());
    QTRY_VERIFY_WITH_TIMEOUT(
        lane().log.contains("[CardIssuer] ERROR: Read card failed : "), TestTime::signal());
    QCOMPARE(unusable.count(), 1);
    QCOMPARE(unusable.at(0).at(0).toString(), QString("Read card failed : Failed to find card : Timeout"));
    QVERIFY(!lane().issuer.isReadingInserted());
    // The reader failure is logged first, then again wrapped in the "Read card failed : " prefix
    // that cardUnusable also carries.
    QCOMPARE(lane().errorLines(),
        (QStringList { "ERROR: Failed to find card : Timeout",
            "ERROR: Read card failed : Failed to find card : Timeout" }));
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(lane().path().rfidCard(), DriverUid);
    // The issuer stays Busy while the unreadable card remains on the reader.
    QCOMPARE(lane().issuer.state(), CardIssuer::Busy);
    QCOMPARE(lane().issuer.reason(), QString("Card on RFID"));
}

// A blank unformatted card and a scripted read error both end in cardUnusable, each with its own
// wrapped reason.
void tst_CardIssuerAccepting::unreadableCardReported_data()
{
    QTest::addColumn<bool>("blank");
    QTest::addColumn<QString>("reason");
    QTest::newRow("blank card") << true << "Read card failed : Failed to read card : Card is not formatted";
    QTest::newRow("read error") << false << "Read card failed : Failed to read card : Read error";
}

void tst_CardIssuerAccepting::unreadableCardReported()
{
    QFETCH(bool, blank);
    QFETCH(QString, reason);
    QCOMPARE(lane().settle(lane().issuer.enableAccept())->state, 1);
    QSignalSpy inserted(&lane().issuer, &CardIssuer::cardInserted);
    QSignalSpy unusable(&lane().issuer, &CardIssuer::cardUnusable);
    QString uid = DriverUid;
    if (blank) {
        uid = lane().path().newBlankCard();
        QVERIFY(lane().path().insertCard(uid));
    } else {
        lane().rfidSim().scriptReply("/card/read", SimService::Reply::error(QStringLiteral("Read error")));
        QVERIFY(lane().path().insertCard(CardLaneFixture::zelkCard(DriverUid, 77, 3)));
    }
    // step() is used as the wait for the unusable report here, rather than signal().
    QVERIFY(unusable.wait(TestTime::step()));
    QVERIFY(lane().sync());
    QCOMPARE(unusable.at(0).at(0).toString(), reason);
    QVERIFY(lane().log.contains("[CardIssuer] ERROR: " + reason));
    QCOMPARE(unusable.count(), 1);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(lane().path().rfidCard(), uid);
    QVERIFY(!lane().requests.contains("dispenser/eject"));
}

// Five scenarios; an empty error column means the call must succeed.
void tst_CardIssuerAccepting::acceptCard_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("error");
    QTest::newRow("card already in the mouth") << "mouth"
                                               << "";
    QTest::newRow("card inserted while waiting") << "insert"
                                                 << "";
    QTest::newRow("card drawn in before acceptance is confirmed") << "early"
                                                                  << "";
    QTest::newRow("no card") << "none"
                             << "Timeout";
    QTest::newRow("acceptance refused") << "refused"
                                        << "Device not active";
}

void tst_CardIssuerAccepting::acceptCard()
{
    QFETCH(QString, scenario);
    QFETCH(QString, error);

    if (scenario == "mouth")
        QVERIFY(!lane().placeBlankInMouth().isEmpty());
    else if (scenario == "early")
        lane().dispenserSim().scriptReply("/accept/enable", Reply::delayed(500));
    else if (scenario == "refused")
        lane().dispenserSim().scriptReply("/accept/enable", Reply::error(10, "Device not active"));
    lane().requests.clear();

    QElapsedTimer elapsed;
    elapsed.start();
    // A card already in the mouth needs no wait: a long time-out shows it is not used.
    const int seconds = scenario == "mouth" ? 30 : 1;
    // watch records the result without waiting, so the test can move cards while the call is
    // pending.
    auto accepted = Outcome<Result>::watch(lane().issuer.acceptCard(seconds));
    if (scenario == "early") {
        QTRY_VERIFY_WITH_TIMEOUT(lane().requests.contains("dispenser/accept/enable"), TestTime::signal());
        // The sensor report goes out well before the delayed answer.
        lane().path().placeAtRfid(lane().path().newBlankCard());
    } else if (scenario == "insert") {
        QTRY_VERIFY_WITH_TIMEOUT(lane().path().isAcceptEnabled(), TestTime::signal());
        QVERIFY(lane().path().insertCard(CardLaneFixture::zelkCard(DriverUid, 77, 3)));
    }
    QTRY_VERIFY_WITH_TIMEOUT(accepted->state != 0, TestTime::signal());

    QCOMPARE(accepted->value.error, error);
    QCOMPARE(accepted->state, error.isEmpty() ? 1 : 2);
    // settled counts resolutions: exactly one, even when card events and the timeout race.
    QCOMPARE(accepted->settled, 1);
    // Every scenario, the mouth one included, first asks the dispenser to enable acceptance.
    QCOMPARE(lane().requests.at(0), QString("dispenser/accept/enable"));
    if (scenario == "none") {
        // TestTime::earliest gives tolerance on the one-second timeout.
        QVERIFY(elapsed.elapsed() >= TestTime::earliest(1000));
        // A timeout does not switch acceptance off again.
        QVERIFY(lane().path().isAcceptEnabled());
        QCOMPARE(lane().errorLines(), QStringList { "ERROR: Timeout" });
    }
    if (scenario == "refused") {
        // A refused enable fails before any waiting starts, so the waiting line is never logged.
        QVERIFY(!lane().log.contains("Waiting for card to be placed on Rfid"));
        QCOMPARE(lane().errorLines(), QStringList { "ERROR: Device not active" });
    } else {
        QVERIFY(lane().log.contains(
            QStringLiteral("[CardIssuer] Waiting for card to be placed on Rfid : timeout=%1 sec")
                .arg(seconds)));
    }
}

void tst_CardIssuerAccepting::waitInserted_data()
{
    QTest::addColumn<bool>("insert");
    QTest::newRow("card inserted and read") << true;
    QTest::newRow("nothing inserted") << false;
}

void tst_CardIssuerAccepting::waitInserted()
{
    QFETCH(bool, insert);
    QCOMPARE(lane().settle(lane().issuer.enableAccept())->state, 1);
    // Three seconds leaves room for insertion and read; one second keeps the miss case short.
    // Either way the timeout appears in the log line.
    auto waited = Outcome<Result>::watch(lane().issuer.waitInserted(insert ? 3 : 1));
    if (insert)
        QVERIFY(lane().path().insertCard(CardLaneFixture::zelkCard(DriverUid, 77, 3)));
    QTRY_VERIFY_WITH_TIMEOUT(waited->state != 0, TestTime::signal());
    QVERIFY(lane().log.contains("[CardIssuer] Waiting for card to be inserted : timeout="
        + QString::number(insert ? 3 : 1) + " sec"));
    if (insert) {
        QCOMPARE(waited->state, 1);
        QVERIFY(waited->value.tag.dynamicCast<ZELKv1Card>());
        // On success the result's tag is the issuer's current card.
        QCOMPARE(waited->value.tag, lane().issuer.currCard());
        QCOMPARE(waited->value.tag->uid(), DriverUid);
    } else {
        QCOMPARE(waited->state, 2);
        QCOMPARE(waited->value.error, QString("Timeout"));
    }
}

void tst_CardIssuerAccepting::waitCardInRfid_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("error");
    QTest::newRow("card in the mouth") << "mouth"
                                       << "";
    QTest::newRow("card reaches the reader while waiting") << "arrives"
                                                           << "";
    // Only a change from the call on counts.
    QTest::newRow("card on the reader before the call") << "before"
                                                        << "Timeout";
    QTest::newRow("no card") << "none"
                             << "Timeout";
}

// Like acceptCard but without enabling acceptance, so no requests at all are expected.
void tst_CardIssuerAccepting::waitCardInRfid()
{
    QFETCH(QString, scenario);
    QFETCH(QString, error);
    if (scenario == "mouth")
        QVERIFY(!lane().placeBlankInMouth().isEmpty());
    else if (scenario == "before")
        QVERIFY(!lane().placeBlankAtRfid().isEmpty());
    lane().requests.clear();

    QElapsedTimer elapsed;
    elapsed.start();
    // A card already in the mouth needs no wait: a long time-out shows it is not used.
    const int seconds = scenario == "mouth" ? 30 : 1;
    auto waited = Outcome<Result>::watch(lane().issuer.waitCardInRfid(seconds));
    if (scenario == "arrives")
        lane().path().placeAtRfid(lane().path().newBlankCard());
    QTRY_VERIFY_WITH_TIMEOUT(waited->state != 0, TestTime::signal());

    QCOMPARE(waited->value.error, error);
    QCOMPARE(waited->state, error.isEmpty() ? 1 : 2);
    // A success carries the current card; a timeout carries a null tag.
    QCOMPARE(waited->value.tag, error.isEmpty() ? lane().issuer.currCard() : Tag::Ptr());
    QVERIFY(lane().log.contains(
        QStringLiteral("[CardIssuer] Waiting for card to be placed on Rfid : timeout=%1 sec").arg(seconds)));
    if (!error.isEmpty()) {
        QVERIFY(elapsed.elapsed() >= TestTime::earliest(1000));
        QCOMPARE(lane().errorLines(), QStringList { "ERROR: Timeout" });
    }
    QVERIFY(lane().sync());
    // Waiting only watches sensor reports and sends nothing to the services.
    QCOMPARE(lane().requests, QStringList());
}

void tst_CardIssuerAccepting::unannouncedCardReadOnce_data()
{
    QTest::addColumn<bool>("returned");
    QTest::newRow("announced while on the reader") << false;
    QTest::newRow("announced while in the mouth") << true;
}

// A card found on the reader before the dispenser announced it is read at once; its late
// announcement, while the card is still on the reader or already handed back to the mouth, reads
// nothing more.
void tst_CardIssuerAccepting::unannouncedCardReadOnce()
{
    QFETCH(bool, returned);
    // The card is stored and put straight at the reader, bypassing insertion, so the dispenser
    // never announced it.
    lane().path().storeCard(CardLaneFixture::zelkCard(DriverUid, 77, 3));
    lane().path().placeAtRfid(DriverUid);
    QVERIFY(lane().sync());
    QVERIFY(lane().dispenser.cardInRfid());

    QSignalSpy inserted(&lane().issuer, &CardIssuer::cardInserted);
    QSignalSpy unusable(&lane().issuer, &CardIssuer::cardUnusable);
    // Reading starts within the call, as isReadingInserted() is already true right after it.
    lane().issuer.readUnannouncedCard();
    QVERIFY(lane().issuer.isReadingInserted());
    QVERIFY(inserted.wait(TestTime::signal()));
    QVERIFY(!lane().issuer.isReadingInserted());
    QVERIFY(lane().log.contains("[CardIssuer] Reading a card that was not announced"));
    const Card::Ptr card = inserted.at(0).at(0).value<Card::Ptr>();
    QCOMPARE(card->uid(), DriverUid);
    if (returned) {
        QCOMPARE(lane().settle(lane().issuer.returnCard(card))->state, 1);
        QVERIFY(lane().sync());
        QCOMPARE(lane().path().mouthCard(), DriverUid);
    }

    QSignalSpy announced(&lane().dispenser, &manager::Dispenser::cardInserted);
    // The dispenser simulation now publishes the late announcement for the same uid.
    QVERIFY(lane().dispenserSim().publishJson("/card/inserted", QJsonObject { { "uid", DriverUid } }));
    QVERIFY(announced.wait(TestTime::signal()));
    QVERIFY(lane().sync());
    QVERIFY(lane().log.contains(
        "[CardIssuer] WARN: Card already read since it reached the reader : not read again"));
    QVERIFY(!lane().issuer.isReadingInserted());
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(unusable.count(), 0);
    // Exactly one read request reached the reader in both rows.
    QCOMPARE(lane().rfidSim().requests("/card/read").size(), 1);
    QCOMPARE(lane().errorLines(), QStringList());
}

void tst_CardIssuerAccepting::cardAnnouncedBeforeEnableReply()
{
    // The driver's card lies under the field when the reader is enabled: it is announced before
    // the reader answers, and is read and handed back all the same.
    lane().rfidSim().setRacy(true);
    QCOMPARE(lane().settle(lane().issuer.enableAccept())->state, 1);
    QSignalSpy inserted(&lane().issuer, &CardIssuer::cardInserted);
    QSignalSpy unusable(&lane().issuer, &CardIssuer::cardUnusable);
    QVERIFY(lane().path().insertCard(CardLaneFixture::zelkCard(DriverUid, 77, 3)));
    QTRY_VERIFY_WITH_TIMEOUT(inserted.count() + unusable.count() > 0, TestTime::signal());
    QCOMPARE(unusable.count(), 0);
    QCOMPARE(inserted.count(), 1);
    const Card::Ptr card = inserted.at(0).at(0).value<Card::Ptr>();
    QVERIFY(card);
    QCOMPARE(card->uid(), DriverUid);
    QCOMPARE(lane().issuer.currCard(), Tag::Ptr(card));
    // The race still yields a single read.
    QCOMPARE(lane().rfidSim().requests("/card/read").size(), 1);

    auto returned = lane().settle(lane().issuer.returnCard(card));
    QCOMPARE(returned->value.error, QString());
    QCOMPARE(returned->state, 1);
    QCOMPARE(lane().path().mouthCard(), DriverUid);
    QCOMPARE(lane().errorLines(), QStringList());
}

// Each switch is tried both accepted and refused by the dispenser.
void tst_CardIssuerAccepting::acceptanceSwitch_data()
{
    QTest::addColumn<bool>("enable");
    QTest::addColumn<bool>("refused");
    QTest::newRow("enable") << true << false;
    QTest::newRow("enable refused") << true << true;
    QTest::newRow("disable") << false << false;
    QTest::newRow("disable refused") << false << true;
}

void tst_CardIssuerAccepting::acceptanceSwitch()
{
    QFETCH(bool, enable);
    QFETCH(bool, refused);
    const QString path = enable ? "/accept/enable" : "/accept/disable";
    // Disabling starts from an enabled dispenser so that success shows as a change.
    if (!enable)
        lane().path().setAcceptEnabled(true);
    if (refused)
        lane().dispenserSim().scriptReply(path, Reply::error(11, "Card jam"));
    auto outcome = lane().settle(enable ? lane().issuer.enableAccept() : lane().issuer.disableAccept());
    QCOMPARE(lane().requests, QStringList { "dispenser" + path });
    QVERIFY(lane().log.contains(enable ? "[CardIssuer] Enabling automatic card acceptance"
                                       : "[CardIssuer] Disabling automatic card acceptance"));
    if (refused) {
        QCOMPARE(outcome->state, 2);
        // The dispenser's description alone, without a step name.
        QCOMPARE(outcome->value.error, QString("Card jam"));
        QCOMPARE(lane().errorLines(), QStringList { "ERROR: Card jam" });
    } else {
        QCOMPARE(outcome->state, 1);
        // A successful switch carries no tag.
        QVERIFY(!outcome->value.tag);
        QCOMPARE(lane().path().isAcceptEnabled(), enable);
    }
}

// The request column shows where the return sequence stops. A failed write sends no disable or
// eject, while the other two faults fail after the eject was sent.
void tst_CardIssuerAccepting::returnCardFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("requests");
    QTest::newRow("write fails") << "write"
                                 << "Write card failed : Write error" << QStringList { "rfid/card/write" };
    QTest::newRow("eject fails") << "eject"
                                 << "Failed to eject card : Card jam"
                                 << QStringList { "rfid/card/write", "rfid/disable", "dispenser/eject" };
    QTest::newRow("mouth sensor silent")
        << "mouth"
        << "Timeout waiting for mouth sensor"
        << QStringList { "rfid/card/write", "rfid/disable", "dispenser/eject" };
}

void tst_CardIssuerAccepting::returnCardFailures()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QFETCH(QStringList, requests);

    const Card::Ptr card = insertAndRead();
    QVERIFY(card);
    if (fault == "write")
        lane().rfidSim().scriptReply("/card/write", Reply::error("Write error"));
    else if (fault == "eject")
        lane().dispenserSim().scriptReply("/eject", Reply::error(11, "Card jam"));
    else
        lane().dispenserSim().scriptReply("/eject", Reply::raw(R"({"completed":true})"));
    QSignalSpy ejected(&lane().issuer, &CardIssuer::cardEjected);
    auto outcome = lane().settle(lane().issuer.returnCard(card));
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->value.error, error);
    QVERIFY(!outcome->value.tag);
    QVERIFY(lane().sync());
    QCOMPARE(lane().requests, requests);
    QCOMPARE(lane().errorLines(), QStringList { "ERROR: " + error });
    // After any of these failures no cardEjected is emitted and the card is still at the reader.
    QCOMPARE(ejected.count(), 0);
    QCOMPARE(lane().path().rfidCard(), DriverUid);
}

// A failing reader disable is only logged as an error; each operation still succeeds. Collect
// disposes first and disables the reader afterwards.
void tst_CardIssuerAccepting::disableFailureStillSettles_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("requests");
    QTest::newRow("write") << "write" << QStringList { "rfid/card/write", "rfid/disable" };
    QTest::newRow("return") << "return"
                            << QStringList { "rfid/card/write", "rfid/disable", "dispenser/eject" };
    QTest::newRow("collect") << "collect" << QStringList { "dispenser/dispose", "rfid/disable" };
}

void tst_CardIssuerAccepting::disableFailureStillSettles()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, requests);

    const Card::Ptr card = insertAndRead();
    QVERIFY(card);
    lane().rfidSim().scriptReply("/disable", Reply::error("Reader busy"));
    // The row's operation picks which issuer call runs against the refused disable.
    Deferred<Result> running = operation == "write" ? lane().issuer.writeCard(card)
        : operation == "return"                     ? lane().issuer.returnCard(card)
                                                    : lane().issuer.collectCard();
    auto outcome = lane().settle(running);
    QCOMPARE(outcome->value.error, QString());
    QCOMPARE(outcome->state, 1);
    QVERIFY(lane().sync());
    QCOMPARE(lane().requests, requests);
    QCOMPARE(lane().errorLines(), QStringList { "ERROR: RFID disable failed : Reader busy" });
    if (operation == "collect") {
        QVERIFY(!outcome->value.tag);
        // A collected card leaves no tag in the result and lands in the bin.
        QCOMPARE(lane().path().bin(), QStringList { DriverUid });
    } else {
        QCOMPARE(outcome->value.tag->uid(), DriverUid);
    }
    if (operation == "return")
        QCOMPARE(lane().path().mouthCard(), DriverUid);
}

// Collecting disposes of the read card into the bin and then disables the reader.
void tst_CardIssuerAccepting::collectCard()
{
    const Card::Ptr card = insertAndRead();
    QVERIFY(card);
    QSignalSpy disposed(&lane().issuer, &CardIssuer::cardDisposed);
    auto outcome = lane().settle(lane().issuer.collectCard());
    QCOMPARE(outcome->state, 1);
    QVERIFY(!outcome->value.tag);
    QCOMPARE(outcome->value.error, QString());
    QVERIFY(lane().log.contains("[CardIssuer] Collecting card : uid=" + DriverUid));
    QVERIFY(lane().sync());
    QCOMPARE(lane().requests, (QStringList { "dispenser/dispose", "rfid/disable" }));
    QCOMPARE(lane().path().bin(), QStringList { DriverUid });
    QCOMPARE(disposed.count(), 1);
    QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>(), Tag::Ptr(card));
    // A successful collection leaves the fail count at 0 and the issuer Ready.
    QCOMPARE(lane().issuer.failCount(), 0);
    QCOMPARE(lane().issuer.state(), CardIssuer::Ready);

    // A refused disposal hands on the dispenser's description alone.
    lane().log.clear();
    // The bin now holds the only card, so this second collection finds none at the reader.
    auto refused = lane().settle(lane().issuer.collectCard());
    QCOMPARE(refused->state, 2);
    QCOMPARE(refused->value.error, QString("No card at RFID position"));
    QVERIFY(lane().log.contains("[CardIssuer] Collecting card : uid=<none>"));
    QCOMPARE(lane().errorLines(), QStringList { "ERROR: No card at RFID position" });
}

// A null card fails before any request is sent, and returnCard fails with the same write error
// without ejecting.
void tst_CardIssuerAccepting::writeWithoutCard()
{
    auto outcome = lane().settle(lane().issuer.writeCard(Card::Ptr()));
    QCOMPARE(outcome->state, 2);
    QCOMPARE(outcome->value.error, QString("Write card failed : No card to write"));
    QVERIFY(lane().log.contains("[CardIssuer] Writing card : uid=<none> name=<none>"));
    QVERIFY(lane().sync());
    QCOMPARE(lane().requests, QStringList());

    auto returned = lane().settle(lane().issuer.returnCard(Card::Ptr()));
    QCOMPARE(returned->value.error, QString("Write card failed : No card to write"));
    QVERIFY(lane().sync());
    QCOMPARE(lane().requests, QStringList());
}

// Runs without a GUI but with an event loop, which the spies and asynchronous results need.
QTEST_GUILESS_MAIN(tst_CardIssuerAccepting)
#include "tst_CardIssuerAccepting.moc"
