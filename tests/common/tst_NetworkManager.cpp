#include "Common/NetworkManager.h"

#include "support/TestCertificates.h"
#include "support/TestTime.h"
#include "support/TlsServer.h"

#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QtTest>

#include <memory>

class tst_NetworkManager : public QObject {
    Q_OBJECT

private slots:
    void idleTlsConnectionsDroppedAfterSomeHandshakes();
    void keptConnectionServesAnyNumberOfRequests_data();
    void keptConnectionServesAnyNumberOfRequests();
    void runningRequestHoldsConnectionsOff();
    void destroyedWhileRequestRuns();
    void answerBounded_data();
    void answerBounded();

private:
    struct Peer {
        explicit Peer(TlsServer::Mode mode)
            : server(mode)
        {
            server.setClientCertMode(TlsServer::ClientCert::Optional);
            TlsServer::Answer answer = TlsServer::Answer::json(200, "{}");
            answer.keepAlive = true;
            server.setAnswer("/quick", answer);
            // Closed after the answer: the next request needs a new connection, and handshake.
            server.setAnswer("/once", TlsServer::Answer::json(200, "{}"));
            server.setAnswer("/slow", TlsServer::Answer::silence());
        }
        TlsServer server;
    };

    static QNetworkReply* get(NetworkManager& manager, const TlsServer& server, const QString& path);
    // Waits for the reply to finish without error, then deletes it and waits until it is gone.
    static bool finish(QNetworkReply* reply);
    // Returns once the events posted to the object before the call have been handled.
    static bool drainPosted(QObject* object);
};

QNetworkReply* tst_NetworkManager::get(NetworkManager& manager, const TlsServer& server, const QString& path)
{
    QNetworkRequest request(server.url(path));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(TestCertificates::instance().caCert()));
    request.setSslConfiguration(configuration);
    return manager.get(request);
}

bool tst_NetworkManager::finish(QNetworkReply* reply)
{
    if (!reply->isFinished() && !QSignalSpy(reply, &QNetworkReply::finished).wait(TestTime::step()))
        return false;
    if (reply->error() != QNetworkReply::NoError) {
        qWarning() << reply->errorString();
        return false;
    }
    QSignalSpy gone(reply, &QObject::destroyed);
    reply->deleteLater();
    return gone.wait(TestTime::signal());
}

bool tst_NetworkManager::drainPosted(QObject* object)
{
    // Shared: after a wait that gave up, the call still comes, and must not write to a gone frame.
    const auto drained = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        object, [drained]() { *drained = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([drained]() { return *drained; }, TestTime::signal());
}

void tst_NetworkManager::idleTlsConnectionsDroppedAfterSomeHandshakes()
{
    Peer peer(TlsServer::Mode::Https);
    QVERIFY(peer.server.start());
    NetworkManager manager;

    for (int i = 0; i < NetworkManager::RecycleAfterHandshakes - 1; ++i)
        QVERIFY(finish(get(manager, peer.server, QStringLiteral("/once"))));
    QVERIFY(finish(get(manager, peer.server, QStringLiteral("/quick"))));
    // The peer kept the last connection open; its handshake was one too many, and the manager
    // lets go of it.
    QCOMPARE(peer.server.connectionCount(), NetworkManager::RecycleAfterHandshakes);
    QTRY_COMPARE_WITH_TIMEOUT(
        peer.server.closedConnectionCount(), NetworkManager::RecycleAfterHandshakes, TestTime::signal());

    QVERIFY(finish(get(manager, peer.server, QStringLiteral("/quick"))));
    QCOMPARE(peer.server.connectionCount(), NetworkManager::RecycleAfterHandshakes + 1);
}

void tst_NetworkManager::keptConnectionServesAnyNumberOfRequests_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("https") << true;
    QTest::newRow("http") << false;
}

void tst_NetworkManager::keptConnectionServesAnyNumberOfRequests()
{
    QFETCH(bool, tls);
    Peer peer(tls ? TlsServer::Mode::Https : TlsServer::Mode::Plain);
    QVERIFY(peer.server.start());
    NetworkManager manager;

    for (int i = 0; i < 2 * NetworkManager::RecycleAfterHandshakes; ++i) {
        QVERIFY(finish(get(manager, peer.server, QStringLiteral("/quick"))));
        // Whatever the manager does once a reply is gone, it has done before the next request.
        QVERIFY(drainPosted(&manager));
    }
    QCOMPARE(peer.server.connectionCount(), 1);
    QCOMPARE(peer.server.closedConnectionCount(), 0);
}

