/*
 * Stands in for the program's QML-facing objects so that interface tests can run without the real
 * services. Every stub that the QML can call writes a line to the process-wide list from calls(),
 * and a test compares that list with the calls it expects. Setters record first and only then
 * compare, so a write with an unchanged value is still logged but emits no signal. Parent stubs
 * hold their child stubs by value: Network holds Connection and Ethernet, Terminal holds Session
 * and Clock, and Manager holds Diagnostics and Update. Their pointer getters therefore return the
 * same address for the parent's whole life.
 */
#pragma once

// Stand-ins for the program's objects as the QML interface sees them: the same property, signal and
// method names, with every call the QML makes written to one shared log ("object.method:argument").

#include "system/Clock.h"
#include "system/IPv4.h"

#include <QColor>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace QmlStubs {

// A function-local static, so every stub and every test in the process share one list, built on
// first use. Nothing here ever clears it, so entries from earlier calls remain until a caller
// clears the list.
inline QStringList& calls()
{
    static QStringList log;
    return log;
}

// Appends in call order, which lets a test check the sequence of calls as well as the set of
// calls.
inline void record(const QString& call)
{
    calls().append(call);
}

// Its string properties are MEMBER properties without setters. A QML write to one of them changes
// the field directly, and Qt emits the NOTIFY signal when the value differs, but nothing is
// recorded.
class Connection : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString interface MEMBER m_interface NOTIFY interfaceChanged)
    Q_PROPERTY(QString state MEMBER m_state NOTIFY stateChanged)
    Q_PROPERTY(QString type MEMBER m_type NOTIFY typeChanged)
    Q_PROPERTY(IPv4* ipv4 READ ipv4 NOTIFY ipv4Changed)

public:
    // Points at the member, so the pointer lives exactly as long as this Connection and never
    // changes. ipv4Changed is accordingly never emitted by the stub.
    IPv4* ipv4() { return &m_ipv4; }

signals:
    void interfaceChanged();
    void stateChanged();
    void typeChanged();
    void ipv4Changed();

private:
    QString m_interface;
    QString m_state;
    QString m_type;
    IPv4 m_ipv4;
};

// Holds two separate IPv4 members, one behind ipv4 and one behind config. method starts as "auto"
// and is the only property whose writes are logged.
class Ethernet : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString interface MEMBER m_interface NOTIFY interfaceChanged)
    Q_PROPERTY(QString type MEMBER m_type NOTIFY typeChanged)
    Q_PROPERTY(QString state MEMBER m_state NOTIFY stateChanged)
    Q_PROPERTY(QString reason MEMBER m_reason NOTIFY reasonChanged)
    Q_PROPERTY(QString mac MEMBER m_mac NOTIFY macChanged)
    Q_PROPERTY(QString method READ method WRITE setMethod NOTIFY methodChanged)
    Q_PROPERTY(IPv4* ipv4 READ ipv4 NOTIFY ipv4Changed)
    Q_PROPERTY(IPv4* config READ config NOTIFY configChanged)

public:
    IPv4* ipv4() { return &m_ipv4; }
    IPv4* config() { return &m_config; }
    QString method() const { return m_method; }
    // A call with the current value is still logged but emits nothing. For example,
    // setMethod("auto") on a new stub adds "ethernet.setMethod:auto" and leaves methodChanged
    // silent.
    void setMethod(const QString& method)
    {
        record(QStringLiteral("ethernet.setMethod:") + method);
        if (method == m_method)
            return;
        m_method = method;
        emit methodChanged();
    }

public slots:
    // Both slots only log. They leave method and the IPv4 members as they were, so the page keeps
    // showing whatever the test or the QML last set.
    void save() { record(QStringLiteral("ethernet.save")); }
    void reset() { record(QStringLiteral("ethernet.reset")); }

signals:
    void interfaceChanged();
    void typeChanged();
    void stateChanged();
    void reasonChanged();
    void macChanged();
    void methodChanged();
    void ipv4Changed();
    void configChanged();

private:
    QString m_interface;
    QString m_type;
    QString m_state;
    QString m_reason;
    QString m_mac;
    QString m_method = QStringLiteral("auto");
    IPv4 m_ipv4;
    IPv4 m_config;
};

