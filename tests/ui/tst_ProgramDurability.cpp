#include "SoakLane.h"

#include "gate/Session.h"
#include "support/SqlFile.h"
#include "support/TestShard.h"
#include "support/TestTime.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

// A program line the test waits for, by its class and text.
const QString HandedOver = QStringLiteral("[IssueEngine] Card collected successfully");
const QString SeenTaken = QStringLiteral("[CardIssuer] Card collected successfully");
const QString Offered = QStringLiteral("[Terminal] Card offered, transaction held");
const QString ExitEjected = QStringLiteral("[CardIssuer] Card ejected successfully");
const QString Stored = QStringLiteral("[Terminal] Card handed over, transaction held");
const QString BarrierClosed = QStringLiteral("[IssueEngine] Barrier closed");
const QString Sent = QStringLiteral("[Backend::CardBO] Transaction sent successfully");
const QString Reset = QStringLiteral("[Engine] ----- Resetting state machine");
const QString ExitHandedOver = QStringLiteral("[CollectEngine] Card read successfully");
const QString WaitUser = QStringLiteral("-> (3)WaitUser");
const QString WaitCollect = QStringLiteral("-> (6)WaitCollect");

} // namespace

// The whole program as a process against the simulated lane with its back office, stopped at a
// chosen moment of a vehicle: killed as a crash or a power cut would, or stopped with SIGTERM as
// the service manager does. Whatever the moment, every card that left the terminal has its
// transaction, one row in the database, and the back office receives it after the restart (a
// second time only when the end fell while its request may have been out).
class TstProgramDurability : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void killedAfterHandOver_data();
    void killedAfterHandOver();
    void killedWithCardInSlot_data();
    void killedWithCardInSlot();
    void stoppedDuringVehicle_data();
    void stoppedDuringVehicle();
    void secondSignalEndsAtOnce();

private:
    // An entrance vehicle up to the moment its card is in the driver's hand (or up to `until`
    // when the driver is not that far); the card's uid.
    QString entranceVehicle(Session::State until = Session::Exit);
    // From now on, the first line of the program that contains `text` has `act` run right after
    // it (once the output at hand is read); `done` tells when it ran.
    void atLine(const QString& text, const std::function<void()>& act);
    bool acted()
    {
        return m_lane->waitFor([this] { return m_acted; }, TestTime::step());
    }
    // The exit lane, once the entrance has served `card` (its transaction delivered) and has its
    // next card ready: the card path empty, the terminal accepting cards.
    bool changeToExit(const QString& card);
    // The program started again, and an entrance vehicle served: its transaction starts a run of
    // the sender, which sends what waits in the queue (the timer's run would come two minutes on).
    // A card left in the mouth goes to its driver first, or, with `takeWhenUp`, once the program
    // is up.
    bool restartAndServe(bool takeWhenUp = false);
    // restartAndServe(), then the program stopped: the card's one row of `types` reached the back
    // office once, or at most twice where the end fell while its request may have been out.
    void deliveredAfterRestart(
        const QString& card, const QStringList& types, bool inFlight, bool takeWhenUp = false);
    // No card at `where` ("rfid" or "mouth") of the card path.
    bool clearCardPath(const QString& where);
    // Runs the lane until the back office accepted a transaction of the card of one of `types`.
    bool delivered(const QString& cardUid, const QStringList& types);
    // Rows of the card's transactions of `types` in the program's database.
    int rows(const QString& cardUid, const QStringList& types) const;
    int deliveries(const QString& cardUid, const QStringList& types) const;
    // The error text of the card's one transaction of `types`.
    QString errorDetails(const QString& cardUid, const QStringList& types) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SoakLane> m_lane;
    QString m_output;
    // Answers of the back office: card, type, status.
    QList<QStringList> m_answers;
    bool m_acted = false;
};

