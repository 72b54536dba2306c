/*
 * Drives a simulated card lane through CardLaneFixture and checks how CardIssuer turns RFID reader
 * and dispenser reports into its Init, Ready, Busy or Error state with a reason string, and how
 * its failure counter blocks and unblocks issuing. Each test gets a fresh fixture from init. It
 * starts the fixture, changes simulated sensors or services, and calls sync before reading the
 * issuer. Results are checked through the issuer's getters, its stateChanged, cardRemoved and
 * cardDisposed signals, the fixture's request list and the captured log lines, whose exact wording
 * the assertions rely on.
 */
#include "CardLaneFixture.h"

#include <QtTest>

#include <memory>

using manager::CardIssuer;

// Qt Test runs each private slot as a test function; a slot ending in _data supplies the rows for
// the slot of the same name, and init and cleanup wrap every function and every row.
class tst_CardIssuerReadiness : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void initUntilFirstSignal();
    void readinessTable_data();
    void readinessTable();
    void sameOutcomeEmitsOnce();
    void rfidErrorBeatsOpenDoorAndKeepsCounter();
    void tooManyFailuresAndDoorRecovery();
    void countedDisposalBlocksBeforeReply();
    void inactiveDispenserResetsCounter();
    void refillEndsNoMoreCards_data();
    void refillEndsNoMoreCards();
    void cardLevel_data();
    void cardLevel();
    void removedAndDisposedCarryTheCard();
    void resultKnownByItsName();

private:
    // Applies one step of a scenario to the simulated lane.
    void apply(const QString& step);

    // Owned fixture, rebuilt for every test function and data row so no sensor state, request or
    // log line leaks from one case into the next.
    std::unique_ptr<CardLaneFixture> m_lane;
};

void tst_CardIssuerReadiness::init()
{
    m_lane = std::make_unique<CardLaneFixture>();
}

void tst_CardIssuerReadiness::cleanup()
{
    m_lane.reset();
}

void tst_CardIssuerReadiness::apply(const QString& step)
{
    // Steps run in the order a row lists them, so a row can set a condition first and trigger it
    // second; "rfid-state:N" forces the integer after the first colon, and an unrecognised step
    // records a test failure.
    if (step == "rfid-error")
        m_lane->rfidSim().setReaderError(true);
    else if (step == "rfid-updating")
        m_lane->rfidSim().setUpdating(true);
    else if (step.startsWith("rfid-state:"))
        m_lane->rfidSim().forceState(step.section(':', 1).toInt());
    else if (step == "rfid-offline")
        m_lane->rfidSim().setOnline(false);
    else if (step == "door-open")
        m_lane->path().setDoorOpen(true);
    else if (step == "inactive")
        m_lane->path().setActive(false);
    else if (step == "dispenser-offline")
        m_lane->dispenserSim().setOnline(false);
    else if (step == "jam")
        m_lane->path().setJammed(true);
    else if (step == "cartridge-empty")
        m_lane->path().setCartridge(0);
    else if (step == "collection-model")
        m_lane->rig.services.setModel(DispenserService::CollectionModel);
    else if (step == "card-rfid")
        m_lane->path().placeAtRfid(m_lane->path().newBlankCard());
    else if (step == "card-mouth")
        m_lane->path().placeInMouth(m_lane->path().newBlankCard());
    else
        QFAIL(qPrintable("unknown step " + step));
}

// The spy is attached before start so it also sees the changes start causes; at least one is
// required because start may pass through more than one state before Ready.
void tst_CardIssuerReadiness::initUntilFirstSignal()
{
    QSignalSpy changed(&m_lane->issuer, &CardIssuer::stateChanged);
    QCOMPARE(m_lane->issuer.state(), CardIssuer::Init);
    QCOMPARE(m_lane->issuer.reason(), QString());
    QCOMPARE(CardIssuer::stateToStr(m_lane->issuer.state()), QString("Init"));
    QCOMPARE(changed.count(), 0);

    QVERIFY(m_lane->start());
    QCOMPARE(m_lane->issuer.state(), CardIssuer::Ready);
    QCOMPARE(m_lane->issuer.reason(), QString());
    QVERIFY(changed.count() >= 1);
    QCOMPARE(CardIssuer::stateToStr(CardIssuer::Ready), QString("Ready"));
    // A cast to a value outside the enum shows that stateToStr falls back to "Unknown" instead of
    // failing.
    QCOMPARE(CardIssuer::stateToStr(static_cast<CardIssuer::State>(9)), QString("Unknown"));
}

