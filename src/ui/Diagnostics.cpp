#include "ui/Diagnostics.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/Utils.h"
#include "devices/CardIssuer.h"
#include "devices/MIOBoard.h"
#include "gate/Engine.h"
#include "gate/Session.h"
#include "gate/Terminal.h"
#include "system/Ethernet.h"
#include "system/Network.h"
#include "ui/QrCodeGenerator.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

#include <limits>

namespace {

const Log s_log(QStringLiteral("Diagnostics"));

const QString Ok = QStringLiteral("OK");
const QString Error = QStringLiteral("ERROR");
const QString Missing = QStringLiteral("MISSING");

const QString ModeDispense = QStringLiteral("dispense");
const QString ModeAcceptEject = QStringLiteral("acceptEject");
const QString ModeAcceptDiscard = QStringLiteral("acceptDiscard");
const QString ModeAcceptDispose = QStringLiteral("acceptDispose");

// Between cards: after a disposal report, after an accepted card is ejected,
// and after an operation that did not wait for the technician.
constexpr int DisposedDelayMs = 500;
constexpr int AcceptedDelayMs = 500;
constexpr int DirectDelayMs = 1000;

// USB device attributes are a few bytes; nothing more is read.
constexpr qint64 MaxAttributeSize = 4096;
// Report names tried within one minute before giving up.
constexpr int MaxReportNames = 999;

constexpr int ReportFieldWidth = 35;

bool isKnownMode(const QString& name)
{
    return name == ModeDispense || name == ModeAcceptEject || name == ModeAcceptDiscard
        || name == ModeAcceptDispose;
}

class TerminalHost : public Diagnostics::Host {
public:
    explicit TerminalHost(Terminal& terminal)
        : m_terminal(terminal)
    {
    }

    QString serialNum() const override { return m_terminal.serialNum(); }
    manager::Network* network() const override { return m_terminal.network(); }
    manager::MIOBoard* board() const override { return m_terminal.board(); }
    manager::CardIssuer* cardIssuer() const override { return m_terminal.cardIssuer(); }
    QString sessionState() const override
    {
        const Session* session = m_terminal.session();
        return session ? Session::stateToStr(session->state()) : Session::stateToStr(Session::Stopped);
    }
    void stop() override { m_terminal.stop(); }
    Deferred<> cardMovementDone() const override
    {
        const Engine* engine = m_terminal.engine();
        return engine ? engine->cardMovementDone() : Host::cardMovementDone();
    }

private:
    Terminal& m_terminal;
};

} // namespace

Deferred<> Diagnostics::Host::cardMovementDone() const
{
    return Utils::resolved();
}

const QList<Diagnostics::UsbDevice> Diagnostics::m_usbDevices = {
    { QStringLiteral("USB Hub #1"), QStringLiteral("0451:2077"), QStringLiteral("1-1") },
    { QStringLiteral("mPCIE #1"), QStringLiteral("*"), QStringLiteral("1-1.2") },
    { QStringLiteral("RFID"), QStringLiteral("0ab1:0007"), QStringLiteral("1-1.3") },
    { QStringLiteral("USB Host"), QStringLiteral("*"), QStringLiteral("1-1.4") },
    { QStringLiteral("FTDI"), QStringLiteral("0403:6015"), QStringLiteral("1-1.5") },
    { QStringLiteral("Touch"), QStringLiteral("222a:0001"), QStringLiteral("1-1.7") },
};

const QString Diagnostics::DefaultUsbDevicesPath = QStringLiteral("/sys/bus/usb/devices");
const QString Diagnostics::DefaultSdCardDevice = QStringLiteral("/dev/mmcblk1p1");
const QString Diagnostics::DefaultReportDir = QStringLiteral(".");

Diagnostics::Diagnostics(Terminal& terminal, QObject* parent)
    : Diagnostics(std::make_unique<TerminalHost>(terminal), parent)
{
}

Diagnostics::Diagnostics(Host& terminal, QObject* parent)
    : QObject(parent)
    , m_terminal(terminal)
{
    init();
}