// primaryConnection and ethernet point at members held by value, so their notify signals are never
// emitted. m_isConnected starts false until QML or a test writes it.
class Network : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected MEMBER m_isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(QString connectionState MEMBER m_connectionState NOTIFY connectionStateChanged)
    Q_PROPERTY(QString connectivity MEMBER m_connectivity NOTIFY connectivityChanged)
    Q_PROPERTY(QString hostname MEMBER m_hostname NOTIFY hostnameChanged)
    Q_PROPERTY(QmlStubs::Connection* primaryConnection READ primaryConnection NOTIFY primaryConnectionChanged)
    Q_PROPERTY(QmlStubs::Ethernet* ethernet READ ethernet NOTIFY ethernetChanged)

public:
    Connection* primaryConnection() { return &m_primaryConnection; }
    Ethernet* ethernet() { return &m_ethernet; }

public slots:
    void refresh() { record(QStringLiteral("network.refresh")); }
    // The interval is formatted with its digits. For example, monitor(5000) logs
    // "network.monitor:5000".
    void monitor(int msec) { record(QStringLiteral("network.monitor:%1").arg(msec)); }

signals:
    void isConnectedChanged();
    void connectionStateChanged();
    void connectivityChanged();
    void hostnameChanged();
    void primaryConnectionChanged();
    void ethernetChanged();

private:
    bool m_isConnected = false;
    QString m_connectionState;
    QString m_connectivity;
    QString m_hostname;
    Connection m_primaryConnection;
    Ethernet m_ethernet;
};

// timezones and ntpSynced are MEMBER properties that no stub method changes, so they keep their
// defaults (an empty list and false) unless a test writes them.
class Clock : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList timezones MEMBER m_timezones NOTIFY timezonesChanged)
    Q_PROPERTY(QString timezone READ timezone WRITE setTimezone NOTIFY timezoneChanged)
    Q_PROPERTY(QString ntpServer READ ntpServer WRITE setNtpServer NOTIFY ntpServerChanged)
    Q_PROPERTY(bool ntpEnabled READ ntpEnabled WRITE setNtpEnabled NOTIFY ntpEnabledChanged)
    Q_PROPERTY(bool ntpSynced MEMBER m_ntpSynced NOTIFY ntpSyncedChanged)

public:
    // As when the host's commands fail: every setting stays as it was.
    bool hostFails = false;

    QString timezone() const { return m_timezone; }
    QString ntpServer() const { return m_ntpServer; }
    bool ntpEnabled() const { return m_ntpEnabled; }
    // Recording comes before the hostFails check. A failed set therefore still shows up in the log
    // while the timezone and its signal stay unchanged.
    void setTimezone(const QString& zone)
    {
        record(QStringLiteral("clock.setTimezone:") + zone);
        if (!hostFails && zone != m_timezone) {
            m_timezone = zone;
            emit timezoneChanged();
        }
    }
    // A rejected server, whether through hostFails or through isValidNtpServer, leaves m_ntpServer
    // as it was and emits nothing. QML bound to ntpServer keeps its previous text.
    void setNtpServer(const QString& server)
    {
        record(QStringLiteral("clock.setNtpServer:") + server);
        // The clock takes only what it can write safely.
        if (!hostFails && manager::Clock::isValidNtpServer(server) && server != m_ntpServer) {
            m_ntpServer = server;
            emit ntpServerChanged();
        }
    }
    // Follows the same rule as the other setters: log first, then change and emit only when the
    // host does not fail and the flag differs.
    void setNtpEnabled(bool on)
    {
        record(QStringLiteral("clock.setNtpEnabled:%1").arg(on));
        if (!hostFails && on != m_ntpEnabled) {
            m_ntpEnabled = on;
            emit ntpEnabledChanged();
        }
    }

    // Both calls only log, so ntpSynced never turns true through them.
    Q_INVOKABLE void ntpSync() { record(QStringLiteral("clock.ntpSync")); }
    Q_INVOKABLE void refresh() { record(QStringLiteral("clock.refresh")); }

signals:
    void timezonesChanged();
    void timezoneChanged();
    void ntpServerChanged();
    void ntpEnabledChanged();
    void ntpSyncedChanged();

private:
    QStringList m_timezones;
    QString m_timezone;
    QString m_ntpServer;
    bool m_ntpEnabled = false;
    bool m_ntpSynced = false;
};

