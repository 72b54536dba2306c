#pragma once

#include "Common/Deferred.h"
#include "devices/CardIssuer.h"
#include "devices/Tag.h"
#include "ui/Test.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class Terminal;

namespace manager {
class MIOBoard;
class Network;
} // namespace manager

// The terminal's self-check: one result text per item ("OK", "ERROR",
// "MISSING", empty while untested), the USB devices and SD card refreshed
// periodically while the diagnostics page is open, the items the technician
// confirms set by that page, a plain-text report file and a QR code of the
// results. It also runs the card tests of the dispenser and reader.
// Event-loop thread only.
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
    class Host {
    public:
        virtual ~Host() = default;
        virtual QString serialNum() const = 0;
        virtual manager::Network* network() const = 0;
        virtual manager::MIOBoard* board() const = 0;
        virtual manager::CardIssuer* cardIssuer() const = 0;
        // Display name of the vehicle transaction's state ("Idle", "Stopped"...).
        virtual QString sessionState() const = 0;
        // Stops the terminal and its gate engine.
        virtual void stop() = 0;
        // Resolves once the card that the stopped gate engine may still be moving has arrived;
        // resolved already when there is none.
        virtual Deferred<> cardMovementDone() const;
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
    static constexpr int DefaultCardWaitSec = 60;
    // How long a dispense test waits for the dispenser's report of a card put in the bin, once
    // the card's operation has ended; without it the test fails instead of waiting for good.
    static constexpr int DefaultDisposalWaitMs = 10000;

    explicit Diagnostics(Terminal& terminal, QObject* parent = nullptr);
    // Over any host of the terminal's parts; `terminal` must outlive this object.
    explicit Diagnostics(Host& terminal, QObject* parent = nullptr);
    ~Diagnostics() override;

    // Host paths and the time a card test waits for the technician's card.
    void setUsbDevicesPath(const QString& path) { m_usbDevicesPath = path; }
    void setSdCardDevice(const QString& path) { m_sdCardDevice = path; }
    void setReportDir(const QString& dir) { m_reportDir = dir; }
    void setCardWaitSec(int seconds) { m_cardWaitSec = seconds; }
    void setDisposalWaitMs(int msec) { m_disposalWait.setInterval(msec); }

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
    struct TestRequest {
        // The test runs and the terminal is stopped; false: refused, and the result is settled
        // already, failed with the reason.
        bool accepted = false;
        Deferred<Test> result;
    };

    // Starts a card test: "dispense", "acceptEject", "acceptDiscard" or
    // "acceptDispose" for numberOfCards cards, stopping the terminal. The
    // result is resolved exactly once, with the final record (failed with its
    // error for a refused request: a vehicle transaction or another test
    // under way, an unknown mode), and notified after each card.
    TestRequest requestTest(const QString& name, int numberOfCards, const QString& id);
    // The same, for callers that need only the result.
    Q_INVOKABLE Deferred<Test> performTest(const QString& name, int numberOfCards, const QString& id);
    // Marks a test in progress cancelled; it ends at its next card.
    Q_INVOKABLE bool cancelTest();
    Test currentTest() const { return m_test; }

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
    Diagnostics(std::unique_ptr<Host> host, QObject* parent);
    void init();
    void setResult(QString& member, const QString& value, void (Diagnostics::*changed)());
    QString firmware() const;
    void updateRfidService();

    // Card tests.
    bool isCurrent(int serial) const { return m_testOpen && serial == m_testSerial; }
    TestRequest refuse(const QString& name, int numberOfCards, const QString& id, const QString& error);
    void runStep();
    // The card issuer for the next operation of test `serial`; without one that test fails.
    manager::CardIssuer* issuerOrFail(int serial);
    // One card's operation of test `serial`: its end counts the card (nextDelayMs as for
    // onCardDone), its failure ends the test. Dropped once this object is gone.
    void watchCard(const Deferred<manager::CardIssuer::Result>& operation, int serial, int nextDelayMs);
    void performDispenseTest();
    void performAcceptEjectTest();
    // The accepted card of test `serial` ejected again.
    void ejectCard(int serial, int nextDelayMs);
    void performAcceptDisposeTest();
    void onCardDone(int serial, const Tag::Ptr& tag, int nextDelayMs);
    void onCardFailed(int serial, const QString& error, const Tag::Ptr& tag);
    void onCardDisposed(Tag::Ptr tag);
    void onDisposalNotReported();
    void scheduleNext(int delayMs);
    void finishCurrent();
    void announceStart();
    void announceProgress();
    void announceFinish(const Test& test);

    std::unique_ptr<Host> m_ownedHost;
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
    Test m_test;

    QString m_usbDevicesPath = DefaultUsbDevicesPath;
    QString m_sdCardDevice = DefaultSdCardDevice;
    QString m_reportDir = DefaultReportDir;
    int m_cardWaitSec = DefaultCardWaitSec;

    // The current test runs from its start until it is finished; steps and
    // reports of an earlier test (by serial) are ignored.
    int m_testSerial = 0;
    bool m_testOpen = false;
    // A dispensed card counts once its operation succeeded and its disposal
    // was reported, in whichever order the two arrive.
    bool m_cardDone = false;
    bool m_cardDisposed = false;
    QTimer m_disposalWait;
};
