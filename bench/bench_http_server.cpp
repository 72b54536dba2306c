// Requests per second through HttpServer with concurrent clients.
//
// The server runs on the main thread's event loop, as in the program. Client threads keep
// `clients` connections busy in total: each connects, posts one camera-sized JSON reading, reads
// the answer until the server closes, and starts again at once. After a warm-up second the
// completed requests are counted for `seconds`. Log output is discarded, so the figure is the
// server's own work (accept, buffer, parse, signal, answer, close) plus the loopback TCP set-up.
//
// Usage: bench_http_server [clients=50] [seconds=5] [client-threads=2]

#include "Common/HttpServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

std::atomic<long long> s_completed { 0 };
std::atomic<long long> s_failed { 0 };
std::atomic<bool> s_running { true };

QByteArray requestBytes()
{
    const QByteArray body = "{\"plate\":\"ABC1234\",\"country\":\"GR\",\"confidence\":97,"
                            "\"timestamp\":\"2024-03-09T07:05:03\",\"camera\":\"alpr1\",\"lane\":1}";
    return "POST /vax/result?camera=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// One client connection that repeats its request as long as the run lasts.
class Client : public QObject {
public:
    Client(quint16 port, QObject* parent)
        : QObject(parent)
        , m_port(port)
        , m_request(requestBytes())
    {
        connect(&m_socket, &QTcpSocket::connected, this, [this]() { m_socket.write(m_request); });
        connect(&m_socket, &QTcpSocket::readyRead, this, [this]() { m_answer += m_socket.readAll(); });
        connect(&m_socket, &QTcpSocket::disconnected, this, [this]() { finish(); });
        connect(&m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError) {
                ++s_failed;
                m_socket.abort();
                QTimer::singleShot(0, this, [this]() { start(); });
            }
        });
    }

    void start()
    {
        if (!s_running)
            return;
        m_answer.clear();
        m_socket.connectToHost(QHostAddress::LocalHost, m_port);
    }

private:
    void finish()
    {
        if (m_answer.startsWith("HTTP/1.1 200 OK"))
            ++s_completed;
        else
            ++s_failed;
        QTimer::singleShot(0, this, [this]() { start(); });
    }

    quint16 m_port;
    QByteArray m_request;
    QByteArray m_answer;
    QTcpSocket m_socket;
};

void discardMessages(QtMsgType, const QMessageLogContext&, const QString&) { }

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int clients = args.size() > 1 ? args.at(1).toInt() : 50;
    const int seconds = args.size() > 2 ? args.at(2).toInt() : 5;
    const int threadCount = args.size() > 3 ? args.at(3).toInt() : 2;
    if (clients <= 0 || seconds <= 0 || threadCount <= 0) {
        std::fprintf(stderr, "usage: bench_http_server [clients=50] [seconds=5] [client-threads=2]\n");
        return 2;
    }

    qInstallMessageHandler(discardMessages);
    HttpServer server;
    server.setListenAddress(QHostAddress::LocalHost);
    long long emitted = 0;
    QObject::connect(&server, &HttpServer::requestReceived, &server, [&emitted]() { ++emitted; });
    server.listen(0);
    if (!server.isListening()) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }

    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        auto thread = std::make_unique<QThread>();
        auto* owner = new QObject();
        owner->moveToThread(thread.get());
        QObject::connect(thread.get(), &QThread::finished, owner, &QObject::deleteLater);
        const int share = clients / threadCount + (t < clients % threadCount ? 1 : 0);
        const quint16 port = server.serverPort();
        QMetaObject::invokeMethod(owner, [owner, share, port]() {
            for (int i = 0; i < share; ++i)
                (new Client(port, owner))->start();
        });
        thread->start();
        threads.push_back(std::move(thread));
    }

    long long startCount = 0;
    long long startEmitted = 0;
    QElapsedTimer clock;
    QTimer::singleShot(1000, &app, [&]() {
        startCount = s_completed;
        startEmitted = emitted;
        clock.start();
        QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, &app, [&]() {
            const double elapsed = clock.nsecsElapsed() / 1e9;
            const long long done = s_completed - startCount;
            const long long signalled = emitted - startEmitted;
            s_running = false;
            std::printf("HTTP server: %d concurrent clients, %lld requests in %.2f s: %.0f requests/s "
                        "(%lld emitted, %lld client errors)\n",
                clients, done, elapsed, done / elapsed, signalled, s_failed.load());
            app.quit();
        });
    });
    const int result = app.exec();
    for (auto& thread : threads) {
        thread->quit();
        thread->wait();
    }
    return result;
}
