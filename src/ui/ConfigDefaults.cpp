#include "ui/ConfigDefaults.h"

QMap<QString, QVariant> ConfigDefaults::table()
{
    return QMap<QString, QVariant> {
        { QStringLiteral("log/level"), 2 },
        { QStringLiteral("log/syslog"), true },
        { QStringLiteral("log/stderr"), true },
        { QStringLiteral("log/color"), false },

        { QStringLiteral("mqtt/host"), QStringLiteral("localhost") },
        { QStringLiteral("mqtt/port"), 1883 },
        { QStringLiteral("mqtt/username"), QStringLiteral("") },
        { QStringLiteral("mqtt/password"), QStringLiteral("") },
        { QStringLiteral("mqtt/base"), QStringLiteral("oruv/ui") },

        { QStringLiteral("gui/settingsPin"), QStringLiteral("7305") },
        { QStringLiteral("gui/showCursor"), true },
        { QStringLiteral("gui/locale"), QStringLiteral("el_GR") },
        { QStringLiteral("gui/displayOffMin"), 3 },
        { QStringLiteral("gui/shutdownDelaySec"), 60 },
        { QStringLiteral("gui/showErrorDesc"), false },
        { QStringLiteral("gui/screenSaverBg"), QStringLiteral("black") },
        { QStringLiteral("gui/screenSaverImg"), QStringLiteral("qrc:/qml/images/Icons/logo.svg") },

        { QStringLiteral("topics/blm"), QStringLiteral("oruv/blm") },
        { QStringLiteral("topics/board"), QStringLiteral("oruv/board") },
        { QStringLiteral("topics/inspector"), QStringLiteral("oruv/inspector") },
        { QStringLiteral("topics/network"), QStringLiteral("oruv/network") },
        { QStringLiteral("topics/device"), QStringLiteral("oruv/device") },
        { QStringLiteral("topics/rfid"), QStringLiteral("oruv/rfid") },
        { QStringLiteral("topics/dispenser"), QStringLiteral("oruv/dispenser") },

        { QStringLiteral("cameras/alpr1"), QStringLiteral("https://oruv:plox@127.0.0.11:8000") },
        { QStringLiteral("cameras/alpr2"), QStringLiteral("https://oruv:plox@127.0.0.12:8000") },
        { QStringLiteral("cameras/ccr1"), QStringLiteral("https://oruv:plox@127.0.0.13:8000") },
        { QStringLiteral("cameras/ccr2"), QStringLiteral("https://oruv:plox@127.0.0.14:8000") },
        { QStringLiteral("cameras/numberOfRetries"), 3 },
        { QStringLiteral("cameras/triggerDelayMsec"), 2000 },
        { QStringLiteral("cameras/responseTimeoutMsec"), 5000 },
        { QStringLiteral("cameras/statusIntervalMsec"), 60000 },

        { QStringLiteral("barrier/address"), QStringLiteral("tcp://localhost:502") },
        { QStringLiteral("barrier/timeout"), 1000 },
        { QStringLiteral("barrier/retries"), 3 },
        { QStringLiteral("barrier/unitId"), 255 },

        { QStringLiteral("card-bo/url"), QStringLiteral("https://127.0.0.1:9876") },
        { QStringLiteral("card-bo/pubCert"), QStringLiteral("/opt/certs/device.crt") },
        { QStringLiteral("card-bo/privKey"), QStringLiteral("/opt/certs/device.key") },
        { QStringLiteral("card-bo/rootCA"), QStringLiteral("/opt/certs/rootCA.crt") },
        { QStringLiteral("card-bo/ignoreSslErrors"), true },
        { QStringLiteral("card-bo/hbIntervalSec"), 30 },
        { QStringLiteral("card-bo/hbPolicy"), QStringLiteral("on-change") },
        { QStringLiteral("card-bo/respTimeoutMsec"), 5000 },

        { QStringLiteral("terminal/deviceId"), QStringLiteral("/etc/serialnumber") },
        { QStringLiteral("terminal/customsId"), QStringLiteral("/etc/customsId") },
        { QStringLiteral("terminal/locationId"), QStringLiteral("/etc/locationId") },
        { QStringLiteral("terminal/collectTimeoutSec"), 60 },

        { QStringLiteral("esb/responseTimeoutMsec"), 5000 },
        { QStringLiteral("esb/url"), QStringLiteral("") },
    };
}