// Volume starts at 40. Because setAudioVolume is both a slot and the property's WRITE, a QML
// assignment and a direct call log the same entry.
class Inspector : public QObject {
    Q_OBJECT
    Q_PROPERTY(int audioVolume READ audioVolume WRITE setAudioVolume NOTIFY audioVolumeChanged)

public:
    int audioVolume() const { return m_audioVolume; }

public slots:
    void setAudioVolume(int value)
    {
        record(QStringLiteral("inspector.setAudioVolume:%1").arg(value));
        if (value != m_audioVolume) {
            m_audioVolume = value;
            emit audioVolumeChanged();
        }
    }
    // The file name is logged unchanged and nothing is played.
    void audioPlay(QString file) { record(QStringLiteral("inspector.audioPlay:") + file); }
    void systemReboot() { record(QStringLiteral("inspector.systemReboot")); }
    void systemShutdown() { record(QStringLiteral("inspector.systemShutdown")); }

signals:
    void audioVolumeChanged();

private:
    int m_audioVolume = 40;
};

// manufacturer, model and firmware are plain MEMBER properties. Only displayBrightness is logged,
// and it starts at 70.
class Board : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString manufacturer MEMBER m_manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model MEMBER m_model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware MEMBER m_firmware NOTIFY firmwareChanged)
    Q_PROPERTY(int displayBrightness READ displayBrightness WRITE setDisplayBrightness NOTIFY
            displayBrightnessChanged)

public:
    // Even the getter logs. Every time QML reads the property, for example each time a binding is
    // evaluated, an extra "board.displayBrightness" entry is added. Tests that count entries must
    // allow for these reads.
    int displayBrightness() const
    {
        record(QStringLiteral("board.displayBrightness"));
        return m_displayBrightness;
    }
    void setDisplayBrightness(int percent)
    {
        record(QStringLiteral("board.setDisplayBrightness:%1").arg(percent));
        if (percent != m_displayBrightness) {
            m_displayBrightness = percent;
            emit displayBrightnessChanged();
        }
    }

signals:
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void displayBrightnessChanged();

private:
    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    int m_displayBrightness = 70;
};

// All properties except configured are MEMBER properties with no stub-side changes. check and
// install only log, so status and progress stay where a test puts them.
class Update : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status MEMBER m_status NOTIFY statusChanged)
    Q_PROPERTY(QString current MEMBER m_current NOTIFY currentChanged)
    Q_PROPERTY(QString pending MEMBER m_pending NOTIFY pendingChanged)
    Q_PROPERTY(QString progressMessage MEMBER m_progressMessage NOTIFY progressMessageChanged)
    Q_PROPERTY(int progressPercent MEMBER m_progressPercent NOTIFY progressPercentChanged)
    Q_PROPERTY(bool configured READ configured CONSTANT)

public:
    // configured is declared CONSTANT, so QML reads it once per binding and never sees a later
    // change.
    bool configured() const { return m_configured; }
    // Before the page is opened: the property does not change while it runs.
    void setConfigured(bool configured) { m_configured = configured; }

public slots:
    void check() { record(QStringLiteral("update.check")); }
    void install() { record(QStringLiteral("update.install")); }

signals:
    void statusChanged();
    void currentChanged();
    void pendingChanged();
    void progressMessageChanged();
    void progressPercentChanged();

private:
    QString m_status;
    QString m_current;
    QString m_pending;
    QString m_progressMessage;
    int m_progressPercent = 0;
    bool m_configured = true;
};

// Has no Q_PROPERTY. QML reaches plates only through the invokable plate() and learns of new ones
// through readingsChanged.
class Session : public QObject {
    Q_OBJECT

public:
    // The plate of the reading filed under the key; empty when there is none.
    Q_INVOKABLE QString plate(const QString& key) const { return m_plates.value(key); }

    // Replaces the whole map and always emits readingsChanged, even for an identical map, so the
    // QML re-reads every plate it shows.
    void setPlates(const QMap<QString, QString>& plates)
    {
        m_plates = plates;
        emit readingsChanged();
    }

signals:
    void readingsChanged();

private:
    QMap<QString, QString> m_plates;
};

