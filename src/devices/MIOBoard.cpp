/*
 * Wraps a board library behind a shared interface: the constructor initialises it, reads the model
 * and firmware strings once and sets up one monitor per pin. A pin given a non-zero direction is
 * watched, and a repeating timer that runs only while some pin is watched polls those pins and
 * signals each level change. Brightness goes through xrandr commands run on the host with a
 * time-out, read as a factor of 1 and written as one.
 */
#include "devices/MIOBoard.h"

#include "Common/CommandRunner.h"
#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "devices/BoardLibrary.h"
#include "devices/SusiBoardLibrary.h"

#include <algorithm>
#include <cmath>

namespace manager {

namespace {

// Ids handed to the library's string query; BoardStringSize is the buffer length the library is
// told.
constexpr quint32 ModelStringId = 1;
constexpr quint32 FirmwareStringId = 7;
constexpr quint32 BoardStringSize = 1000;

// Display output named both in the brightness query and in the brightness setting.
const char* const Output = "HDMI-1";

const Log s_log(QStringLiteral("MIOBoard"));

} // namespace

MIOBoard::MIOBoard(QObject* parent)
    : MIOBoard(QSharedPointer<BoardLibrary>(new SusiBoardLibrary), parent)
{
}

MIOBoard::MIOBoard(QSharedPointer<BoardLibrary> library, QObject* parent)
    : QObject(parent)
    , m_library(std::move(library))
    , m_monitorTimer(this)
{
    // A null library is replaced by the default, so every later call can dereference it.
    if (!m_library)
        m_library.reset(new SusiBoardLibrary);

    const quint32 status = m_library->initialize();
    // A failed initialisation is only logged; the object is still built and keeps calling the
    // library.
    if (status != 0)
        s_log.error(QStringLiteral("Failed to initialize Susi4 library, code %1").arg(status));
    else
        s_log.debug(QStringLiteral("SUSI library initialized"));

    m_manufacturer = QStringLiteral("Advantech");
    m_model = readBoardString(ModelStringId);
    m_firmware = readBoardString(FirmwareStringId);

    connect(&m_monitorTimer, &QTimer::timeout, this, &MIOBoard::onGpiosMonitor);
    m_monitorTimer.setInterval(PollIntervalMs);
    m_monitorTimer.setSingleShot(false);

    // Every pin starts unwatched with a cached level of 1, so a watched pin that reads 0 is
    // reported on the first poll.
    for (int i = 0; i < PinCount; ++i)
        m_monitors.append(GPIOMonitor { i, 0, 1 });
}

MIOBoard::~MIOBoard() = default;

QString MIOBoard::readBoardString(quint32 id)
{
    // One byte more than the library is told, so the text always ends in NUL
    // even if the library fills the whole buffer.
    QByteArray buffer(int(BoardStringSize) + 1, '\0');
    // A library that writes nothing leaves the buffer zeroed, which gives an empty string.
    quint32 length = BoardStringSize;
    m_library->boardString(id, buffer.data(), &length);
    return QString::fromUtf8(buffer.constData());
}

QString MIOBoard::manufacturer() const
{
    return m_manufacturer;
}

QString MIOBoard::model() const
{
    return m_model;
}

QString MIOBoard::firmware() const
{
    return m_firmware;
}

bool MIOBoard::checkPin(int pin) const
{
    if (pin >= 0 && pin < m_monitors.size())
        return true;
    s_log.error(QStringLiteral("Invalid GPIO-%1, the board has GPIO-0 to GPIO-%2")
                    .arg(pin)
                    .arg(m_monitors.size() - 1));
    return false;
}

void MIOBoard::onGpiosMonitor()
{
    for (int i = 0; i < m_monitors.size(); ++i) {
        GPIOMonitor& monitor = m_monitors[i];
        if (monitor.dir == 0)
            continue;
        quint32 level = 0;
        // A failed read leaves the cached level as it is, so the pin is tried again on the next
        // tick.
        if (m_library->gpioLevel(quint32(i), 0, &level) != 0)
            continue;
        // Equal levels emit nothing; only a change updates the cache and is signalled.
        if (qint32(level) == monitor.state)
            continue;
        s_log.info(QStringLiteral("GPIO-%1 state change from %2 to %3")
                       .arg(i)
                       .arg(monitor.state)
                       .arg(qint32(level)));
        monitor.state = qint32(level);
        emit gpioStateChanged(i, qint32(level));
    }
}

void MIOBoard::setGpioDir(int pin, int dir)
{
    if (!checkPin(pin))
        return;
    quint32 current = 0;
    const quint32 status = m_library->gpioDirection(quint32(pin), 0, &current);
    if (status != 0) {
        s_log.error(
            QStringLiteral("Failed to get mode for GPIO-%1, SUSI_STATUS code%2").arg(pin).arg(status));
        return;
    }
    // A matching direction still marks the pin as watched, and may start the poll, without a write
    // or gpioDirChanged.
    if (qint32(current) == dir) {
        s_log.info(QStringLiteral("GPIO-%1 already set to direction %2").arg(pin).arg(dir));
        m_monitors[pin].dir = dir;
        updatePolling();
        return;
    }
    // The library gets 1 for any non-zero dir, while the monitor keeps dir as it was given.
    m_library->setGpioDirection(quint32(pin), 0, dir != 0 ? 1 : 0);
    emit gpioDirChanged(pin, dir);
    m_monitors[pin].dir = dir;
    updatePolling();
    s_log.info(QStringLiteral("Succesfully set GPIO-%1 to direction %2").arg(pin).arg(dir));
}

// The poll wakes the whole program ten times a second: it runs only while it has a pin to read.
void MIOBoard::updatePolling()
{
    // The timer is started only when idle, because starting an active timer would restart its
    // interval.
    const bool watched = std::any_of(
        m_monitors.cbegin(), m_monitors.cend(), [](const GPIOMonitor& monitor) { return monitor.dir != 0; });
    if (watched && !m_monitorTimer.isActive())
        m_monitorTimer.start();
    else if (!watched)
        m_monitorTimer.stop();
}

int MIOBoard::gpioDir(int pin)
{
    if (!checkPin(pin))
        return -1;
    quint32 dir = 0;
    if (m_library->gpioDirection(quint32(pin), 0, &dir) != 0) {
        s_log.error(QStringLiteral("Failed to get mode for GPIO-%1").arg(pin));
        return -1;
    }
    s_log.debug(QStringLiteral("Got direction-%1 for GPIO-%2").arg(dir).arg(pin));
    return int(dir);
}

int MIOBoard::gpioState(int pin)
{
    if (!checkPin(pin))
        return -1;
    quint32 level = 0;
    if (m_library->gpioLevel(quint32(pin), 0, &level) != 0) {
        s_log.error(QStringLiteral("Failed to get mode for GPIO-%1").arg(pin));
        return -1;
    }
    s_log.debug(QStringLiteral("Got state-%1 for GPIO-%2").arg(level).arg(pin));
    return int(level);
}

void MIOBoard::setGpioState(int pin, int state)
{
    if (!checkPin(pin))
        return;
    quint32 level = 0;
    const quint32 status = m_library->gpioLevel(quint32(pin), 0, &level);
    if (status != 0) {
        s_log.error(
            QStringLiteral("Failed to get mode for GPIO-%1, SUSI_STATUS code %2").arg(pin).arg(status));
        return;
    }
    // An equal level refreshes the cache, so the poll does not later report it as a change.
    if (qint32(level) == state) {
        s_log.info(QStringLiteral("GPIO-%1 already has state %2").arg(pin).arg(state));
        m_monitors[pin].state = state;
        return;
    }
    // After the write the new level is signalled and cached, so the next poll of a watched pin
    // sees no difference.
    m_library->setGpioLevel(quint32(pin), 0, state != 0 ? 1 : 0);
    emit gpioStateChanged(pin, state);
    m_monitors[pin].state = state;
}

int MIOBoard::displayBrightness() const
{
    return brightnessXrandr();
}

int MIOBoard::brightnessXrandr() const
{
    // A shell is needed for the pipes, which keep only the Brightness line of the output's verbose
    // block. Whatever a killed run left is still parsed.
    const CommandRunner::Result result = CommandRunner::run(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"),
            QStringLiteral("xrandr --verbose | grep -A 10 %1 | grep Brightness").arg(Output) },
        CommandTimeoutMs);
    if (result.outcome == CommandRunner::Outcome::TimedOut)
        s_log.error(
            QStringLiteral("xrandr query did not finish within %1 msec, killed").arg(CommandTimeoutMs));
    return parseBrightness(QString::fromUtf8(result.output));
}

