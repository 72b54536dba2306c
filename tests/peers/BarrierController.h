#pragma once

#include <QModbusPdu>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVector>

class QModbusTcpServer;

// The barrier's motor controller: a Modbus TCP server on 127.0.0.1 (server
// address 1) holding the command register 0, the status words 1 (high) and
// 2 (low), and the loop registers 5 (A) and 6 (B). Tests and the simulated
// lane set the registers, see the open commands written to register 0 and
// switch faults on: exception replies, short replies, silence, stop and
// restart on the same port. With the boom simulation on, an open command
// runs the boom through opening, open, closing and closed.
class BarrierController : public QObject
{
    Q_OBJECT

public:
    enum Register { Command = 0, StatusHigh = 1, StatusLow = 2, LoopA = 5, LoopB = 6, RegisterCount = 7 };
    // Status bits as the controller reports them.
    enum StatusBit : quint32 {
        Ready = 1u << 0,
        ErrorPresent = 1u << 1,
        HomingMissing = 1u << 2,
        OverTemperature = 1u << 4,
        Closed = 1u << 20,
        Closing = 1u << 21,
        Opening = 1u << 22,
        Open = 1u << 23,
    };
    static constexpr int ServerAddress = 1;

    explicit BarrierController(QObject* parent = nullptr);
    ~BarrierController() override;

    // Listens on 127.0.0.1:port (0: a free port). Keeps the registers.
    bool start(quint16 port = 0);
    // Closes the listener and every client connection.
    void stop();
    // Starts again on the port used before.
    bool restart();
    bool isRunning() const;
    quint16 port() const;
    // "tcp://127.0.0.1:<port>", ready for "barrier/address".
    QString url() const;

    // Status word, angle in bits 24 to 31 included.
    void setStatus(quint32 status);
    quint32 status() const;
    // The angle bits alone.
    void setAngle(int degrees);
    void setLoopA(quint16 value);
    void setLoopB(quint16 value);
    quint16 registerValue(int address) const;

    // Exception code answered to every read (or write) from now on; 0: none.
    void setReadException(int code);
    void setWriteException(int code);
    // Answer status reads with only this many registers; 0: all of them.
    void setShortRead(int registers);
    // Answer nothing at all (the client's request times out).
    void setSilent(bool silent);

    // Run the boom after each open command: opening for travelMs, open for
    // holdMs, closing for travelMs, then closed.
    void setBoomSimulation(bool on, int travelMs = 500, int holdMs = 3000);

    int openCommands() const;
    int readRequests() const;
    int writeRequests() const;
    void clearCounters();

signals:
    // Register 0 was written with the open command.
    void openCommanded();
    void readReceived();

private:
    class Server;
    friend class Server;

    QModbusResponse process(const QModbusPdu& request, bool* handled);
    void onDataWritten(int table, int address, int size);
    void writeRegister(int address, quint16 value);
    void boomStep();
    void applySilence();

    QPointer<QModbusTcpServer> m_server;
    QVector<quint16> m_registers;
    quint16 m_port = 0;
    int m_readException = 0;
    int m_writeException = 0;
    int m_shortRead = 0;
    bool m_silent = false;
    bool m_boom = false;
    int m_travelMs = 500;
    int m_holdMs = 3000;
    int m_boomPhase = 0;
    QTimer m_boomTimer;
    int m_openCommands = 0;
    int m_readRequests = 0;
    int m_writeRequests = 0;
};
