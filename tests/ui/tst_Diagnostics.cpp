/*
 * Exercises the Diagnostics self-check against a USB device tree, an SD card node and a report
 * directory, all built inside a temporary TestEnvironment. init() gives each test a fresh
 * Diagnostics whose host is a FakeHost. The host hands out a real Network over an MqttClient and
 * an MIOBoard backed by a SimulatedBoard that carries a firmware string. Tests drive check(),
 * start()/stop(), the writable results, saveReport() and generateQr(). They then compare the
 * string results ("OK", "MISSING", "ERROR" or empty), the change signals, the lines captured by
 * LogCapture and the files written.
 */
#include "Common/MqttClient.h"
#include "devices/MIOBoard.h"
#include "peers/NetworkService.h"
#include "peers/SimulatedBoard.h"
#include "support/Broker.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"
#include "system/Ethernet.h"
#include "system/Network.h"
#include "ui/Diagnostics.h"
#include "ui/QrCodeGenerator.h"

#include <QDir>
#include <QFile>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// Board string id under which init() stores Firmware on the SimulatedBoard; the report and QR
// tests expect that text back as the board firmware.
constexpr quint32 FirmwareStringId = 7;

// Expected in the report's Device UID row and as the first field of the QR payload, unless a test
// replaces FakeHost::serial.
const QString Serial = QStringLiteral("SN-TEST-0042");
const QString Firmware = QStringLiteral("MIO-FW 1.2.3");
// Set as the application version in initTestCase; it appears as the report's App Version row and
// the fourth QR field.
const QString Version = QStringLiteral("9.8.7-test");

// The gate terminal as the self-check sees it.
class FakeHost : public Diagnostics::Host {
public:
    // Public so a test can swap in another serial, as qrCodeTooLong does; init() reassigns the
    // whole host, so such a change lasts one test only.
    QString serial = Serial;
    // Both pointers stay null until init() points them at the test's own Network and MIOBoard.
    manager::Network* net = nullptr;
    manager::MIOBoard* mio = nullptr;

    QString serialNum() const override { return serial; }
    manager::Network* network() override { return net; }
    manager::MIOBoard* board() override { return mio; }
    // No card issuer is offered, and stop() does nothing, so the self-check runs with only the
    // network and board.
    manager::CardIssuer* cardIssuer() override { return nullptr; }
    QString sessionState() const override { return QStringLiteral("Idle"); }
    void stop() override { }
};

// The six USB results in the table's row order.
QStringList usbValues(const Diagnostics& d)
{
    // Same order as Ports and as the expected columns in usbResults_data, so index i of each list
    // describes the same row.
    return { d.usbHub(), d.mPCIe1(), d.rfidUsb(), d.usbHost(), d.ftdi(), d.touch() };
}

// Port directories under the USB tree, in table order; usbTable checks that the class's own table
// uses exactly these.
const QStringList Ports { "1-1", "1-1.2", "1-1.3", "1-1.4", "1-1.5", "1-1.7" };
// Devices matching every row.
const QStringList Matching { "0451:2077", "8087:0a2b", "0ab1:0007", "1d6b:0002", "0403:6015", "222a:0001" };

} // namespace

class TstDiagnostics : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void initialResults();
    void usbTable();
    void usbResults_data();
    void usbResults();
    void checkOrderAndChangesOnly();
    void startOnceWithoutTimer();
    void periodicCheck();
    void startZeroKeepsRunningTimer();
    void sdCard();
    void writableResults();
    void ethernetFollowsLink();
    void report();
    void reportNeverOverwritten();
    void reportFailure();
    void qrCode();
    void qrCodeTooLong();

