#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QVector>

class QTcpSocket;

// A scripted stand-in for an MQTT broker on 127.0.0.1, for what a real broker will not do:
// stay silent after the TCP handshake, refuse a CONNECT with a given code, answer with
// garbage, drop connections mid-exchange, keep a QoS 1 PUBLISH unacknowledged. It records
// every connection and every packet it receives.
class FakeMqttServer : public QObject {
    Q_OBJECT

public:
    enum Mode {
        Silent, // accept the TCP connection, never answer
        Accept, // CONNACK 0, SUBACK, UNSUBACK, PINGRESP; PUBLISH is never acknowledged
        Refuse, // CONNACK with the refusal code, then close
        Garbage, // answer CONNECT with bytes that are no MQTT packet
        CloseAtOnce // close each connection as soon as it is accepted
    };

    struct Packet {
        int connection = 0;
        quint8 header = 0; // first byte: type in the high nibble, flags in the low one
        QByteArray body;
        int type() const { return header >> 4; }
        QByteArray publishTopic() const;
    };

    explicit FakeMqttServer(QObject* parent = nullptr);
    ~FakeMqttServer() override;

    bool listen(quint16 port = 0);
    void close();
    quint16 port() const;
    void setMode(Mode mode, int refusalCode = 0);
    // In Accept mode, answer every SUBSCRIBE with the failure code 0x80.
    void setRefuseSubscriptions(bool refuse) { m_refuseSubscriptions = refuse; }

    int connectionCount() const { return m_connectionTimes.size(); }
    // Milliseconds from listen() to each accepted connection.
    QVector<qint64> connectionTimes() const { return m_connectionTimes; }
    QVector<Packet> packets() const { return m_packets; }
    // Topics of the PUBLISH packets received on one connection (0 = the first), in order.
    QStringList publishedTopics(int connection) const;
    int openConnections() const;
    void dropConnections();

signals:
    void connectionAccepted(int connection);
    void connectionClosed(int connection);
    void packetReceived(int connection, int type);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket, int connection);
    void handlePacket(QTcpSocket* socket, const Packet& packet);

    QTcpServer m_server;
    Mode m_mode = Accept;
    int m_refusalCode = 0;
    bool m_refuseSubscriptions = false;
    QElapsedTimer m_clock;
    QVector<qint64> m_connectionTimes;
    QVector<Packet> m_packets;
    QVector<QPointer<QTcpSocket>> m_sockets;
    QVector<QByteArray> m_buffers;
};
