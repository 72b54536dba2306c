#pragma once

#include "support/TlsServer.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

// The card back office on loopback: HTTPS that demands a client certificate signed by the test
// CA, answering the device REST API below "/api/v1/device/" from its own state, recording every
// request. A connection stays open for the next request unless the client asks to close it.
// Each route can be switched to fail: silence (request read, never answered), an error answer, a
// dropped connection; standing, or for the next requests only ("answer only on retry"). stop()
// takes the whole back office down (connections refused, open ones cut), start() brings it back
// on the same port.
//
// The standalone lane drives it through control actions (see control()):
//   answer   "route": register | heartbeat | update-data | blacklist | operation-status |
//            transaction | all (default all), "mode": normal | error | silent | drop,
//            "status": the error status (default 500)
//   absent   "on": bool, the back office down or back up on its port
class BackOffice : public QObject {
    Q_OBJECT

public:
    enum class Route { Register, Heartbeat, UpdateData, Blacklist, OperationStatus, Transaction, Unknown };
    Q_ENUM(Route)

    enum class Failure { None, Silence, Error, Drop };
    Q_ENUM(Failure)

    static QString path(Route route);
    static Route routeOf(const QString& path);
    // The route as the control actions name it ("update-data"); empty for Unknown.
    static QString routeName(Route route);

    explicit BackOffice(QObject* parent = nullptr);
    ~BackOffice() override;

    // The first start takes `port` on 127.0.0.1 (0: a free one), later ones the same port again.
    bool start(quint16 port = 0);
    void stop();
    bool isRunning() const { return m_server.isListening(); }
    quint16 port() const { return m_port; }
    // The base URL, "https://127.0.0.1:<port>".
    QUrl url() const;
    TlsServer& server() { return m_server; }

    // Registration answers {"id": id, "apiKey": key}. With the key required, every other route
    // answers 401 to a request that does not carry the current key as "X-API-Key".
    void setRegistration(const QJsonValue& id, const QString& apiKey);
    QString apiKey() const { return m_apiKey; }
    void setRequireApiKey(bool require) { m_requireApiKey = require; }

    void setHeartbeatAnswer(const QJsonObject& body) { m_heartbeat = body; }
    QJsonObject heartbeatAnswer() const { return m_heartbeat; }
    // Values, not arrays, so that malformed answers can be served as well.
    void setData(const QJsonValue& customs, const QJsonValue& locations);
    void setBlacklist(const QJsonArray& added, const QJsonArray& removed);

    // Status of the answer to a transaction (201 unless set); the body carries the record id.
    void setTransactionStatus(int status) { m_transactionStatus = status; }
    // Bodies of every transaction received, and the uids of those answered 200 or 201, in order.
    QList<QJsonObject> transactions() const { return m_transactions; }
    QStringList accepted() const { return m_accepted; }

    // An answer that replaces the route's own until cleared.
    void setAnswer(Route route, const TlsServer::Answer& answer);
    void clearAnswer(Route route);
    void setFailure(Route route, Failure failure, int status = 500);
    // The next `count` requests of the route fail, the following ones are answered.
    void failNext(Route route, Failure failure, int count = 1, int status = 503);

    QList<TlsServer::Request> requests(Route route) const;
    int count(Route route) const { return requests(route).size(); }
    TlsServer::Request lastRequest(Route route) const;
    void clearRequests() { m_server.clearRequests(); }

    static QJsonObject bodyOf(const TlsServer::Request& request);
    static QUrlQuery queryOf(const TlsServer::Request& request) { return QUrlQuery(request.query); }

    // One control action as the standalone lane names it; the error text, empty on success.
    QString control(const QString& action, const QJsonObject& params = QJsonObject());
    // Running state, port, each route's mode (with its status in error mode) and count of
    // requests, and the counts of transactions.
    QJsonObject state() const;

signals:
    void requestReceived(BackOffice::Route route, const TlsServer::Request& request);
    // Every request with the answer it gets (silence and a dropped connection included); a path
    // that is no route is answered 404.
    void answered(
        BackOffice::Route route, const TlsServer::Request& request, const TlsServer::Answer& answer);
    // Every transaction request with the status it is answered (0: silence or a dropped connection).
    void transactionAnswered(const QJsonObject& body, int status);
    // A control action changed the state.
    void stateChanged();

private:
    struct FailureSetting {
        Failure failure = Failure::None;
        int status = 500;
    };

    TlsServer::Answer respond(Route route, const TlsServer::Request& request);
    TlsServer::Answer scriptedAnswer(Route route, const TlsServer::Request& request);
    TlsServer::Answer normalAnswer(Route route, const TlsServer::Request& request);
    static TlsServer::Answer failureAnswer(const FailureSetting& setting);
    static QByteArray method(Route route);

    TlsServer m_server;
    quint16 m_port = 0;
    QJsonValue m_id = 17;
    QString m_apiKey = QStringLiteral("bo-api-key-7f3a9c");
    bool m_requireApiKey = false;
    QJsonObject m_heartbeat;
    QJsonValue m_customs = QJsonArray();
    QJsonValue m_locations = QJsonArray();
    QJsonArray m_added;
    QJsonArray m_removed;
    int m_transactionStatus = 201;
    QList<QJsonObject> m_transactions;
    QStringList m_accepted;
    QHash<int, int> m_counts;
    QHash<int, TlsServer::Answer> m_answers;
    QHash<int, FailureSetting> m_failures;
    QHash<int, QList<FailureSetting>> m_nextFailures;
};

Q_DECLARE_METATYPE(BackOffice::Route)