private:
    // A device directory under the USB tree: "vendor:product", "-" for a
    // directory without attribute files, or raw attribute contents.
    void makeDevice(const QString& port, const QString& device);
    // Writes the three attribute files a device directory holds; the fixed product text shows up
    // in the RFID debug line that usbResults checks.
    void makeDevice(const QString& port, const QByteArray& vendor, const QByteArray& product);
    void removeDevice(const QString& port);
    // The three paths below all sit inside the per-test environment, so no test touches the real
    // system tree.
    QString usbPath() const { return m_env->filePath(QStringLiteral("usb")); }
    QString sdPath() const { return m_env->filePath(QStringLiteral("dev/mmcblk1p1")); }
    QString reportDir() const { return m_env->filePath(QStringLiteral("reports")); }

    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<manager::MqttClient> m_mqtt;
    std::unique_ptr<manager::Network> m_network;
    std::unique_ptr<manager::MIOBoard> m_board;
    // Held by value and replaced in init(); the Diagnostics built from it is destroyed first in
    // cleanup().
    FakeHost m_host;
    std::unique_ptr<Diagnostics> m_diagnostics;
};

void TstDiagnostics::initTestCase()
{
    // Runs once for the whole test run, before any init(), so every report and QR payload sees the
    // same version.
    QCoreApplication::setApplicationVersion(Version);
}

void TstDiagnostics::init()
{
    m_env = std::make_unique<TestEnvironment>();
    QVERIFY(m_env->isValid());
    // The SD card node is not created here, so sdCard reports MISSING until a test writes a file
    // at that path.
    QVERIFY(QDir(m_env->path()).mkpath(QStringLiteral("usb")));
    QVERIFY(QDir(m_env->path()).mkpath(QStringLiteral("dev")));
    QVERIFY(QDir(m_env->path()).mkpath(QStringLiteral("reports")));

    m_mqtt = std::make_unique<manager::MqttClient>();
    m_network = std::make_unique<manager::Network>(*m_mqtt, NetworkService::DefaultBase);
    auto board = QSharedPointer<SimulatedBoard>::create();
    board->setBoardString(FirmwareStringId, Firmware.toUtf8());
    m_board = std::make_unique<manager::MIOBoard>(board);
    m_host = FakeHost();
    m_host.net = m_network.get();
    m_host.mio = m_board.get();

    // The paths are set before any check, so no check ever looks at the default locations.
    m_diagnostics = std::make_unique<Diagnostics>(m_host);
    m_diagnostics->setUsbDevicesPath(usbPath());
    m_diagnostics->setSdCardDevice(sdPath());
    m_diagnostics->setReportDir(reportDir());
}

void TstDiagnostics::cleanup()
{
    // Torn down in reverse order of construction: the Diagnostics before the board and network its
    // host points to, and the Network before the MqttClient it was built on.
    m_diagnostics.reset();
    m_board.reset();
    m_network.reset();
    m_mqtt.reset();
    m_env.reset();
}

void TstDiagnostics::makeDevice(const QString& port, const QString& device)
{
    // An empty entry leaves the port without any directory, which the check reports as MISSING.
    if (device.isEmpty())
        return;
    // A bare directory makes all three attribute reads fail, which usbResults counts in the log.
    if (device == QLatin1String("-")) {
        QVERIFY(QDir(usbPath()).mkpath(port));
        return;
    }
    // "vendor:product" is split at the colon and each half is written with a trailing newline;
    // without a colon the product half is empty.
    const QStringList ids = device.split(QLatin1Char(':'));
    makeDevice(port, ids.value(0).toUtf8() + '\n', ids.value(1).toUtf8() + '\n');
}

void TstDiagnostics::makeDevice(const QString& port, const QByteArray& vendor, const QByteArray& product)
{
    QVERIFY(QDir(usbPath()).mkpath(port));
    QVERIFY(m_env->writeFile(QStringLiteral("usb/%1/idVendor").arg(port), vendor));
    QVERIFY(m_env->writeFile(QStringLiteral("usb/%1/idProduct").arg(port), product));
    QVERIFY(m_env->writeFile(QStringLiteral("usb/%1/product").arg(port), "Some device\n"));
}

void TstDiagnostics::removeDevice(const QString& port)
{
    // Removing the whole port directory makes the device count as absent on the next check.
    QVERIFY(QDir(usbPath() + QLatin1Char('/') + port).removeRecursively());
}