void TstProgramDurability::initTestCase()
{
    QVERIFY2(QFileInfo(qEnvironmentVariable("ZELK_BINARY")).isExecutable(), "ZELK_BINARY names no program");
    QVERIFY2(
        QFileInfo(qEnvironmentVariable("ZELK_LANE_SIM")).isExecutable(), "ZELK_LANE_SIM names no program");
}

void TstProgramDurability::init()
{
    if (!TestShard::mine())
        QSKIP("Another shard's row");
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    SoakLane::Settings settings;
    settings.program = qEnvironmentVariable("ZELK_BINARY");
    settings.laneSim = qEnvironmentVariable("ZELK_LANE_SIM");
    settings.workDir = m_dir->path();
    settings.cameraPort = 0;
    settings.cards = 20;
    settings.config = {
        { "log/syslog", false },
        { "log/stderr", true },
        { "log/level", 2 },
        { "terminal/collectTimeoutSec", 30 },
    };
    m_lane = std::make_unique<SoakLane>(settings);
    m_output.clear();
    m_answers.clear();
    m_acted = false;
    connect(
        m_lane.get(), &SoakLane::programLine, this, [this](const QString& line) { m_output += line + '\n'; });
    connect(m_lane.get(), &SoakLane::transactionAnswered, this,
        [this](const QString& uid, int status, const QString& cardUid) {
            m_answers.append({ cardUid, uid, QString::number(status) });
        });
    QVERIFY2(m_lane->start(), qPrintable(m_lane->error()));
}

void TstProgramDurability::cleanup()
{
    if (QTest::currentTestFailed()) {
        m_dir->setAutoRemove(false);
        qWarning().noquote() << "logs in" << m_dir->path();
    }
    m_lane.reset();
    m_dir.reset();
}

QString TstProgramDurability::entranceVehicle(Session::State until)
{
    SoakLane& lane = *m_lane;
    // A program started while the reader still reports the card it found for the one before
    // prepares that card without its uid ("Card prepared : "), and writes it all the same.
    if (!lane.waitFor([&] { return m_output.contains(QLatin1String("[IssueEngine] Card prepared : ")); },
            TestTime::step()))
        return QString();
    lane.publishTerminal(QStringLiteral("oruv/ui/loop/present"));
    if (!lane.waitFor([&] { return lane.sessionState() == Session::WaitUser; }, TestTime::step())
        || until == Session::WaitUser)
        return QString();
    lane.publishTerminal(QStringLiteral("oruv/ui/button"));
    if (!lane.waitFor(
            [&] {
                return lane.sessionState() == Session::WaitCollect
                    && !lane.cardPath().value("mouth").toString().isEmpty();
            },
            TestTime::step()))
        return QString();
    const QString card = lane.cardPath().value("mouth").toString();
    if (until == Session::WaitCollect)
        return card;
    lane.control(QString(), QStringLiteral("take-card"));
    return card;
}

void TstProgramDurability::atLine(const QString& text, const std::function<void()>& act)
{
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(m_lane.get(), &SoakLane::programLine, this, [=](const QString& line) {
        if (!line.contains(text))
            return;
        disconnect(*connection);
        QTimer::singleShot(0, this, [=] {
            act();
            m_acted = true;
        });
    });
}

bool TstProgramDurability::changeToExit(const QString& card)
{
    SoakLane& lane = *m_lane;
    if (!delivered(card, { "ISSUANCE" })
        || !lane.waitFor([&] { return m_output.contains(Reset); }, TestTime::step()))
        return false;
    m_output.clear();
    if (!lane.waitFor([&] { return m_output.contains(QLatin1String("[IssueEngine] Card prepared : 0")); },
            TestTime::step()))
        return false;
    lane.control(QString(), QStringLiteral("model"), QJsonObject { { "model", "QTK5521" } });
    return lane.waitFor(
               [&] { return m_output.contains(QLatin1String("[CollectEngine] Enabled card auto-accept")); },
               TestTime::step())
        && clearCardPath(QStringLiteral("rfid")) && clearCardPath(QStringLiteral("mouth"));
}

