/*
 * Emulates just enough of an MQTT broker over TCP on the loopback address to script its answers.
 * onNewConnection gives each accepted socket a connection number, which indexes three parallel
 * vectors (sockets, receive buffers, accept times). onReadyRead appends incoming bytes to that
 * connection's buffer and cuts whole packets off its front with takePacket. Each packet is
 * recorded, answered by handlePacket according to the current Mode, then announced by
 * packetReceived. setMode can be called at any time and affects the next packet handled.
 */
#include "support/FakeMqttServer.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace {

enum PacketType {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13
};

// Parses one whole packet off the front of `buffer`; false while it is incomplete.
bool takePacket(QByteArray& buffer, quint8& header, QByteArray& body)
{
    // The shortest packet is two bytes: the header byte and a one-byte remaining length.
    if (buffer.size() < 2)
        return false;
    int length = 0;
    int multiplier = 1;
    int index = 1;
    // Remaining length is base 128, low digit first, with bit 7 meaning "more follows": bytes 0xC1
    // 0x02 give 65 + 2 * 128 = 321.
    for (;;) {
        if (index >= buffer.size())
            return false;
        const quint8 byte = quint8(buffer.at(index++));
        length += (byte & 0x7f) * multiplier;
        if (!(byte & 0x80))
            break;
        multiplier *= 128;
        if (index > 4)
            return false;
    }
    // Nothing is consumed until the whole body has arrived, so a packet split over several reads
    // is parsed on a later call.
    if (buffer.size() < index + length)
        return false;
    header = quint8(buffer.at(0));
    body = buffer.mid(index, length);
    // Dropping the parsed bytes leaves the next packet at the front of the buffer for the
    // following call.
    buffer.remove(0, index + length);
    return true;
}

// SUBSCRIBE and UNSUBSCRIBE bodies start with a two-byte packet identifier, which SUBACK and
// UNSUBACK must echo.
QByteArray packetId(const QByteArray& body)
{
    return body.left(2);
}

} // namespace

// A PUBLISH body starts with the topic as a big-endian 16-bit length followed by that many bytes:
// 00 03 'a' '/' 'b' gives "a/b". Other packet types give an empty result.
QByteArray FakeMqttServer::Packet::publishTopic() const
{
    if (type() != Publish || body.size() < 2)
        return {};
    const int length = (quint8(body.at(0)) << 8) | quint8(body.at(1));
    return body.mid(2, length);
}

FakeMqttServer::FakeMqttServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &FakeMqttServer::onNewConnection);
}

FakeMqttServer::~FakeMqttServer()
{
    dropConnections();
}

bool FakeMqttServer::listen(quint16 port)
{
    // The clock starts here, so connectionTimes() counts from listen() and not from construction.
    m_clock.start();
    // Port 0 lets the system pick a free port; port() then reports it.
    return m_server.listen(QHostAddress::LocalHost, port);
}

void FakeMqttServer::close()
{
    m_server.close();
}

quint16 FakeMqttServer::port() const
{
    return m_server.serverPort();
}

void FakeMqttServer::setMode(Mode mode, int refusalCode)
{
    m_mode = mode;
    m_refusalCode = refusalCode;
}

QStringList FakeMqttServer::publishedTopics(int connection) const
{
    QStringList topics;
    for (const Packet& packet : m_packets) {
        if (packet.connection == connection && packet.type() == Publish)
            topics.append(QString::fromUtf8(packet.publishTopic()));
    }
    return topics;
}

int FakeMqttServer::openConnections() const
{
    int open = 0;
    // A socket's QPointer turns null once the socket is deleted after its disconnected() signal,
    // so only live, connected sockets are counted.
    for (const auto& socket : m_sockets)
        open += socket && socket->state() == QAbstractSocket::ConnectedState;
    return open;
}

void FakeMqttServer::dropConnections()
{
    for (const auto& socket : qAsConst(m_sockets)) {
        if (socket)
            socket->abort();
    }
}

void FakeMqttServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // The vectors only ever grow, so a connection number stays valid and keeps its recorded
        // data after its socket has gone.
        const int connection = m_sockets.size();
        socket->setParent(this);
        m_sockets.append(socket);
        m_buffers.append(QByteArray());
        m_connectionTimes.append(m_clock.elapsed());
        connect(socket, &QTcpSocket::readyRead, this,
            [this, socket, connection] { onReadyRead(socket, connection); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket, connection] {
            // Deferred deletion, because this runs inside a signal emitted by the socket itself.
            socket->deleteLater();
            emit connectionClosed(connection);
        });
        emit connectionAccepted(connection);
        // The connection is still counted and announced before it is closed.
        if (m_mode == CloseAtOnce)
            socket->disconnectFromHost();
    }
}

void FakeMqttServer::onReadyRead(QTcpSocket* socket, int connection)
{
    // Each connection keeps its own buffer, so bytes left over from an unfinished packet wait for
    // the next read.
    QByteArray& buffer = m_buffers[connection];
    buffer += socket->readAll();
    // One Packet is reused for every loop pass; each pass appends a copy of it to m_packets.
    Packet packet;
    packet.connection = connection;
    while (takePacket(buffer, packet.header, packet.body)) {
        m_packets.append(packet);
        handlePacket(socket, packet);
        emit packetReceived(connection, packet.type());
        // Stops once the handler has closed the socket, as Refuse does, so bytes after the CONNECT
        // are left unhandled.
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
    }
}

void FakeMqttServer::handlePacket(QTcpSocket* socket, const Packet& packet)
{
    switch (packet.type()) {
    case Connect:
        if (m_mode == Accept)
            socket->write(QByteArray::fromHex("20020000"));
        else if (m_mode == Refuse) {
            // Same CONNACK frame as in Accept mode, but the last byte is the chosen refusal code.
            socket->write(QByteArray::fromHex("200200") + QByteArray(1, char(m_refusalCode)));
            socket->disconnectFromHost();
        } else if (m_mode == Garbage)
            socket->write(QByteArray::fromHex("0000"));
        break;
    case Subscribe:
        if (m_mode == Accept) {
            // One granted QoS per requested filter, as asked.
            QByteArray granted;
            // Skips the packet identifier. Each filter is a two-byte length, the filter text and
            // one requested-QoS byte: body 00 01 | 00 03 'a/b' | 01 gives index 2, then 7, grants
            // 0x01, then 8, and ends.
            int index = 2;
            while (index + 2 <= packet.body.size()) {
                const int length = (quint8(packet.body.at(index)) << 8) | quint8(packet.body.at(index + 1));
                index += 2 + length;
                if (index < packet.body.size())
                    granted += m_refuseSubscriptions ? char(0x80) : packet.body.at(index);
                ++index;
            }
            // SUBACK: header byte 0x90, a one-byte remaining length of 2 plus one byte per grant,
            // the echoed identifier, then the grants.
            socket->write(QByteArray(1, char(Suback << 4)) + char(2 + granted.size()) + packetId(packet.body)
                + granted);
        }
        break;
    case Unsubscribe:
        if (m_mode == Accept)
            socket->write(QByteArray(1, char(Unsuback << 4)) + char(2) + packetId(packet.body));
        break;
    case Pingreq:
        if (m_mode == Accept)
            socket->write(QByteArray::fromHex("d000"));
        break;
    default:
        break;
    }
}
