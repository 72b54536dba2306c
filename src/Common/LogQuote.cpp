#include "Common/LogQuote.h"

QString logQuote(const QByteArray& shown, qint64 totalBytes)
{
    if (shown.size() <= LogQuoteBytes && totalBytes <= LogQuoteBytes)
        return QString::fromUtf8(shown);
    // A cut inside a multi-byte character would end the line with a replacement character.
    int end = qMin(shown.size(), LogQuoteBytes);
    if (end < shown.size()) {
        while (end > 0 && (uchar(shown.at(end)) & 0xC0) == 0x80)
            --end;
    }
    return QString::fromUtf8(shown.constData(), end) + QStringLiteral("... (%1 bytes)").arg(totalBytes);
}

QString logQuote(const QByteArray& input)
{
    return logQuote(input, input.size());
}

QString logQuote(const QString& input)
{
    // Short text needs no encoding to tell: every character takes at most 3 bytes of UTF-8.
    if (input.size() <= LogQuoteBytes / 3)
        return input;
    return logQuote(input.toUtf8());
}