Diagnostics::Diagnostics(std::unique_ptr<Host> host, QObject* parent)
    : QObject(parent)
    , m_ownedHost(std::move(host))
    , m_terminal(*m_ownedHost)
{
    init();
}

void Diagnostics::init()
{
    qRegisterMetaType<Test>();
    connect(&m_timer, &QTimer::timeout, this, &Diagnostics::check);
    m_disposalWait.setSingleShot(true);
    m_disposalWait.setInterval(DefaultDisposalWaitMs);
    connect(&m_disposalWait, &QTimer::timeout, this, &Diagnostics::onDisposalNotReported);
    if (manager::Network* network = m_terminal.network()) {
        connect(network, &manager::Network::ethernetChanged, this, &Diagnostics::ethernetChanged);
        // The network client never replaces its Ethernet object, so the link's
        // own state changes are what keeps the page's value current.
        if (manager::Ethernet* ethernet = network->ethernet())
            connect(ethernet, &manager::Ethernet::stateChanged, this, &Diagnostics::ethernetChanged);
    }
    if (manager::CardIssuer* issuer = m_terminal.cardIssuer())
        connect(&issuer->rfid(), &manager::RFID::stateChanged, this, &Diagnostics::updateRfidService);
    updateRfidService();
}

Diagnostics::~Diagnostics() = default;

// ---------------------------------------------------------------------------
// Results

QString Diagnostics::ethernet() const
{
    const manager::Network* network = m_terminal.network();
    const manager::Ethernet* ethernet = network ? network->ethernet() : nullptr;
    return ethernet && ethernet->state() == QLatin1String("Connected") ? Ok : Error;
}

void Diagnostics::updateRfidService()
{
    // The service answers with its reader Idle, Searching or on a card; an offline service
    // reads as the reader's Error.
    manager::CardIssuer* issuer = m_terminal.cardIssuer();
    const bool answers = issuer && issuer->rfid().active();
    setResult(m_rfidService, answers ? Ok : Error, &Diagnostics::rfidServiceChanged);
}

void Diagnostics::setResult(QString& member, const QString& value, void (Diagnostics::*changed)())
{
    if (member == value)
        return;
    member = value;
    emit(this->*changed)();
}

void Diagnostics::setBuzzer(const QString& value)
{
    setResult(m_buzzer, value, &Diagnostics::buzzerChanged);
}

void Diagnostics::setLeds(const QString& value)
{
    setResult(m_leds, value, &Diagnostics::ledsChanged);
}

void Diagnostics::setSpeaker(const QString& value)
{
    setResult(m_speaker, value, &Diagnostics::speakerChanged);
}

void Diagnostics::setCardScan(const QString& value)
{
    setResult(m_cardScan, value, &Diagnostics::cardScanChanged);
}

void Diagnostics::setLightSensor(const QString& value)
{
    setResult(m_lightSensor, value, &Diagnostics::lightSensorChanged);
}

void Diagnostics::setRgbTest(const QString& value)
{
    setResult(m_rgbTest, value, &Diagnostics::rgbTestChanged);
}

QString Diagnostics::firmware() const
{
    const manager::MIOBoard* board = m_terminal.board();
    return board ? board->firmware() : QString();
}

// ---------------------------------------------------------------------------
// Periodic check

void Diagnostics::start(int intervalSec)
{
    s_log.info(QStringLiteral("Starting Diagnostic check (interval=%1 sec)").arg(intervalSec));
    check();
    if (intervalSec > 0)
        m_timer.start(int(qMin<qint64>(qint64(intervalSec) * 1000, std::numeric_limits<int>::max())));
}

void Diagnostics::stop()
{
    s_log.info(QStringLiteral("Stopping Diagnostic check"));
    m_timer.stop();
}

