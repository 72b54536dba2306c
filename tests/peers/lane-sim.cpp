/*
 * main validates its options, then starts each requested peer in turn, and each one adds the
 * configuration keys that point at it to one map. With --config that map and the id files are
 * written only after every peer has started, so the terminal's configuration names only peers that
 * are listening. The MQTT clients are started last; a one-line "ready" on stdout follows once the
 * device services and every control connection report ready. SIGINT and SIGTERM reach the event
 * loop through a socket pair, and both they and the "quit" action end in DeviceServices::stop and
 * then the application's exit.
 */
#include "peers/BackOffice.h"
#include "peers/BackOfficeLog.h"
#include "peers/BarrierController.h"
#include "peers/BoardServices.h"
#include "peers/DeviceServices.h"
#include "peers/FakeCameras.h"
#include "peers/LaneControl.h"
#include "support/TestCertificates.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>

#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

// The simulated lane: runs the device services and the board services against a broker, and
// on request the barrier controller, the four cameras and the card back office, until stopped
// (SIGINT, SIGTERM or the "quit" control action). With --config it writes the keys of a terminal
// configuration that point at all of them, and the terminal's id files.

namespace {

// The terminal the lane stands for; the back office knows its office and location by name.
const QByteArray DeviceId = "LANE-SIM-0001";
// These ids go into the id files and into the back office's office and location lists, so the
// terminal's ids match entries the back office knows.
const int CustomsId = 42;
const int LocationId = 7;

// Socket pair for signals: the handler writes to [0] and the notifier in main reads [1]; both stay
// -1 until socketpair succeeds.
int g_signalPipe[2] = { -1, -1 };

void onSignal(int)
{
    // Only write(2) is called here, one of the calls POSIX allows in a signal handler; stopping
    // the services is left to the event loop, which reads this byte.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[0], &byte, 1);
}

// An unset option leaves *value at its default and counts as valid; a non-number, a negative
// number or one above maximum gives false. Zero is accepted, e.g. "--barrier-port 0" turns the
// barrier off, while "--barrier-port 70000" fails against the maximum of 65535.
bool positiveOption(const QCommandLineParser& parser, const QString& name, int* value, int maximum = INT_MAX)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int number = parser.value(name).toInt(&ok);
    if (!ok || number < 0 || number > maximum)
        return false;
    *value = number;
    return true;
}

// Writes the id files (those already there are kept: a technician may have changed them).
bool writeIds(const QDir& dir, QMap<QString, QVariant>* keys)
{
    // ids and names are parallel: the i-th file name and content belong to the i-th configuration
    // key.
    const QList<QPair<QString, QByteArray>> ids { { QStringLiteral("serialnumber"), DeviceId },
        { QStringLiteral("customsId"), QByteArray::number(CustomsId) },
        { QStringLiteral("locationId"), QByteArray::number(LocationId) } };
    const QStringList names { QStringLiteral("terminal/deviceId"), QStringLiteral("terminal/customsId"),
        QStringLiteral("terminal/locationId") };
    // mkpath also succeeds when "ids" already exists.
    if (!dir.mkpath(QStringLiteral("ids")))
        return false;
    for (int i = 0; i < ids.size(); ++i) {
        const QString path = dir.filePath(QStringLiteral("ids/") + ids.at(i).first);
        // An existing file is left untouched, but its key below still points at it, so the
        // terminal reads the technician's value.
        if (!QFileInfo::exists(path)) {
            QFile file(path);
            // Each file holds the id and a newline, e.g. "LANE-SIM-0001\n"; a failed open or an
            // empty write aborts the whole --config step.
            if (!file.open(QIODevice::WriteOnly) || file.write(ids.at(i).second + '\n') <= 0)
                return false;
        }
        // The key gets the file's path, not the id itself; the path is absolute because main
        // passes an absolute work directory.
        keys->insert(names.at(i), path);
    }
    return true;
}

