#pragma once

#include "Common/Deferred.h"
#include "Common/ServiceIntake.h"
#include "devices/Card.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Client of the board's RFID reader service. Mirrors the reader's identity
// and state from "<base>/info" and "<base>/status", keeps the tag or card on
// the reader as the active card, and runs the reader's requests.
//
// Every request settles its deferred exactly once, on the event-loop thread:
// resolved with the card the service reports (null when it reports none) on
// {"completed": true}; rejected with a null tag and the service's "what", or
// the MQTT client's failure text ("Timeout", "Not connected", ...).
class RFID : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString uid READ uid NOTIFY uidChanged)
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString software READ software NOTIFY softwareChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(Tag::Ptr activeCard READ activeCard NOTIFY activeCardChanged)
    Q_PROPERTY(bool active READ active NOTIFY stateChanged)

public:
    // The service's reader state; a number outside the list is kept as it came.
    enum State : int { Init = 0, Idle = 1, Searching = 2, CardFound = 3, Updating = 4, Error = 5 };
    Q_ENUM(State)

    struct Result {
        Tag::Ptr tag;
        QString error;
    };

    static constexpr int DefaultRequestTimeoutMs = 3000;

    RFID(MqttClient& mqtt, const QString& base, QObject* parent = nullptr,
        int requestTimeoutMs = DefaultRequestTimeoutMs);

    QString uid() const { return m_uid; }
    QString manufacturer() const { return m_manufacturer; }
    QString model() const { return m_model; }
    QString firmware() const { return m_firmware; }
    QString software() const { return m_software; }
    QString error() const { return m_error; }
    State state() const { return m_state; }
    Tag::Ptr activeCard() const { return m_activeCard; }
    bool active() const;

    Deferred<Result> enable(bool autoread);
    Deferred<Result> disable();
    Deferred<Result> createCard(const QString& templateName);
    Deferred<Result> readCard(QString templateName, int usageLogs);
    Deferred<Result> writeCard(Card::Ptr card);
    // CardFound with a known card: resolves at once with it; without one (a
    // reply without data cleared it), with the tag that "/card/found" reported
    // since this client enabled the reader, when there is one. Searching, or
    // CardFound with neither: the next "/card/found" within timeoutMs. Any
    // other state: rejected at once with "RF is disabled".
    Deferred<Result> waitCardFound(int timeoutMs);

    bool beepValid();
    bool beepInvalid();

    static QString stateToStr(State state);
    static Card::Ptr cardFactory(const QJsonObject& obj);

signals:
    void uidChanged();
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void softwareChanged();
    void stateChanged();
    void errorChanged();
    void activeCardChanged();
    void cardFound(Tag::Ptr tag);
    void cardRemoved(Tag::Ptr tag);
    void cardAutoread(Card::Ptr card);
    void cardAutoreadFailed(QString error);
    void updateProgress(int percent, int minutes, int seconds);

private slots:
    void onMqttReceived(const QByteArray& payload, const QString& topic);

private:
    void subscribeToTopics();
    Deferred<Result> executeRpc(const QString& path, const QJsonObject& params, int timeoutMs);
    QString nextRpcId();
    void onInfoReceived(const QJsonObject& obj, const QString& topic);
    void onStatusReceived(const QJsonObject& obj, const QString& topic);
    void onCardFoundReceived(const QJsonObject& obj);
    void onCardRemovedReceived();
    void onCardAutoreadReceived(const QJsonObject& obj, const QString& topic);

    void setUid(const QString& uid);
    void setManufacturer(const QString& manufacturer);
    void setModel(const QString& model);
    void setFirmware(const QString& firmware);
    void setSoftware(const QString& software);
    void setState(State state);
    void setError(const QString& error);
    void setActiveCard(Tag::Ptr tag);
    void forgetFoundTag();
    // A card the reader reports as on the field: the tag found before is gone
    // when it is another one.
    void checkFoundTag(const Tag::Ptr& card);

    MqttClient& m_mqtt;
    QString m_base;
    ServiceIntake m_intake;
    QString m_uid;
    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    QString m_software;
    State m_state = Init;
    QString m_error;
    int m_rpcId = 0;
    Tag::Ptr m_activeCard;
    // The tag "/card/found" reported since the last enable: a reply without
    // data clears the active card, yet the card it names is still there.
    Tag::Ptr m_foundTag;
    // An enable sent, and no disable since.
    bool m_enableSent = false;
    int m_requestTimeoutMs;
};

} // namespace manager

Q_DECLARE_METATYPE(manager::RFID::Result)
