#include "Common/ConfigKeys.h"

namespace {

using Kind = ConfigKeys::Kind;

} // namespace

const QVector<ConfigKeys::Key>& ConfigKeys::all()
{
    // Built on first use, so that it is complete for tables made before main runs.
    static const QVector<Key> keys {
        { LogLevel, Kind::Number, 2 },
        { LogSyslog, Kind::Flag, true },
        { LogStderr, Kind::Flag, true },
        { LogColor, Kind::Flag, false },

        { MqttHost, Kind::Host, QStringLiteral("localhost") },
        { MqttPort, Kind::Port, 1883 },
        { MqttUsername, Kind::Text, QStringLiteral("") },
        { MqttPassword, Kind::Text, QStringLiteral("") },
        { MqttBase, Kind::Topic, QStringLiteral("oruv/ui") },

        { GuiSettingsPin, Kind::Text, QStringLiteral("7305") },
        { GuiShowCursor, Kind::Flag, true },
        { GuiLocale, Kind::Text, QStringLiteral("el_GR") },
        { GuiDisplayOffMin, Kind::Number, 3 },
        { GuiShutdownDelaySec, Kind::Number, 60 },
        { GuiShowErrorDesc, Kind::Flag, false },
        { GuiScreenSaverBg, Kind::Text, QStringLiteral("black") },
        { GuiScreenSaverImg, Kind::Text, QStringLiteral("qrc:/qml/images/Icons/logo.svg") },

        { TopicsBlm, Kind::Topic, QStringLiteral("oruv/blm") },
        { TopicsBoard, Kind::Topic, QStringLiteral("oruv/board") },
        { TopicsInspector, Kind::Topic, QStringLiteral("oruv/inspector") },
        { TopicsNetwork, Kind::Topic, QStringLiteral("oruv/network") },
        { TopicsDevice, Kind::Topic, QStringLiteral("oruv/device") },
        { TopicsRfid, Kind::Topic, QStringLiteral("oruv/rfid") },
        { TopicsDispenser, Kind::Topic, QStringLiteral("oruv/dispenser") },
        { TopicsUpdate, Kind::Topic, QVariant() },

        { CamerasAlpr1, Kind::Url, QStringLiteral("https://oruv:plox@127.0.0.11:8000") },
        { CamerasAlpr2, Kind::Url, QStringLiteral("https://oruv:plox@127.0.0.12:8000") },
        { CamerasCcr1, Kind::Url, QStringLiteral("https://oruv:plox@127.0.0.13:8000") },
        { CamerasCcr2, Kind::Url, QStringLiteral("https://oruv:plox@127.0.0.14:8000") },
        { CamerasNumberOfRetries, Kind::Number, 3 },
        { CamerasTriggerDelayMsec, Kind::Number, 2000 },
        { CamerasResponseTimeoutMsec, Kind::Number, 5000 },
        { CamerasStatusIntervalMsec, Kind::Number, 60000 },

        { BarrierAddress, Kind::Url, QStringLiteral("tcp://localhost:502") },
        { BarrierTimeout, Kind::Number, 1000 },
        { BarrierRetries, Kind::Number, 3 },
        { BarrierUnitId, Kind::Number, 255 },

        { CardBoUrl, Kind::Url, QStringLiteral("https://127.0.0.1:9876") },
        { CardBoPubCert, Kind::Text, QStringLiteral("/opt/certs/device.crt") },
        { CardBoPrivKey, Kind::Text, QStringLiteral("/opt/certs/device.key") },
        { CardBoRootCA, Kind::Text, QStringLiteral("/opt/certs/rootCA.crt") },
        { CardBoIgnoreSslErrors, Kind::Flag, true },
        { CardBoHbIntervalSec, Kind::Number, 30 },
        { CardBoHbPolicy, Kind::Text, QStringLiteral("on-change") },
        { CardBoRespTimeoutMsec, Kind::Number, 5000 },

        { TerminalDeviceId, Kind::Text, QStringLiteral("/etc/serialnumber") },
        { TerminalCustomsId, Kind::Text, QStringLiteral("/etc/customsId") },
        { TerminalLocationId, Kind::Text, QStringLiteral("/etc/locationId") },
        { TerminalCollectTimeoutSec, Kind::Number, 60 },

        { EsbResponseTimeoutMsec, Kind::Number, 5000 },
        { EsbUrl, Kind::Url, QStringLiteral("") },
    };
    return keys;
}

const ConfigKeys::Key* ConfigKeys::find(const QString& name)
{
    for (const Key& key : all()) {
        if (key.name == name)
            return &key;
    }
    return nullptr;
}

QMap<QString, QVariant> ConfigKeys::defaults()
{
    QMap<QString, QVariant> result;
    for (const Key& key : all()) {
        if (key.defaultValue.isValid())
            result.insert(key.name, key.defaultValue);
    }
    return result;
}

QString ConfigKeys::cameraUrl(const QString& camera)
{
    return QStringLiteral("cameras/") + camera;
}