// Sets the keys in the configuration file; every other key of the file stays as it is. The file
// may hold the broker's password and the maintenance PIN: it is readable by its owner only, a new
// one from its creation on.
bool writeConfig(const QString& path, const QMap<QString, QVariant>& keys)
{
    // The path is converted to the local file name encoding before it is handed to open(2).
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL creates the file only when it is absent, with mode 0600 from the first moment, before
    // QSettings writes any secret into it; for an existing file this open fails and the file is
    // left to QSettings. The descriptor is closed at once, as it serves only the creation.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    // QSettings reads the existing INI file and rewrites it on sync, so keys not in the map
    // survive.
    QSettings settings(path, QSettings::IniFormat);
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it)
        settings.setValue(it.key(), it.value());
    settings.sync();
    // The permissions are set again so that an existing file with wider permissions is also
    // narrowed to owner read and write.
    return settings.status() == QSettings::NoError
        && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("lane-sim");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Simulated gate lane: RFID reader, card dispenser and board services over MQTT, and on request\n"
        "the barrier controller over Modbus TCP, the four cameras on 127.0.0.11 to 127.0.0.14 and the\n"
        "card back office over HTTPS with a client certificate.");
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
        { "camera-port",
            "Port of the cameras on 127.0.0.11 to 127.0.0.14 (0: no cameras; the terminal calls them at 80).",
            "port", "0" },
        { "camera-post-port", "Port of the terminal's server that the cameras post to on 127.0.0.1.", "port",
            "8000" },
        { "back-office-port", "HTTPS port of the card back office on 127.0.0.1 (0: no back office).", "port",
            "0" },
        { "work-dir",
            "Directory for the certificates, the terminal's id files and the back office's log\n"
            "(back-office.log, one line per request).",
            "dir", "." },
        { "config",
            "Terminal configuration file (INI) in which to set the keys that point at this lane; the id\n"
            "files are written to the work directory.",
            "file" },
    });
    parser.process(app);

    // The broker port is checked on its own: unlike the other ports, 0 is not allowed here.
    bool portOk = false;
    const uint port = parser.value("port").toUInt(&portOk);
    int cards = 50, capacity = 100, serviceDelay = 0, sensorDelay = 100, foundDelay = 100, barrierPort = 0,
        cameraPort = 0, postPort = 8000, backOfficePort = 0;
    // Any bad number gives exit code 2, apart from the 1 used for failures at run time; a post
    // port of 0 is refused because the cameras need somewhere to post.
    if (!portOk || port == 0 || port > 65535 || !positiveOption(parser, "cards", &cards)
        || !positiveOption(parser, "capacity", &capacity)
        || !positiveOption(parser, "service-delay", &serviceDelay)
        || !positiveOption(parser, "sensor-delay", &sensorDelay)
        || !positiveOption(parser, "found-delay", &foundDelay)
        || !positiveOption(parser, "barrier-port", &barrierPort, 65535)
        || !positiveOption(parser, "camera-port", &cameraPort, 65535)
        || !positiveOption(parser, "camera-post-port", &postPort, 65535) || postPort == 0
        || !positiveOption(parser, "back-office-port", &backOfficePort, 65535)) {
        std::fprintf(stderr, "lane-sim: invalid number in the options\n");
        return 2;
    }
    const QString host = parser.value("host");
    const QString controlBase = parser.value("control-base");
    // Made absolute so that the certificate, log and id file paths written into the configuration
    // do not depend on the current directory.
    const QDir workDir(QDir(parser.value("work-dir")).absolutePath());
    if (!workDir.exists() && !QDir().mkpath(workDir.path())) {
        std::fprintf(stderr, "lane-sim: cannot create %s\n", qPrintable(workDir.path()));
        return 1;
    }

    // The pair must exist before the handlers are installed below, so a signal never finds the -1
    // descriptors.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
        std::perror("lane-sim: socketpair");
        return 1;
    }
    // Created before the notifier because the notifier's lambda uses it as its context object and
    // calls stop() on it.
    DeviceServices services(parser.value("rfid-base"), parser.value("dispenser-base"));
    QSocketNotifier notifier(g_signalPipe[1], QSocketNotifier::Read);
    // Reading the byte empties the socket, so the notifier does not fire again for the same
    // signal.
    QObject::connect(&notifier, &QSocketNotifier::activated, &services, [&services] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[1], &byte, 1);
        services.stop();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal restart instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // The board's services run here too: the update service is the terminal's as well.
    QMap<QString, QVariant> keys { { QStringLiteral("mqtt/host"), host },
        { QStringLiteral("mqtt/port"), port },
        { QStringLiteral("topics/update"), UpdateService::DefaultBase } };

    // Constructed even without --barrier-port; it listens only when a port is given.
    BarrierController barrier;
    if (barrierPort > 0) {
        barrier.setStatus(BarrierController::Ready | BarrierController::Closed);
        barrier.setBoomSimulation(true);
        if (!barrier.start(static_cast<quint16>(barrierPort))) {
            std::fprintf(stderr, "lane-sim: cannot listen on 127.0.0.1:%d for the barrier\n", barrierPort);
            return 1;
        }
        // The barrier's address goes into the configuration only when it is listening.
        keys.insert(QStringLiteral("barrier/address"), barrier.url());
    }

    FakeCameras cameras;
    std::unique_ptr<LaneControl> cameraControl;
    if (cameraPort > 0) {
        if (!cameras.start(static_cast<quint16>(cameraPort))) {
            std::fprintf(stderr,
                "lane-sim: cannot listen on 127.0.0.11 to 127.0.0.14 at port %d for the cameras%s\n",
                cameraPort, cameraPort < 1024 && ::geteuid() != 0 ? " (a port below 1024 needs root)" : "");
            return 1;
        }
        cameras.setPostTarget(static_cast<quint16>(postPort));
        const QMap<QString, QVariant> urls = cameras.config(static_cast<quint16>(postPort));
        for (auto it = urls.constBegin(); it != urls.constEnd(); ++it)
            keys.insert(it.key(), it.value());
        // cameras is declared before cameraControl, so it is destroyed after it and the references
        // captured here stay valid for the control's whole life.
        cameraControl = std::make_unique<LaneControl>(
            controlBase + QStringLiteral("/cameras"),
            [&cameras](
                const QString& name, const QJsonObject& params) { return cameras.control(name, params); },
            [&cameras] { return cameras.state(); });
        // Every trigger or post of any camera schedules a state publish on the cameras' control
        // topic.
        for (FakeCamera* camera : cameras.cameras()) {
            QObject::connect(
                camera, &FakeCamera::triggerReceived, cameraControl.get(), &LaneControl::scheduleState);
            QObject::connect(camera, &FakeCamera::posted, cameraControl.get(), &LaneControl::scheduleState);
        }
    }

    // Declared before the log and the control, so both are destroyed before the back office they
    // refer to.
    BackOffice backOffice;
    std::unique_ptr<BackOfficeLog> backOfficeLog;
    std::unique_ptr<LaneControl> backOfficeControl;
    if (backOfficePort > 0) {
        // The certificates are kept in the work directory, the same place that --config points the
        // terminal at.
        const TestCertificates certificates(workDir.path());
        if (!certificates.isValid()) {
            std::fprintf(stderr, "lane-sim: certificates: %s\n", qPrintable(certificates.error()));
            return 1;
        }
        // The server presents its own certificate and checks client certificates against the test
        // CA; the terminal receives the matching client certificate and key below.
        backOffice.server().setServerCertificate(certificates.serverCert(), certificates.serverKey());
        backOffice.server().setClientCa(certificates.caCert());
        // Uses the same ids as the id files, so the terminal's office and location are found by
        // id.
        backOffice.setData(
            QJsonArray { QJsonObject { { "id", CustomsId }, { "name", "Customs office 42" } } },
            QJsonArray { QJsonObject { { "id", LocationId }, { "name", "Lane 7" } } });
        if (!backOffice.start(static_cast<quint16>(backOfficePort))) {
            std::fprintf(
                stderr, "lane-sim: cannot listen on 127.0.0.1:%d for the back office\n", backOfficePort);
            return 1;
        }
        // One line per request, as the work-dir help text promises; failure to open the log ends
        // the run with code 1.
        const QString logPath = workDir.filePath(QStringLiteral("back-office.log"));
        backOfficeLog = std::make_unique<BackOfficeLog>(backOffice, logPath);
        if (!backOfficeLog->isOpen()) {
            std::fprintf(stderr, "lane-sim: cannot write %s: %s\n", qPrintable(logPath),
                qPrintable(backOfficeLog->errorString()));
            return 1;
        }
        keys.insert(QStringLiteral("card-bo/url"), backOffice.url().toString());
        keys.insert(QStringLiteral("card-bo/rootCA"), certificates.caCert());
        keys.insert(QStringLiteral("card-bo/pubCert"), certificates.clientCert());
        keys.insert(QStringLiteral("card-bo/privKey"), certificates.clientKey());
        backOfficeControl = std::make_unique<LaneControl>(
            controlBase + QStringLiteral("/back-office"),
            [&backOffice](
                const QString& name, const QJsonObject& params) { return backOffice.control(name, params); },
            [&backOffice] { return backOffice.state(); });
        LaneControl* control = backOfficeControl.get();
        QObject::connect(&backOffice, &BackOffice::stateChanged, control, &LaneControl::scheduleState);
        // Clearing is posted to the event loop, so it runs only after the emission that delivered
        // this request has finished.
        QObject::connect(&backOffice, &BackOffice::requestReceived, control, [control, &backOffice] {
            control->scheduleState();
            // Counted by route: the requests themselves need not pile up in a long run.
            QTimer::singleShot(0, &backOffice, [&backOffice] { backOffice.clearRequests(); });
        });
        // Each answered transaction becomes a "transaction" event carrying its uid, type, card uid
        // and the HTTP status it was answered with.
        QObject::connect(&backOffice, &BackOffice::transactionAnswered, control,
            [control](const QJsonObject& body, int status) {
                control->publishEvent(QStringLiteral("transaction"),
                    QJsonObject { { "transactionUid", body.value("transactionUid") },
                        { "type", body.value("type") }, { "cardUid", body.value("cardUid") },
                        { "status", status } });
            });
    }

    // Written after every requested peer is listening, so the map holds all of their addresses; a
    // failure exits with 1 before any MQTT client starts.
    if (parser.isSet("config")) {
        if (!writeIds(workDir, &keys) || !writeConfig(parser.value("config"), keys)) {
            std::fprintf(stderr, "lane-sim: cannot write the configuration %s or the id files in %s\n",
                qPrintable(parser.value("config")), qPrintable(workDir.path()));
            return 1;
        }
    }

    // The dispenser's model, cartridge and timing are set before start() so the services come up
    // with them.
    services.setModel(parser.value("model"));
    services.setCartridge(cards, capacity);
    services.setTiming(serviceDelay, sensorDelay, foundDelay);
    services.enableControl(controlBase);
    // A lane that stops says so first: its clients see the services go offline.
    QObject::connect(
        &services, &DeviceServices::quitRequested, &services, &DeviceServices::stop, Qt::QueuedConnection);
    // Queued so that quit takes effect after stop() has returned and its own emissions are done.
    QObject::connect(
        &services, &DeviceServices::stopped, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    // Ready once the devices and every control connection are in place.
    bool announced = false;
    // Called by every ready signal; it prints only after the last of the expected parts is ready,
    // and only once.
    const auto announce = [&] {
        if (announced || !services.isReady() || (cameraControl && !cameraControl->isReady())
            || (backOfficeControl && !backOfficeControl->isReady()))
            return;
        announced = true;
        std::fprintf(stdout, "lane-sim: ready\n");
        std::fflush(stdout);
    };
    QObject::connect(&services, &DeviceServices::ready, &app, announce);
    // The ready handler is connected before start(), so a ready signal cannot be emitted before
    // anyone listens; absent controls are null and skipped.
    for (LaneControl* control : { cameraControl.get(), backOfficeControl.get() }) {
        if (control) {
            QObject::connect(control, &LaneControl::ready, &app, announce);
            control->start(host, static_cast<quint16>(port));
        }
    }
    services.start(host, static_cast<quint16>(port));

    // The board services are not part of the readiness check above; they start after it is wired,
    // on their own control base.
    BoardServices board;
    board.enableControl(parser.value("board-control-base"));
    board.start(host, static_cast<quint16>(port));

    // The socket pair is closed only after the event loop has ended.
    const int result = app.exec();
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    return result;
}