void TstDiagnostics::initialResults()
{
    // Before any check or link, every polled result is empty, while the RFID service and Ethernet
    // start at "ERROR".
    const Diagnostics& d = *m_diagnostics;
    for (const QString& value : usbValues(d))
        QVERIFY(value.isEmpty());
    QVERIFY(d.sdCard().isEmpty());
    QVERIFY(d.rtc().isEmpty());
    QVERIFY(d.ignition().isEmpty());
    QVERIFY(d.temperature().isEmpty());
    QVERIFY(d.voltage().isEmpty());
    QVERIFY(d.boardService().isEmpty());
    QVERIFY(d.buzzer().isEmpty());
    QCOMPARE(d.rfidService(), QStringLiteral("ERROR"));
    QCOMPARE(d.ethernet(), QStringLiteral("ERROR"));
    QVERIFY(!d.isRunning());
    QVERIFY(!d.currentTest().inProgress());
}

void TstDiagnostics::usbTable()
{
    // Read straight from the class's static table, so a change to its names, ids or ports shows up
    // here.
    const QList<Diagnostics::UsbDevice>& table = Diagnostics::m_usbDevices;
    QCOMPARE(table.size(), 6);
    QStringList names;
    QStringList ids;
    QStringList ports;
    for (const Diagnostics::UsbDevice& device : table) {
        names << device.name;
        ids << device.id;
        ports << device.port;
    }
    QCOMPARE(names, (QStringList { "USB Hub #1", "mPCIE #1", "RFID", "USB Host", "FTDI", "Touch" }));
    // "*" rows accept any device present at their port; the other rows name one vendor:product id.
    QCOMPARE(ids, (QStringList { "0451:2077", "*", "0ab1:0007", "*", "0403:6015", "222a:0001" }));
    QCOMPARE(ports, Ports);
}

void TstDiagnostics::usbResults_data()
{
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QStringList>("expected");

    // Six empty entries mean no port directory exists at all.
    const QStringList none { "", "", "", "", "", "" };
    QTest::newRow("all matching") << Matching << QStringList { "OK", "OK", "OK", "OK", "OK", "OK" };
    QTest::newRow("none present") << none
                                  << QStringList { "MISSING", "MISSING", "MISSING", "MISSING", "MISSING",
                                         "MISSING" };
    // Wildcard rows give OK for any id, while fixed rows give ERROR for any other id, e.g.
    // 0ab1:0008 against 0ab1:0007.
    QTest::newRow("other devices") << QStringList { "1111:2222", "3333:4444", "0ab1:0008", "5555:6666",
        "0403:6001", "222a:0002" } << QStringList { "ERROR", "OK", "ERROR", "OK", "ERROR", "ERROR" };
    // An id that only contains the expected one still counts: "0451:20771" and "x0ab1:0007" both
    // give OK.
    QTest::newRow("expected id inside a longer one") << QStringList { "0451:20771", "", "x0ab1:0007", "",
        "0403:6015", "" } << QStringList { "OK", "MISSING", "OK", "MISSING", "OK", "MISSING" };
    // Uppercase hex does not match the lowercase table ids and gives ERROR, while the bare "-"
    // directories on wildcard rows give OK.
    QTest::newRow("case matters") << QStringList { "0451:2077", "-", "0AB1:0007", "-", "0403:6015",
        "222A:0001" } << QStringList { "OK", "OK", "ERROR", "OK", "OK", "ERROR" };
    // A directory without readable attributes is present but unidentified: ERROR on fixed rows, OK
    // on wildcard rows.
    QTest::newRow("no attribute files") << QStringList { "-", "-", "-", "-", "-", "-" }
                                        << QStringList { "ERROR", "OK", "ERROR", "OK", "ERROR", "ERROR" };
}