bool TstProgramDurability::restartAndServe(bool takeWhenUp)
{
    SoakLane& lane = *m_lane;
    // A card left in the mouth goes to its driver.
    if (!takeWhenUp && !clearCardPath(QStringLiteral("mouth")))
        return false;
    m_output.clear();
    if (!lane.startProgram())
        return false;
    if (takeWhenUp) {
        lane.control(QString(), QStringLiteral("take-card"));
        if (!lane.waitFor([&] { return lane.cardPath().value("mouth").isNull(); }, TestTime::step()))
            return false;
    }
    if (m_output.contains(QLatin1String("[CollectEngine] State changed : (0)Stopped -> (1)Idle")))
        lane.control(QString(), QStringLiteral("model"), QJsonObject { { "model", "QTN40317" } });
    const QString card = entranceVehicle();
    return !card.isEmpty()
        && lane.waitFor(
            [&] {
                return m_output.contains(QLatin1String("[Terminal] Queueing transaction : "))
                    && m_output.contains(Reset);
            },
            TestTime::step());
}

bool TstProgramDurability::clearCardPath(const QString& where)
{
    m_lane->control(QString(), QStringLiteral("place"), QJsonObject { { "where", where }, { "uid", "" } });
    return m_lane->waitFor([&] { return m_lane->cardPath().value(where).isNull(); }, TestTime::step());
}

void TstProgramDurability::deliveredAfterRestart(
    const QString& card, const QStringList& types, bool inFlight, bool takeWhenUp)
{
    QVERIFY2(restartAndServe(takeWhenUp), qPrintable(m_lane->error() + '\n' + m_output.right(3000)));
    QVERIFY2(delivered(card, types), qPrintable(m_output.right(3000)));
    QVERIFY2(m_lane->stopProgram(), qPrintable(m_lane->error()));
    QCOMPARE(rows(card, types), 1);
    const int received = deliveries(card, types);
    QVERIFY2(inFlight ? received <= 2 : received == 1, qPrintable(QString::number(received)));
}

bool TstProgramDurability::delivered(const QString& cardUid, const QStringList& types)
{
    return m_lane->waitFor([&] { return deliveries(cardUid, types) > 0; }, TestTime::step());
}

namespace {

// The rows of the program's database in `dir` of the card's transactions of `types`.
QList<QVariantList> transactionsOf(const QString& dir, const QString& cardUid, const QStringList& types,
    const QString& columns, const QString& where = QString())
{
    return SqlFile(QDir(dir).filePath("terminal.db"))
        .rows(QStringLiteral("SELECT %1 FROM Transactions WHERE cardUid = '%2' AND type IN ('%3')%4")
                  .arg(columns, cardUid, types.join(QLatin1String("', '")), where));
}

} // namespace

int TstProgramDurability::deliveries(const QString& cardUid, const QStringList& types) const
{
    int count = 0;
    for (const QStringList& answer : m_answers) {
        if (answer.at(0) == cardUid && answer.at(2).toInt() / 100 == 2)
            count += transactionsOf(m_dir->path(), cardUid, types, "1", " AND uuid = '" + answer.at(1) + "'")
                         .size();
    }
    return count;
}

int TstProgramDurability::rows(const QString& cardUid, const QStringList& types) const
{
    return transactionsOf(m_dir->path(), cardUid, types, "uuid").size();
}

QString TstProgramDurability::errorDetails(const QString& cardUid, const QStringList& types) const
{
    return transactionsOf(m_dir->path(), cardUid, types, "errorDetails").value(0).value(0).toString();
}

