#include "ui/GuiRig.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// The terminal is started again this long after a card test.
constexpr int kRestartMs = 100;

QJsonObject object(const QByteArray& payload)
{
    return QJsonDocument::fromJson(payload).object();
}

} // namespace

// Card tests requested over the terminal's MQTT interface: progress and result messages, the
// screens and sounds, the lane stopped for the test and started again, and cancellation.
class TstGUIManagerRemoteTests : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void dispenseTestPasses();
    void dispenseTestFails();
    void cancelWithoutTest();
    void cancelStopsARunningTest();
    void testWaitsForTheCardBeingPrepared();
    void testRefusedDuringATransaction();
    void secondTestIsRefusedAndTheFirstCarriesOn();
    void unknownModeIsRefused();
    void logoutDuringATestClosesTheMenu();

private:
    // Publishes a request and waits for `count` more messages on `answer` (a topic of its own, so
    // nothing else on the way is counted).
    bool ask(const QString& suffix, const QByteArray& payload, const QString& answer, int count = 1);
    // The terminal's states from now on.
    void recordStates();

    std::unique_ptr<GuiRig> m_rig;
    QList<Terminal::State> m_states;
};

void TstGUIManagerRemoteTests::init()
{
    m_rig = std::make_unique<GuiRig>();
    QVERIFY(m_rig->env.isValid());
    m_rig->environment.timing.testRestartMs = kRestartMs;
    m_states.clear();
}

void TstGUIManagerRemoteTests::cleanup()
{
    m_rig.reset();
}

bool TstGUIManagerRemoteTests::ask(
    const QString& suffix, const QByteArray& payload, const QString& answer, int count)
{
    const int before = m_rig->messages(answer).size();
    return m_rig->request(suffix, payload) && m_rig->waitMessages(answer, before + count);
}

void TstGUIManagerRemoteTests::recordStates()
{
    Terminal* terminal = &m_rig->terminal();
    connect(terminal, &Terminal::stateChanged, this, [this, terminal] { m_states << terminal->state(); });
}

void TstGUIManagerRemoteTests::dispenseTestPasses()
{
    QVERIFY(m_rig->start());
    GUIManager& gui = *m_rig->gui;
    m_rig->shown.clear();
    recordStates();
    QStringList messages;
    connect(&gui, &GUIManager::messageChanged, this, [&] { messages << gui.message(); });

    QVERIFY(ask(QStringLiteral("/test/request/42"), R"({"mode": "dispense", "numberOfCards": 2})",
        QStringLiteral("/test/response/42")));
    const QJsonObject result = m_rig->last(QStringLiteral("/test/response/42"));
    QCOMPARE(result,
        (QJsonObject { { "mode", "dispense" }, { "result", true }, { "numberOfCards", 2 },
            { "error", QJsonValue::Null } }));

    const QList<MqttRecorder::Message> progress = m_rig->messages(QStringLiteral("/test/progress"));
    QCOMPARE(progress.size(), 2);
    for (int i = 0; i < progress.size(); ++i) {
        const QJsonObject step = object(progress.at(i).payload);
        QCOMPARE(step.value("id"), QJsonValue("42"));
        QCOMPARE(step.value("mode"), QJsonValue("dispense"));
        QCOMPARE(step.value("currCardIndex"), QJsonValue(i + 1));
        QCOMPARE(step.value("numberOfCards"), QJsonValue(2));
        QCOMPARE(step.value("percent"), QJsonValue(50 * (i + 1)));
        QVERIFY(step.value("cardId").isString());
        // The card issuer's dispense cycle ends with the card in the bin and resolves with the
        // disposal's result, which names no card.
        QCOMPARE(step.value("cardId").toString(), QStringLiteral("<none>"));
        QVERIFY(step.value("error").isNull());
    }

    QCOMPARE(m_rig->shown.value(0), (GuiRig::Shown { "Busy", "Dispensing card" }));
    QCOMPARE(gui.screen(), QStringLiteral("Success"));
    QCOMPARE(gui.message(), QStringLiteral("Success 2 of 2 (100%)"));
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->boardServices.inspector().playedFiles(),
        QStringList { "/opt/oruv/zelk-terminal-ui/Valid.wav" }, TestTime::step());
    // The lane was stopped for the test and comes back after it.
    QVERIFY(m_rig->waitReady());
    QCOMPARE(m_states, (QList<Terminal::State> { Terminal::Stopped, Terminal::Ready }));
    QCOMPARE(messages,
        (QStringList {
            "Dispensing card", "Test 1 of 2 (50%)", "Test 2 of 2 (100%)", "Success 2 of 2 (100%)", "" }));
}

