#pragma once

#include "Common/Deferred.h"

#include <QMap>
#include <QModbusDataUnit>
#include <QModbusDevice>
#include <QModbusTcpClient>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

class Config;

namespace manager {

// Client of the barrier's motor controller (Modbus TCP, server address 1).
// While connected it polls the controller's status and loop registers and
// turns them into a readiness state with a reason; it reconnects by itself
// after losing the controller and re-applies "barrier/" settings when they
// change.
class Barrier : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)
    Q_PROPERTY(bool loopA READ loopA NOTIFY loopAChanged)
    Q_PROPERTY(bool loopB READ loopB NOTIFY loopBChanged)

public:
    enum State { Init = 0, Busy = 1, Ready = 2, Error = 3 };
    Q_ENUM(State)

    // Holding registers of the controller.
    enum Register { CommandRegister = 0, StatusHighRegister = 1, LoopARegister = 5, LoopBRegister = 6 };
    static constexpr int StatusRegisterCount = 6;
    static constexpr quint16 OpenCommand = 1;
    static constexpr int ServerAddress = 1;
    static constexpr int DefaultPort = 502;

    // Bits of the status word (register 1 high word, register 2 low word).
    enum StatusBit : quint32 {
        StatusReady = 1u << 0,
        StatusError = 1u << 1,
        StatusHomingMissing = 1u << 2,
        StatusOverTemperature = 1u << 4,
        StatusClosed = 1u << 20,
        StatusClosing = 1u << 21,
        StatusOpening = 1u << 22,
        StatusOpen = 1u << 23,
    };
    static constexpr int AngleShift = 24;

    // Bits of a loop register.
    enum LoopBit : quint16 { LoopPresent = 0x0001, LoopShortCircuit = 0x1000, LoopFault = 0x8000 };

    static constexpr int DefaultPollIntervalMs = 1000;
    static constexpr int DefaultReconnectIntervalMs = 5000;
    // Requests in a row left unanswered before the state says so.
    static constexpr int UnansweredLimit = 3;

    explicit Barrier(Config& config, QObject* parent = nullptr);
    ~Barrier() override;

    QString manufacturer() const;
    QString model() const;
    State state() const;
    QString reason() const;
    bool isOpen() const;
    bool loopA() const;
    bool loopB() const;
    // Busy or Ready.
    bool active() const;

    void setPollInterval(int ms);
    void setReconnectInterval(int ms);

    // Writes the open command. Resolved once the controller acknowledged it
    // (the open flag is then set), rejected (without values) when not
    // connected, not sent or answered with an error. Settled once.
    Deferred<> open();

    // One request each to server address 1: resolved with the reply's data,
    // rejected with an empty data unit on any failure (logged).
    Deferred<QModbusDataUnit> sendReadRequest(const QModbusDataUnit& unit);
    Deferred<QModbusDataUnit> sendWriteRequest(const QModbusDataUnit& unit);

    // One word for count 1, two words as high:low for count 2 or more; 0 when
    // the unit holds fewer values than asked for.
    static quint32 readWords(const QModbusDataUnit& unit, unsigned int start, unsigned int count);
    // "host:port" without a scheme is taken as a tcp:// address.
    static QUrl parseUrl(const QString& address);
    static QString stateToStr(State state);

    void setState(State state, const QString& reason);
    void setStatus(unsigned int status);
    void setLoopA(unsigned short value);
    void setLoopB(unsigned short value);
    void setIsOpen(bool open);

signals:
    void manufacturerChanged();
    void modelChanged();
    void stateChanged();
    void isOpenChanged();
    void loopAChanged();
    void loopBChanged();
    void barrierOpened();
    void barrierClosed();

public slots:
    void onConfigChanged(const QMap<QString, QVariant>& changes);
    void onClientStateChanged(QModbusDevice::State state);
    void onClientErrorOccured(QModbusDevice::Error error);
    void readStatus();

private:
    void initTimers();
    void initClient();
    void setLoop(unsigned short value, unsigned short& stored, bool& known, char name,
                 void (Barrier::*changed)());
    Deferred<QModbusDataUnit> sendRequest(const QModbusDataUnit& unit, bool write);
    void noteAnswer(bool answered);

    Config& m_config;
    State m_state = Init;
    QString m_reason;
    bool m_isOpen = false;
    quint32 m_status = 0;
    quint16 m_loopA = 0;
    quint16 m_loopB = 0;
    // Cleared on every connection, so that what the controller reports then
    // is applied again even if it equals what was read before the loss.
    bool m_statusKnown = false;
    bool m_loopAKnown = false;
    bool m_loopBKnown = false;
    // A controller can stop answering while its connection stays open; the
    // state then says so until a status is read again.
    int m_unanswered = 0;
    bool m_silent = false;
    QTimer m_pollTimer;
    QTimer m_reconnectTimer;
    // Last member: destroyed first, while the state it reports into is intact.
    QModbusTcpClient m_client;
};

} // namespace manager