void TstProgramDurability::killedAfterHandOver_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("exit");
    // What the card's one row may say: a kill before the row's rewrite at the taking finds it
    // failed, as it was stored before the card was offered.
    QTest::addColumn<QStringList>("types");
    // The kill may fall while the transaction's request is out, or before its answer is written.
    QTest::addColumn<bool>("inFlight");

    const QStringList takenOrNot { "ISSUANCE", "ERROR_REPORT" };
    QTest::newRow("card seen taken") << SeenTaken << false << takenOrNot << false;
    QTest::newRow("card handed over") << HandedOver << false << takenOrNot << false;
    QTest::newRow("transaction stored") << Stored << false << QStringList { "ISSUANCE" } << false;
    QTest::newRow("barrier closed, session closing")
        << BarrierClosed << false << QStringList { "ISSUANCE" } << true;
    QTest::newRow("transaction sent") << Sent << false << QStringList { "ISSUANCE" } << true;
    QTest::newRow("session reset") << Reset << false << QStringList { "ISSUANCE" } << false;
    QTest::newRow("exit, card written back")
        << ExitHandedOver << true << QStringList { "COLLECTION", "ERROR_REPORT" } << false;
}

void TstProgramDurability::killedAfterHandOver()
{
    QFETCH(QString, line);
    QFETCH(bool, exit);
    QFETCH(QStringList, types);
    QFETCH(bool, inFlight);
    SoakLane& lane = *m_lane;
    if (!exit)
        atLine(line, [&] { lane.killProgram(); });
    const QString card = entranceVehicle();
    QVERIFY2(!card.isEmpty(), qPrintable(m_output.right(3000)));
    if (exit) {
        // The driver comes to the exit with the card written at the entrance.
        QVERIFY2(changeToExit(card), qPrintable(m_output.right(3000)));
        atLine(line, [&] { lane.killProgram(); });
        lane.control(QString(), QStringLiteral("insert-card"), QJsonObject { { "uid", card } });
    }

    QVERIFY2(acted(), qPrintable(m_output.right(3000)));
    QVERIFY(!lane.programRunning());
    QVERIFY2(rows(card, types) == 1, qPrintable(m_output.right(3000)));

    deliveredAfterRestart(card, types, inFlight);
    if (QTest::currentTestFailed())
        return;
    if (rows(card, { "ERROR_REPORT" }) == 1)
        QCOMPARE(errorDetails(card, types), QString("Terminal stopped before the card was seen taken"));
}

// A crash or a power cut while the written card lies in the slot: whether the driver takes it
// while the program is down or after it is back, the card has its one transaction, stored before
// the card was offered, and the back office receives it once.
void TstProgramDurability::killedWithCardInSlot_data()
{
    QTest::addColumn<bool>("exit");
    QTest::addColumn<bool>("takenWhileDown");
    // What the card's one row may say.
    QTest::addColumn<QStringList>("types");

    // The entrance's card is presented after its row is on disk, and never seen taken.
    QTest::newRow("entrance, taken while down") << false << true << QStringList { "ERROR_REPORT" };
    QTest::newRow("entrance, taken after the restart") << false << false << QStringList { "ERROR_REPORT" };
    // The exit hands its card out as the last step of writing it back: the kill may come before
    // or after the row's rewrite.
    QTest::newRow("exit, taken while down") << true << true << QStringList { "COLLECTION", "ERROR_REPORT" };
    QTest::newRow("exit, taken after the restart")
        << true << false << QStringList { "COLLECTION", "ERROR_REPORT" };
}