// reason has no signal of its own and notifies through stateChanged. clock is CONSTANT because it
// points at a member. sessionChanged is never emitted by the stub.
class Terminal : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString type MEMBER m_type NOTIFY typeChanged)
    Q_PROPERTY(QString reason MEMBER m_reason NOTIFY stateChanged)
    Q_PROPERTY(QString serialNum MEMBER m_serialNum NOTIFY serialNumChanged)
    Q_PROPERTY(QmlStubs::Session* session READ session NOTIFY sessionChanged)
    Q_PROPERTY(QmlStubs::Clock* clock READ clock CONSTANT)

public:
    Session* session() { return &m_session; }
    Clock* clock() { return &m_clock; }

signals:
    void typeChanged();
    void stateChanged();
    void serialNumChanged();
    void sessionChanged();

private:
    QString m_type;
    QString m_reason;
    QString m_serialNum;
    Session m_session;
    Clock m_clock;
};

// Every status property is a MEMBER string that starts empty. A test fills one in by writing the
// property, and QML is notified through its own signal.
class Diagnostics : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString rtc MEMBER m_rtc NOTIFY rtcChanged)
    Q_PROPERTY(QString ethernet MEMBER m_ethernet NOTIFY ethernetChanged)
    Q_PROPERTY(QString usbHub MEMBER m_usbHub NOTIFY usbHubChanged)
    Q_PROPERTY(QString mPCIe1 MEMBER m_mPCIe1 NOTIFY mPCIe1Changed)
    Q_PROPERTY(QString rfidUsb MEMBER m_rfidUsb NOTIFY rfidUsbChanged)
    Q_PROPERTY(QString ftdi MEMBER m_ftdi NOTIFY ftdiChanged)
    Q_PROPERTY(QString usbHost MEMBER m_usbHost NOTIFY usbHostChanged)
    Q_PROPERTY(QString touch MEMBER m_touch NOTIFY touchChanged)
    Q_PROPERTY(QString sdCard MEMBER m_sdCard NOTIFY sdCardChanged)
    Q_PROPERTY(QString buzzer MEMBER m_buzzer NOTIFY buzzerChanged)
    Q_PROPERTY(QString leds MEMBER m_leds NOTIFY ledsChanged)
    Q_PROPERTY(QString speaker MEMBER m_speaker NOTIFY speakerChanged)
    Q_PROPERTY(QString cardScan MEMBER m_cardScan NOTIFY cardScanChanged)
    Q_PROPERTY(QString rfidService MEMBER m_rfidService NOTIFY rfidServiceChanged)
    Q_PROPERTY(QString lightSensor MEMBER m_lightSensor NOTIFY lightSensorChanged)
    Q_PROPERTY(QString rgbTest MEMBER m_rgbTest NOTIFY rgbTestChanged)

public:
    // The default interval is logged too, so a QML call to start() without arguments appears as
    // "diagnostics.start:1".
    Q_INVOKABLE void start(int intervalSec = 1) { record(QStringLiteral("diagnostics.start:%1").arg(intervalSec)); }
    Q_INVOKABLE void stop() { record(QStringLiteral("diagnostics.stop")); }
    Q_INVOKABLE void saveReport() { record(QStringLiteral("diagnostics.saveReport")); }
    // Always returns the same small inline SVG data URL. An Image given it has a loadable source
    // without any code being generated from the device's data.
    Q_INVOKABLE QString generateQr()
    {
        record(QStringLiteral("diagnostics.generateQr"));
        return QStringLiteral("data:image/svg,<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 3 3\">"
                              "<rect width=\"3\" height=\"3\" fill=\"#FFFFFF\"/>"
                              "<path d=\"M0,0h1v1h-1z M2,2h1v1h-1z\" fill=\"#000000\"/></svg>");
    }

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
    void speakerChanged();
    void cardScanChanged();
    // The stub never emits saveReportFinished after saveReport. A test that needs the result emits
    // the signal itself.
    void saveReportFinished(bool result, QString message);
    void rfidServiceChanged();
    void lightSensorChanged();
    void rgbTestChanged();

private:
    QString m_rtc;
    QString m_ethernet;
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
};

// One event as the event log page reads it.
class Event : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString category MEMBER m_category CONSTANT)
    Q_PROPERTY(QString name MEMBER m_name CONSTANT)
    Q_PROPERTY(QString description MEMBER m_description CONSTANT)
    Q_PROPERTY(QDateTime timestamp MEMBER m_timestamp CONSTANT)

