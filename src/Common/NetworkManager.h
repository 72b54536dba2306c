#pragma once

#include <QNetworkAccessManager>

// The program's network access manager. Qt keeps one TLS context for all connections to a host
// while that host's connections stay cached, and OpenSSL stores in it every TLS 1.3 session
// ticket the server sends, for the ticket's lifetime (hours); against a peer that closes each
// connection that is several kilobytes per request. After RecycleAfterRequests requests, once
// none is running, the manager drops its idle connections, and the context goes with them.
class NetworkManager : public QNetworkAccessManager {
    Q_OBJECT

public:
    static constexpr int RecycleAfterRequests = 16;

    explicit NetworkManager(QObject* parent = nullptr);
    ~NetworkManager() override;

protected:
    QNetworkReply* createRequest(
        Operation operation, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    void recycleIfIdle();

    int m_running = 0;
    int m_sinceRecycle = 0;
};