int MIOBoard::parseBrightness(const QString& output)
{
    const QString text = output.trimmed();
    if (text.isEmpty()) {
        s_log.error(QStringLiteral("xrandr query returned empty result. Is %1 connected?")
                        .arg(QLatin1String(Output)));
        return -1;
    }
    // "Brightness: 0.55" splits into "Brightness" and " 0.55", giving 0.55 and then 55; text
    // without a colon leaves ok false and returns -1.
    const QStringList parts = text.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    bool ok = false;
    const double factor = parts.size() < 2 ? 0.0 : parts.at(1).trimmed().toDouble(&ok);
    // A value that is not a number is a failed query, not a black display.
    if (!ok || !std::isfinite(factor) || factor < 0.0) {
        s_log.error(QStringLiteral("Failed to parse xrandr response: ") + logQuote(text));
        return -1;
    }
    // Rounding to the nearest keeps 0.57, which is held as 56.99999..., at 57 instead of
    // truncating it to 56.
    return int(std::lround(factor * 100.0));
}

QString MIOBoard::brightnessFactor(int percent)
{
    // Two decimals: 55 gives "0.55", 5 gives "0.05" and 100 gives "1.00".
    return QString::number(double(percent) / 100.0, 'f', 2);
}

void MIOBoard::setDisplayBrightness(int percent)
{
    // An unreadable current value stops here, so nothing is set without a working query; an equal
    // value saves a needless run.
    const int current = brightnessXrandr();
    if (current < 0) {
        s_log.error(QStringLiteral("Failed to find Brightness value in xrandr output"));
        return;
    }
    if (current == percent) {
        s_log.info(QStringLiteral("Display brightness already set to: %1").arg(percent));
        return;
    }
    const QString command
        = QStringLiteral("xrandr --output %1 --brightness %2").arg(Output, brightnessFactor(percent));
    // The command is split on spaces into a program and its arguments and is run without a shell.
    QStringList arguments = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString program = arguments.takeFirst();
    const CommandRunner::Result result = CommandRunner::run(program, arguments, CommandTimeoutMs);
    if (result.succeeded()) {
        emit displayBrightnessChanged();
        s_log.info(QStringLiteral("Succesfully changed brighness to: %1").arg(percent));
        return;
    }
    if (result.outcome == CommandRunner::Outcome::TimedOut)
        s_log.error(QStringLiteral("xrandr did not finish within %1 msec, killed").arg(CommandTimeoutMs));
    else if (result.outcome == CommandRunner::Outcome::NotStarted)
        s_log.error(QStringLiteral("xrandr could not be started"));
    // Logged for every failure; after a time-out or a failed start the code is whatever the runner
    // reports.
    s_log.error(QStringLiteral("Failed to set brightness to: %1 code: %2").arg(percent).arg(result.exitCode));
}

} // namespace manager
