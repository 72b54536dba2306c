#include "ui/Diagnostics.h"

#include "Common/Log.h"
#include "devices/CardIssuer.h"
#include "devices/MIOBoard.h"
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

// USB device attributes are a few bytes; nothing more is read.
constexpr qint64 MaxAttributeSize = 4096;
// Report names tried within one minute before giving up.
constexpr int MaxReportNames = 999;

constexpr int ReportFieldWidth = 35;

} // namespace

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

Diagnostics::Diagnostics(Host& terminal, QObject* parent)
    : QObject(parent)
    , m_terminal(terminal)
    , m_cardTests(terminal, s_log)
{
    connect(&m_timer, &QTimer::timeout, this, &Diagnostics::check);
    connect(&m_cardTests, &CardTests::started, this, &Diagnostics::testStarted);
    connect(&m_cardTests, &CardTests::progress, this, &Diagnostics::testProgress);
    connect(&m_cardTests, &CardTests::finished, this, &Diagnostics::testFinished);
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
