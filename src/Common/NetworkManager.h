#pragma once

#include <QNetworkAccessManager>

// The program's network access manager. Qt keeps one TLS context for all connections to a host
// while that host's connections stay cached, and OpenSSL stores in it every TLS 1.3 session
// ticket the server sends after a handshake, for the ticket's lifetime (hours); against a peer
// that closes each connection that is several kilobytes per request. After RecycleAfterHandshakes
// TLS handshakes, once no request runs, the manager drops its idle connections, and the context
// goes with them. Connections a peer keeps open are not counted again: dropping them would cost a
// new handshake, and a new thread of the manager, for nothing.
//
// Every answer is held in memory until its reader takes it, and the peer decides its length: an
// answer that announces more than MaxReplyBytes, or of which more than that waits unread, is
// aborted, and meanwhile Qt reads little more than that from the socket.
class NetworkManager : public QNetworkAccessManager {
    Q_OBJECT

public:
    static constexpr int RecycleAfterHandshakes = 16;
    // Far above any JSON answer of a camera or of the back office.
    static constexpr qint64 MaxReplyBytes = 16 * 1024 * 1024;

    explicit NetworkManager(QObject* parent = nullptr);
    ~NetworkManager() override;

    // Drops the idle connections, and the TLS set-up they were made with, once no request runs:
    // at once when none does. Dropping them under a running request would end it unanswered.
    void dropConnectionsWhenIdle();

protected:
    QNetworkReply* createRequest(
        Operation operation, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    static void bound(QNetworkReply* reply);
    void recycleIfIdle();

    int m_running = 0;
    int m_handshakesSinceRecycle = 0;
    bool m_dropPending = false;
};