void TstDiagnostics::usbResults()
{
    QFETCH(QStringList, devices);
    QFETCH(QStringList, expected);

    for (int i = 0; i < Ports.size(); ++i)
        makeDevice(Ports.at(i), devices.at(i));
    // Capturing starts after the tree is built, so only the check's own messages are counted.
    LogCapture log;

    m_diagnostics->check();

    QCOMPARE(usbValues(*m_diagnostics), expected);
    // Each bare directory yields three failed opens (vendor, product id and product name); the
    // last data row therefore expects 6 × 3 = 18.
    const int unreadable = devices.count(QStringLiteral("-"));
    QCOMPARE(log.count(QStringLiteral("[Diagnostics] ERROR: Failed to open fle : ")), unreadable * 3);
    const QStringList debug = log.texts(QtDebugMsg);
    // With a bare RFID directory the logged id is the two empty reads joined as ":" and the
    // product is empty; with no RFID directory at all no such line is required.
    QVERIFY(debug.contains(QStringLiteral("[Diagnostics] name=RFID deviceId=%1 expected=0ab1:0007 product=%2")
                               .arg(devices.at(2) == "-" ? ":" : devices.at(2),
                                   devices.at(2) == "-" ? "" : "Some device"))
        || devices.at(2).isEmpty());
}

void TstDiagnostics::checkOrderAndChangesOnly()
{
    // All rows matching plus an SD card node, so the first check moves every USB result and sdCard
    // away from empty.
    for (int i = 0; i < Ports.size(); ++i)
        makeDevice(Ports.at(i), Matching.at(i));
    QVERIFY(m_env->writeFile(QStringLiteral("dev/mmcblk1p1"), QByteArray()));
    QStringList order;
    auto track
        = [&order](const char* name) { return [&order, name] { order << QString::fromLatin1(name); }; };
    connect(m_diagnostics.get(), &Diagnostics::usbHubChanged, this, track("usbHub"));
    connect(m_diagnostics.get(), &Diagnostics::mPCIe1Changed, this, track("mPCIe1"));
    connect(m_diagnostics.get(), &Diagnostics::rfidUsbChanged, this, track("rfidUsb"));
    connect(m_diagnostics.get(), &Diagnostics::usbHostChanged, this, track("usbHost"));
    connect(m_diagnostics.get(), &Diagnostics::ftdiChanged, this, track("ftdi"));
    connect(m_diagnostics.get(), &Diagnostics::touchChanged, this, track("touch"));
    connect(m_diagnostics.get(), &Diagnostics::sdCardChanged, this, track("sdCard"));
    connect(m_diagnostics.get(), &Diagnostics::ethernetChanged, this, track("ethernet"));

    m_diagnostics->check();
    // No Ethernet signal comes from check(), so the expected order is the six USB rows in table
    // order followed by the SD card.
    QCOMPARE(order, (QStringList { "usbHub", "mPCIe1", "rfidUsb", "usbHost", "ftdi", "touch", "sdCard" }));

    order.clear();
    // A second check over an unchanged tree emits nothing: results signal only when their value
    // changes.
    m_diagnostics->check();
    QVERIFY(order.isEmpty());

    // Removing only the FTDI port changes only that row, from OK to MISSING.
    removeDevice(QStringLiteral("1-1.5"));
    m_diagnostics->check();
    QCOMPARE(order, QStringList { "ftdi" });
    QCOMPARE(m_diagnostics->ftdi(), QStringLiteral("MISSING"));
}

void TstDiagnostics::startOnceWithoutTimer()
{
    makeDevice(QStringLiteral("1-1"), QStringLiteral("0451:2077"));
    QSignalSpy hub(m_diagnostics.get(), &Diagnostics::usbHubChanged);
    LogCapture log;

    // start(0) runs one check before returning, as the spy count shows, and leaves no timer
    // running.
    m_diagnostics->start(0);

    QCOMPARE(hub.count(), 1);
    QCOMPARE(m_diagnostics->usbHub(), QStringLiteral("OK"));
    QVERIFY(!m_diagnostics->isRunning());
    QCOMPARE(log.texts(QtInfoMsg).first(),
        QStringLiteral("[Diagnostics] Starting Diagnostic check (interval=0 sec)"));

    // Past the shortest period a check can have (a second), no check has run.
    removeDevice(QStringLiteral("1-1"));
    // The device is gone, yet the result stays OK past a second, so no further check ran.
    TestTime::afterDeadline(1000);
    QCOMPARE(hub.count(), 1);
    QCOMPARE(m_diagnostics->usbHub(), QStringLiteral("OK"));
}