void TstProgramDurability::killedWithCardInSlot()
{
    QFETCH(bool, exit);
    QFETCH(bool, takenWhileDown);
    QFETCH(QStringList, types);
    SoakLane& lane = *m_lane;
    QString card;
    if (exit) {
        card = entranceVehicle();
        QVERIFY2(!card.isEmpty(), qPrintable(m_output.right(3000)));
        QVERIFY2(changeToExit(card), qPrintable(m_output.right(3000)));
        atLine(ExitEjected, [&] { lane.killProgram(); });
        lane.control(QString(), QStringLiteral("insert-card"), QJsonObject { { "uid", card } });
        QVERIFY2(acted(), qPrintable(m_output.right(3000)));
    } else {
        card = entranceVehicle(Session::WaitCollect);
        QVERIFY2(!card.isEmpty(), qPrintable(m_output.right(3000)));
        lane.killProgram();
    }
    QVERIFY(!lane.programRunning());
    QCOMPARE(lane.cardPath().value("mouth").toString(), card);
    QVERIFY2(rows(card, types) == 1, qPrintable(m_output.right(3000)));

    if (takenWhileDown) {
        lane.control(QString(), QStringLiteral("take-card"));
        QVERIFY(lane.waitFor([&] { return lane.cardPath().value("mouth").isNull(); }, TestTime::step()));
    }
    deliveredAfterRestart(card, types, false, !takenWhileDown);
    if (QTest::currentTestFailed())
        return;
    if (rows(card, { "ERROR_REPORT" }) == 1)
        QCOMPARE(errorDetails(card, types), QString("Terminal stopped before the card was seen taken"));
}

void TstProgramDurability::stoppedDuringVehicle_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("until");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("inFlight");

    // No card has left: the transaction under way is reported as failed.
    QTest::newRow("waiting for the driver") << WaitUser << int(Session::WaitUser) << "ERROR_REPORT" << false;
    QTest::newRow("card in the mouth") << WaitCollect << int(Session::WaitCollect) << "ERROR_REPORT" << false;
    QTest::newRow("card handed over") << HandedOver << int(Session::Exit) << "ISSUANCE" << false;
    QTest::newRow("barrier closed, session closing")
        << BarrierClosed << int(Session::Exit) << "ISSUANCE" << true;
}

void TstProgramDurability::stoppedDuringVehicle()
{
    QFETCH(QString, line);
    QFETCH(int, until);
    QFETCH(QString, type);
    QFETCH(bool, inFlight);
    SoakLane& lane = *m_lane;
    bool clean = false;
    atLine(line, [&] { clean = lane.stopProgram(); });
    QVERIFY(lane.waitFor([&] { return m_output.contains(QLatin1String("[IssueEngine] Card prepared : 0")); },
        TestTime::step()));
    // The card on the reader, handed out or not, is the one the transaction names.
    const QString prepared
        = QRegularExpression("\\[IssueEngine\\] Card prepared : (\\S+)").match(m_output).captured(1);
    entranceVehicle(Session::State(until));
    QVERIFY2(acted(), qPrintable(m_output.right(3000)));
    QVERIFY2(clean, qPrintable(lane.error() + '\n' + m_output.right(3000)));
    // The transaction under way was reported, and the program ended as the maintenance menu's
    // exit ends it.
    QVERIFY(m_output.contains("[QuitSignals] Quitting on signal : SIGTERM"));
    QVERIFY(m_output.contains("[Terminal] Stopping Terminal engine"));
    QVERIFY2(rows(prepared, { type }) == 1, qPrintable(m_output.right(3000)));
    if (!inFlight)
        QVERIFY(!m_output.contains("[Backend::CardBO] Sending transaction"));

    deliveredAfterRestart(prepared, { type }, inFlight);
}

// A program that takes too long to end is ended by a second signal, at once.
void TstProgramDurability::secondSignalEndsAtOnce()
{
    const qint64 pid = m_lane->programPid();
    QVERIFY(pid > 0);
    QVERIFY(::kill(pid_t(pid), SIGTERM) == 0);
    QVERIFY(::kill(pid_t(pid), SIGINT) == 0);
    QVERIFY(m_lane->waitFor([&] { return !m_lane->programRunning(); }, TestTime::step()));
    QVERIFY(!m_lane->stopProgram());
    QCOMPARE(m_lane->error(), QString("the program crashed on SIGTERM"));
}

QTEST_GUILESS_MAIN(TstProgramDurability)
#include "tst_ProgramDurability.moc"
