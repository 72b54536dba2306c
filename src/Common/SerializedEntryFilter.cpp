#include "Common/SerializedEntryFilter.h"

#include <QVector>

#include <algorithm>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

bool isDigitOf(char c, int base)
{
    if (base == 8)
        return c >= '0' && c <= '7';
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// End of the escape whose backslash is at `i`: the escaped character, and a line end taken as
// one whether it is "\n", "\r", "\r\n" or "\n\r".
int escapeEnd(const QByteArray& text, int i)
{
    const int size = text.size();
    if (i + 1 >= size)
        return size;
    const char escaped = text.at(i + 1);
    int end = i + 2;
    if (isLineEnd(escaped) && end < size && isLineEnd(text.at(end)) && text.at(end) != escaped)
        ++end;
    return end;
}

// What an escape gives, as far as telling a serialized value goes.
enum class Escape {
    Nothing, // a line continuation, or an escape the reader drops
    Sign, // a known character that is no letter and no '@' (a tab, a quote, a backslash)
    Blank, // a number that may give a blank or nothing
    At, // may give '@'
    Other, // a number giving another character
};

bool isBlankCode(quint32 code)
{
    return code == 0 || code == ' ' || (code >= '\t' && code <= '\r');
}

// What the escape whose backslash is at `i` gives; `end` is set past it.
Escape readEscape(const QByteArray& text, int i, int* end)
{
    const int size = text.size();
    if (i + 1 >= size) {
        *end = size;
        return Escape::Nothing;
    }
    const char escaped = text.at(i + 1);
    int base = 0;
    int j = i + 2;
    if (escaped == 'x' || escaped == 'X' || escaped == 'u' || escaped == 'U') {
        base = 16;
    } else if (isDigitOf(escaped, 8)) {
        base = 8;
        j = i + 1;
    }
    if (base == 0) {
        *end = escapeEnd(text, i);
        if (escaped == '@')
            return Escape::At;
        return QByteArrayLiteral("abfnrtv\\\"'?").contains(escaped) ? Escape::Sign : Escape::Nothing;
    }
    quint32 value = 0;
    // No digits at all may give nothing.
    const bool none = j >= size || !isDigitOf(text.at(j), base);
    // The reader takes every digit there is, and the low 16 bits of the number as the character.
    for (; j < size && isDigitOf(text.at(j), base); ++j)
        value = (value * quint32(base) + quint32(digitValue(text.at(j)))) & 0xffffu;
    *end = j;
    if (value == '@')
        return Escape::At;
    return none || isBlankCode(value) ? Escape::Blank : Escape::Other;
}

// Whether an element of the value (the text after '=' up to the line's end) could be decoded
// from serialized data. Quotes give nothing, unquoted commas separate the elements of a list.
bool holdsSerializedData(const QByteArray& value)
{
    static const char* const kTypes[] = { "Variant(", "DateTime(" };
    enum class State { Start, AfterAt, Rest } state = State::Start;
    int matched = 0;
    bool alive[2] = { true, true };
    bool quoted = false;
    int i = 0;
    while (i < value.size()) {
        const char c = value.at(i);
        if (c == '"') {
            quoted = !quoted;
            ++i;
            continue;
        }
        if (c == ',' && !quoted) {
            state = State::Start;
            ++i;
            continue;
        }
        if (c == '\\') {
            int end = i;
            const Escape escape = readEscape(value, i, &end);
            i = end;
            if (state == State::Start) {
                if (escape == Escape::At)
                    return true;
                if (escape == Escape::Sign || escape == Escape::Other)
                    state = State::Rest;
            } else if (state == State::AfterAt) {
                if (escape == Escape::Sign)
                    state = State::Rest;
                else if (escape != Escape::Nothing)
                    return true; // whether it spells the type's name is not worth knowing
            }
            continue;
        }
        ++i;
        if (state == State::Start) {
            if (c == '@') {
                state = State::AfterAt;
                matched = 0;
                alive[0] = alive[1] = true;
            } else if (quoted || !isBlank(c)) {
                // A quoted blank is kept: the element starts with it.
                state = State::Rest;
            }
        } else if (state == State::AfterAt) {
            bool any = false;
            for (int t = 0; t < 2; ++t) {
                alive[t] = alive[t] && kTypes[t][matched] == c;
                if (alive[t] && kTypes[t][matched + 1] == '\0')
                    return true;
                any = any || alive[t];
            }
            ++matched;
            // "@@" and every other '@' text are read as texts.
            if (!any)
                state = State::Rest;
        }
    }
    return false;
}

struct IniLine {
    int begin = 0; // first byte
    int end = 0; // past the line end
};

// The file's physical lines, each with its line end.
QVector<IniLine> physicalLines(const QByteArray& content)
{
    QVector<IniLine> lines;
    int begin = 0;
    const int size = content.size();
    while (begin < size) {
        int end = begin;
        while (end < size && !isLineEnd(content.at(end)))
            ++end;
        if (end < size)
            ++end;
        if (end < size && isLineEnd(content.at(end)) && content.at(end) != content.at(end - 1))
            ++end;
        lines.append({ begin, end });
        begin = end;
    }
    return lines;
}

int lineAt(const QVector<IniLine>& lines, int position)
{
    const auto line = std::upper_bound(lines.cbegin(), lines.cend(), position,
        [](int at, const IniLine& candidate) { return at < candidate.end; });
    return line == lines.cend() ? int(lines.size()) - 1 : int(line - lines.cbegin());
}

// One pass over the file: the entries (as the settings class splits them, a quoted value or an
// escaped line end running over several lines) whose value could be decoded from serialized
// data, and every line that looks like such an entry on its own, go. Their keys end up in
// `refused`.
QByteArray dropSerializedData(const QByteArray& content, QStringList* refused)
{
    const QVector<IniLine> lines = physicalLines(content);
    QVector<bool> dropped(lines.size(), false);
    QVector<int> owner(lines.size(), -1); // the entry a line belongs to
    struct Entry {
        int first;
        int last;
        QString key;
        bool bad;
    };
    QVector<Entry> entries;

    const int size = content.size();
    QString section;
    int pos = 0;
    while (pos < size) {
        int start = pos;
        while (start < size && isBlank(content.at(start)))
            ++start;
        if (start >= size)
            break;
        if (content.at(start) == ';') {
            while (start < size && !isLineEnd(content.at(start)))
                ++start;
            pos = start;
            continue;
        }
        int i = start;
        int equals = -1;
        bool quoted = false;
        while (i < size) {
            const char c = content.at(i);
            if (c == '\\') {
                i = escapeEnd(content, i);
                continue;
            }
            if (c == '"')
                quoted = !quoted;
            else if (c == '=' && !quoted && equals < 0)
                equals = i;
            else if ((isLineEnd(c) || c == ';') && !quoted)
                break;
            ++i;
        }
        const int end = i;
        // A comment after the entry runs to the line's end.
        while (i < size && !isLineEnd(content.at(i)))
            ++i;
        pos = qMax(i, start + 1);

        const QByteArray line = content.mid(start, end - start);
        if (line.startsWith('[')) {
            const int close = line.indexOf(']');
            section = QString::fromUtf8(line.mid(1, close < 0 ? -1 : close - 1)).trimmed();
            if (section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0)
                section.clear();
            continue;
        }
        const int firstEquals = line.indexOf('=');
        if (firstEquals < 0)
            continue;
        const int keyEnd = equals < 0 ? firstEquals : equals - start;
        bool bad = holdsSerializedData(line.mid(firstEquals + 1));
        if (!bad && equals >= 0)
            bad = holdsSerializedData(line.mid(equals - start + 1));
        const QString name = QString::fromUtf8(line.left(keyEnd)).trimmed();
        Entry entry { lineAt(lines, start), lineAt(lines, qMax(start, end - 1)),
            section.isEmpty() ? name : section + QLatin1Char('/') + name, bad };
        for (int l = entry.first; l <= entry.last; ++l)
            owner[l] = entries.size();
        entries.append(entry);
    }

    // A line that holds such an entry on its own goes too, in case it is read as one.
    for (int l = 0; l < lines.size(); ++l) {
        const QByteArray line = content.mid(lines.at(l).begin, lines.at(l).end - lines.at(l).begin);
        const QByteArray trimmed = line.trimmed();
        const int equals = line.indexOf('=');
        if (trimmed.startsWith(';') || equals < 0 || !holdsSerializedData(line.mid(equals + 1).trimmed()))
            continue;
        if (owner.at(l) >= 0)
            entries[owner.at(l)].bad = true;
        else
            dropped[l] = true;
    }

    for (const Entry& entry : qAsConst(entries)) {
        if (!entry.bad)
            continue;
        refused->append(entry.key);
        for (int l = entry.first; l <= entry.last; ++l)
            dropped[l] = true;
    }
    QByteArray result;
    result.reserve(content.size());
    for (int l = 0; l < lines.size(); ++l) {
        if (!dropped.at(l))
            result.append(content.constData() + lines.at(l).begin, lines.at(l).end - lines.at(l).begin);
    }
    return result;
}

} // namespace

QByteArray SerializedEntryFilter::withoutSerializedData(const QByteArray& content, QStringList* refusedKeys)
{
    QByteArray text = content;
    for (;;) {
        const QByteArray next = dropSerializedData(text, refusedKeys);
        if (next.size() == text.size())
            return text;
        text = next;
    }
}