void tst_CardIssuerReadiness::readinessTable_data()
{
    // Each row lists sensor steps, the expected state as an int and the expected reason; rows with
    // two conditions show which one decides: RFID error beats an open door, RFID updating leaves
    // the issuer in Init despite a jam, an open door beats an inactive dispenser, a jam beats an
    // empty cartridge, and a card on the reader beats one in the mouth.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");

    // The state column is int, so enum values are converted once here for the rows.
    const int error = CardIssuer::Error;
    const int busy = CardIssuer::Busy;
    QTest::newRow("rfid error") << QStringList { "rfid-error" } << error << "RFID error";
    QTest::newRow("rfid service offline") << QStringList { "rfid-offline" } << error << "RFID error";
    QTest::newRow("rfid error with door open")
        << QStringList { "door-open", "rfid-error" } << error << "RFID error";
    QTest::newRow("rfid updating while jammed")
        << QStringList { "jam", "rfid-updating" } << int(CardIssuer::Init) << "RFID updating";
    QTest::newRow("door open") << QStringList { "door-open" } << error << "Cartridge door open";
    QTest::newRow("door open, dispenser inactive")
        << QStringList { "inactive", "door-open" } << error << "Cartridge door open";
    QTest::newRow("dispenser inactive") << QStringList { "inactive" } << error << "Dispenser error";
    QTest::newRow("dispenser service offline")
        << QStringList { "dispenser-offline" } << error << "Dispenser error";
    QTest::newRow("jammed") << QStringList { "jam" } << error << "Dispenser jammed";
    QTest::newRow("jammed, cartridge empty")
        << QStringList { "cartridge-empty", "jam" } << error << "Dispenser jammed";
    // The level alone triggers no evaluation; the next sensor change does.
    QTest::newRow("cartridge empty alone")
        << QStringList { "cartridge-empty" } << int(CardIssuer::Ready) << "";
    // Here the card in the mouth is the sensor change that makes the issuer see the empty
    // cartridge, and the empty cartridge outranks the busy path.
    QTest::newRow("cartridge empty, then a card in the mouth")
        << QStringList { "cartridge-empty", "card-mouth" } << error << "No more cards";
    // A collecting terminal hands out no blank cards: an empty cartridge stops nothing.
    QTest::newRow("collection model, cartridge empty, then a card in the mouth")
        << QStringList { "collection-model", "cartridge-empty", "card-mouth" } << busy << "Card in Mouth";
    QTest::newRow("card on rfid") << QStringList { "card-rfid" } << busy << "Card on RFID";
    // Forcing the reader's own state to 3 is treated like a physical card on the reader, while
    // state 7 below is not recognised and leaves the issuer Ready.
    QTest::newRow("reader reports a card") << QStringList { "rfid-state:3" } << busy << "Card on RFID";
    QTest::newRow("card in mouth") << QStringList { "card-mouth" } << busy << "Card in Mouth";
    QTest::newRow("cards on rfid and in mouth")
        << QStringList { "card-mouth", "card-rfid" } << busy << "Card on RFID";
    QTest::newRow("unknown reader state") << QStringList { "rfid-state:7" } << int(CardIssuer::Ready) << "";
}

void tst_CardIssuerReadiness::readinessTable()
{
    QFETCH(QStringList, steps);
    QFETCH(int, state);
    QFETCH(QString, reason);

    // No row counts failures, so the counter is expected to stay 0 whatever the outcome.
    QVERIFY(m_lane->start());
    for (const QString& step : steps)
        apply(step);
    QVERIFY(m_lane->sync());
    QCOMPARE(int(m_lane->issuer.state()), state);
    QCOMPARE(m_lane->issuer.reason(), reason);
    QCOMPARE(m_lane->issuer.failCount(), 0);

    // Ready rows are skipped because the issuer was already Ready after start and reaching the
    // same outcome again logs nothing; other rows must log the numeric state, its stateToStr name
    // and, when the reason is non-empty, "(reason=...)".
    if (state != CardIssuer::Ready) {
        const QString detail = reason.isEmpty() ? QString() : "(reason=" + reason + ")";
        QVERIFY(m_lane->log.contains(QStringLiteral("[CardIssuer] State changed : (%1) %2 %3")
                                         .arg(state)
                                         .arg(CardIssuer::stateToStr(CardIssuer::State(state)), detail)));
    }
}

