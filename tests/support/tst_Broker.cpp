#include "support/Broker.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QtTest>

// The test broker itself: it counts as started only once its own listener is open.
class TstBroker : public QObject {
    Q_OBJECT

private slots:
    void portHeldByAnotherServer();
};

void TstBroker::portHeldByAnotherServer()
{
    Broker broker;
    QVERIFY(broker.start());
    const quint16 port = broker.port();
    broker.stop();

    // Someone else takes the port meanwhile, as another test's broker may in a parallel run. It
    // accepts connections, but they would not reach this broker.
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost, port));
    QVERIFY(!broker.restart());
    QVERIFY(!broker.isRunning());

    other.close();
    QVERIFY(broker.restart());
    QCOMPARE(broker.port(), port);
}

QTEST_GUILESS_MAIN(TstBroker)
#include "tst_Broker.moc"
