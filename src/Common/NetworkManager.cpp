#include "Common/NetworkManager.h"

#include <QNetworkReply>

NetworkManager::NetworkManager(QObject* parent)
    : QNetworkAccessManager(parent)
{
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
    ++m_running;
    ++m_sinceRecycle;
    // A reply counts until it is gone: one deleted before it finished never emits finished.
    connect(reply, &QObject::destroyed, this, [this]() {
        --m_running;
        // Not from inside the reply's destruction.
        QMetaObject::invokeMethod(this, &NetworkManager::recycleIfIdle, Qt::QueuedConnection);
    });
    return reply;
}

void NetworkManager::recycleIfIdle()
{
    if (m_running > 0 || m_sinceRecycle < RecycleAfterRequests)
        return;
    m_sinceRecycle = 0;
    clearConnectionCache();
}