void TstDiagnostics::periodicCheck()
{
    // start(1) checks at once, since touch is already MISSING on return, and then keeps checking
    // on a timer.
    m_diagnostics->start(1);
    QVERIFY(m_diagnostics->isRunning());
    QCOMPARE(m_diagnostics->touch(), QStringLiteral("MISSING"));

    makeDevice(QStringLiteral("1-1.7"), QStringLiteral("222a:0001"));
    // The timer picks up the new device without any explicit check() call.
    QTRY_COMPARE_WITH_TIMEOUT(m_diagnostics->touch(), QStringLiteral("OK"), TestTime::signal());

    LogCapture log;
    m_diagnostics->stop();
    QVERIFY(!m_diagnostics->isRunning());
    // stop() logs exactly one line and ends the periodic checks, so removing the device afterwards
    // emits no signal.
    QCOMPARE(log.texts(), QStringList { "[Diagnostics] Stopping Diagnostic check" });
    QSignalSpy touch(m_diagnostics.get(), &Diagnostics::touchChanged);
    removeDevice(QStringLiteral("1-1.7"));
    TestTime::afterDeadline(1000);
    QCOMPARE(touch.count(), 0);
}

void TstDiagnostics::startZeroKeepsRunningTimer()
{
    m_diagnostics->start(1);
    // A later start(0) does not stop an already running timer: the device added afterwards is
    // still found.
    m_diagnostics->start(0);
    QVERIFY(m_diagnostics->isRunning());
    makeDevice(QStringLiteral("1-1.3"), QStringLiteral("0ab1:0007"));
    QTRY_COMPARE_WITH_TIMEOUT(m_diagnostics->rfidUsb(), QStringLiteral("OK"), TestTime::signal());
    m_diagnostics->stop();
}

void TstDiagnostics::sdCard()
{
    // No node at the SD path gives MISSING; an empty regular file at that path is enough for OK.
    m_diagnostics->check();
    QCOMPARE(m_diagnostics->sdCard(), QStringLiteral("MISSING"));
    QVERIFY(m_env->writeFile(QStringLiteral("dev/mmcblk1p1"), QByteArray()));
    m_diagnostics->check();
    QCOMPARE(m_diagnostics->sdCard(), QStringLiteral("OK"));
}

void TstDiagnostics::writableResults()
{
    // Only these six results can be set from outside; every property Diagnostics declares itself
    // must have a notify signal named after it plus "Changed".
    const QStringList writable { "buzzer", "leds", "speaker", "cardScan", "lightSensor", "rgbTest" };
    const QMetaObject* meta = m_diagnostics->metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        QCOMPARE(property.isWritable(), writable.contains(QString::fromLatin1(property.name())));
        QVERIFY(property.hasNotifySignal());
        QCOMPARE(property.notifySignal().name(), QByteArray(property.name()) + "Changed");
    }
    // For each writable result, writing the same value twice emits once, and a different value
    // emits again and is read back.
    for (const QString& name : writable) {
        const QMetaProperty property = meta->property(meta->indexOfProperty(qPrintable(name)));
        QSignalSpy changed(m_diagnostics.get(), property.notifySignal());
        QVERIFY(property.write(m_diagnostics.get(), QStringLiteral("OK")));
        QCOMPARE(changed.count(), 1);
        QVERIFY(property.write(m_diagnostics.get(), QStringLiteral("OK")));
        QCOMPARE(changed.count(), 1);
        QVERIFY(property.write(m_diagnostics.get(), QStringLiteral("ERROR")));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(property.read(m_diagnostics.get()).toString(), QStringLiteral("ERROR"));
    }
}