void tst_CardIssuerReadiness::sameOutcomeEmitsOnce()
{
    QVERIFY(m_lane->start());
    // The spy is created after start so only changes caused by the steps below are counted.
    QSignalSpy changed(&m_lane->issuer, &CardIssuer::stateChanged);
    m_lane->path().setDoorOpen(true);
    QVERIFY(m_lane->sync());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(m_lane->issuer.reason(), QString("Cartridge door open"));
    // The checkState line records every input of one evaluation: dispenser flag, reader state and
    // both card sensors.
    QVERIFY(m_lane->log.contains("[CardIssuer] checkState() : Dispenser(true) RFID(Idle) cardInRfid(false) "
                                 "cardInMouth(false)"));

    // A further evaluation with the same outcome stays silent.
    const int evaluations = m_lane->log.count("[CardIssuer] checkState() :");
    m_lane->path().setJammed(true);
    QVERIFY(m_lane->sync());
    QVERIFY(m_lane->log.count("[CardIssuer] checkState() :") > evaluations);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(m_lane->log.count("[CardIssuer] State changed :"), 1);

    m_lane->path().setDoorOpen(false);
    m_lane->path().setJammed(false);
    QVERIFY(m_lane->sync());
    QCOMPARE(m_lane->issuer.state(), CardIssuer::Ready);
    // Ready has numeric value 2 and no reason, so the empty detail leaves a trailing space after
    // "Ready".
    QVERIFY(m_lane->log.contains("[CardIssuer] State changed : (2) Ready "));
}

// An RFID error outranks the open door and leaves the failure counter untouched; once the reader
// recovers, the open door becomes the reason and resets the counter, logged exactly once.
void tst_CardIssuerReadiness::rfidErrorBeatsOpenDoorAndKeepsCounter()
{
    QVERIFY(m_lane->start());
    QVERIFY(m_lane->countFailures(1));
    QCOMPARE(m_lane->issuer.failCount(), 1);

    m_lane->rfidSim().setReaderError(true);
    m_lane->path().setDoorOpen(true);
    QVERIFY(m_lane->sync());
    QCOMPARE(m_lane->issuer.state(), CardIssuer::Error);
    QCOMPARE(m_lane->issuer.reason(), QString("RFID error"));
    QCOMPARE(m_lane->issuer.failCount(), 1);
    QVERIFY(!m_lane->log.contains("Reset fail counter"));

    // With the reader back, the open door decides and clears the counter.
    m_lane->rfidSim().setReaderError(false);
    QVERIFY(m_lane->sync());
    QCOMPARE(m_lane->issuer.reason(), QString("Cartridge door open"));
    QCOMPARE(m_lane->issuer.failCount(), 0);
    QCOMPARE(m_lane->log.count("[CardIssuer] Reset fail counter : 0"), 1);
}

// Three counted failures still leave the issuer Ready; the fourth switches it to Error "Too many
// failures", each increment is logged once with its new value, and each counted disposal put one
// card in the bin.
void tst_CardIssuerReadiness::tooManyFailuresAndDoorRecovery()
{
    QVERIFY(m_lane->start());
    QVERIFY(m_lane->countFailures(3));
    QCOMPARE(m_lane->issuer.failCount(), 3);
    QCOMPARE(m_lane->issuer.state(), CardIssuer::Ready);
    QVERIFY(m_lane->countFailures(1));
    QCOMPARE(m_lane->issuer.failCount(), 4);
    QCOMPARE(m_lane->issuer.state(), CardIssuer::Error);
    QCOMPARE(m_lane->issuer.reason(), QString("Too many failures"));
    for (int n = 1; n <= 4; ++n)
        QCOMPARE(m_lane->log.count(QStringLiteral("[CardIssuer] Incremented fail counter : %1").arg(n)), 1);
    QCOMPARE(m_lane->path().bin().size(), 4);

    // Blocked: preparation is refused with the reason, without a request or an error line.
    m_lane->requests.clear();
    m_lane->log.clear();
    auto refused = m_lane->settle(m_lane->issuer.prepareCard());
    // Outcome state 2 is a failure and 1 a success; a refused preparation fails with the block
    // reason as its error and carries no tag.
    QCOMPARE(refused->state, 2);
    QCOMPARE(refused->value.error, QString("Too many failures"));
    QVERIFY(!refused->value.tag);
    QVERIFY(m_lane->errorLines().isEmpty());
    QVERIFY(m_lane->sync());
    QCOMPARE(m_lane->requests, QStringList());

    // A fifth counted disposal leaves the counter at 4 and logs no increment.
    auto fifth = m_lane->settle(m_lane->issuer.dispose(false));
    QCOMPARE(fifth->state, 2);
    QCOMPARE(m_lane->issuer.failCount(), 4);
    // While blocked, a counted disposal is refused and the counter stays at 4.
    QVERIFY(!m_lane->log.contains("Incremented fail counter"));

    // Opening the cartridge door clears the block; a card left in the path keeps the issuer busy.
    QSignalSpy changed(&m_lane->issuer, &CardIssuer::stateChanged);
    // The open door becomes the reason with a single state change and resets the counter; a blank
    // is placed on the reader while the door is open so that closing it leaves the issuer Busy
    // instead of Ready.
    m_lane->path().setDoorOpen(true);
    QVERIFY(m_lane->sync());
    QCOMPARE(m_lane->issuer.reason(), QString("Cartridge door open"));
    QCOMPARE(m_lane->issuer.failCount(), 0);
    QCOMPARE(changed.count(), 1);
    QVERIFY(!m_lane->placeBlankAtRfid().isEmpty());
    m_lane->path().setDoorOpen(false);
    QVERIFY(m_lane->sync());
    QCOMPARE(m_lane->issuer.state(), CardIssuer::Busy);
    QCOMPARE(m_lane->issuer.reason(), QString("Card on RFID"));

    // Preparing while a card already sits on the reader succeeds and returns a tag for that card.
    auto prepared = m_lane->settle(m_lane->issuer.prepareCard());
    QCOMPARE(prepared->state, 1);
    QCOMPARE(prepared->value.tag->uid(), m_lane->path().rfidCard());
}