void Diagnostics::check()
{
    setResult(m_usbHub, testUsb(m_usbDevices.at(0)), &Diagnostics::usbHubChanged);
    setResult(m_mPCIe1, testUsb(m_usbDevices.at(1)), &Diagnostics::mPCIe1Changed);
    setResult(m_rfidUsb, testUsb(m_usbDevices.at(2)), &Diagnostics::rfidUsbChanged);
    setResult(m_usbHost, testUsb(m_usbDevices.at(3)), &Diagnostics::usbHostChanged);
    setResult(m_ftdi, testUsb(m_usbDevices.at(4)), &Diagnostics::ftdiChanged);
    setResult(m_touch, testUsb(m_usbDevices.at(5)), &Diagnostics::touchChanged);
    setResult(m_sdCard, testSdCard(), &Diagnostics::sdCardChanged);
}

QString Diagnostics::testUsb(const UsbDevice& device) const
{
    const QString dir = QStringLiteral("%1/%2").arg(m_usbDevicesPath, device.port);
    if (!QFileInfo(dir).isDir())
        return Missing;
    const QString vendor = readFile(QStringLiteral("%1/idVendor").arg(dir));
    const QString product = readFile(QStringLiteral("%1/idProduct").arg(dir));
    const QString productName = readFile(QStringLiteral("%1/product").arg(dir));
    const QString deviceId = QStringLiteral("%1:%2").arg(vendor, product);
    s_log.debug(QStringLiteral("name=%1 deviceId=%2 expected=%3 product=%4")
                    .arg(device.name, deviceId, device.id, productName));
    if (device.id == QLatin1String("any") || device.id == QLatin1String("*") || deviceId.contains(device.id))
        return Ok;
    return Error;
}

QString Diagnostics::testSdCard() const
{
    return QFileInfo::exists(m_sdCardDevice) ? Ok : Missing;
}

QString Diagnostics::readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        s_log.error(QStringLiteral("Failed to open fle : ") + path);
        return QString();
    }
    QByteArray content = file.read(MaxAttributeSize);
    const int nul = content.indexOf('\0');
    if (nul >= 0)
        content.truncate(nul);
    return QString::fromUtf8(content).trimmed();
}

// ---------------------------------------------------------------------------
// Report and QR code

void Diagnostics::saveReport()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QString rule(53, QLatin1Char('-'));
    auto line = [](const QString& label, const QString& value) { return label.arg(value, ReportFieldWidth); };

    const QStringList lines {
        rule,
        QStringLiteral(" DEVICE TEST REPORT"),
        rule,
        line(QStringLiteral(" Device UID       %1"), m_terminal.serialNum()),
        line(QStringLiteral(" Date             %1"), now.toString(QStringLiteral("yyyy-MM-dd hh:mm"))),
        line(QStringLiteral(" MIOBoard Firmware   %1"), firmware()),
        line(QStringLiteral(" App Version      %1"), QCoreApplication::applicationVersion()),
        line(QStringLiteral(" Bundle Version   %1"), QStringLiteral("<null>")),
        line(QStringLiteral(" Image Version    %1"), QStringLiteral("<null>")),
        rule,
        line(QStringLiteral(" RTC              %1"), rtc()),
        line(QStringLiteral(" Ethernet         %1"), ethernet()),
        line(QStringLiteral(" USB Hub          %1"), usbHub()),
        line(QStringLiteral(" USB Host         %1"), usbHost()),
        line(QStringLiteral(" FTDI             %1"), ftdi()),
        line(QStringLiteral(" mPCIe #1         %1"), mPCIe1()),
        line(QStringLiteral(" Touch            %1"), touch()),
        line(QStringLiteral(" SD Card          %1"), sdCard()),
        line(QStringLiteral(" RFID             %1"), rfidUsb()),
        line(QStringLiteral(" Buzzer           %1"), buzzer()),
        line(QStringLiteral(" Front LEDs       %1"), leds()),
        line(QStringLiteral(" Card Scan        %1"), cardScan()),
        line(QStringLiteral(" RFID Manager     %1"), rfidService()),
        line(QStringLiteral(" MIOBoard Manager    %1"), boardService()),
        line(QStringLiteral(" Light Sensor     %1"), lightSensor()),
        line(QStringLiteral(" Display RGB Test %1"), rgbTest()),
        rule,
    };
    const QString text = lines.join(QLatin1Char('\n'));
    s_log.info(text);

    // A second report within the same minute gets a name of its own instead
    // of replacing the first.
    const QString base
        = QStringLiteral("%1/%2_%3")
              .arg(m_reportDir, QStringLiteral("TestReport"), now.toString(QStringLiteral("yyyyMMdd_hhmm")));
    QString path;
    QFile file;
    bool opened = false;
    for (int n = 1; n <= MaxReportNames && !opened; ++n) {
        path = n == 1 ? base + QStringLiteral(".txt") : QStringLiteral("%1_%2.txt").arg(base).arg(n);
        if (QFileInfo::exists(path))
            continue;
        file.setFileName(path);
        opened = file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text | QIODevice::NewOnly);
        if (!opened && !QFileInfo::exists(path))
            break;
    }
    s_log.info(QStringLiteral("Saving Diagnostics report to : ") + path);

    QString error;
    if (!opened) {
        error = file.errorString();
    } else {
        const QByteArray data = text.toUtf8();
        const bool written = file.write(data) == data.size() && file.flush();
        if (!written)
            error = file.errorString();
        file.close();
        if (written && file.error() != QFileDevice::NoError) {
            error = file.errorString();
        }
        if (!error.isEmpty())
            file.remove();
    }
    if (!error.isEmpty()) {
        s_log.error(QStringLiteral("Could not save file : ") + error);
        emit saveReportFinished(false, QStringLiteral("Could not save Test Report\nERROR: ") + error);
        return;
    }
    emit saveReportFinished(true, QStringLiteral("Test report saved successfully:\n") + path);
}