// The link's state reaches the page whenever it changes.
void TstDiagnostics::ethernetFollowsLink()
{
    // A real broker with a NetworkService, so the Ethernet state reaches Diagnostics through the
    // Network over MQTT.
    Broker broker;
    QVERIFY(broker.start());
    NetworkService service;
    service.start(broker.host(), broker.port());
    QSignalSpy ethernet(m_diagnostics.get(), &Diagnostics::ethernetChanged);
    m_mqtt->setHostname(broker.host());
    m_mqtt->setPort(broker.port());
    m_mqtt->connect();
    // Waits until both the service and the client are connected before checking for any Ethernet
    // result.
    QTRY_VERIFY_WITH_TIMEOUT(service.isReady() && m_mqtt->isConnected(), TestTime::start());

    // The service's first link state is enough to turn the result to OK once the client is
    // connected.
    QTRY_COMPARE_WITH_TIMEOUT(m_diagnostics->ethernet(), QStringLiteral("OK"), TestTime::signal());
    QVERIFY(ethernet.count() >= 1);

    const int before = ethernet.count();
    // The service's current state is copied and only stateStr is changed, so the rest of the link
    // state stays as it was.
    QJsonObject state = service.ethernetState();
    state.insert(QStringLiteral("stateStr"), QStringLiteral("Disconnected"));
    service.setEthernetState(state);
    QTRY_COMPARE_WITH_TIMEOUT(m_diagnostics->ethernet(), QStringLiteral("ERROR"), TestTime::signal());
    // Exactly one more signal: the move from OK to ERROR.
    QCOMPARE(ethernet.count(), before + 1);

    state.insert(QStringLiteral("stateStr"), QStringLiteral("Connected (site only)"));
    service.setEthernetState(state);
    // The wait is on the Network's own state, so the assertion below runs only after this update
    // has arrived.
    QTRY_COMPARE_WITH_TIMEOUT(
        m_network->ethernet()->state(), QStringLiteral("Connected (site only)"), TestTime::signal());
    // "Connected (site only)" still counts as ERROR, even though the link reports itself as
    // connected.
    QCOMPARE(m_diagnostics->ethernet(), QStringLiteral("ERROR"));
    m_mqtt->disconnect();
}

