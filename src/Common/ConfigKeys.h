#pragma once

#include <QLatin1String>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVector>

// Every configuration key the program reads, in one place: its default (or none, for a key the
// file must give), its kind, and so the limits of a value that a peer may set. The keys with a
// default are the first content of a new configuration file and stand in for a key the file
// lacks. Readers name their keys here, so a key added here is defaulted and checked everywhere.
class ConfigKeys {
public:
    enum class Kind {
        Text, // at most MaxTextLength characters
        Url, // a text; a port written in it 1 to 65535
        Topic, // a text, not empty, without wildcards: the base of MQTT topics
        Host, // a text, not empty
        Number, // a whole number
        Port, // a whole number, 1 to 65535
        Flag, // true or false
    };

    struct Key {
        QLatin1String name;
        Kind kind;
        QVariant defaultValue; // invalid: none
    };

    static constexpr int MaxTextLength = 4096;

    static constexpr QLatin1String LogLevel { "log/level" };
    static constexpr QLatin1String LogSyslog { "log/syslog" };
    static constexpr QLatin1String LogStderr { "log/stderr" };
    static constexpr QLatin1String LogColor { "log/color" };

    static constexpr QLatin1String MqttHost { "mqtt/host" };
    static constexpr QLatin1String MqttPort { "mqtt/port" };
    static constexpr QLatin1String MqttUsername { "mqtt/username" };
    static constexpr QLatin1String MqttPassword { "mqtt/password" };
    static constexpr QLatin1String MqttBase { "mqtt/base" };

    static constexpr QLatin1String GuiSettingsPin { "gui/settingsPin" };
    static constexpr QLatin1String GuiShowCursor { "gui/showCursor" };
    static constexpr QLatin1String GuiLocale { "gui/locale" };
    static constexpr QLatin1String GuiDisplayOffMin { "gui/displayOffMin" };
    static constexpr QLatin1String GuiShutdownDelaySec { "gui/shutdownDelaySec" };
    static constexpr QLatin1String GuiShowErrorDesc { "gui/showErrorDesc" };
    static constexpr QLatin1String GuiScreenSaverBg { "gui/screenSaverBg" };
    static constexpr QLatin1String GuiScreenSaverImg { "gui/screenSaverImg" };

    static constexpr QLatin1String TopicsBlm { "topics/blm" };
    static constexpr QLatin1String TopicsBoard { "topics/board" };
    static constexpr QLatin1String TopicsInspector { "topics/inspector" };
    static constexpr QLatin1String TopicsNetwork { "topics/network" };
    static constexpr QLatin1String TopicsDevice { "topics/device" };
    static constexpr QLatin1String TopicsRfid { "topics/rfid" };
    static constexpr QLatin1String TopicsDispenser { "topics/dispenser" };
    // No default: the update client has no topic until the file gives one.
    static constexpr QLatin1String TopicsUpdate { "topics/update" };

    static constexpr QLatin1String CamerasAlpr1 { "cameras/alpr1" };
    static constexpr QLatin1String CamerasAlpr2 { "cameras/alpr2" };
    static constexpr QLatin1String CamerasCcr1 { "cameras/ccr1" };
    static constexpr QLatin1String CamerasCcr2 { "cameras/ccr2" };
    static constexpr QLatin1String CamerasNumberOfRetries { "cameras/numberOfRetries" };
    static constexpr QLatin1String CamerasTriggerDelayMsec { "cameras/triggerDelayMsec" };
    static constexpr QLatin1String CamerasResponseTimeoutMsec { "cameras/responseTimeoutMsec" };
    static constexpr QLatin1String CamerasStatusIntervalMsec { "cameras/statusIntervalMsec" };

    static constexpr QLatin1String BarrierAddress { "barrier/address" };
    static constexpr QLatin1String BarrierTimeout { "barrier/timeout" };
    static constexpr QLatin1String BarrierRetries { "barrier/retries" };
    static constexpr QLatin1String BarrierUnitId { "barrier/unitId" };

    static constexpr QLatin1String CardBoUrl { "card-bo/url" };
    static constexpr QLatin1String CardBoPubCert { "card-bo/pubCert" };
    static constexpr QLatin1String CardBoPrivKey { "card-bo/privKey" };
    static constexpr QLatin1String CardBoRootCA { "card-bo/rootCA" };
    static constexpr QLatin1String CardBoIgnoreSslErrors { "card-bo/ignoreSslErrors" };
    static constexpr QLatin1String CardBoHbIntervalSec { "card-bo/hbIntervalSec" };
    static constexpr QLatin1String CardBoHbPolicy { "card-bo/hbPolicy" };
    static constexpr QLatin1String CardBoRespTimeoutMsec { "card-bo/respTimeoutMsec" };

    static constexpr QLatin1String TerminalDeviceId { "terminal/deviceId" };
    static constexpr QLatin1String TerminalCustomsId { "terminal/customsId" };
    static constexpr QLatin1String TerminalLocationId { "terminal/locationId" };
    static constexpr QLatin1String TerminalCollectTimeoutSec { "terminal/collectTimeoutSec" };

    static constexpr QLatin1String EsbResponseTimeoutMsec { "esb/responseTimeoutMsec" };
    static constexpr QLatin1String EsbUrl { "esb/url" };

    // Every key the program reads, by section.
    static const QVector<Key>& all();
    // The key's entry; null for a key the program does not read.
    static const Key* find(const QString& name);
    // The keys that have a default, each with it.
    static QMap<QString, QVariant> defaults();
    // The key of the URL of the camera named "alpr1", "alpr2", "ccr1" or "ccr2".
    static QString cameraUrl(const QString& camera);
};
