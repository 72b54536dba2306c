/*
 * Simulates a barrier motor controller as a Modbus TCP server on loopback. The controller's own
 * register copy outlives each server. start builds a fresh Server, seeds it from that copy, and
 * client writes come back through dataWritten into onDataWritten. Each request first passes
 * through process, which counts it and may answer with an exception or a short read; anything else
 * gets the stock QModbusTcpServer handling. Silence works by blocking signals on the server's
 * client sockets, and it is applied again for each new connection. Writing 1 to the command
 * register counts an open command and can start boomStep, a timer-driven status sequence.
 */
#include "peers/BarrierController.h"

#include "support/FreePort.h"

#include <QDataStream>
#include <QModbusDataUnitMap>
#include <QModbusTcpServer>
#include <QTcpServer>
#include <QTcpSocket>

// The Modbus server proper; requests go through the controller's faults first.
class BarrierController::Server : public QModbusTcpServer
{
public:
    // Parented to the controller, so a server still alive is deleted along with it.
    explicit Server(BarrierController* owner)
        : QModbusTcpServer(owner)
        , m_owner(owner)
    {
    }

protected:
    QModbusResponse processRequest(const QModbusPdu& request) override
    {
        bool handled = false;
        // When process leaves handled false, the base class serves the request from the register
        // map.
        QModbusResponse response = m_owner->process(request, &handled);
        return handled ? response : QModbusTcpServer::processRequest(request);
    }

private:
    BarrierController* m_owner;
};

namespace {

// Angles written into the status top byte during the boom phases: fully open, and any moment in
// travel.
constexpr int BoomAngleOpen = 90;
constexpr int BoomAngleMoving = 45;

} // namespace

BarrierController::BarrierController(QObject* parent)
    : QObject(parent)
    , m_registers(RegisterCount, 0)
{
    // Single-shot: each boomStep restarts the timer for the next phase, and the last phase leaves
    // it stopped.
    m_boomTimer.setSingleShot(true);
    connect(&m_boomTimer, &QTimer::timeout, this, &BarrierController::boomStep);
}

BarrierController::~BarrierController()
{
    stop();
}

bool BarrierController::start(quint16 port)
{
    // Tears down any running server first; m_registers is kept, so the register values carry over
    // to the new server.
    stop();
    // A free port found by probing may be taken before we bind it: try again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // An explicit port is tried only once (see the break below); with 0, up to ten probed free
        // ports are tried, and a probe that returns 0 also uses up an attempt.
        const quint16 candidate = port != 0 ? port : FreePort::local();
        if (candidate == 0)
            continue;
        auto* server = new Server(this);
        QModbusDataUnitMap map;
        map.insert(QModbusDataUnit::HoldingRegisters,
                   QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, RegisterCount));
        server->setMap(map);
        server->setServerAddress(ServerAddress);
        server->setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
        server->setConnectionParameter(QModbusDevice::NetworkPortParameter, candidate);
        // Seeds the new server with the kept values, so registers set while stopped are served
        // after a restart.
        for (int address = 0; address < RegisterCount; ++address)
            server->setData(QModbusDataUnit::HoldingRegisters, quint16(address), m_registers.at(address));
        connect(server, &QModbusServer::dataWritten, this,
                [this](QModbusDataUnit::RegisterType table, int address, int size) {
                    onDataWritten(int(table), address, size);
                });
        if (server->connectDevice() && server->state() == QModbusDevice::ConnectedState) {
            m_server = server;
            m_port = candidate;
            // Runs after the server has taken the new connection.
            if (auto* listener = server->findChild<QTcpServer*>())
                connect(listener, &QTcpServer::newConnection, this, &BarrierController::applySilence);
            // Applies the current silent setting right away, not only when the next connection
            // arrives.
            applySilence();
            return true;
        }
        // The failed server is deleted here, so only a server that connected is ever stored in
        // m_server.
        delete server;
        if (port != 0)
            break;
    }
    return false;
}

