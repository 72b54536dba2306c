#pragma once

#include "Common/MqttClient.h"
#include "support/Broker.h"
#include "support/TestTime.h"

#include <QString>
#include <QUuid>

// Shared set-up of the tests of the board-service clients.
namespace ServiceRig {

// A topic base of its own for each test, so that retained messages of one
// test never reach the next.
inline QString uniqueBase(const QString& kind)
{
    static int counter = 0;
    return QStringLiteral("test%1/%2").arg(++counter).arg(kind);
}

// After a broker restart the simulated service must be back before our
// client re-sends its requests, as on the board where the services start
// first: our client then retries this much later than the services.
constexpr int SlowRetryMs = 2000;

inline void configure(manager::MqttClient& mqtt, const Broker& broker)
{
    mqtt.setHostname(broker.host());
    mqtt.setPort(broker.port());
    mqtt.setRetryMillis(200);
    mqtt.setClientId(QStringLiteral("client-") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
}

} // namespace ServiceRig
