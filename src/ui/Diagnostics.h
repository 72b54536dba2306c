#pragma once

#include "Common/Deferred.h"
#include "ui/CardTests.h"
#include "ui/Test.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

namespace manager {
class MIOBoard;
class Network;
} // namespace manager

// The terminal's self-check: one result text per item ("OK", "ERROR",
// "MISSING", empty while untested), the USB devices and SD card refreshed
// periodically while the diagnostics page is open, the items the technician
// confirms set by that page, a plain-text report file and a QR code of the
// results. It also offers the card tests of the dispenser and reader, which its
// CardTests run. Event-loop thread only.
class Diagnostics : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString rtc READ rtc NOTIFY rtcChanged)
    Q_PROPERTY(QString ethernet READ ethernet NOTIFY ethernetChanged)
    Q_PROPERTY(QString usbHub READ usbHub NOTIFY usbHubChanged)
    Q_PROPERTY(QString mPCIe1 READ mPCIe1 NOTIFY mPCIe1Changed)
    Q_PROPERTY(QString rfidUsb READ rfidUsb NOTIFY rfidUsbChanged)
    Q_PROPERTY(QString ftdi READ ftdi NOTIFY ftdiChanged)
    Q_PROPERTY(QString usbHost READ usbHost NOTIFY usbHostChanged)
    Q_PROPERTY(QString touch READ touch NOTIFY touchChanged)
    Q_PROPERTY(QString sdCard READ sdCard NOTIFY sdCardChanged)
    Q_PROPERTY(QString buzzer READ buzzer WRITE setBuzzer NOTIFY buzzerChanged)
    Q_PROPERTY(QString leds READ leds WRITE setLeds NOTIFY ledsChanged)
    Q_PROPERTY(QString ignition READ ignition NOTIFY ignitionChanged)
    Q_PROPERTY(QString temperature READ temperature NOTIFY temperatureChanged)
    Q_PROPERTY(QString voltage READ voltage NOTIFY voltageChanged)
    Q_PROPERTY(QString speaker READ speaker WRITE setSpeaker NOTIFY speakerChanged)
    Q_PROPERTY(QString cardScan READ cardScan WRITE setCardScan NOTIFY cardScanChanged)
    Q_PROPERTY(QString rfidService READ rfidService NOTIFY rfidServiceChanged)
    Q_PROPERTY(QString boardService READ boardService NOTIFY boardServiceChanged)
    Q_PROPERTY(QString lightSensor READ lightSensor WRITE setLightSensor NOTIFY lightSensorChanged)
    Q_PROPERTY(QString rgbTest READ rgbTest WRITE setRgbTest NOTIFY rgbTestChanged)

