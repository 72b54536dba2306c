// The floor of the terminal's memory: a Qt Quick window of the terminal's size and style that
// imports the QML modules of the main window and the driver's screens and shows one text.
// Prints "minimal-window: shown" on standard output once its first frame is on the screen,
// then runs until it is stopped.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include <cstdio>

namespace {

const char* const Qml = R"(
import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.0

ApplicationWindow {
    width: 1024
    height: 600
    visible: true
    title: "minimal-window"

    Text {
        anchors.centerIn: parent
        text: "Press button to issue card"
        font.pixelSize: 26
    }
}
)";

} // namespace

int main(int argc, char* argv[])
{
    // As the terminal starts its application.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));

    QQmlApplicationEngine engine;
    engine.loadData(Qml);
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    if (!window)
        return 1;
    bool shown = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&shown] {
        if (shown)
            return;
        shown = true;
        std::printf("minimal-window: shown\n");
        std::fflush(stdout);
    });
    return app.exec();
}