QString Diagnostics::generateQr()
{
    const QStringList values {
        m_terminal.serialNum(),
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm")),
        firmware(),
        QCoreApplication::applicationVersion(),
        QString(),
        QString(),
        rtc(),
        ethernet(),
        usbHub(),
        mPCIe1(),
        rfidUsb(),
        ftdi(),
        usbHost(),
        touch(),
        sdCard(),
        buzzer(),
        leds(),
        speaker(),
        cardScan(),
        rfidService(),
        boardService(),
        lightSensor(),
        rgbTest(),
    };
    const QString svg
        = QrCodeGenerator().generateSvgQr(values.join(QLatin1Char(';')), 1, qrcodegen::QrCode::Ecc::MEDIUM);
    if (svg.isEmpty())
        return QString();
    // Percent-encoded: the colours' "#" would otherwise end the URL and cut the image short.
    return QStringLiteral("data:image/svg,") + QString::fromLatin1(QUrl::toPercentEncoding(svg));
}

// ---------------------------------------------------------------------------
// Card tests

Deferred<Test> Diagnostics::performTest(const QString& name, int numberOfCards, const QString& id)
{
    return requestTest(name, numberOfCards, id).result;
}

Diagnostics::TestRequest Diagnostics::requestTest(const QString& name, int numberOfCards, const QString& id)
{
    // Mode and id come from the request's payload and topic.
    s_log.info(QStringLiteral("Received perform test request : mode=%1, cards=%2, id=%3")
                   .arg(logQuote(name))
                   .arg(numberOfCards)
                   .arg(logQuote(id)));
    const QString sessionState = m_terminal.sessionState();
    s_log.line(QtWarningMsg, QStringLiteral("Session state is : ") + sessionState);

    if (sessionState != QLatin1String("Idle") && sessionState != QLatin1String("Stopped"))
        return refuse(name, numberOfCards, id, QStringLiteral("A session is in progress"));
    // A card drawn in at the exit is read while the session is still idle: a test would move the
    // driver's card under the read, or bin it.
    const manager::CardIssuer* issuer = m_terminal.cardIssuer();
    if (issuer && issuer->isReadingInserted())
        return refuse(name, numberOfCards, id, QStringLiteral("A card is being read"));
    // Until the current test has ended, also when it is cancelled or counts
    // no cards, its card is still under way: a second test would move cards
    // under it.
    if (m_testOpen)
        return refuse(name, numberOfCards, id, QStringLiteral("Another test is already in progress"));
    // Refused before the terminal is stopped: no step would ever end it.
    if (!isKnownMode(name))
        return refuse(name, numberOfCards, id, QStringLiteral("Unknown test mode : ") + name);

    m_test = Test::create(name, numberOfCards, id);
    ++m_testSerial;
    m_testOpen = true;
    const Deferred<Test> result = m_test.deferred();
    m_terminal.stop();
    announceStart();
    // The stopped lane may still be bringing its next card onto the reader; a test card moved
    // meanwhile would follow it into the card path.
    const Deferred<> moved = m_terminal.cardMovementDone();
    if (moved.isPending())
        s_log.info(QStringLiteral("Waiting for the card under way"));
    const int serial = m_testSerial;
    moved.done(this, [this, serial] {
        if (isCurrent(serial))
            runStep();
    });
    return { true, result };
}

