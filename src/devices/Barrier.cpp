/*
 * Drives a barrier controller over Modbus TCP: it connects with the address, time-out and retry
 * count from the configuration, polls the status and loop registers on a timer while connected,
 * and writes the open command. Every request goes through sendRequest, which settles its Deferred
 * once, whether the reply succeeds, fails or is destroyed unanswered, and reports time-outs to
 * noteAnswer. Read answers flow into setStatus and setLoop, which derive the state, reason, open
 * flag and loop presence and emit signals only on change. Connection state changes start and stop
 * the poll timer and, after a disconnect, arm the single-shot reconnect timer; a configuration
 * change under barrier/ re-applies the settings.
 */
#include "devices/Barrier.h"

#include "Common/Config.h"
#include "Common/ConfigKeys.h"
#include "Common/EnumNames.h"
#include "Common/Log.h"

#include <QModbusReply>

namespace manager {

namespace {

const Log s_log(QStringLiteral("Barrier"));

} // namespace

Barrier::Barrier(Config& config, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_client(this)
{
    qRegisterMetaType<Barrier::State>("Barrier::State");
    initTimers();
    // Connected once: every later initClient() only re-applies the settings.
    connect(&m_client, &QModbusClient::stateChanged, this, &Barrier::onClientStateChanged);
    connect(&m_client, &QModbusClient::errorOccurred, this, &Barrier::onClientErrorOccured);
    // Comes after the signal connections, so the connecting state reported by the first
    // connectDevice() already reaches onClientStateChanged.
    initClient();
    connect(&m_config, &Config::configChanged, this, &Barrier::onConfigChanged);
}

Barrier::~Barrier()
{
    // The client reports its closing while it is destroyed; this object no
    // longer follows it then.
    m_client.disconnect(this);
    m_pollTimer.stop();
    m_reconnectTimer.stop();
    // Fails the requests still waiting for an answer, so no result is left pending.
    m_client.disconnectDevice();
}

void Barrier::initTimers()
{
    connect(&m_pollTimer, &QTimer::timeout, this, &Barrier::readStatus);
    m_pollTimer.setInterval(DefaultPollIntervalMs);
    m_pollTimer.setSingleShot(false);
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this]() { m_client.connectDevice(); });
    m_reconnectTimer.setInterval(DefaultReconnectIntervalMs);
    // Single-shot: one attempt per disconnect; a failed attempt ends in the unconnected state
    // again, which re-arms it, so retries repeat at this interval.
    m_reconnectTimer.setSingleShot(true);
}

void Barrier::initClient()
{
    // A bare "host:port" gets a tcp scheme from parseUrl, so host and port are read as such.
    const QUrl url = parseUrl(m_config.get(ConfigKeys::BarrierAddress).toString());
    const int timeout = m_config.get(ConfigKeys::BarrierTimeout).toInt();
    const int retries = m_config.get(ConfigKeys::BarrierRetries).toInt();
    s_log.info(QStringLiteral("Initializing client : address=%1, timeout=%2 msec, retries=%3")
                   .arg(url.toDisplayString(), QString::number(timeout), QString::number(retries)));

    m_client.setConnectionParameter(QModbusDevice::NetworkAddressParameter, url.host());
    // The configured address may omit the port; DefaultPort is used then.
    m_client.setConnectionParameter(QModbusDevice::NetworkPortParameter, url.port(DefaultPort));
    m_client.setTimeout(timeout);
    m_client.setNumberOfRetries(retries);
    m_client.connectDevice();
}

void Barrier::setPollInterval(int ms)
{
    m_pollTimer.setInterval(ms);
}

void Barrier::setReconnectInterval(int ms)
{
    m_reconnectTimer.setInterval(ms);
}

QString Barrier::manufacturer() const
{
    return QStringLiteral("Magnetic");
}

QString Barrier::model() const
{
    return QStringLiteral("MGC(MicroDrive)");
}

Barrier::State Barrier::state() const
{
    return m_state;
}