void BarrierController::stop()
{
    if (!m_server)
        return;
    // m_server is cleared before the teardown, so isRunning() turns false and writeRegister and
    // applySilence no longer reach this server.
    QModbusTcpServer* server = m_server;
    m_server = nullptr;
    // Cuts the dataWritten connection, so closing sockets cannot feed writes back into the
    // controller.
    server->disconnect(this);
    // Drop the clients first: the server frees what it holds for a
    // connection only when it sees that connection's socket go while the
    // server itself is still whole.
    const auto sockets = server->findChildren<QTcpSocket*>();
    for (QTcpSocket* socket : sockets) {
        // A socket silenced with blockSignals would hide its disconnection from the server, so the
        // block is lifted before the abort.
        socket->blockSignals(false);
        socket->abort();
        delete socket;
    }
    server->disconnectDevice();
    delete server;
}

bool BarrierController::restart()
{
    // Fails when the controller was never started, since m_port is then still 0.
    return m_port != 0 && start(m_port);
}

bool BarrierController::isRunning() const
{
    return !m_server.isNull();
}

quint16 BarrierController::port() const
{
    return m_port;
}

QString BarrierController::url() const
{
    return QStringLiteral("tcp://127.0.0.1:%1").arg(m_port);
}

void BarrierController::writeRegister(int address, quint16 value)
{
    // address must lie in 0..RegisterCount-1; unlike registerValue, this method does not check the
    // range.
    m_registers[address] = value;
    if (m_server)
        m_server->setData(QModbusDataUnit::HoldingRegisters, quint16(address), value);
}

void BarrierController::setStatus(quint32 status)
{
    // Splits the 32-bit word: 0x5A800001 puts 0x5A80 in register 1 and 0x0001 in register 2.
    writeRegister(StatusHigh, quint16(status >> 16));
    writeRegister(StatusLow, quint16(status & 0xFFFF));
}

quint32 BarrierController::status() const
{
    return (quint32(m_registers.at(StatusHigh)) << 16) | m_registers.at(StatusLow);
}

void BarrierController::setAngle(int degrees)
{
    // Replaces only the top byte and keeps the lower 24 bits; degrees is masked to 8 bits, so 90
    // is stored as 0x5A and 300 as 44.
    setStatus((status() & 0x00FFFFFFu) | (quint32(degrees & 0xFF) << 24));
}

void BarrierController::setLoopA(quint16 value)
{
    writeRegister(LoopA, value);
}

void BarrierController::setLoopB(quint16 value)
{
    writeRegister(LoopB, value);
}

quint16 BarrierController::registerValue(int address) const
{
    // An address out of range reads as 0, which is also what a short read answers for registers
    // past the end.
    return address >= 0 && address < RegisterCount ? m_registers.at(address) : 0;
}

void BarrierController::setReadException(int code)
{
    m_readException = code;
}

void BarrierController::setWriteException(int code)
{
    m_writeException = code;
}

void BarrierController::setShortRead(int registers)
{
    m_shortRead = registers;
}

void BarrierController::setSilent(bool silent)
{
    m_silent = silent;
    // Takes effect at once on the connections already open.
    applySilence();
}

void BarrierController::applySilence()
{
    // A silent controller reads nothing: its connections keep the requests
    // unprocessed, so the client's requests time out.
    if (!m_server)
        return;
    const auto sockets = m_server->findChildren<QTcpSocket*>();
    for (QTcpSocket* socket : sockets)
        socket->blockSignals(m_silent);
}

void BarrierController::setBoomSimulation(bool on, int travelMs, int holdMs)
{
    m_boom = on;
    m_travelMs = travelMs;
    m_holdMs = holdMs;
    // Turning the simulation off stops the timer, so the status stays at whatever phase it had
    // reached.
    if (!on)
        m_boomTimer.stop();
}

int BarrierController::openCommands() const
{
    return m_openCommands;
}

int BarrierController::readRequests() const
{
    return m_readRequests;
}

int BarrierController::writeRequests() const
{
    return m_writeRequests;
}