void TstDiagnostics::report()
{
    for (int i = 0; i < Ports.size(); ++i)
        makeDevice(Ports.at(i), Matching.at(i));
    // The mPCIe port is removed, so its row reads MISSING in the report.
    removeDevice(QStringLiteral("1-1.2"));
    m_diagnostics->check();
    m_diagnostics->setBuzzer(QStringLiteral("OK"));
    m_diagnostics->setLeds(QStringLiteral("ERROR"));
    // The speaker result is set but must not appear anywhere in the saved text.
    m_diagnostics->setSpeaker(QStringLiteral("SPEAKER-NOT-REPORTED"));
    m_diagnostics->setRgbTest(QStringLiteral("OK"));
    QSignalSpy finished(m_diagnostics.get(), &Diagnostics::saveReportFinished);
    LogCapture log;

    // saveReport() works synchronously: the finished signal has already fired once when it
    // returns.
    m_diagnostics->saveReport();

    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(0).toBool(), true);
    const QString message = finished.first().at(1).toString();
    const QString prefix = QStringLiteral("Test report saved successfully:\n");
    QVERIFY2(message.startsWith(prefix), qPrintable(message));
    // The path follows the success prefix; the name holds an 8-digit date and a 4-digit hour and
    // minute, e.g. TestReport_20240612_1230.txt.
    const QString path = message.mid(prefix.size());
    QVERIFY2(QRegularExpression(QStringLiteral("^%1/TestReport_\\d{8}_\\d{4}\\.txt$")
                                    .arg(QRegularExpression::escape(reportDir())))
                 .match(path)
                 .hasMatch(),
        qPrintable(path));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // No trailing newline, so splitting gives exactly the report's lines.
    QVERIFY(!text.endsWith(QLatin1Char('\n')));
    QVERIFY(!text.contains(QStringLiteral("SPEAKER-NOT-REPORTED")));
    const QStringList lines = text.split(QLatin1Char('\n'));
    // 27 lines: rules at 0, 2, 9 and 26, the title at 1, six header rows at 3–8 and sixteen result
    // rows at 10–25.
    QCOMPARE(lines.size(), 27);
    const QString rule(53, QLatin1Char('-'));
    for (int index : { 0, 2, 9, 26 })
        QCOMPARE(lines.at(index), rule);
    // Each value is right-aligned in 35 columns after its label; "OK" gets 33 spaces and an empty
    // value 35.
    auto padded = [](const QString& label, const QString& value) {
        return label + QString(35 - value.size(), QLatin1Char(' ')) + value;
    };
    QCOMPARE(lines.at(1), QStringLiteral(" DEVICE TEST REPORT"));
    QCOMPARE(lines.at(3), padded(" Device UID       ", Serial));
    QVERIFY2(QRegularExpression(QStringLiteral("^ Date {32}\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$"))
                 .match(lines.at(4))
                 .hasMatch(),
        qPrintable(lines.at(4)));
    QCOMPARE(lines.at(5), padded(" MIOBoard Firmware   ", Firmware));
    QCOMPARE(lines.at(6), padded(" App Version      ", Version));
    QCOMPARE(lines.at(7), padded(" Bundle Version   ", "<null>"));
    QCOMPARE(lines.at(8), padded(" Image Version    ", "<null>"));
    // RTC, Card Scan, MIOBoard Manager and Light Sensor were never set, so they are empty;
    // Ethernet and RFID Manager keep their initial ERROR, and the SD card has no node.
    const QStringList rows = lines.mid(10, 16);
    QCOMPARE(rows,
        (QStringList { padded(" RTC              ", ""), padded(" Ethernet         ", "ERROR"),
            padded(" USB Hub          ", "OK"), padded(" USB Host         ", "OK"),
            padded(" FTDI             ", "OK"), padded(" mPCIe #1         ", "MISSING"),
            padded(" Touch            ", "OK"), padded(" SD Card          ", "MISSING"),
            padded(" RFID             ", "OK"), padded(" Buzzer           ", "OK"),
            padded(" Front LEDs       ", "ERROR"), padded(" Card Scan        ", ""),
            padded(" RFID Manager     ", "ERROR"), padded(" MIOBoard Manager    ", ""),
            padded(" Light Sensor     ", ""), padded(" Display RGB Test ", "OK") }));

    // The whole report is logged as one info line, along with the path it is saved to.
    QVERIFY(log.texts(QtInfoMsg).contains(QStringLiteral("[Diagnostics] ") + text));
    QVERIFY(log.texts(QtInfoMsg).contains(
        QStringLiteral("[Diagnostics] Saving Diagnostics report to : ") + path));
}

void TstDiagnostics::reportNeverOverwritten()
{
    QSignalSpy finished(m_diagnostics.get(), &Diagnostics::saveReportFinished);
    m_diagnostics->setBuzzer(QStringLiteral("OK"));
    m_diagnostics->saveReport();
    m_diagnostics->setBuzzer(QStringLiteral("ERROR"));
    m_diagnostics->saveReport();
    // Three saves in quick succession, with the buzzer changed between the first two.
    m_diagnostics->saveReport();

    QCOMPARE(finished.count(), 3);
    QStringList paths;
    for (const QList<QVariant>& arguments : qAsConst(finished)) {
        QVERIFY(arguments.at(0).toBool());
        paths << arguments.at(1).toString().section(QLatin1Char('\n'), 1);
    }
    // Three distinct paths and three files: no save replaced an earlier one.
    QCOMPARE(QSet<QString>(paths.cbegin(), paths.cend()).size(), 3);
    QCOMPARE(QDir(reportDir()).entryList(QDir::Files).size(), 3);
    QFile first(paths.first());
    QVERIFY(first.open(QIODevice::ReadOnly));
    // The first file still holds the buzzer OK written before it was changed, padded with 35 − 2 =
    // 33 spaces.
    QVERIFY(first.readAll().contains(" Buzzer           " + QByteArray(33, ' ') + "OK"));
    // Within one minute the names follow each other.
    if (paths.at(0).left(paths.at(0).size() - 4) == paths.at(2).left(paths.at(0).size() - 4)) {
        QVERIFY(paths.at(1).endsWith(QStringLiteral("_2.txt")));
        QVERIFY(paths.at(2).endsWith(QStringLiteral("_3.txt")));
    }
}