void TstGUIManagerRemoteTests::dispenseTestFails()
{
    QVERIFY(m_rig->start());
    GUIManager& gui = *m_rig->gui;
    QStringList messages;
    connect(&gui, &GUIManager::messageChanged, this, [&] { messages << gui.message(); });

    QVERIFY(m_rig->request(QStringLiteral("/test/request/9"), R"({"mode": "dispense", "numberOfCards": 3})"));
    QVERIFY(m_rig->waitMessages(QStringLiteral("/test/progress"), 1));
    m_rig->services.setJammed(true);
    QVERIFY(m_rig->waitMessages(QStringLiteral("/test/response/9"), 1));
    const QJsonObject result = m_rig->last(QStringLiteral("/test/response/9"));
    QCOMPARE(result.value("mode"), QJsonValue("dispense"));
    QCOMPARE(result.value("result"), QJsonValue(false));
    // The cards done before the failure.
    QCOMPARE(result.value("numberOfCards"), QJsonValue(1));
    const QString error = result.value("error").toString();
    QVERIFY(!error.isEmpty());

    QCOMPARE(messages.mid(0, 2), (QStringList { "Dispensing card", "Test 1 of 3 (33%)" }));
    QCOMPARE(gui.screen(), QStringLiteral("ErrorScreen"));
    QCOMPARE(gui.message(), QStringLiteral("Failed 1 of 3 (33%)\n") + error);
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->boardServices.inspector().playedFiles(),
        QStringList { "/opt/oruv/zelk-terminal-ui/Invalid.wav" }, TestTime::step());
    // Started again, with the jam as the terminal's error.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->terminal().state(), Terminal::Error, TestTime::step());
    QCOMPARE(gui.screen(), QStringLiteral("OutOfOrder"));
}

void TstGUIManagerRemoteTests::cancelWithoutTest()
{
    QVERIFY(m_rig->start());
    recordStates();
    QVERIFY(ask(
        QStringLiteral("/test/cancel/request/7"), QByteArray(), QStringLiteral("/test/cancel/response/7")));
    QCOMPARE(m_rig->last(QStringLiteral("/test/cancel/response/7")),
        (QJsonObject { { "result", false }, { "error", "No test in progress" } }));
    // An empty last level is an empty id: the answer goes without one.
    QVERIFY(
        ask(QStringLiteral("/test/cancel/request/"), QByteArray(), QStringLiteral("/test/cancel/response")));
    QCOMPARE(m_rig->last(QStringLiteral("/test/cancel/response")),
        (QJsonObject { { "result", false }, { "error", "No test in progress" } }));
    QVERIFY(m_states.isEmpty());
}

void TstGUIManagerRemoteTests::cancelStopsARunningTest()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->request(QStringLiteral("/test/request/5"), R"({"mode": "dispense", "numberOfCards": 5})"));
    QVERIFY(m_rig->waitMessages(QStringLiteral("/test/progress"), 1));
    QVERIFY(ask(
        QStringLiteral("/test/cancel/request/6"), QByteArray(), QStringLiteral("/test/cancel/response/6")));
    QCOMPARE(m_rig->last(QStringLiteral("/test/cancel/response/6")),
        (QJsonObject { { "result", true }, { "error", QJsonValue::Null } }));
    QVERIFY(m_rig->waitMessages(QStringLiteral("/test/response/5"), 1));
    const QJsonObject result = m_rig->last(QStringLiteral("/test/response/5"));
    QCOMPARE(result.value("result"), QJsonValue(false));
    QCOMPARE(result.value("error"), QJsonValue("Cancelled"));
    QVERIFY(result.value("numberOfCards").toInt() < 5);
    QCOMPARE(m_rig->gui->screen(), QStringLiteral("ErrorScreen"));
    QVERIFY(m_rig->waitReady());
}

