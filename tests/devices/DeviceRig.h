#pragma once

#include "Common/MqttClient.h"
#include "peers/CardMemory.h"
#include "peers/DeviceServices.h"
#include "support/Broker.h"
#include "support/TestTime.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

// The broker started, then the services and `client` connecting to it; false
// when the broker does not start.
inline bool startServices(Broker& broker, DeviceServices& services, manager::MqttClient& client)
{
    if (!broker.start())
        return false;
    services.start(broker.host(), broker.port());
    client.setHostname(broker.host());
    client.setPort(broker.port());
    client.connect();
    return true;
}

// Returns once every message that `client` published before has reached `service`: a request of
// its own, published after them, has (the broker keeps one publisher's messages in order). The
// probe is recorded under "/probe" and left unanswered.
inline bool reached(manager::MqttClient& client, SimService& service)
{
    static int probes = 0;
    const QString id = QStringLiteral("probe-%1").arg(++probes);
    service.scriptReply(QStringLiteral("/probe"), SimService::Reply::silent());
    if (!client.publish(QByteArray(), service.base() + QStringLiteral("/probe/request/") + id, 1))
        return false;
    return QTest::qWaitFor(
        [&service, id] {
            for (const SimService::Request& request : service.requests(QStringLiteral("/probe"))) {
                if (request.id == id)
                    return true;
            }
            return false;
        },
        TestTime::step());
}

// A card of the "ZELKv1" template as a driver brings it to the exit, with
// the one entry it got at `locationId`.
inline CardMemory zelkCardMemory(
    const QString& uid, int customsId, int usageCounter, const QString& locationId)
{
    return CardMemory::fromJson(QJsonObject {
        { "uid", uid },
        { "type", 0x8 },
        { "template", "ZELKv1" },
        { "data",
            QJsonObject {
                { "info",
                    QJsonObject { { "version", 0 }, { "customsId", customsId }, { "status", "active" } } },
                { "usageCounter", usageCounter },
                { "usageLog",
                    QJsonArray { QJsonObject { { "timestamp", "2026-03-01T08:15:00" }, { "type", "entry" },
                        { "usageCounter", usageCounter - 1 }, { "deviceId", "GATE-IN-1" },
                        { "locationId", locationId } } } } } },
    });
}

// A real broker, the simulated device services and the MQTT client that the
// clients under test share. start() returns once the services are connected
// and subscribed and the client is connected; create the clients under test
// before start() so that their subscriptions go out with the connection.
struct DeviceRig {
    Broker broker;
    DeviceServices services;
    manager::MqttClient mqtt;

    DeviceRig()
    {
        // Fast settings so that a test is not slowed by the simulated mechanics.
        services.setTiming(0, 100, 100);
        mqtt.setClientId(QStringLiteral("device-rig-client"));
        mqtt.setRetryMillis(500);
        mqtt.subscribe(QStringLiteral("device-rig/sync/#"), 1);
    }

    bool start()
    {
        if (!startServices(broker, services, mqtt))
            return false;
        return QTest::qWaitFor(
            [this] { return services.isReady() && mqtt.isConnected(); }, TestTime::start());
    }

    // Returns once everything the client asked of the broker before (its
    // subscriptions, say) and everything the services published before has
    // reached the client: a message from each of them, published after, came back.
    bool sync()
    {
        return roundTrip(mqtt, "client") && roundTrip(services.rfid().mqtt(), "rfid")
            && roundTrip(services.dispenser().mqtt(), "dispenser");
    }

private:
    bool roundTrip(manager::MqttClient& from, const QString& name)
    {
        const QString topic = SyncTopic + name;
        const QByteArray token = QByteArray::number(++m_syncCount);
        bool seen = false;
        auto connection = QObject::connect(&mqtt, &manager::MqttClient::received,
            [&seen, token, topic](const QByteArray& data, const QByteArray& from) {
                if (from == topic.toUtf8() && data == token)
                    seen = true;
            });
        // Published again until seen: the first may beat the client's own subscription.
        const int attemptMs = TestTime::scaled(200);
        bool ok = false;
        for (int attempt = 0; attempt < TestTime::step() / attemptMs && !ok; ++attempt) {
            from.publish(token, topic, 1);
            ok = QTest::qWaitFor([&seen] { return seen; }, attemptMs);
        }
        QObject::disconnect(connection);
        return ok;
    }

    const QString SyncTopic = QStringLiteral("device-rig/sync/");
    int m_syncCount = 0;
};

// The state of a deferred result, with its values once settled.
template <typename T> struct Outcome {
    int state = 0; // 0 pending, 1 resolved, 2 rejected
    T value {};
    int settled = 0;

    template <typename D> static QSharedPointer<Outcome> watch(D deferred)
    {
        auto outcome = QSharedPointer<Outcome>::create();
        deferred
            .done([outcome](T value) {
                outcome->state = 1;
                outcome->value = value;
                ++outcome->settled;
            })
            .fail([outcome](T value) {
                outcome->state = 2;
                outcome->value = value;
                ++outcome->settled;
            });
        return outcome;
    }
};