void TstDiagnostics::reportFailure()
{
    // Points the report at a nested directory that does not exist, and saveReport() must not
    // create it.
    m_diagnostics->setReportDir(m_env->filePath(QStringLiteral("no/such/dir")));
    QSignalSpy finished(m_diagnostics.get(), &Diagnostics::saveReportFinished);
    LogCapture log;

    m_diagnostics->saveReport();

    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(0).toBool(), false);
    const QString message = finished.first().at(1).toString();
    QVERIFY2(message.startsWith(QStringLiteral("Could not save Test Report\nERROR: ")), qPrintable(message));
    // The failure message carries error text after its fixed prefix, and exactly one critical line
    // is logged.
    QVERIFY(message.size() > QStringLiteral("Could not save Test Report\nERROR: ").size());
    const QStringList critical = log.texts(QtCriticalMsg);
    QCOMPARE(critical.size(), 1);
    QVERIFY(critical.first().startsWith(QStringLiteral("[Diagnostics] ERROR: Could not save file : ")));
    QVERIFY(!QDir(m_env->filePath(QStringLiteral("no"))).exists());
}

void TstDiagnostics::qrCode()
{
    makeDevice(QStringLiteral("1-1"), QStringLiteral("0451:2077"));
    m_diagnostics->check();
    m_diagnostics->setSpeaker(QStringLiteral("OK"));
    m_diagnostics->setCardScan(QStringLiteral("ERROR"));

    // The QR payload is 23 fields joined by ';': serial, date to the minute, firmware and version,
    // then the results in payload order. It is rendered with the same generator arguments the code
    // under test is expected to use.
    auto expected = [this](const QDateTime& at) {
        const QStringList values { Serial, at.toString(QStringLiteral("yyyy-MM-dd hh:mm")), Firmware, Version,
            "", "", "", "ERROR", "OK", "MISSING", "MISSING", "MISSING", "MISSING", "MISSING", "MISSING", "",
            "", "OK", "ERROR", "ERROR", "", "", "" };
        return QrCodeGenerator().generateSvgQr(
            values.join(QLatin1Char(';')), 1, qrcodegen::QrCode::Ecc::MEDIUM);
    };
    // Times are taken on both sides of the call, because the minute in the payload may roll over
    // during it; either rendering is accepted.
    const QDateTime before = QDateTime::currentDateTime();
    const QString qr = m_diagnostics->generateQr();
    const QDateTime after = QDateTime::currentDateTime();

    // The whole image reaches whoever loads the URL: nothing is cut off as a fragment.
    const QUrl url(qr);
    QVERIFY(url.isValid());
    QVERIFY(!url.hasFragment());
    // A data URL whose path is the "image/svg," media prefix followed by the raw SVG text.
    QCOMPARE(url.scheme(), QStringLiteral("data"));
    const QString prefix = QStringLiteral("image/svg,");
    QVERIFY(url.path().startsWith(prefix));
    const QString svg = url.path().mid(prefix.size());
    QVERIFY(svg.startsWith(QStringLiteral("<?xml version=\"1.0\"")));
    QVERIFY(svg.endsWith(QStringLiteral("</svg>")));
    QVERIFY(svg == expected(before) || svg == expected(after));
}

void TstDiagnostics::qrCodeTooLong()
{
    // A 4000-character serial makes generateQr return an empty string and log exactly one critical
    // message.
    m_host.serial = QString(4000, QLatin1Char('S'));
    LogCapture log;
    QVERIFY(m_diagnostics->generateQr().isEmpty());
    QCOMPARE(log.texts(QtCriticalMsg).size(), 1);
}

QTEST_GUILESS_MAIN(TstDiagnostics)
#include "tst_Diagnostics.moc"