void TstGUIManagerRemoteTests::testWaitsForTheCardBeingPrepared()
{
    // The idle lane's preparation of its next card is held in the dispenser, longer than the
    // dispenser's answers may take otherwise.
    m_rig->environment.terminal.dispenserRequestTimeoutMs = TestTime::start();
    SimService& dispenser = m_rig->services.dispenser();
    dispenser.scriptReply(QStringLiteral("/issue"), SimService::Reply::held());
    QVERIFY(m_rig->start());
    QTRY_COMPARE_WITH_TIMEOUT(dispenser.requests(QStringLiteral("/issue")).size(), 1, TestTime::step());
    const QString moving = QStringLiteral("[CardIssuer] Moving card on RFID");
    QCOMPARE(m_rig->log.count(moving), 1);

    QVERIFY(m_rig->request(QStringLiteral("/test/request/4"), R"({"mode": "dispense", "numberOfCards": 1})"));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_rig->log.contains(QStringLiteral("[Diagnostics] Test started")), TestTime::step());
    // The test's first card waits: moved now, it would go under the one on its way.
    QCOMPARE(m_rig->log.count(moving), 1);

    dispenser.release();
    QVERIFY(m_rig->waitMessages(QStringLiteral("/test/response/4"), 1));
    QCOMPARE(m_rig->last(QStringLiteral("/test/response/4")),
        (QJsonObject { { "mode", "dispense" }, { "result", true }, { "numberOfCards", 1 },
            { "error", QJsonValue::Null } }));
    // The prepared card was the one tested: no second card left the cartridge for it.
    QVERIFY(m_rig->log.contains(QStringLiteral("[CardIssuer] WARN: Card already present. Skipping.")));
    QCOMPARE(m_rig->messages(QStringLiteral("/test/progress")).size(), 1);
    QVERIFY(m_rig->waitReady());
}

void TstGUIManagerRemoteTests::testRefusedDuringATransaction()
{
    QVERIFY(m_rig->start());
    GUIManager& gui = *m_rig->gui;
    QVERIFY(m_rig->vehicleArrives());
    QVERIFY(m_rig->waitSession(Session::WaitUser));
    const QString screen = gui.screen();
    recordStates();

    QVERIFY(ask(QStringLiteral("/test/request/3"), R"({"mode": "dispense", "numberOfCards": 1})",
        QStringLiteral("/test/response/3")));
    QCOMPARE(m_rig->last(QStringLiteral("/test/response/3")),
        (QJsonObject { { "mode", "dispense" }, { "result", false }, { "numberOfCards", 0 },
            { "error", "A session is in progress" } }));
    // The vehicle is still served: nothing stopped or restarted, nothing shown over its screens,
    // also once a restart would have come.
    TestTime::afterDeadline(kRestartMs);
    QVERIFY(m_states.isEmpty());
    QCOMPARE(m_rig->terminal().state(), Terminal::Ready);
    QCOMPARE(m_rig->session()->state(), Session::WaitUser);
    QCOMPARE(gui.screen(), screen);
    QVERIFY(m_rig->boardServices.inspector().playedFiles().isEmpty());
    QVERIFY(m_rig->pressButton());
    QVERIFY(m_rig->waitSession(Session::WaitCollect));
}