void BarrierController::clearCounters()
{
    m_openCommands = 0;
    m_readRequests = 0;
    m_writeRequests = 0;
}

QModbusResponse BarrierController::process(const QModbusPdu& request, bool* handled)
{
    *handled = true;
    const auto code = request.functionCode();
    const bool read = code == QModbusPdu::ReadHoldingRegisters;
    const bool write = code == QModbusPdu::WriteSingleRegister || code == QModbusPdu::WriteMultipleRegisters;
    if (read) {
        ++m_readRequests;
        // A silent controller never gets here, so requests that time out are not counted.
        emit readReceived();
    }
    if (write)
        ++m_writeRequests;

    // An exception set for the request's kind is checked before the short read and wins over it.
    if (read && m_readException != 0)
        return QModbusExceptionResponse(code, QModbusPdu::ExceptionCode(m_readException));
    if (write && m_writeException != 0)
        return QModbusExceptionResponse(code, QModbusPdu::ExceptionCode(m_writeException));
    if (read && m_shortRead > 0) {
        quint16 start = 0;
        quint16 count = 0;
        // Reads the start address and the register count from the request.
        request.decodeData(&start, &count);
        const int answered = qMin<int>(count, m_shortRead);
        QByteArray payload;
        QDataStream out(&payload, QIODevice::WriteOnly);
        // The byte count comes first, then the registers, taken from m_registers. For example, a
        // read of 2 registers from address 1 with a short read of 1 answers a byte count of 2 and
        // then register 1 only.
        out << quint8(answered * 2);
        for (int i = 0; i < answered; ++i)
            out << registerValue(start + i);
        return QModbusResponse(code, payload);
    }
    *handled = false;
    return QModbusResponse();
}

void BarrierController::onDataWritten(int table, int address, int size)
{
    if (table != QModbusDataUnit::HoldingRegisters || !m_server)
        return;
    // Copies the written range back into m_registers, cut off at RegisterCount.
    for (int i = address; i < address + size && i < RegisterCount; ++i) {
        quint16 value = 0;
        m_server->data(QModbusDataUnit::HoldingRegisters, quint16(i), &value);
        m_registers[i] = value;
    }
    // Goes on only when the written range covers register 0 and left it non-zero; a write that
    // starts at address 1 never counts as a command.
    if (address > Command || address + size <= Command || m_registers.at(Command) == 0)
        return;
    // The controller takes the command and clears the register.
    const quint16 command = m_registers.at(Command);
    // Clearing the register means that a later write of the same value counts as a new command.
    writeRegister(Command, 0);
    // Any value other than 1 is taken off the register and otherwise ignored.
    if (command != 1)
        return;
    ++m_openCommands;
    emit openCommanded();
    // A cycle starts only with the simulation on, no phase timer running and the Open bit clear;
    // open commands that arrive during a cycle are counted but do not restart it.
    if (m_boom && !m_boomTimer.isActive() && !(status() & Open)) {
        m_boomPhase = 0;
        boomStep();
    }
}

void BarrierController::boomStep()
{
    // Clears the angle byte and the four motion bits; bits such as Ready and ErrorPresent are
    // kept.
    const quint32 keep = status() & ~(0xFF000000u | Closed | Closing | Opening | Open);
    // The phase is post-incremented: 0 opening, 1 open, 2 closing, then closed with no timer. With
    // the defaults, that is 500 ms opening, 3000 ms open, 500 ms closing.
    switch (m_boomPhase++) {
    case 0:
        setStatus(keep | Opening | (quint32(BoomAngleMoving) << 24));
        m_boomTimer.start(m_travelMs);
        break;
    case 1:
        setStatus(keep | Open | (quint32(BoomAngleOpen) << 24));
        m_boomTimer.start(m_holdMs);
        break;
    case 2:
        setStatus(keep | Closing | (quint32(BoomAngleMoving) << 24));
        m_boomTimer.start(m_travelMs);
        break;
    default:
        setStatus(keep | Closed);
        break;
    }
}
