#pragma once

#include <QDebug>
#include <QString>
#include <QtGlobal>

// The log lines of one class. Every text goes out whole as "[<Class>] <text>" at its Qt level;
// warnings and errors carry their level word after the prefix, so no class types either:
//   debug(text)   qDebug    "[Class] text"
//   info(text)    qInfo     "[Class] text"
//   warning(text) qWarning  "[Class] WARN: text"
//   error(text)   qCritical "[Class] ERROR: text"
//   line(type, text)        "[Class] text" at `type`, without a level word (headings,
//                           continuation lines of a warning or an error).
// Declared once per class, file-local in its source:  const Log s_log(QStringLiteral("Barrier"));
// A part of a class nests its name:  Log(s_parent, "Ethernet") writes "[Network][Ethernet] ".
// One of several instances names itself after it:  s_log.instance("ALPR") writes
// "[VAXCamera] [ALPR] ", the level word following both.
// Lines of no class (the start-up lines, the deferred results' warnings, known by their text
// alone) come from Log::untagged(), which writes the text without a prefix:
// Log::untagged().error(text) writes "ERROR: text".
// Usable from any thread: each call writes one message of the default category.
class Log {
public:
    explicit Log(const QString& name);
    Log(const Log& parent, const QString& name);

    static Log untagged();

    Log instance(const QString& name) const;

    // "[<Class>] ", for helpers that write lines on a class's behalf.
    const QString& prefix() const { return m_prefix; }

    // Whether debug lines go anywhere: a caller that builds a costly debug text asks first.
    static bool debugEnabled();

    void debug(const QString& text) const;
    void info(const QString& text) const;
    void warning(const QString& text) const;
    void error(const QString& text) const;
    void line(QtMsgType type, const QString& text) const;

    // `value` as a QDebug stream writes it, unquoted (a thread, a pointer, a Qt value type).
    template <typename T> static QString debugText(const T& value)
    {
        QString text;
        QDebug(&text).noquote().nospace() << value;
        return text;
    }

private:
    Log() = default;

    QString m_prefix;
};
