#pragma once

#include "devices/Tag.h"

// A tag whose memory holds data in a named template layout.
class Card : public Tag {
public:
    using Ptr = QSharedPointer<Card>;

    Card();
    Card(const QString& uid, Tag::Type type);
    ~Card() override;

    QString name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }

    // The template name of a card for log lines: "<none>" when there is no card.
    static QString nameOrNone(const Ptr& card);

    // The tag's object plus "template" and "data" (null when data() is empty).
    QJsonObject toJson() const override;

    virtual QJsonObject data() const = 0;
    virtual void setData(const QJsonObject& data) = 0;

private:
    QString m_name;
};

Q_DECLARE_METATYPE(Card::Ptr)