void TstGUIManagerRemoteTests::secondTestIsRefusedAndTheFirstCarriesOn()
{
    QVERIFY(m_rig->start());
    recordStates();
    QVERIFY(m_rig->request(QStringLiteral("/test/request/1"), R"({"mode": "dispense", "numberOfCards": 3})"));
    QVERIFY(m_rig->waitMessages(QStringLiteral("/test/progress"), 1));
    QVERIFY(ask(QStringLiteral("/test/request/2"), R"({"mode": "dispense", "numberOfCards": 1})",
        QStringLiteral("/test/response/2")));
    QCOMPARE(m_rig->last(QStringLiteral("/test/response/2")).value("error"),
        QJsonValue("Another test is already in progress"));

    // The refusal neither restarts the lane nor takes the screen from the running test, also
    // once a restart would have come.
    TestTime::afterDeadline(kRestartMs);
    QCOMPARE(m_states, QList<Terminal::State> { Terminal::Stopped });
    QCOMPARE(m_rig->gui->screen(), QStringLiteral("Busy"));
    QVERIFY(m_rig->messages(QStringLiteral("/test/response/1")).isEmpty());
    QVERIFY(m_rig->waitMessages(QStringLiteral("/test/response/1"), 1, 2 * TestTime::step()));
    QCOMPARE(m_rig->last(QStringLiteral("/test/response/1")).value("result"), QJsonValue(true));
    QCOMPARE(m_rig->messages(QStringLiteral("/test/progress")).size(), 3);
    QVERIFY(m_rig->waitReady());
}

void TstGUIManagerRemoteTests::unknownModeIsRefused()
{
    QVERIFY(m_rig->start());
    recordStates();
    QVERIFY(ask(QStringLiteral("/test/request/8"), R"({"mode": "shred", "numberOfCards": 1})",
        QStringLiteral("/test/response/8")));
    const QJsonObject result = m_rig->last(QStringLiteral("/test/response/8"));
    QCOMPARE(result.value("result"), QJsonValue(false));
    QVERIFY(result.value("error").toString().contains(QLatin1String("shred")));
    QCOMPARE(m_rig->terminal().state(), Terminal::Ready);
    QCOMPARE(m_rig->gui->screen(), QStringLiteral("DispenseScreen"));

    // Malformed JSON reads as an empty request: no mode, no cards, refused the same way.
    QVERIFY(ask(QStringLiteral("/test/request/10"), "{{{", QStringLiteral("/test/response/10")));
    QCOMPARE(m_rig->last(QStringLiteral("/test/response/10")).value("numberOfCards"), QJsonValue(0));
    QCOMPARE(m_rig->last(QStringLiteral("/test/response/10")).value("mode"), QJsonValue(""));
    TestTime::afterDeadline(kRestartMs);
    QVERIFY(m_states.isEmpty());
    QCOMPARE(m_rig->gui->screen(), QStringLiteral("DispenseScreen"));
}

// The technician opens the menu while a card test holds the lane stopped, then logs out: the menu
// must not stay on the screen without a session.
void TstGUIManagerRemoteTests::logoutDuringATestClosesTheMenu()
{
    m_rig->environment.terminal.dispenserRequestTimeoutMs = TestTime::start();
    QVERIFY(m_rig->start());
    GUIManager& gui = *m_rig->gui;
    // The test's card is held in the dispenser: the test stays under way.
    m_rig->services.dispenser().scriptReply(QStringLiteral("/eject"), SimService::Reply::held());
    QVERIFY(m_rig->request(QStringLiteral("/test/request/3"), R"({"mode": "dispense", "numberOfCards": 1})"));
    QVERIFY(m_rig->waitScreen(QStringLiteral("Busy")));
    QCOMPARE(m_rig->terminal().state(), Terminal::Stopped);

    gui.setMaintenanceScreen();
    QCOMPARE(gui.screen(), QStringLiteral("Login"));
    gui.settingsLoginRequest(QStringLiteral("7305"));
    QVERIFY(gui.sessionManager().sessionActive());
    gui.setScreen(QStringLiteral("Settings"));

    gui.settingsLogoutRequest();
    QVERIFY(!gui.sessionManager().sessionActive());
    QCOMPARE(gui.screen(), QStringLiteral("Busy"));
    QVERIFY(gui.message().startsWith(QLatin1String("Dispensing card")));
}

QTEST_MAIN(TstGUIManagerRemoteTests)
#include "tst_GUIManagerRemoteTests.moc"
