/*
 * Converts tags to and from the reader service's JSON, where "type" is the integer flag value, and
 * gives display names for the listed types.
 */
#include "devices/Tag.h"

#include "Common/EnumNames.h"
#include "Common/LogQuote.h"

Tag::Tag() = default;

Tag::Tag(const QString& uid, Type type)
    : m_uid(uid)
    , m_type(type)
{
}

Tag::~Tag() = default;

QJsonObject Tag::toJson() const
{
    return QJsonObject { { "uid", m_uid }, { "type", static_cast<qint64>(m_type) } };
}

Tag::Ptr Tag::fromJson(const QJsonObject& obj)
{
    const QJsonValue type = obj.value("type");
    // A "type" that is not a number reads as Unknown. Any number is kept as it came, so 12 stays
    // 12, although it is MifareClassic1K and MifareClassic4K together.
    return Ptr::create(obj.value("uid").toString(), static_cast<Type>(type.isDouble() ? type.toInt() : 0));
}

QString Tag::typeToStr(Type type)
{
    static const EnumNames names {
        { Unknown, "Unknown" },
        { Iso14443_4A, "ISO14443-4A" },
        { Iso14443_4B, "ISO14443-4B" },
        { MifareClassic1K, "MIFARE Classic 1K" },
        { MifareClassic4K, "MIFARE Classic 4K" },
        { MifarePlus2K, "MIFARE Plus 2K" },
        { MifarePlus4K, "MIFARE Plus 4K" },
        { MifareUltralight, "MIFARE Ultralight" },
        { MifareMini, "MIFARE Mini" },
        { MifareDesfire, "MIFARE DESFire" },
        { Emv, "EMV" },
        { Other, "Other" },
    };
    return names.name(type);
}

QString Tag::uidOrNone(const Ptr& tag)
{
    return tag ? logQuote(tag->uid()) : QStringLiteral("<none>");
}