bool Diagnostics::cancelTest()
{
    s_log.info(QStringLiteral("Received cancel test request"));
    if (!m_test.inProgress()) {
        s_log.error(QStringLiteral("Cancel test failed: No test in proress"));
        return false;
    }
    m_test.cancel();
    return true;
}

Diagnostics::TestRequest Diagnostics::refuse(
    const QString& name, int numberOfCards, const QString& id, const QString& error)
{
    Test test = Test::create(name, numberOfCards, id);
    test.setFail(error, Tag::Ptr());
    announceFinish(test);
    return { false, test.deferred() };
}

void Diagnostics::runStep()
{
    const QString& name = m_test.name();
    if (name == ModeDispense)
        performDispenseTest();
    else if (name == ModeAcceptEject)
        performAcceptEjectTest();
    else
        performAcceptDisposeTest();
}

manager::CardIssuer* Diagnostics::issuerOrFail(int serial)
{
    manager::CardIssuer* issuer = m_terminal.cardIssuer();
    if (!issuer)
        onCardFailed(serial, QStringLiteral("No cardIssuer instance"), Tag::Ptr());
    return issuer;
}

void Diagnostics::watchCard(
    const Deferred<manager::CardIssuer::Result>& operation, int serial, int nextDelayMs)
{
    operation
        .done(this,
            [this, serial, nextDelayMs](
                manager::CardIssuer::Result result) { onCardDone(serial, result.tag, nextDelayMs); })
        .fail(this, [this, serial](manager::CardIssuer::Result result) {
            onCardFailed(serial, result.error, result.tag);
        });
}

void Diagnostics::performDispenseTest()
{
    manager::CardIssuer* issuer = issuerOrFail(m_testSerial);
    if (!issuer)
        return;
    connect(
        issuer, &manager::CardIssuer::cardDisposed, this, &Diagnostics::onCardDisposed, Qt::UniqueConnection);
    m_cardDone = false;
    m_cardDisposed = false;
    watchCard(issuer->testDispense(), m_testSerial, -1);
}

void Diagnostics::performAcceptEjectTest()
{
    manager::CardIssuer* issuer = issuerOrFail(m_testSerial);
    if (!issuer)
        return;
    const int serial = m_testSerial;
    if (issuer->state() != manager::CardIssuer::Ready) {
        ejectCard(serial, DirectDelayMs);
        return;
    }
    issuer->acceptCard(m_cardWaitSec)
        .done(this, [this, serial](manager::CardIssuer::Result) { ejectCard(serial, AcceptedDelayMs); })
        .fail(this, [this, serial](manager::CardIssuer::Result result) {
            onCardFailed(serial, result.error, result.tag);
        });
}

void Diagnostics::ejectCard(int serial, int nextDelayMs)
{
    if (!isCurrent(serial))
        return;
    if (manager::CardIssuer* issuer = issuerOrFail(serial))
        watchCard(issuer->testAcceptEject(), serial, nextDelayMs);
}

void Diagnostics::performAcceptDisposeTest()
{
    if (manager::CardIssuer* issuer = issuerOrFail(m_testSerial))
        watchCard(issuer->testAcceptDispose(), m_testSerial, DirectDelayMs);
}

