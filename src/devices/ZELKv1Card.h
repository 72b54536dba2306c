#pragma once

#include "devices/Card.h"

#include <QDateTime>
#include <QList>

// The terminal's own card template: customs office, status, usage counter and
// usage log. Only the entries added since the object was made are written;
// the history read from the card stays on the card.
class ZELKv1Card : public Card {
public:
    // One usage-log entry.
    struct _Usage {
        QString type;
        QString deviceId;
        QString locationId;
        QDateTime timestamp;
        int usageCounter = 0;

        QJsonObject toJson() const;
        _Usage& fromJson(const QJsonObject& obj);
    };

    static const QString Name;
    // Date-time layout of the usage entries: local time, no zone, no fraction.
    static const QString TimestampFormat;

    ZELKv1Card();
    ~ZELKv1Card() override;

    QString status() const { return m_status; }
    int customsId() const { return m_customsId; }
    int usageCounter() const { return m_usageCounter; }
    const QList<_Usage>& usageLogs() const { return m_usageLogs; }
    // The last entry read from the card, null when none was read.
    const _Usage* lastUsage() const;

    void setStatus(const QString& status) { m_status = status; }
    void setCustomsId(int customsId) { m_customsId = customsId; }
    void incrUsageCounter(int n) { m_usageCounter += n; }

    void addUsageLog(const _Usage& usage);
    // Stamped with the current local time and the present usage counter.
    void addUsageLog(const QString& type, const QString& deviceId, const QString& locationId);

    QJsonObject data() const override;
    void setData(const QJsonObject& data) override;

    static QSharedPointer<ZELKv1Card> fromJson(const QJsonObject& obj);

private:
    QString m_status = QStringLiteral("available");
    int m_customsId = 0;
    int m_usageCounter = 0;
    QList<_Usage> m_usageLogs;
    QList<_Usage> m_newUsageLogs;
};