// The counter is raised when a counted disposal is requested, not when the dispenser replies: with
// the reply delayed, the outcome is still pending (state 0) while the counter is already 4 and the
// issuer blocked, and the disposal itself still succeeds later.
void tst_CardIssuerReadiness::countedDisposalBlocksBeforeReply()
{
    QVERIFY(m_lane->start());
    QVERIFY(m_lane->countFailures(3));
    QVERIFY(!m_lane->placeBlankAtRfid().isEmpty());
    m_lane->dispenserSim().scriptReply("/dispose", SimService::Reply::delayed(300));

    auto disposal = Outcome<CardLaneFixture::Result>::watch(m_lane->issuer.dispose(false));
    QCOMPARE(disposal->state, 0);
    QCOMPARE(m_lane->issuer.failCount(), 4);
    QCOMPARE(m_lane->issuer.state(), CardIssuer::Error);
    QCOMPARE(m_lane->issuer.reason(), QString("Too many failures"));
    QTRY_COMPARE_WITH_TIMEOUT(disposal->state, 1, TestTime::signal());
}

// An inactive dispenser resets a counter of 2 to 0, and reactivating it returns the issuer to
// Ready.
void tst_CardIssuerReadiness::inactiveDispenserResetsCounter()
{
    QVERIFY(m_lane->start());
    QVERIFY(m_lane->countFailures(2));
    m_lane->path().setActive(false);
    QVERIFY(m_lane->sync());
    QCOMPARE(m_lane->issuer.reason(), QString("Dispenser error"));
    QCOMPARE(m_lane->issuer.failCount(), 0);
    m_lane->path().setActive(true);
    QVERIFY(m_lane->sync());
    QCOMPARE(m_lane->issuer.state(), CardIssuer::Ready);
}

void tst_CardIssuerReadiness::refillEndsNoMoreCards_data()
{
    QTest::addColumn<bool>("oneReport");
    // The level sensor may catch up only after the door has closed, or report with it.
    QTest::newRow("level after the door closed") << false;
    QTest::newRow("door closed and level in one report") << true;
}

// An empty cartridge with the door open reports the door; both rows then close the door and
// refill, one through two separate sensor changes and one through a single status report, and must
// end Ready with an empty reason and cartridge "full".
void tst_CardIssuerReadiness::refillEndsNoMoreCards()
{
    QFETCH(bool, oneReport);
    QVERIFY(m_lane->start());
    m_lane->path().setCartridge(0);
    m_lane->path().setDoorOpen(true);
    QVERIFY(m_lane->sync());
    QCOMPARE(m_lane->issuer.reason(), QString("Cartridge door open"));

    if (oneReport) {
        // The current device object is copied so that the published report changes only the door
        // and the level fields.
        QJsonObject device = m_lane->dispenserSim().status().value("device").toObject();
        device.insert("isCartridgeDoorOpen", false);
        device.insert("cartridge", "full");
        device.insert("cartridgePercent", 100);
        QVERIFY(m_lane->dispenserSim().publishJson(
            "/status", QJsonObject { { "service", true }, { "device", device } }));
    } else {
        m_lane->path().setDoorOpen(false);
        QVERIFY(m_lane->sync());
        QCOMPARE(m_lane->issuer.reason(), QString("No more cards"));
        m_lane->path().setCartridge(100, 100);
    }
    QVERIFY(m_lane->sync());
    QCOMPARE(m_lane->dispenser.cartridge(), QString("full"));
    QCOMPARE(m_lane->issuer.state(), CardIssuer::Ready);
    QCOMPARE(m_lane->issuer.reason(), QString());
}