void tst_NetworkManager::runningRequestHoldsConnectionsOff()
{
    Peer peer(TlsServer::Mode::Https);
    QVERIFY(peer.server.start());
    NetworkManager manager;

    QPointer<QNetworkReply> slow = get(manager, peer.server, QStringLiteral("/slow"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.server.requestCount(), 1, TestTime::step());
    for (int i = 0; i < NetworkManager::RecycleAfterHandshakes - 1; ++i)
        QVERIFY(finish(get(manager, peer.server, QStringLiteral("/once"))));
    QVERIFY(finish(get(manager, peer.server, QStringLiteral("/quick"))));
    QVERIFY(drainPosted(&manager));
    // Enough handshakes, but had the manager dropped its connections, the slow request would
    // have died, and the quick one's kept connection would be closed.
    QCOMPARE(peer.server.connectionCount(), NetworkManager::RecycleAfterHandshakes + 1);
    QCOMPARE(peer.server.closedConnectionCount(), NetworkManager::RecycleAfterHandshakes - 1);
    QVERIFY(slow && slow->isRunning());

    // Once the slow request is over, both open connections go.
    slow->abort();
    QSignalSpy gone(slow.data(), &QObject::destroyed);
    slow->deleteLater();
    QVERIFY(gone.wait(TestTime::signal()));
    QTRY_COMPARE_WITH_TIMEOUT(
        peer.server.closedConnectionCount(), NetworkManager::RecycleAfterHandshakes + 1, TestTime::signal());
}

void tst_NetworkManager::destroyedWhileRequestRuns()
{
    Peer peer(TlsServer::Mode::Https);
    QVERIFY(peer.server.start());
    auto* manager = new NetworkManager;
    QPointer<QNetworkReply> slow = get(*manager, peer.server, QStringLiteral("/slow"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.server.requestCount(), 1, TestTime::step());

    // The running reply goes with the manager, and nothing of the manager is touched after.
    delete manager;
    QVERIFY(!slow);
    QTRY_COMPARE_WITH_TIMEOUT(peer.server.closedConnectionCount(), 1, TestTime::signal());
}

void tst_NetworkManager::answerBounded_data()
{
    const qint64 limit = NetworkManager::MaxReplyBytes;
    const QByteArray full(int(limit), 'a');
    const QByteArray over(int(limit) + 1, 'a');
    QTest::addColumn<TlsServer::Answer>("answer");
    QTest::addColumn<bool>("whole");

    TlsServer::Answer answer = TlsServer::Answer::text(200, full);
    QTest::newRow("at the limit") << answer << true;
    answer.omitContentLength = true;
    QTest::newRow("at the limit, length not announced") << answer << true;
    answer = TlsServer::Answer::text(200, over);
    QTest::newRow("one byte over") << answer << false;
    answer.omitContentLength = true;
    QTest::newRow("one byte over, length not announced") << answer << false;
    // Neither ends of itself: only the limit ends the request.
    answer = TlsServer::Answer::text(200, "{");
    answer.streamBytes = 64 * limit;
    QTest::newRow("endless") << answer << false;
    answer = TlsServer::Answer::text(200, "{");
    answer.omitContentLength = true;
    answer.keepAlive = true;
    answer.headers = { { "Content-Length", QByteArray::number(64 * limit) } };
    QTest::newRow("announced over, then silent") << answer << false;
}

void tst_NetworkManager::answerBounded()
{
    QFETCH(TlsServer::Answer, answer);
    QFETCH(bool, whole);
    Peer peer(TlsServer::Mode::Https);
    peer.server.setAnswer("/big", answer);
    QVERIFY(peer.server.start());
    NetworkManager manager;

    QNetworkReply* reply = get(manager, peer.server, QStringLiteral("/big"));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(TestTime::process()));
    if (whole) {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll().size(), int(NetworkManager::MaxReplyBytes));
    } else {
        // Aborted by the manager: the peer's answer had not ended, or ended over the limit.
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QTRY_COMPARE_WITH_TIMEOUT(peer.server.closedConnectionCount(), 1, TestTime::signal());
    }
    delete reply;
}

QTEST_MAIN(tst_NetworkManager)
#include "tst_NetworkManager.moc"
