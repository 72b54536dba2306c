/*
 * Builds a subscription owned by its client, keeping the filter as UTF-8 for matching, and signals
 * each state change once.
 */
#include "Common/MosquittoSubscription.h"

MosquittoSubscription::MosquittoSubscription(const QString& topic, quint8 qos, QObject* client)
    : QObject(client)
    , m_topic(topic)
    , m_filter(topic.toUtf8())
    , m_qos(qos)
{
}

void MosquittoSubscription::setState(SubscriptionState state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}
