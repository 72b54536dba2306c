#include "ui/GuiRig.h"

#include "devices/RFID.h"
#include "peers/CardPath.h"
#include "peers/SimulatedBoard.h"
#include "ui/Diagnostics.h"
#include "ui/Test.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

namespace {

constexpr quint32 FirmwareStringId = 7;

} // namespace

// The diagnostics of the root object over its terminal and the terminal's card lane: the
// serial number, board, card issuer and session's state they read, the stop they ask for.
class TstGUIManagerDiagnostics : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void overTerminal();
    void rfidServiceFollowsReader_data();
    void rfidServiceFollowsReader();

private:
    // What becomes of the reader service of the lane.
    enum ReaderChange { ReaderSearching, ReaderFault, ReaderUpdating, ServiceOffline };

    QString reportDir() const { return m_rig->env.filePath(QStringLiteral("reports")); }

    std::unique_ptr<GuiRig> m_rig;
};

void TstGUIManagerDiagnostics::init()
{
    m_rig = std::make_unique<GuiRig>();
    QVERIFY(m_rig->env.isValid());
    QVERIFY(QDir(m_rig->env.path()).mkpath(QStringLiteral("reports")));
}

void TstGUIManagerDiagnostics::cleanup()
{
    m_rig.reset();
}

void TstGUIManagerDiagnostics::overTerminal()
{
    GuiRig& rig = *m_rig;
    rig.board->setBoardString(FirmwareStringId, "TERM-FW 4.5");
    QVERIFY(rig.start());
    Terminal& terminal = rig.terminal();
    QCOMPARE(terminal.serialNum(), QStringLiteral("GATE-IN-1"));

    Diagnostics& diagnostics = *rig.gui->diagnostics();
    diagnostics.setReportDir(reportDir());
    QSignalSpy finished(&diagnostics, &Diagnostics::saveReportFinished);
    diagnostics.saveReport();
    QCOMPARE(finished.count(), 1);
    QFile file(finished.first().at(1).toString().section(QLatin1Char('\n'), 1));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(text.contains(" Device UID       " + QByteArray(35 - 9, ' ') + "GATE-IN-1"));
    QVERIFY(text.contains(" MIOBoard Firmware   " + QByteArray(35 - 11, ' ') + "TERM-FW 4.5"));

    // A refused request leaves the terminal as it is.
    Test refused;
    diagnostics.performTest(QStringLiteral("spin"), 1, QStringLiteral("t1")).done([&refused](Test test) {
        refused = test.detached();
    });
    QCOMPARE(refused.error(), QStringLiteral("Unknown test mode : spin"));
    QCOMPARE(terminal.state(), Terminal::Ready);

    // The session is Idle: a test may run, once the card the lane prepared is in place.
    const int binned = rig.services.path().bin().size();
    Test passed;
    bool done = false;
    diagnostics.performTest(QStringLiteral("dispense"), 1, QStringLiteral("t2"))
        .done([&passed, &done](Test test) {
            passed = test.detached();
            done = true;
        });
    QCOMPARE(terminal.state(), Terminal::Stopped);
    QTRY_VERIFY_WITH_TIMEOUT(done, TestTime::start());
    QVERIFY2(passed.result(), qPrintable(passed.error()));
    QCOMPARE(passed.currCardIndex(), 1);
    QCOMPARE(rig.services.path().bin().size(), binned + 1);
}

void TstGUIManagerDiagnostics::rfidServiceFollowsReader_data()
{
    QTest::addColumn<int>("change");
    QTest::addColumn<int>("readerState");
    QTest::addColumn<QString>("result");
    QTest::newRow("searching") << int(ReaderSearching) << int(manager::RFID::Searching) << "OK";
    QTest::newRow("reader fault") << int(ReaderFault) << int(manager::RFID::Error) << "ERROR";
    QTest::newRow("reader updating") << int(ReaderUpdating) << int(manager::RFID::Updating) << "ERROR";
    QTest::newRow("service offline") << int(ServiceOffline) << int(manager::RFID::Error) << "ERROR";
}

// The RFID service's result is the reader service's as the card issuer sees it, on the page and
// in the report, and it changes back with the service.
void TstGUIManagerDiagnostics::rfidServiceFollowsReader()
{
    QFETCH(int, change);
    QFETCH(int, readerState);
    QFETCH(QString, result);
    GuiRig& rig = *m_rig;
    // The exit: its lane leaves the reader alone until a driver inserts a card.
    rig.services.setModel(QStringLiteral("QTK5521"));
    rig.setApiKey(QStringLiteral("lane-key"));
    QVERIFY(rig.startLane());
    GUIManager& gui = rig.makeGui();
    Terminal& terminal = rig.terminal();
    Diagnostics& diagnostics = *gui.diagnostics();
    diagnostics.setReportDir(reportDir());
    QStringList shown;
    connect(
        &diagnostics, &Diagnostics::rfidServiceChanged, this, [&] { shown << diagnostics.rfidService(); });
    // The service has not answered yet.
    QCOMPARE(diagnostics.rfidService(), QStringLiteral("ERROR"));
    QVERIFY(rig.waitReady());
    QCOMPARE(diagnostics.rfidService(), QStringLiteral("OK"));

    const auto changeReader = [&](bool on) {
        switch (ReaderChange(change)) {
        case ReaderSearching:
            if (on)
                terminal.rfid()->enable(false);
            else
                terminal.rfid()->disable();
            break;
        case ReaderFault:
            rig.services.setReaderError(on);
            break;
        case ReaderUpdating:
            rig.services.rfid().setUpdating(on);
            break;
        case ServiceOffline:
            rig.services.rfid().setOnline(!on);
            break;
        }
    };
    changeReader(true);
    QTRY_COMPARE_WITH_TIMEOUT(int(terminal.rfid()->state()), readerState, TestTime::step());
    QCOMPARE(diagnostics.rfidService(), result);
    QSignalSpy saved(&diagnostics, &Diagnostics::saveReportFinished);
    diagnostics.saveReport();
    QCOMPARE(saved.count(), 1);
    QFile report(saved.first().at(1).toString().section(QLatin1Char('\n'), 1));
    QVERIFY(report.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(report.readAll())
                .split(QLatin1Char('\n'))
                .contains(" RFID Manager     " + QString(35 - result.size(), QLatin1Char(' ')) + result));

    changeReader(false);
    QTRY_COMPARE_WITH_TIMEOUT(terminal.rfid()->state(), manager::RFID::Idle, TestTime::step());
    QCOMPARE(diagnostics.rfidService(), QStringLiteral("OK"));
    // One signal per change of the result, none while it stays.
    const QStringList changes
        = result == QLatin1String("OK") ? QStringList { "OK" } : QStringList { "OK", "ERROR", "OK" };
    QCOMPARE(shown, changes);
}

QTEST_MAIN(TstGUIManagerDiagnostics)
#include "tst_GUIManagerDiagnostics.moc"