public:
    // What the self-check and the card tests use of the gate terminal.
    class Host : public CardTests::Host {
    public:
        virtual QString serialNum() const = 0;
        virtual manager::Network* network() = 0;
        virtual manager::MIOBoard* board() = 0;
    };

    struct UsbDevice {
        QString name;
        // "vendor:product" as the USB device tree gives them, or "*" for any device.
        QString id;
        // The device's name under the USB device tree.
        QString port;
    };

    static const QList<UsbDevice> m_usbDevices;

    static const QString DefaultUsbDevicesPath;
    static const QString DefaultSdCardDevice;
    static const QString DefaultReportDir;
    static constexpr int DefaultCardWaitSec = CardTests::DefaultCardWaitSec;
    static constexpr int DefaultDisposalWaitMs = CardTests::DefaultDisposalWaitMs;

    // `terminal` owns this object, or outlives it.
    explicit Diagnostics(Host& terminal, QObject* parent = nullptr);
    ~Diagnostics() override;

    // Host paths and the time a card test waits for the technician's card.
    void setUsbDevicesPath(const QString& path) { m_usbDevicesPath = path; }
    void setSdCardDevice(const QString& path) { m_sdCardDevice = path; }
    void setReportDir(const QString& dir) { m_reportDir = dir; }
    void setCardWaitSec(int seconds) { m_cardTests.setCardWaitSec(seconds); }
    void setDisposalWaitMs(int msec) { m_cardTests.setDisposalWaitMs(msec); }

    QString rtc() const { return QString(); }
    QString ethernet() const;
    QString usbHub() const { return m_usbHub; }
    QString mPCIe1() const { return m_mPCIe1; }
    QString rfidUsb() const { return m_rfidUsb; }
    QString ftdi() const { return m_ftdi; }
    QString usbHost() const { return m_usbHost; }
    QString touch() const { return m_touch; }
    QString sdCard() const { return m_sdCard; }
    QString buzzer() const { return m_buzzer; }
    QString leds() const { return m_leds; }
    QString ignition() const { return QString(); }
    QString temperature() const { return QString(); }
    QString voltage() const { return QString(); }
    QString speaker() const { return m_speaker; }
    QString cardScan() const { return m_cardScan; }
    // "OK" while the card issuer's reader service answers with a working reader, else "ERROR".
    QString rfidService() const { return m_rfidService; }
    QString boardService() const { return QString(); }
    QString lightSensor() const { return m_lightSensor; }
    QString rgbTest() const { return m_rgbTest; }

    void setBuzzer(const QString& value);
    void setLeds(const QString& value);
    void setSpeaker(const QString& value);
    void setCardScan(const QString& value);
    void setLightSensor(const QString& value);
    void setRgbTest(const QString& value);

    // Checks at once, then every intervalSec seconds unless it is 0 (a running
    // check then keeps its interval).
    Q_INVOKABLE void start(int intervalSec = 1);
    Q_INVOKABLE void stop();
    bool isRunning() const { return m_timer.isActive(); }
    // Writes "TestReport_<yyyyMMdd_hhmm>.txt" into the report directory (with
    // "_2", "_3"... when that name is taken, so no report is overwritten);
    // saveReportFinished tells how it went.
    Q_INVOKABLE void saveReport();
    // The results as an SVG QR code in a "data:image/svg," URI; empty if
    // they cannot be encoded.
    Q_INVOKABLE QString generateQr();

    // A card-test request as its requester sees it at once.
    using TestRequest = CardTests::Request;

    // Starts a card test: "dispense", "acceptEject", "acceptDiscard" or
    // "acceptDispose" for numberOfCards cards, stopping the terminal. The
    // result is resolved exactly once, with the final record (failed with its
    // error for a refused request: a vehicle transaction or another test
    // under way, an unknown mode), and notified after each card.
    TestRequest requestTest(const QString& name, int numberOfCards, const QString& id)
    {
        return m_cardTests.request(name, numberOfCards, id);
    }
    // The same, for callers that need only the result.
    Q_INVOKABLE Deferred<Test> performTest(const QString& name, int numberOfCards, const QString& id)
    {
        return requestTest(name, numberOfCards, id).result;
    }
    // Marks a test in progress cancelled; it ends at its next card.
    Q_INVOKABLE bool cancelTest() { return m_cardTests.cancel(); }
    Test currentTest() const { return m_cardTests.current(); }

    // The checks, as the periodic timer runs them.
    void check();
    QString testUsb(const UsbDevice& device) const;
    QString testSdCard() const;
    // Content up to the first NUL byte, trimmed; empty (logged) when it
    // cannot be opened.
    static QString readFile(const QString& path);

signals:
    void rtcChanged();
    void ethernetChanged();
    void usbHubChanged();
    void mPCIe1Changed();
    void rfidUsbChanged();
    void ftdiChanged();
    void usbHostChanged();
    void touchChanged();
    void sdCardChanged();
    void buzzerChanged();
    void ledsChanged();
    void ignitionChanged();
    void temperatureChanged();
    void voltageChanged();
    void speakerChanged();
    void cardScanChanged();
    void saveReportFinished(bool result, const QString& message);
    void rfidServiceChanged();
    void boardServiceChanged();
    void lightSensorChanged();
    void rgbTestChanged();
    void testStarted(const Test& test);
    void testProgress(const Test& test);
    void testFinished(const Test& test);

private:
    void setResult(QString& member, const QString& value, void (Diagnostics::*changed)());
    QString firmware() const;
    void updateRfidService();

    Host& m_terminal;
    QTimer m_timer;
    QString m_usbHub;
    QString m_mPCIe1;
    QString m_rfidUsb;
    QString m_ftdi;
    QString m_usbHost;
    QString m_touch;
    QString m_sdCard;
    QString m_buzzer;
    QString m_leds;
    QString m_speaker;
    QString m_cardScan;
    QString m_rfidService;
    QString m_lightSensor;
    QString m_rgbTest;
    CardTests m_cardTests;

    QString m_usbDevicesPath = DefaultUsbDevicesPath;
    QString m_sdCardDevice = DefaultSdCardDevice;
    QString m_reportDir = DefaultReportDir;
};
