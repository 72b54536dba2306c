/*
 * Decides which incoming configuration entries the store may take, and with what value. entries()
 * flattens {"section": {"name": value}} into "section/name" entries. accepted() runs check() on
 * each, rewrites values of unknown keys with storedValue(), and toJson() groups the survivors back
 * into sections. check() tests key length and form first, then judges a key ConfigKeys knows by
 * its kind in checkKnown(), and any other key by presence and length only. The stored-key set and
 * unknown-key count start in the constructor and persist across accepted() calls, so a place taken
 * by one call stays taken.
 */
#include "Common/ConfigValidator.h"

#include "Common/Config.h"
#include "Common/Conversions.h"
#include "Common/LogQuote.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <climits>

namespace {

using Kind = ConfigKeys::Kind;

const QString PortRange = QStringLiteral("port outside 1-65535");

// Accepts a whole JSON number within int, or a text that QString::toInt reads; bools and all else
// fail. For example 3.0 gives 3, while 3.5 and "4.2" fail, and 3e9 is whole but above INT_MAX, so
// it fails too.
bool wholeNumber(const QJsonValue& value, qint64* number)
{
    if (value.isDouble())
        return ::wholeNumber(value.toDouble(), number) && *number >= INT_MIN && *number <= INT_MAX;
    if (value.isString()) {
        bool ok = false;
        *number = value.toString().toInt(&ok);
        return ok;
    }
    return false;
}

bool isPort(qint64 number)
{
    return number >= 1 && number <= 65535;
}

// The port written in a URL's authority; empty when the URL gives none.
QString urlPort(const QString& text)
{
    static const QRegularExpression authority(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://([^/?#]*)"));
    const QRegularExpressionMatch match = authority.match(text);
    if (!match.hasMatch())
        return QString();
    QString host = match.captured(1);
    // Drops any user info: with no '@' lastIndexOf gives -1 and mid(0) keeps the whole authority.
    host = host.mid(host.lastIndexOf(QLatin1Char('@')) + 1);
    const int bracket = host.lastIndexOf(QLatin1Char(']'));
    const int colon = host.lastIndexOf(QLatin1Char(':'));
    // A colon before the last ']' lies inside an IPv6 literal. In "[::1]" the last colon is at 2
    // and ']' at 4, so there is no port, while "[::1]:8080" gives "8080". An authority ending in
    // ':' yields empty text, read as no port.
    if (colon < 0 || colon < bracket)
        return QString();
    return host.mid(colon + 1);
}

// A value of a key the program does not read as the store keeps it: an object or array as its
// compact JSON text, which the file holds as one entry and reads back the same.
QJsonValue storedValue(const QJsonValue& value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return value;
}

QString tooLong(int limit)
{
    return QStringLiteral("text longer than %1 characters").arg(limit);
}

// Why a value of a key the program reads may not be stored; empty when it may.
QString checkKnown(Kind kind, const QJsonValue& value)
{
    qint64 number = 0;
    switch (kind) {
    case Kind::Flag:
        if (value.isBool())
            return QString();
        // Flags also arrive as text from the file; "TRUE" and "False" pass, "1" does not.
        if (value.isString()
            && (value.toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0
                || value.toString().compare(QLatin1String("false"), Qt::CaseInsensitive) == 0))
            return QString();
        return QStringLiteral("not true or false");
    case Kind::Number:
        return wholeNumber(value, &number) ? QString() : QStringLiteral("not a whole number");
    case Kind::Port:
        if (!wholeNumber(value, &number))
            return QStringLiteral("not a whole number");
        return isPort(number) ? QString() : PortRange;
    case Kind::Text:
    case Kind::Url:
    case Kind::Topic:
    case Kind::Host:
        break;
    }

    // Text kinds also take a JSON number, checked in its QVariant text form, so 8080 reads as
    // "8080"; bools, objects, arrays and null are refused.
    if (!value.isString() && !value.isDouble())
        return QStringLiteral("not a text");
    const QString text = value.isString() ? value.toString() : value.toVariant().toString();
    if (text.size() > ConfigValidator::MaxTextLength)
        return tooLong(ConfigValidator::MaxTextLength);
    // Without a host the client never reaches the broker; a topic with a wildcard or none at
    // all cannot be published or subscribed to. Either cuts the lane off its peers, at every start.
    if ((kind == Kind::Host || kind == Kind::Topic) && text.isEmpty())
        return QStringLiteral("empty");
    if (kind == Kind::Topic
        && (text.contains(QLatin1Char('+')) || text.contains(QLatin1Char('#')) || text.contains(QChar(0))))
        return QStringLiteral("not a topic");
    if (kind == Kind::Url) {
        // At most five digits before converting, so "99999" reaches isPort and fails there, while
        // "80a" fails the pattern.
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        const QString port = urlPort(text);
        if (!port.isEmpty() && (!digits.match(port).hasMatch() || !isPort(port.toInt())))
            return PortRange;
    }
    return QString();
}

} // namespace

ConfigValidator::ConfigValidator(const QStringList& storedKeys)
{
    // Every stored key that ConfigKeys does not know already uses one of the MaxOtherKeys places.
    for (const QString& key : storedKeys) {
        m_stored.insert(key);
        if (!ConfigKeys::find(key))
            ++m_otherKeys;
    }
}

QList<ConfigValidator::Entry> ConfigValidator::entries(const QJsonObject& json, QList<Refusal>* refused)
{
    QList<Entry> result;
    for (auto section = json.constBegin(); section != json.constEnd(); ++section) {
        // The section name stands in for the key in the refusal, and none of its members is looked
        // at.
        if (!section.value().isObject()) {
            refused->append({ section.key(), QStringLiteral("not a section") });
            continue;
        }
        const QJsonObject members = section.value().toObject();
        for (auto member = members.constBegin(); member != members.constEnd(); ++member)
            result.append({ section.key() + QLatin1Char('/') + member.key(), member.value() });
    }
    return result;
}

QJsonObject ConfigValidator::toJson(const QList<Entry>& entries)
{
    QMap<QString, QJsonObject> sections;
    for (const Entry& entry : entries) {
        const int slash = entry.key.indexOf(QLatin1Char('/'));
        // Splits at the first slash, so "a/b/c" becomes member "b/c" of section "a". A later entry
        // with the same key replaces an earlier one.
        sections[entry.key.left(slash)].insert(entry.key.mid(slash + 1), entry.value);
    }
    QJsonObject result;
    for (auto it = sections.constBegin(); it != sections.constEnd(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

QList<ConfigValidator::Entry> ConfigValidator::accepted(const QList<Entry>& entries, QList<Refusal>* refused)
{
    QList<Entry> result;
    for (const Entry& entry : entries) {
        // Key and value are checked first, so a refused entry never uses up a place for an unknown
        // key.
        QString reason = check(entry.key, entry.value);
        const bool known = ConfigKeys::find(entry.key) != nullptr;
        // A key already stored, or accepted earlier in this call, needs no new place.
        if (reason.isEmpty() && !known && !m_stored.contains(entry.key)) {
            // Each such key grows the file, the published configuration and the heartbeat.
            if (m_otherKeys >= MaxOtherKeys) {
                // With 63 places taken, the first new unknown key takes the 64th and the next one
                // gets this reason.
                reason = QStringLiteral("%1 unknown keys stored already").arg(MaxOtherKeys);
            } else {
                m_stored.insert(entry.key);
                ++m_otherKeys;
            }
        }
        if (!reason.isEmpty()) {
            refused->append({ entry.key, reason });
            continue;
        }
        // Known keys keep the value as sent, so a flag may stay the text "true".
        result.append({ entry.key, known ? entry.value : storedValue(entry.value) });
    }
    return result;
}

QJsonObject ConfigValidator::accepted(const QJsonObject& json, QList<Refusal>* refused)
{
    // All section refusals from entries() come before any entry refusal, because flattening
    // finishes first.
    return toJson(accepted(entries(json, refused), refused));
}

QString ConfigValidator::check(const QString& key, const QJsonValue& value)
{
    if (key.size() > MaxKeyLength)
        return QStringLiteral("key longer than %1 characters").arg(MaxKeyLength);
    if (!Config::isValidKey(key))
        return QStringLiteral("malformed key");
    // Known kinds skip the null test below, since checkKnown refuses null or undefined for each of
    // them.
    if (const ConfigKeys::Key* known = ConfigKeys::find(key))
        return checkKnown(known->kind, value);
    if (value.isNull() || value.isUndefined())
        return QStringLiteral("no value");
    // Measured on the form that would be stored, so an object counts by its compact JSON text and
    // true by "true".
    if (storedValue(value).toVariant().toString().size() > MaxTextLength)
        return tooLong(MaxTextLength);
    return QString();
}

QString ConfigValidator::refusalText(const QList<Refusal>& refused)
{
    QStringList named;
    for (int i = 0; i < refused.size() && i < NamedRefusals; ++i)
        named.append(
            logQuote(refused.at(i).key) + QStringLiteral(" (") + refused.at(i).reason + QLatin1Char(')'));
    // With seven refusals and NamedRefusals at 5, the text names five quoted keys with reasons and
    // ends " and 2 more".
    QString text = QStringLiteral("Configuration entries refused : %1 : ").arg(refused.size())
        + named.join(QStringLiteral(", "));
    if (refused.size() > NamedRefusals)
        text += QStringLiteral(" and %1 more").arg(refused.size() - NamedRefusals);
    return text;
}
