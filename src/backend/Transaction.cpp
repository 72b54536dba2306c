/*
 * Implements Transaction: plain setters fill the fields, toJson() and toString() render them, and
 * typeToStr()/strToType() translate the type through the TransactionTypes table. create()
 * assembles a new pending transaction with a fresh uid and the current time.
 */
#include "backend/Transaction.h"

#include "Common/Conversions.h"

#include <QUuid>

namespace Backend {

// The single table for both directions; a Type missing from it, such as one cast from 7, converts
// to empty text.
const QMap<Transaction::Type, QString> Transaction::TransactionTypes = {
    { Transaction::Issuance, QStringLiteral("ISSUANCE") },
    { Transaction::Scan, QStringLiteral("SCAN") },
    { Transaction::Collection, QStringLiteral("COLLECTION") },
    { Transaction::ErrorReport, QStringLiteral("ERROR_REPORT") },
};

namespace {

// Local time without offset, as every stored and sent date of the back office.
QString isoText(const QDateTime& date)
{
    // An invalid date becomes empty text. A UTC date is first converted, so it prints as its local
    // equivalent.
    return date.isValid() ? date.toLocalTime().toString(Qt::ISODate) : QString();
}

} // namespace

Transaction::Transaction(QObject* parent)
    : QObject(parent)
{
}

void Transaction::setType(Type type)
{
    if (m_type != type)
        m_type = type;
}

void Transaction::setTimestamp(const QDateTime& timestamp)
{
    if (m_timestamp != timestamp)
        m_timestamp = timestamp;
}

void Transaction::setDeviceSerial(const QString& deviceSerial)
{
    if (m_deviceSerial != deviceSerial)
        m_deviceSerial = deviceSerial;
}

void Transaction::setCardUid(const QString& cardUid)
{
    if (m_cardUid != cardUid)
        m_cardUid = cardUid;
}

void Transaction::setUuid(const QString& uuid)
{
    if (m_uuid != uuid)
        m_uuid = uuid;
}

void Transaction::setCorloDbId(const QString& corloDbId)
{
    if (m_corloDbId != corloDbId)
        m_corloDbId = corloDbId;
}

void Transaction::setErrorDetails(const QString& errorDetails)
{
    if (m_errorDetails != errorDetails)
        m_errorDetails = errorDetails;
}

QString Transaction::toString() const
{
    // The four texts fill %1 to %4 in order; an invalid timestamp leaves "created=" empty.
    return QStringLiteral("%1 (type=%2, cardUid=%3, created=%4)")
        .arg(m_uuid, typeToStr(m_type), m_cardUid, isoText(m_timestamp));
}

QJsonObject Transaction::toJson() const
{
    return QJsonObject {
        { QStringLiteral("type"), typeToStr(m_type) },
        { QStringLiteral("timestamp"), isoText(m_timestamp) },
        { QStringLiteral("deviceSerial"), m_deviceSerial },
        { QStringLiteral("cardUid"), m_cardUid },
        { QStringLiteral("transactionUid"), m_uuid },
        { QStringLiteral("corloDbRecordId"), m_corloDbId },
        { QStringLiteral("errorDetails"), m_errorDetails },
    };
}

QString Transaction::toJsonText() const
{
    return QString::fromUtf8(jsonToStr(toJson()));
}

QString Transaction::typeToStr(Type type)
{
    // QMap::value gives an empty QString for a key that is not in the table.
    return TransactionTypes.value(type);
}

Transaction::Type Transaction::strToType(const QString& text)
{
    // Linear scan, first match wins. For example, "scan" or "SCAN" both give Scan.
    for (auto it = TransactionTypes.cbegin(); it != TransactionTypes.cend(); ++it) {
        if (it.value().compare(text, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return Issuance;
}

QString Transaction::createUid()
{
    // The 36-character form with hyphens and without braces; this is the queue's key.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

Transaction::Ptr Transaction::create(
    Type type, QString deviceSerial, const QString& cardUid, const QString& errorDetails)
{
    // No parent: the shared pointer alone owns the object.
    Ptr trans(new Transaction(nullptr));
    trans->setType(type);
    trans->setUuid(createUid());
    trans->setTimestamp(QDateTime::currentDateTime());
    trans->setDeviceSerial(deviceSerial);
    trans->setCardUid(cardUid);
    trans->setErrorDetails(errorDetails);
    // The record id starts as the text "0", not empty. The status matches the queue's pending
    // value. The other send details keep their defaults: no dates, zero attempts, zero response
    // status.
    trans->setCorloDbId(QStringLiteral("0"));
    trans->sendDetails().status = QStringLiteral("PENDING");
    return trans;
}

} // namespace Backend
