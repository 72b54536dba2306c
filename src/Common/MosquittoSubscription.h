#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class MosquittoClient;

// One topic filter subscribed through a MosquittoClient. Created and owned by the client; it
// receives the messages whose topic matches its filter for as long as it is Subscribed or
// SubscriptionPending. Once it reaches Unsubscribed or Error it no longer belongs to the
// client, receives nothing more and is deleted by the client soon after that state change
// (hold it in a QPointer).
class MosquittoSubscription : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString topic READ topic CONSTANT)
    Q_PROPERTY(SubscriptionState state READ state NOTIFY stateChanged)

public:
    enum SubscriptionState { Unsubscribed, SubscriptionPending, Subscribed, UnsubscriptionPending, Error };
    Q_ENUM(SubscriptionState)

    QString topic() const { return m_topic; }
    quint8 qos() const { return m_qos; }
    SubscriptionState state() const { return m_state; }

signals:
    void stateChanged(MosquittoSubscription::SubscriptionState state);
    void messageReceived(const QByteArray& message, const QByteArray& topic);

private:
    friend class MosquittoClient;
    // `client` is the MosquittoClient that owns it.
    MosquittoSubscription(const QString& topic, quint8 qos, QObject* client);
    void setState(SubscriptionState state);
    void setQos(quint8 qos) { m_qos = qos; }

    const QString m_topic;
    const QByteArray m_filter;
    quint8 m_qos;
    SubscriptionState m_state = Unsubscribed;
};
