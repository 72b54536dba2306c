#include "Common/Config.h"
#include "Common/ConfigKeys.h"
#include "Common/Log.h"
#include "Common/QuitSignals.h"
#include "QmlResources.h"
#include "ui/GUIManager.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// Written before the log handler is set up, to Qt's default output, as the texts alone.
const Log s_log = Log::untagged();

QMap<QString, QVariant> parseCLIArgs()
{
    const QCommandLineOption help(
        { QStringLiteral("h"), QStringLiteral("help") }, QStringLiteral("Print help and exit"));
    const QCommandLineOption version(
        { QStringLiteral("V"), QStringLiteral("version") }, QStringLiteral("Print version and exit"));
    const QCommandLineOption verbose({ QStringLiteral("v"), QStringLiteral("verbose") },
        QStringLiteral("Set log level: 0=err, 1=warn, 2=info(dfl), 3=dbg"), QStringLiteral("level"));
    const QCommandLineOption toStderr({ QStringLiteral("e"), QStringLiteral("stderr") },
        QStringLiteral("Print messages to stderr, not just syslog"));
    const QCommandLineOption color(
        { QStringLiteral("c"), QStringLiteral("color") }, QStringLiteral("Print messages in color."));
    const QCommandLineOption config({ QStringLiteral("f"), QStringLiteral("config") },
        QStringLiteral("Set configuration file"), QStringLiteral("filename"));
    const QCommandLineOption host({ QStringLiteral("H"), QStringLiteral("host") },
        QStringLiteral("Set mqtt broker url"), QStringLiteral("hostname"));
    const QCommandLineOption port({ QStringLiteral("P"), QStringLiteral("port") },
        QStringLiteral("Set mqtt broker port"), QStringLiteral("port"));
    const QCommandLineOption username({ QStringLiteral("u"), QStringLiteral("username") },
        QStringLiteral("Set mqtt username"), QStringLiteral("username"));
    const QCommandLineOption password({ QStringLiteral("p"), QStringLiteral("password") },
        QStringLiteral("Set mqtt password"), QStringLiteral("password"));

    QCommandLineParser parser;
    parser.addOptions({ help, version, verbose, toStderr, color, config, host, port, username, password });

    if (!parser.parse(QCoreApplication::arguments())) {
        s_log.error(parser.errorText());
        std::exit(1);
    }
    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(version))
        parser.showVersion();

    QMap<QString, QVariant> overrides;
    if (parser.isSet(verbose)) {
        bool ok = false;
        const int level = parser.value(verbose).toInt(&ok, 10);
        if (ok) {
            s_log.info(QStringLiteral("Setting Log level : ") + QString::number(level));
            overrides.insert(ConfigKeys::LogLevel, level);
        }
    }
    if (parser.isSet(toStderr)) {
        s_log.info(QStringLiteral("Log to stderr overridden from user to true"));
        overrides.insert(ConfigKeys::LogStderr, true);
    }
    if (parser.isSet(color)) {
        s_log.info(QStringLiteral("Log with color overridden from user to true"));
        overrides.insert(ConfigKeys::LogColor, true);
    }
    if (parser.isSet(host)) {
        // The host may be given as a URL that carries credentials.
        s_log.info(QStringLiteral("Setting MQTT Host : ")
            + Config::maskedText(ConfigKeys::MqttHost, parser.value(host)));
        overrides.insert(ConfigKeys::MqttHost, parser.value(host));
    }
    if (parser.isSet(port)) {
        s_log.info(QStringLiteral("Setting MQTT Port : ") + parser.value(port));
        overrides.insert(ConfigKeys::MqttPort, parser.value(port).toInt(nullptr, 10));
    }
    if (parser.isSet(username)) {
        s_log.info(QStringLiteral("Setting MQTT User : ") + parser.value(username));
        overrides.insert(ConfigKeys::MqttUsername, parser.value(username));
    }
    if (parser.isSet(password))
        overrides.insert(ConfigKeys::MqttPassword, parser.value(password));
    if (parser.isSet(config)) {
        s_log.info(QStringLiteral("Using configuration file : ") + parser.value(config));
        overrides.insert(QStringLiteral("config"), parser.value(config));
    }
    return overrides;
}

} // namespace

int main(int argc, char* argv[])
{
#ifdef __GLIBC__
    // All threads allocate from one arena. The network and QML threads each grew one of their
    // own, whose freed memory glibc keeps, and resident memory wandered by a megabyte or more
    // over a long run. The program's few threads hardly contend for it.
    mallopt(M_ARENA_MAX, 1);
#endif
    qputenv("QT_IM_MODULE", QByteArrayLiteral("freevirtualkeyboard"));
    // A change is drawn once the events at hand are handled, not 5 ms later in a wake-up of its
    // own: waking costs more than the frame, and a vehicle brings a dozen frames.
    if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME"))
        qputenv("QT_QPA_UPDATE_IDLE_TIME", QByteArrayLiteral("0"));

    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelk-terminal-ui"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("zelk-terminal-ui"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.0.3-60-g6fa1c8b"));
    QCoreApplication::setOrganizationName(QStringLiteral("oruv"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("oruv.local"));
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    // Before anything that takes a while: a stop asked for during start-up is not lost. It goes
    // after everything else, so that a second signal still ends a slow shutdown.
    const QuitSignals quitSignals;

    const QMap<QString, QVariant> overrides = parseCLIArgs();
    const QString path = overrides.contains(QStringLiteral("config"))
        ? overrides.value(QStringLiteral("config")).toString()
        : QStringLiteral("gui.conf");

    Config config(path, GUIManager::Defaults);
    config.addOverrides(overrides);

    // The font, the screens and the translation are resources of a static library.
    QmlResources::init();
    QFontDatabase::addApplicationFont(QStringLiteral(":/qml/fonts/DejaVuSans.ttf"));
    QGuiApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));

    GUIManager manager(config);
    manager.load();
    // However the event loop is left (the maintenance menu, a signal), the transaction under way
    // is reported before anything goes.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &manager.terminal(), &Terminal::shutdown);

    return app.exec();
}