public:
    // category is always "General". The parent takes ownership in the usual QObject way, so the
    // event is deleted with its parent.
    Event(const QString& name, const QString& description, const QDateTime& timestamp, QObject* parent)
        : QObject(parent)
        , m_category(QStringLiteral("General"))
        , m_name(name)
        , m_description(description)
        , m_timestamp(timestamp)
    {
    }

private:
    QString m_category;
    QString m_name;
    QString m_description;
    QDateTime m_timestamp;
};

// data wraps the object list in a QVariant, which QML sees as a list of objects it can use as a
// model.
class EventManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant data READ data NOTIFY dataChanged)

public:
    QVariant data() const { return QVariant::fromValue(m_events); }
    // Stores the pointers without taking ownership; the events stay owned by whatever parent they
    // were created with. Emits dataChanged every time, so the page rebuilds its list.
    void setEvents(const QList<QObject*>& events)
    {
        m_events = events;
        emit dataChanged();
    }

public slots:
    // Each overload logs its own tag, "(QString)", "(int)" or "(QDateTime)". A test can therefore
    // tell which overload the QML call resolved to.
    void applyFilter(QString name) { record(QStringLiteral("eventLog.applyFilter(QString):") + name); }
    void applyFilter(int severity) { record(QStringLiteral("eventLog.applyFilter(int):%1").arg(severity)); }
    // The dates are not logged. Only the fact that the date overload was chosen is visible in the
    // log.
    void applyFilter(QDateTime from, QDateTime to = QDateTime())
    {
        Q_UNUSED(from)
        Q_UNUSED(to)
        record(QStringLiteral("eventLog.applyFilter(QDateTime)"));
    }
    void applyFilterPeriod(QString period) { record(QStringLiteral("eventLog.applyFilterPeriod:") + period); }

signals:
    void dataChanged();

private:
    QList<QObject*> m_events;
};

// m_showCursor starts true, m_displayOffMin at 3 and m_shutdownDelaySec at 60. Settings pages
// bound to these show those defaults until something writes them.
class Manager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(QString deviceId MEMBER m_deviceId NOTIFY deviceIdChanged)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString dynTr READ dynTr NOTIFY languageChanged)
    Q_PROPERTY(QString message MEMBER m_message NOTIFY messageChanged)
    Q_PROPERTY(bool showCursor READ showCursor WRITE setShowCursor NOTIFY showCursorChanged)
    Q_PROPERTY(bool showErrorDesc READ showErrorDesc WRITE setShowErrorDesc NOTIFY showErrorDescChanged)
    Q_PROPERTY(int displayOffMin READ displayOffMin WRITE setDisplayOffMin NOTIFY displayOffMinChanged)
    Q_PROPERTY(int shutdownDelaySec READ shutdownDelaySec WRITE setShutdownDelaySec NOTIFY shutdownDelaySecChanged)
    Q_PROPERTY(QColor screenSaverBg MEMBER m_screenSaverBg NOTIFY screenSaverBgChanged)
    Q_PROPERTY(QString screenSaverImg MEMBER m_screenSaverImg NOTIFY screenSaverImgChanged)
    Q_PROPERTY(QmlStubs::Diagnostics* diagnostics READ diagnostics NOTIFY diagnosticsChanged)
    Q_PROPERTY(QmlStubs::Update* update READ update NOTIFY updateChanged)
    Q_PROPERTY(bool pinLocked MEMBER m_pinLocked NOTIFY pinLockedChanged)

