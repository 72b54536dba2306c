#include "peers/BarrierController.h"
#include "peers/BoardServices.h"
#include "peers/DeviceServices.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

// The simulated lane: runs the device services and the board services against
// a broker, and optionally the barrier controller, until stopped (SIGINT,
// SIGTERM or the "quit" control action).

namespace {

int g_signalPipe[2] = { -1, -1 };

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[0], &byte, 1);
}

bool positiveOption(const QCommandLineParser& parser, const QString& name, int* value)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int number = parser.value(name).toInt(&ok);
    if (!ok || number < 0)
        return false;
    *value = number;
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("lane-sim");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Simulated gate lane: RFID reader, card dispenser and board services over MQTT,\n"
        "and the barrier controller over Modbus TCP.");
    parser.addHelpOption();
    parser.addOptions({
        { "host", "Broker host.", "host", "127.0.0.1" },
        { "port", "Broker port.", "port", "1883" },
        { "rfid-base", "Topic base of the RFID reader service.", "topic", DeviceServices::DefaultRfidBase },
        { "dispenser-base", "Topic base of the card dispenser service.", "topic",
            DeviceServices::DefaultDispenserBase },
        { "control-base", "Topic base of the control topics.", "topic", DeviceServices::DefaultControlBase },
        { "model", "Dispenser model (QTN40317 entrance, QTK5521 exit).", "model",
            DispenserService::VendingModel },
        { "cards", "Blank cards in the cartridge.", "count", "50" },
        { "capacity", "Cartridge capacity.", "count", "100" },
        { "service-delay", "Milliseconds each request takes.", "ms", "0" },
        { "sensor-delay", "Milliseconds from an eject or accept reply to the sensor change.", "ms", "100" },
        { "found-delay", "Milliseconds from the reader's field reaching a card to its detection.", "ms",
            "100" },
        { "board-control-base", "Topic base of the board services' control topics.", "topic",
            BoardServices::DefaultControlBase },
        { "barrier-port", "Modbus TCP port of the barrier controller on 127.0.0.1 (0: no barrier).", "port",
            "0" },
    });
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value("port").toUInt(&portOk);
    int cards = 50, capacity = 100, serviceDelay = 0, sensorDelay = 100, foundDelay = 100, barrierPort = 0;
    if (!portOk || port == 0 || port > 65535 || !positiveOption(parser, "cards", &cards)
        || !positiveOption(parser, "capacity", &capacity)
        || !positiveOption(parser, "service-delay", &serviceDelay)
        || !positiveOption(parser, "sensor-delay", &sensorDelay)
        || !positiveOption(parser, "found-delay", &foundDelay)
        || !positiveOption(parser, "barrier-port", &barrierPort) || barrierPort > 65535) {
        std::fprintf(stderr, "lane-sim: invalid number in the options\n");
        return 2;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
        std::perror("lane-sim: socketpair");
        return 1;
    }
    DeviceServices services(parser.value("rfid-base"), parser.value("dispenser-base"));
    QSocketNotifier notifier(g_signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &services, [&services] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[1], &byte, 1);
        services.stop();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    services.setModel(parser.value("model"));
    services.setCartridge(cards, capacity);
    services.setTiming(serviceDelay, sensorDelay, foundDelay);
    services.enableControl(parser.value("control-base"));
    // A lane that stops says so first: its clients see the services go offline.
    QObject::connect(
        &services, &DeviceServices::quitRequested, &services, &DeviceServices::stop, Qt::QueuedConnection);
    QObject::connect(
        &services, &DeviceServices::stopped, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    QObject::connect(&services, &DeviceServices::ready, &app, [] {
        std::fprintf(stdout, "lane-sim: ready\n");
        std::fflush(stdout);
    });
    services.start(parser.value("host"), static_cast<quint16>(port));

    BoardServices board;
    board.enableControl(parser.value("board-control-base"));
    board.start(parser.value("host"), static_cast<quint16>(port));

    BarrierController barrier;
    if (barrierPort > 0) {
        barrier.setStatus(BarrierController::Ready | BarrierController::Closed);
        barrier.setBoomSimulation(true);
        if (!barrier.start(static_cast<quint16>(barrierPort))) {
            std::fprintf(stderr, "lane-sim: cannot listen on 127.0.0.1:%d for the barrier\n", barrierPort);
            return 1;
        }
    }

    const int result = app.exec();
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    return result;
}
