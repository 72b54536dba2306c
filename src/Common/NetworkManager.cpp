#include "Common/NetworkManager.h"

#include "Common/Log.h"

#include <QNetworkReply>

namespace {

const Log s_log(QStringLiteral("NetworkManager"));

} // namespace

NetworkManager::NetworkManager(QObject* parent)
    : QNetworkAccessManager(parent)
{
    // Emitted once per new TLS connection, not again for requests that reuse it.
    connect(this, &QNetworkAccessManager::encrypted, this, [this]() { ++m_handshakesSinceRecycle; });
}

// The base destructor deletes the replies too, but by then this part of the manager is gone and
// their counting would run on it.
NetworkManager::~NetworkManager()
{
    qDeleteAll(findChildren<QNetworkReply*>());
}

QNetworkReply* NetworkManager::createRequest(
    Operation operation, const QNetworkRequest& request, QIODevice* outgoingData)
{
    QNetworkReply* reply = QNetworkAccessManager::createRequest(operation, request, outgoingData);
    bound(reply);
    ++m_running;
    // A reply counts until it is gone: one deleted before it finished never emits finished.
    connect(reply, &QObject::destroyed, this, [this]() {
        --m_running;
        // Not from inside the reply's destruction.
        QMetaObject::invokeMethod(this, &NetworkManager::recycleIfIdle, Qt::QueuedConnection);
    });
    return reply;
}

void NetworkManager::bound(QNetworkReply* reply)
{
    // One byte over the limit must still arrive to be seen.
    reply->setReadBufferSize(MaxReplyBytes + 1);
    const auto refuse = [reply](const QString& why) {
        if (!reply->isRunning())
            return;
        s_log.error(QStringLiteral("Answer of %1 %2. Aborted.").arg(reply->url().toDisplayString(), why));
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuse]() {
        bool ok = false;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok && announced > MaxReplyBytes)
            refuse(QStringLiteral("announces %1 bytes, more than %2").arg(announced).arg(MaxReplyBytes));
    });
    // Progress is reported at most every 100 ms, and not at all once the buffer is full: the
    // buffer itself is watched.
    connect(reply, &QNetworkReply::readyRead, reply, [reply, refuse]() {
        if (reply->bytesAvailable() > MaxReplyBytes)
            refuse(QStringLiteral("holds more than %1 bytes").arg(MaxReplyBytes));
    });
}

void NetworkManager::dropConnectionsWhenIdle()
{
    m_dropPending = true;
    recycleIfIdle();
}

void NetworkManager::recycleIfIdle()
{
    if (m_running > 0 || (!m_dropPending && m_handshakesSinceRecycle < RecycleAfterHandshakes))
        return;
    m_dropPending = false;
    m_handshakesSinceRecycle = 0;
    clearConnectionCache();
}