QString Barrier::reason() const
{
    return m_reason;
}

bool Barrier::isOpen() const
{
    return m_isOpen;
}

bool Barrier::loopA() const
{
    return (m_loopA & LoopPresent) != 0;
}

bool Barrier::loopB() const
{
    return (m_loopB & LoopPresent) != 0;
}

bool Barrier::active() const
{
    // Init (connecting) and Error both count as inactive.
    return m_state == Busy || m_state == Ready;
}

QUrl Barrier::parseUrl(const QString& address)
{
    QString text = address;
    // Any text holding "//" keeps its own scheme; tolerant mode accepts small syntax slips instead
    // of yielding an invalid URL.
    if (!text.contains(QLatin1String("//")))
        text.prepend(QLatin1String("tcp://"));
    return QUrl(text, QUrl::TolerantMode);
}

QString Barrier::stateToStr(State state)
{
    static const EnumNames names {
        { Init, QStringLiteral("Init") },
        { Busy, QStringLiteral("Busy") },
        { Ready, QStringLiteral("Ready") },
        { Error, QStringLiteral("Error") },
    };
    return names.name(state);
}

void Barrier::onConfigChanged(const QMap<QString, QVariant>& changes)
{
    // Only keys under barrier/ matter; any other configuration change leaves the connection as it
    // is.
    if (!Config::contains(changes, QStringLiteral("barrier\\/.+")))
        return;
    s_log.warning(QStringLiteral("Configuration changed. Applying."));
    initClient();
}

void Barrier::onClientStateChanged(QModbusDevice::State state)
{
    const QString address = parseUrl(m_config.get(ConfigKeys::BarrierAddress).toString()).toDisplayString();
    switch (state) {
    case QModbusDevice::ConnectingState:
        s_log.info(QStringLiteral("Connecting to : ") + address);
        setState(Init, QStringLiteral("Connecting"));
        m_pollTimer.stop();
        m_reconnectTimer.stop();
        break;
    case QModbusDevice::ConnectedState:
        s_log.info(QStringLiteral("Connected to : ") + address);
        // A fresh connection re-applies everything the next read reports, and a silence counted on
        // an earlier connection does not carry over.
        m_statusKnown = false;
        m_loopAKnown = false;
        m_loopBKnown = false;
        m_unanswered = 0;
        m_silent = false;
        setState(Ready, QString());
        m_pollTimer.start();
        m_reconnectTimer.stop();
        break;
    case QModbusDevice::ClosingState:
        s_log.info(QStringLiteral("Connection closed"));
        // No reconnect yet: the unconnected state follows closing and arms the reconnect timer
        // there.
        setState(Error, QStringLiteral("Connection closed"));
        m_pollTimer.stop();
        m_reconnectTimer.stop();
        break;
    case QModbusDevice::UnconnectedState:
        s_log.info(QStringLiteral("Disconnected from : ") + address);
        setState(Error, QStringLiteral("Disconnected"));
        m_pollTimer.stop();
        m_reconnectTimer.start();
        break;
    }
}

void Barrier::onClientErrorOccured(QModbusDevice::Error error)
{
    if (error == QModbusDevice::NoError)
        return;
    // Only logged; the state follows from the client's stateChanged signal or from time-outs
    // counted in noteAnswer.
    s_log.error(m_client.errorString());
}

