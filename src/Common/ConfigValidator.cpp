#include "Common/ConfigValidator.h"

#include "Common/Conversions.h"

#include <QRegularExpression>

#include <climits>

namespace {

const QString PortRange = QStringLiteral("port outside 1-65535");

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
    host = host.mid(host.lastIndexOf(QLatin1Char('@')) + 1);
    const int bracket = host.lastIndexOf(QLatin1Char(']'));
    const int colon = host.lastIndexOf(QLatin1Char(':'));
    if (colon < 0 || colon < bracket)
        return QString();
    return host.mid(colon + 1);
}

} // namespace

ConfigValidator::ConfigValidator(const QMap<QString, QVariant>& defaults)
{
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it) {
        const QVariant& value = it.value();
        Kind kind = Kind::Text;
        switch (value.userType()) {
        case QMetaType::Bool:
            kind = Kind::Flag;
            break;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            kind = it.key().section(QLatin1Char('/'), -1).endsWith(QLatin1String("port"), Qt::CaseInsensitive)
                ? Kind::Port
                : Kind::Number;
            break;
        default:
            if (it.key() == QLatin1String("mqtt/base")
                || it.key().section(QLatin1Char('/'), 0, 0) == QLatin1String("topics"))
                kind = Kind::Topic;
            else if (it.key() == QLatin1String("mqtt/host"))
                kind = Kind::Host;
            else
                kind = value.toString().contains(QLatin1String("://")) ? Kind::Url : Kind::Text;
            break;
        }
        m_kinds.insert(it.key(), kind);
    }
}

QJsonObject ConfigValidator::accepted(const QJsonObject& json, QList<Refusal>* refused) const
{
    QJsonObject result;
    for (auto section = json.constBegin(); section != json.constEnd(); ++section) {
        if (!section.value().isObject()) {
            refused->append({ section.key(), QStringLiteral("not a section") });
            continue;
        }
        const QJsonObject entries = section.value().toObject();
        QJsonObject kept;
        for (auto entry = entries.constBegin(); entry != entries.constEnd(); ++entry) {
            const QString key = section.key() + QLatin1Char('/') + entry.key();
            const QString reason = check(key, entry.value());
            if (reason.isEmpty())
                kept.insert(entry.key(), entry.value());
            else
                refused->append({ key, reason });
        }
        if (!kept.isEmpty())
            result.insert(section.key(), kept);
    }
    return result;
}

QString ConfigValidator::check(const QString& key, const QJsonValue& value) const
{
    const auto kind = m_kinds.constFind(key);
    if (kind == m_kinds.constEnd())
        return QStringLiteral("not a configuration key");

    qint64 number = 0;
    switch (*kind) {
    case Kind::Flag:
        if (value.isBool())
            return QString();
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

    if (!value.isString() && !value.isDouble())
        return QStringLiteral("not a text");
    const QString text = value.isString() ? value.toString() : value.toVariant().toString();
    if (text.size() > MaxTextLength)
        return QStringLiteral("text longer than %1 characters").arg(MaxTextLength);
    // Without a host the client never reaches the broker; a topic with a wildcard or none at
    // all cannot be published or subscribed to. Either cuts the lane off its peers, at every start.
    if ((*kind == Kind::Host || *kind == Kind::Topic) && text.isEmpty())
        return QStringLiteral("empty");
    if (*kind == Kind::Topic
        && (text.contains(QLatin1Char('+')) || text.contains(QLatin1Char('#')) || text.contains(QChar(0))))
        return QStringLiteral("not a topic");
    if (*kind == Kind::Url) {
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        const QString port = urlPort(text);
        if (!port.isEmpty() && (!digits.match(port).hasMatch() || !isPort(port.toInt())))
            return PortRange;
    }
    return QString();
}