// nextDelayMs < 0: the next card waits for the disposal report.
void Diagnostics::onCardDone(int serial, const Tag::Ptr& tag, int nextDelayMs)
{
    if (!isCurrent(serial))
        return;
    m_test.setTag(tag);
    m_test.incrCardIndex();
    announceProgress();
    if (!isCurrent(serial))
        return;
    if (nextDelayMs >= 0) {
        scheduleNext(nextDelayMs);
        return;
    }
    m_cardDone = true;
    if (m_cardDisposed)
        scheduleNext(DisposedDelayMs);
    else
        m_disposalWait.start();
}

void Diagnostics::onCardDisposed(Tag::Ptr)
{
    if (!m_testOpen || m_test.name() != ModeDispense || m_cardDisposed)
        return;
    m_cardDisposed = true;
    m_disposalWait.stop();
    if (m_cardDone)
        scheduleNext(DisposedDelayMs);
}

void Diagnostics::onDisposalNotReported()
{
    if (!m_testOpen || !m_cardDone || m_cardDisposed)
        return;
    onCardFailed(m_testSerial, QStringLiteral("Card disposal not reported"), m_test.tag());
}

void Diagnostics::onCardFailed(int serial, const QString& error, const Tag::Ptr& tag)
{
    if (!isCurrent(serial))
        return;
    m_test.setFail(error, tag);
    finishCurrent();
}

void Diagnostics::scheduleNext(int delayMs)
{
    if (m_test.isFinished()) {
        m_test.setPass();
        finishCurrent();
    } else if (m_test.isCancelled()) {
        m_test.setFail(QStringLiteral("Cancelled"), Tag::Ptr());
        finishCurrent();
    } else {
        const int serial = m_testSerial;
        QTimer::singleShot(delayMs, this, [this, serial] {
            if (isCurrent(serial))
                runStep();
        });
    }
}

void Diagnostics::finishCurrent()
{
    // Closed before anyone hears of the end, so that a listener may start the
    // next test at once.
    m_testOpen = false;
    m_disposalWait.stop();
    if (manager::CardIssuer* issuer = m_terminal.cardIssuer())
        disconnect(issuer, nullptr, this, nullptr);
    announceFinish(m_test);
}

void Diagnostics::announceStart()
{
    s_log.info(QStringLiteral("Test started : mode=%1 cards=%2 id=%3")
                   .arg(logQuote(m_test.name()))
                   .arg(m_test.numberOfCards())
                   .arg(logQuote(m_test.id())));
    emit testStarted(m_test);
}

void Diagnostics::announceProgress()
{
    const Test record = m_test;
    s_log.info(QStringLiteral("Test progress : name=%1 card=%2/%3 cardId=%4")
                   .arg(logQuote(record.name()))
                   .arg(record.currCardIndex())
                   .arg(record.numberOfCards())
                   .arg(record.cardId()));
    if (!record.deferred().isPending()) {
        s_log.warning(QStringLiteral("Test defer has already been resolved"));
        return;
    }
    emit testProgress(record);
    record.deferred().notify(record);
}

void Diagnostics::announceFinish(const Test& test)
{
    // A copy: a listener may replace the current test meanwhile.
    const Test record = test;
    const QString summary = QStringLiteral("name=%1 cards=%2/%3 id=%4")
                                .arg(logQuote(record.name()))
                                .arg(record.currCardIndex())
                                .arg(record.numberOfCards())
                                .arg(logQuote(record.id()));
    if (record.result())
        s_log.info(QStringLiteral("Test success : ") + summary);
    else
        s_log.line(QtCriticalMsg,
            QStringLiteral("Test failed : ") + summary + QStringLiteral(" error=")
                + logQuote(record.error()));
    if (!record.deferred().isPending()) {
        s_log.warning(QStringLiteral("Test defer has already been resolved"));
        return;
    }
    emit testFinished(record);
    record.deferred().resolve(record.detached());
}