void tst_CardIssuerReadiness::cardLevel_data()
{
    // The card level depends on the model as well as the count: only an exact, case-sensitive
    // match of the vending model gives normal, reserve or empty by count, the collection model
    // gives "empty" even with 50 cards, and any other or empty model gives "missing".
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("cards");
    QTest::addColumn<QString>("level");
    QTest::newRow("vending, normal") << "QTN40317" << 50 << "normal";
    QTest::newRow("vending, reserve") << "QTN40317" << 5 << "reserve";
    QTest::newRow("vending, empty") << "QTN40317" << 0 << "empty";
    QTest::newRow("collection") << "QTK5521" << 50 << "empty";
    QTest::newRow("other model") << "QTN40318" << 50 << "missing";
    QTest::newRow("model in other case") << "qtn40317" << 50 << "missing";
    QTest::newRow("no model") << "" << 50 << "missing";
}

void tst_CardIssuerReadiness::cardLevel()
{
    QFETCH(QString, model);
    QFETCH(int, cards);
    QFETCH(QString, level);
    QVERIFY(m_lane->start());
    m_lane->rig.services.setModel(model);
    m_lane->path().setCartridge(cards, 100);
    QVERIFY(m_lane->sync());
    QCOMPARE(m_lane->dispenser.model(), model);
    QCOMPARE(m_lane->issuer.cardLevel(), level);
}

// A card the issuer never prepared is reported removed with a null Tag::Ptr, while a prepared card
// is carried by cardRemoved after eject or cardDisposed after disposal, and currCard is cleared in
// both cases.
void tst_CardIssuerReadiness::removedAndDisposedCarryTheCard()
{
    QVERIFY(m_lane->start());
    QSignalSpy removed(&m_lane->issuer, &CardIssuer::cardRemoved);
    QSignalSpy disposed(&m_lane->issuer, &CardIssuer::cardDisposed);

    // Nothing known: the signal carries a null card.
    QVERIFY(!m_lane->placeBlankInMouth().isEmpty());
    QVERIFY(m_lane->path().takeCard());
    QVERIFY(removed.wait(TestTime::signal()));
    QVERIFY(!removed.takeFirst().at(0).value<Tag::Ptr>());

    auto prepared = m_lane->settle(m_lane->issuer.prepareCard());
    QCOMPARE(prepared->state, 1);
    const Tag::Ptr tag = prepared->value.tag;
    QVERIFY(tag);
    QCOMPARE(m_lane->issuer.currCard(), tag);
    QCOMPARE(m_lane->settle(m_lane->issuer.eject())->state, 1);
    QVERIFY(m_lane->path().takeCard());
    QVERIFY(removed.wait(TestTime::signal()));
    QCOMPARE(removed.takeFirst().at(0).value<Tag::Ptr>(), tag);
    QVERIFY(!m_lane->issuer.currCard());

    auto second = m_lane->settle(m_lane->issuer.prepareCard());
    QCOMPARE(second->state, 1);
    // dispose(true) leaves the failure counter at 0, unlike the counted dispose(false) used
    // elsewhere.
    QCOMPARE(m_lane->settle(m_lane->issuer.dispose(true))->state, 1);
    // The disposal signal may arrive after the outcome settles, so the count is polled with a
    // timeout.
    QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, TestTime::signal());
    QCOMPARE(disposed.takeFirst().at(0).value<Tag::Ptr>(), second->value.tag);
    QVERIFY(!m_lane->issuer.currCard());
    QCOMPARE(m_lane->issuer.failCount(), 0);
}

// A queued connection or a variant names the result type as the issuer's own member.
void tst_CardIssuerReadiness::resultKnownByItsName()
{
    // QMetaType::type returns the id registered under that exact spelling, so this matches only if
    // the type was registered with its namespace and class qualification.
    QCOMPARE(QMetaType::type("manager::CardIssuer::Result"), qMetaTypeId<CardIssuer::Result>());
}

// Creates a QCoreApplication without a GUI; the event loop it provides is what delivers the
// simulated services' replies and signals during the waits.
QTEST_GUILESS_MAIN(tst_CardIssuerReadiness)
#include "tst_CardIssuerReadiness.moc"