public:
    QString screen() const { return m_screen; }
    // The property's WRITE: it logs "manager.setScreen:name" and changes screen only when the
    // value differs.
    void setScreen(const QString& value)
    {
        record(QStringLiteral("manager.setScreen:") + value);
        if (value == m_screen)
            return;
        m_screen = value;
        emit screenChanged();
    }
    QString language() const { return m_language; }
    void setLanguage(const QString& name)
    {
        record(QStringLiteral("manager.setLanguage:") + name);
        if (name == m_language)
            return;
        m_language = name;
        emit languageChanged();
    }
    // Always empty, so appending it to a text leaves the text unchanged. Because its NOTIFY is
    // languageChanged, each binding that reads it is evaluated again after setLanguage changes the
    // language.
    QString dynTr() const { return QString(); }
    bool showCursor() const { return m_showCursor; }
    // Logs every call. For example, setting the current value true still adds an entry but emits
    // no showCursorChanged.
    void setShowCursor(bool on)
    {
        record(QStringLiteral("manager.setShowCursor:%1").arg(on));
        if (on != m_showCursor) {
            m_showCursor = on;
            emit showCursorChanged();
        }
    }
    bool showErrorDesc() const { return m_showErrorDesc; }
    void setShowErrorDesc(bool on)
    {
        record(QStringLiteral("manager.setShowErrorDesc:%1").arg(on));
        if (on != m_showErrorDesc) {
            m_showErrorDesc = on;
            emit showErrorDescChanged();
        }
    }
    int displayOffMin() const { return m_displayOffMin; }
    void setDisplayOffMin(int minutes)
    {
        record(QStringLiteral("manager.setDisplayOffMin:%1").arg(minutes));
        if (minutes != m_displayOffMin) {
            m_displayOffMin = minutes;
            emit displayOffMinChanged();
        }
    }
    int shutdownDelaySec() const { return m_shutdownDelaySec; }
    void setShutdownDelaySec(int seconds)
    {
        record(QStringLiteral("manager.setShutdownDelaySec:%1").arg(seconds));
        if (seconds != m_shutdownDelaySec) {
            m_shutdownDelaySec = seconds;
            emit shutdownDelaySecChanged();
        }
    }
    // Both point at members, so diagnosticsChanged and updateChanged are never emitted by the
    // stub.
    Diagnostics* diagnostics() { return &m_diagnostics; }
    Update* update() { return &m_update; }

    // Only logs the PIN. Neither settingsAccessGranted nor settingsAccessDenied is emitted here,
    // so a test emits one of them to drive the login page on.
    Q_INVOKABLE void settingsLoginRequest(const QString& pin) { record(QStringLiteral("manager.settingsLoginRequest:") + pin); }
    Q_INVOKABLE void settingsLogoutRequest() { record(QStringLiteral("manager.settingsLogoutRequest")); }
    Q_INVOKABLE void setIdleScreen() { record(QStringLiteral("manager.setIdleScreen")); }
    Q_INVOKABLE void setOutOfOrderScreen(const QString& message) { record(QStringLiteral("manager.setOutOfOrderScreen:") + message); }
    // The invokable two-argument overload only logs, as "manager.setScreen:name:timeout", and does
    // not change screen. For example, setScreen("Info", 5) adds "manager.setScreen:Info:5" while
    // screen keeps its old value.
    Q_INVOKABLE void setScreen(const QString& value, int timeout)
    {
        record(QStringLiteral("manager.setScreen:%1:%2").arg(value).arg(timeout));
    }
    // Like the other requests here, this only logs. It changes no screen and emits no signal.
    Q_INVOKABLE void setMaintenanceScreen() { record(QStringLiteral("manager.setMaintenanceScreen")); }
    Q_INVOKABLE void shutdownRequest() { record(QStringLiteral("manager.shutdownRequest")); }
    Q_INVOKABLE void rebootRequest() { record(QStringLiteral("manager.rebootRequest")); }
    Q_INVOKABLE void exitRequest() { record(QStringLiteral("manager.exitRequest")); }

signals:
    void screenChanged();
    void deviceIdChanged();
    void languageChanged();
    void messageChanged();
    void showCursorChanged();
    void showErrorDescChanged();
    void displayOffMinChanged();
    void shutdownDelaySecChanged();
    void screenSaverBgChanged();
    void screenSaverImgChanged();
    void diagnosticsChanged();
    void updateChanged();
    void settingsAccessGranted();
    void settingsAccessDenied();
    void pinLockedChanged();
    // errorOccured is never emitted by the stub. A test emits it to show an error in the
    // interface.
    void errorOccured(QString error);

private:
    QString m_screen;
    QString m_deviceId;
    QString m_language;
    QString m_message;
    bool m_showCursor = true;
    bool m_pinLocked = false;
    bool m_showErrorDesc = false;
    int m_displayOffMin = 3;
    int m_shutdownDelaySec = 60;
    // The screen saver starts on a black background with the logo image from the resource file,
    // the values QML sees until a test writes others.
    QColor m_screenSaverBg { QStringLiteral("black") };
    QString m_screenSaverImg { QStringLiteral("qrc:/qml/images/Icons/logo.svg") };
    Diagnostics m_diagnostics;
    Update m_update;
};

} // namespace QmlStubs
