// Round trip of one request/response exchange through a real broker: executeRpc against its
// floor, a bare libmosquitto client that publishes the same request and waits for the answer
// with a subscription already in place. Both talk to the same responder on the same broker,
// in alternating blocks, and the ratio of the medians is printed.
//
//   bench_mqtt_rpc [round trips per side, default 3000]

#include "Common/MqttClient.h"

#include "support/Broker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// main runs the measured exchanges in blocks of this size, one block per side in turn, so the
// total per side is rounded up to a whole block: asking for 3050 gives 31 blocks, which is 3100
// samples per side.
const int BlockSize = 100;
// Exchanges per side run once before timing starts, with no sample vector, so they are never
// recorded.
const int Warmup = 200;

// Production logs at information level: debug lines are formatted, then dropped.
void dropDebug(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

struct mosquitto* newHandle()
{
    // With a null client id and clean session true, the broker picks the id. TCP_NODELAY keeps
    // each small publish from waiting to be batched with later writes.
    struct mosquitto* handle = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
    return handle;
}

// The device service: answers every request on its response topic with an empty object, from
// a thread of its own so that it costs the measured side nothing.
class Responder {
public:
    bool start(int port)
    {
        m_handle = newHandle();
        // The callbacks are captureless lambdas passed as plain function pointers, so the object
        // reaches them through the user-data pointer.
        mosquitto_user_data_set(m_handle, this);
        mosquitto_message_callback_set(
            m_handle, [](struct mosquitto* handle, void*, const mosquitto_message* message) {
                std::string topic(message->topic);
                const auto at = topic.find("/request/");
                if (at == std::string::npos)
                    return;
                // The 9 characters of "/request/" become "/response/", so "bench/bare/request/17"
                // is answered on "bench/bare/response/17" with "{}" (2 bytes) at QoS 1, not
                // retained.
                topic.replace(at, 9, "/response/");
                mosquitto_publish(handle, nullptr, topic.c_str(), 2, "{}", 1, false);
            });
        mosquitto_subscribe_callback_set(m_handle, [](struct mosquitto*, void* self, int, int, const int*) {
            // This runs on the library's loop thread while start() polls it from this thread,
            // which is why m_ready is atomic.
            static_cast<Responder*>(self)->m_ready = true;
        });
        if (mosquitto_connect(m_handle, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            return false;
        mosquitto_subscribe(m_handle, nullptr, "bench/+/request/+", 1);
        mosquitto_loop_start(m_handle);
        // Waits at most 500 × 10 ms = 5 s for the subscription to be acknowledged.
        for (int i = 0; i < 500 && !m_ready; ++i)
            QThread::msleep(10);
        return m_ready;
    }
    ~Responder()
    {
        if (m_handle) {
            mosquitto_disconnect(m_handle);
            // The disconnect comes first, so the loop thread is not forced to stop. The handle is
            // destroyed only after that thread has ended.
            mosquitto_loop_stop(m_handle, false);
            mosquitto_destroy(m_handle);
        }
    }

private:
    struct mosquitto* m_handle = nullptr;
    std::atomic<bool> m_ready { false };
};

// The floor: publish, then run the library's own loop until the answer is in.
class BareClient {
public:
    bool start(int port)
    {
        m_handle = newHandle();
        mosquitto_user_data_set(m_handle, this);
        mosquitto_message_callback_set(
            m_handle, [](struct mosquitto*, void* self, const mosquitto_message* message) {
                auto* client = static_cast<BareClient*>(self);
                // The flag is set by assignment, so it is true only if the last message handled
                // carried the expected topic.
                client->m_answered = client->m_expected == message->topic;
            });
        if (mosquitto_connect(m_handle, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            return false;
        mosquitto_subscribe(m_handle, nullptr, "bench/bare/response/+", 1);
        // This client has no loop thread of its own: these 20 runs of at most 10 ms each give the
        // subscription time to go out. start() reports success without checking that it was
        // acknowledged.
        for (int i = 0; i < 20; ++i)
            mosquitto_loop(m_handle, 10, 1);
        return true;
    }
    ~BareClient()
    {
        if (m_handle) {
            mosquitto_disconnect(m_handle);
            mosquitto_destroy(m_handle);
        }
    }

    bool roundTrip(int id)
    {
        const std::string number = std::to_string(id);
        const std::string request = "bench/bare/request/" + number;
        m_expected = "bench/bare/response/" + number;
        m_answered = false;
        // The same fields as the request that rpcBlock sends, so both sides carry equivalent
        // payloads.
        const char payload[] = "{\"template\":\"auto\",\"usageLogs\":1}";
        if (mosquitto_publish(
                m_handle, nullptr, request.c_str(), int(std::strlen(payload)), payload, 1, false)
            != MOSQ_ERR_SUCCESS)
            return false;
        // There is no overall deadline: the loop waits in 1 s steps until the answer comes, and
        // ends only on a loop error.
        while (!m_answered) {
            if (mosquitto_loop(m_handle, 1000, 1) != MOSQ_ERR_SUCCESS)
                return false;
        }
        return true;
    }

private:
    struct mosquitto* m_handle = nullptr;
    std::string m_expected;
    bool m_answered = false;
};

// Runs `count` exchanges back to back on the event loop, each started when the previous settles.
bool rpcBlock(manager::MqttClient& client, int count, int& nextId, std::vector<double>* samples)
{
    QEventLoop loop;
    QElapsedTimer clock;
    int remaining = count;
    bool ok = true;
    const QJsonObject request { { "template", "auto" }, { "usageLogs", 1 } };
    // next re-arms itself from each done callback. With count 100 it starts 100 exchanges and
    // quits the loop on its 101st call. The pre-increment of nextId keeps ids unique across all
    // blocks of a side. The reference captures stay valid because loop.exec() blocks until the
    // chain ends.
    std::function<void()> next = [&] {
        if (remaining-- == 0) {
            loop.quit();
            return;
        }
        clock.start();
        client.executeRpc(QStringLiteral("bench/rpc"), QString::number(++nextId), request)
            .done([&](QJsonValue) {
                // The sample is in microseconds, measured from just before executeRpc was called.
                if (samples)
                    samples->push_back(double(clock.nsecsElapsed()) / 1000.0);
                next();
            })
            .fail([&](QJsonValue reason) {
                std::fprintf(stderr, "executeRpc failed: %s\n", qPrintable(reason.toString()));
                ok = false;
                loop.quit();
            });
    };
    // The first call runs from inside exec(). A quit() issued before exec() starts would not end
    // the loop, so starting earlier could leave it waiting forever.
    QTimer::singleShot(0, &loop, next);
    loop.exec();
    return ok;
}

bool bareBlock(BareClient& client, int count, int& nextId, std::vector<double>* samples)
{
    QElapsedTimer clock;
    for (int i = 0; i < count; ++i) {
        clock.start();
        if (!client.roundTrip(++nextId))
            return false;
        if (samples)
            samples->push_back(double(clock.nsecsElapsed()) / 1000.0);
    }
    return true;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    // The value vector is a sorted copy, and the index is floor(p·n) capped at n−1. For n = 3100,
    // p = 0.5 picks index 1550 and p = 0.99 picks index 3069.
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropDebug);
    // A missing number or one below a block (including non-numeric text, which reads as 0) becomes
    // one block of 100.
    const int total = argc > 1 ? std::max(BlockSize, QByteArray(argv[1]).toInt()) : 3000;

    Broker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "broker did not start\n");
        return 1;
    }
    manager::MqttClient client;
    client.setHostname(broker.host());
    client.setPort(broker.port());
    QEventLoop waitConnected;
    QObject::connect(&client, &manager::MqttClient::connected, &waitConnected, &QEventLoop::quit);
    // Either the connected signal or the 10 s timer ends this loop, so isConnected() below decides
    // which one it was.
    QTimer::singleShot(10000, &waitConnected, &QEventLoop::quit);
    client.connect();
    waitConnected.exec();
    if (!client.isConnected()) {
        std::fprintf(stderr, "MqttClient did not connect\n");
        return 1;
    }

    Responder responder;
    BareClient bare;
    // Because of the short circuit, the bare client is never started if the responder fails.
    if (!responder.start(broker.port()) || !bare.start(broker.port())) {
        std::fprintf(stderr, "peers did not connect\n");
        return 1;
    }

    int rpcId = 0;
    int bareId = 0;
    if (!rpcBlock(client, Warmup, rpcId, nullptr) || !bareBlock(bare, Warmup, bareId, nullptr))
        return 1;

    std::vector<double> rpc;
    std::vector<double> floor;
    QElapsedTimer wall;
    wall.start();
    // Alternating blocks spread any drift in the broker or machine over both sides alike.
    for (int done = 0; done < total; done += BlockSize) {
        if (!rpcBlock(client, BlockSize, rpcId, &rpc) || !bareBlock(bare, BlockSize, bareId, &floor))
            return 1;
    }

    const double rpcMedian = percentile(rpc, 0.5);
    const double bareMedian = percentile(floor, 0.5);
    std::printf("executeRpc round trip through mosquitto, %d exchanges per side, %.1f s\n", int(rpc.size()),
        double(wall.elapsed()) / 1000.0);
    std::printf("  %-28s median %8.1f us   p90 %8.1f us   p99 %8.1f us\n", "executeRpc (MqttClient)",
        rpcMedian, percentile(rpc, 0.9), percentile(rpc, 0.99));
    std::printf("  %-28s median %8.1f us   p90 %8.1f us   p99 %8.1f us\n", "bare libmosquitto", bareMedian,
        percentile(floor, 0.9), percentile(floor, 0.99));
    std::printf("  ratio of medians: %.2fx (goal <= 1.30x)\n", rpcMedian / bareMedian);
    return 0;
}