void Barrier::readStatus()
{
    // One read covers the two status words through the loop registers; the loop values are found
    // by their offset from StatusHighRegister.
    const QModbusDataUnit request(QModbusDataUnit::HoldingRegisters, StatusHighRegister, StatusRegisterCount);
    sendReadRequest(request).done(this, [this](QModbusDataUnit unit) {
        // A reply short of registers would read the missing ones as 0 and
        // clear faults the controller still reports.
        if (unit.valueCount() < uint(StatusRegisterCount)) {
            s_log.error(QStringLiteral("Read failed : short reply, %1 of %2 registers")
                            .arg(unit.valueCount())
                            .arg(StatusRegisterCount));
            return;
        }
        // The first full answer after a silence lifts the "No answer" error; setStatus then
        // reapplies the state because the status was marked unknown.
        if (m_silent) {
            m_silent = false;
            setState(Ready, QString());
        }
        // Two words, high first: words 0x0001 and 0x0020 give status 0x00010020.
        setStatus(readWords(unit, 0, 2));
        setLoopA(quint16(readWords(unit, LoopARegister - StatusHighRegister, 1)));
        setLoopB(quint16(readWords(unit, LoopBRegister - StatusHighRegister, 1)));
    });
}

quint32 Barrier::readWords(const QModbusDataUnit& unit, unsigned int start, unsigned int count)
{
    // Summed in 64 bits so a huge start cannot wrap past the bound check; out-of-range or empty
    // requests read as 0.
    const quint64 end = quint64(start) + count;
    if (count == 0 || end > unit.valueCount())
        return 0;
    if (count == 1)
        return unit.value(int(start));
    return (quint32(unit.value(int(start))) << 16) | unit.value(int(start) + 1);
}

Deferred<QModbusDataUnit> Barrier::sendReadRequest(const QModbusDataUnit& unit)
{
    return sendRequest(unit, false);
}

Deferred<QModbusDataUnit> Barrier::sendWriteRequest(const QModbusDataUnit& unit)
{
    return sendRequest(unit, true);
}

Deferred<QModbusDataUnit> Barrier::sendRequest(const QModbusDataUnit& unit, bool write)
{
    Deferred<QModbusDataUnit> result;
    const QString what = write ? QStringLiteral("Write failed : ") : QStringLiteral("Read failed : ");
    // Rejected at once when not connected, so callers never wait on a request that was not sent.
    if (m_client.state() != QModbusDevice::ConnectedState) {
        s_log.error(QStringLiteral("Not connected"));
        result.reject(QModbusDataUnit());
        return result;
    }
    QModbusReply* reply = write ? m_client.sendWriteRequest(unit, ServerAddress)
                                : m_client.sendReadRequest(unit, ServerAddress);
    if (!reply) {
        s_log.error(what + QStringLiteral("unable to send"));
        result.reject(QModbusDataUnit());
        return result;
    }
    const auto finish = [this, result, reply, what]() {
        // The client may report a finished reply once more when the
        // connection drops before the reply is deleted.
        if (!result.isPending())
            return;
        reply->deleteLater();
        // Only a time-out counts as silence; any other error still proves the controller or link
        // answered.
        noteAnswer(reply->error() != QModbusDevice::TimeoutError);
        if (reply->error() != QModbusDevice::NoError) {
            s_log.error(what + reply->errorString());
            result.reject(QModbusDataUnit());
            return;
        }
        result.resolve(reply->result());
    };
    // A reply already finished when returned is settled here directly instead of waiting for the
    // signal.
    if (reply->isFinished()) {
        finish();
        return result;
    }
    // The reply is the context, so the connection goes with the reply when it is deleted.
    connect(reply, &QModbusReply::finished, reply, finish, Qt::DirectConnection);
    // A reply dropped unanswered (the client goes away with this object)
    // still settles its result.
    connect(reply, &QObject::destroyed, [result, what]() {
        if (!result.isPending())
            return;
        s_log.error(what + QStringLiteral("no answer before the client closed"));
        result.reject(QModbusDataUnit());
    });
    return result;
}

void Barrier::noteAnswer(bool answered)
{
    if (answered) {
        m_unanswered = 0;
        return;
    }
    // Counts consecutive time-outs and acts only when the count reaches the limit exactly, so the
    // error is raised once per silence, not at every further time-out.
    if (++m_unanswered != UnansweredLimit)
        return;
    // What it reports once it answers again is applied in full.
    m_silent = true;
    m_statusKnown = false;
    m_loopAKnown = false;
    m_loopBKnown = false;
    setState(Error, QStringLiteral("No answer"));
}

