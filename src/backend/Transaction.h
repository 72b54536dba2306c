#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace Backend {

// One card transaction reported to the back office, with the record of its delivery.
class Transaction : public QObject {
    Q_OBJECT
    Q_PROPERTY(Type type READ type CONSTANT)
    Q_PROPERTY(QDateTime timestamp READ timestamp CONSTANT)
    Q_PROPERTY(QString deviceSerial READ deviceSerial CONSTANT)
    Q_PROPERTY(QString cardUid READ cardUid CONSTANT)
    Q_PROPERTY(QString uuid READ uuid CONSTANT)
    Q_PROPERTY(QString corloDbId READ corloDbId CONSTANT)
    Q_PROPERTY(QString errorDetails READ errorDetails CONSTANT)

public:
    using Ptr = QSharedPointer<Transaction>;

    // Fixed underlying type: values outside the table arrive from casts and must stay well-defined.
    enum Type : int {
        Issuance = 0,
        Scan = 1,
        Collection = 2,
        ErrorReport = 3,
    };
    Q_ENUM(Type)

    struct SendDetails {
        QString status;
        QDateTime sendDate;
        QDateTime schedDate;
        int attempts = 0;
        int respStatus = 0;
        QJsonObject respData;
    };

    static const QMap<Type, QString> TransactionTypes;

    explicit Transaction(QObject* parent = nullptr);

    Type type() const { return m_type; }
    QDateTime timestamp() const { return m_timestamp; }
    QString deviceSerial() const { return m_deviceSerial; }
    QString cardUid() const { return m_cardUid; }
    QString uuid() const { return m_uuid; }
    QString corloDbId() const { return m_corloDbId; }
    QString errorDetails() const { return m_errorDetails; }

    void setType(Type type);
    void setTimestamp(const QDateTime& timestamp);
    void setDeviceSerial(const QString& deviceSerial);
    void setCardUid(const QString& cardUid);
    void setUuid(const QString& uuid);
    void setCorloDbId(const QString& corloDbId);
    void setErrorDetails(const QString& errorDetails);

    SendDetails& sendDetails() { return m_sendDetails; }
    const SendDetails& sendDetails() const { return m_sendDetails; }

    // "<uuid> (type=<name>, cardUid=<uid>, created=<ISO time>)", for log lines.
    QString toString() const;
    // The body the back office receives; the send details are not part of it.
    QJsonObject toJson() const;
    // That body as one line of text, for log lines that must keep a transaction whole.
    QString toJsonText() const;

    static QString typeToStr(Type type);
    // Case-insensitive; anything unknown (the empty text included) is Issuance.
    static Type strToType(const QString& text);
    static QString createUid();
    // A new pending transaction with a fresh uid, stamped with the current local time.
    static Ptr create(Type type, QString deviceSerial, const QString& cardUid, const QString& errorDetails);

private:
    Type m_type = Issuance;
    QDateTime m_timestamp;
    QString m_deviceSerial;
    QString m_cardUid;
    QString m_uuid;
    QString m_corloDbId;
    QString m_errorDetails;
    SendDetails m_sendDetails;
};

} // namespace Backend

Q_DECLARE_METATYPE(Backend::Transaction::Ptr)
