#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>

// A contactless tag as the reader service reports it: its UID and technology.
// Plain value, always handled through Tag::Ptr.
class Tag {
public:
    using Ptr = QSharedPointer<Tag>;

    // Single-bit technology flags, carried as a plain integer; the fixed
    // underlying type lets any number a peer sends be stored as it came.
    enum Type : qint32 {
        Unknown = 0x0,
        Iso14443_4A = 0x1,
        Iso14443_4B = 0x2,
        MifareClassic1K = 0x4,
        MifareClassic4K = 0x8,
        MifarePlus2K = 0x10,
        MifarePlus4K = 0x20,
        MifareUltralight = 0x40,
        MifareMini = 0x80,
        MifareDesfire = 0x100,
        Emv = 0x200,
        Other = 0x8000
    };

    Tag();
    Tag(const QString& uid, Type type);
    virtual ~Tag();

    QString uid() const { return m_uid; }
    Type type() const { return m_type; }
    void setUid(const QString& uid) { m_uid = uid; }
    void setType(Type type) { m_type = type; }

    virtual QJsonObject toJson() const;

    static Ptr fromJson(const QJsonObject& obj);
    static QString typeToStr(Type type);

    // The UID of a tag for log lines: "<none>" when there is no tag.
    static QString uidOrNone(const Ptr& tag);

private:
    QString m_uid;
    Type m_type = Unknown;
};

Q_DECLARE_METATYPE(Tag::Ptr)