void Barrier::setState(State state, const QString& reason)
{
    // Repeating the same state and reason neither logs nor emits stateChanged.
    if (state == m_state && reason == m_reason)
        return;
    s_log.info(
        QStringLiteral("State changed : (%1) %2 %3")
            .arg(QString::number(int(state)), stateToStr(state),
                reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QLatin1Char(')')));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void Barrier::setStatus(unsigned int status)
{
    // After a reconnect or a silence the first status is applied even when equal to the last one.
    if (m_statusKnown && status == m_status)
        return;
    m_statusKnown = true;
    m_status = status;
    // The bits above AngleShift carry the boom angle, logged while it moves.
    const unsigned int angle = status >> AngleShift;

    // Each bit is applied on its own, in this order: the last one stands.
    if (status & StatusReady)
        setState(Ready, QString());
    if (status & StatusError)
        setState(Error, QStringLiteral("Error present"));
    if (status & StatusHomingMissing)
        setState(Error, QStringLiteral("Homing not performed"));
    if (status & StatusOverTemperature)
        setState(Error, QStringLiteral("Control temperature exceeded"));
    if (status & StatusClosed)
        setIsOpen(false);
    if (status & StatusClosing) {
        setState(Busy, QStringLiteral("Closing"));
        s_log.info(QStringLiteral("Boom is closing : %1 degrees").arg(angle));
    }
    if (status & StatusOpening) {
        setState(Busy, QStringLiteral("Opening"));
        s_log.info(QStringLiteral("Boom is opening : %1 degrees").arg(angle));
    }
    if (status & StatusOpen)
        setIsOpen(true);
}

void Barrier::setLoopA(unsigned short value)
{
    setLoop(value, m_loopA, m_loopAKnown, 'A', &Barrier::loopAChanged);
}

void Barrier::setLoopB(unsigned short value)
{
    setLoop(value, m_loopB, m_loopBKnown, 'B', &Barrier::loopBChanged);
}

void Barrier::setLoop(
    unsigned short value, unsigned short& stored, bool& known, char name, void (Barrier::*changed)())
{
    // As with the status, a loop value is applied in full once after it was marked unknown.
    if (known && value == stored)
        return;
    s_log.info(QStringLiteral("Loop %1 changed : %2").arg(QLatin1Char(name)).arg(value, 0, 16));
    const bool presentBefore = (stored & LoopPresent) != 0;
    stored = value;
    known = true;
    // loopAChanged or loopBChanged fires only when the presence bit flips, not when other bits of
    // the value change.
    if (((value & LoopPresent) != 0) != presentBefore)
        emit(this->*changed)();
    // Fault bits are checked after presence and override any state set by setStatus in the same
    // read, since loops are applied after the status.
    if (value & LoopShortCircuit)
        setState(Error, QStringLiteral("Loop %1 short-circuit").arg(QLatin1Char(name)));
    if (value & LoopFault)
        setState(Error, QStringLiteral("Loop %1 error").arg(QLatin1Char(name)));
}

void Barrier::setIsOpen(bool open)
{
    // Signals go out only on a real change, so a repeated open or closed bit is silent.
    if (open == m_isOpen)
        return;
    m_isOpen = open;
    emit isOpenChanged();
    if (open)
        emit barrierOpened();
    else
        emit barrierClosed();
}

Deferred<> Barrier::open()
{
    Deferred<> result;
    const QModbusDataUnit command(
        QModbusDataUnit::HoldingRegisters, CommandRegister, QVector<quint16> { OpenCommand });
    sendWriteRequest(command)
        .done(this,
            [this, result](QModbusDataUnit) {
                // Marked open once the write is accepted, ahead of the controller's status; the
                // next poll replaces it with what the controller reports.
                setIsOpen(true);
                result.resolve();
            })
        .fail([result](QModbusDataUnit) { result.reject(); });
    return result;
}

} // namespace manager
