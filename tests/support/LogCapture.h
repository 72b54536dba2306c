#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records every log line (Qt message handler) while it lives, and passes each line on to the
// handler that was installed before it, so QTest's own checks keep working. One at a time.
class LogCapture {
public:
    struct Line {
        QtMsgType type;
        QString text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QList<Line> lines() const;
    // Texts of the lines of one type, in order.
    QStringList texts(QtMsgType type) const;
    // Texts of every line, in order.
    QStringList texts() const;
    // Number of lines of any type that contain `part`.
    int count(const QString& part) const;
    bool contains(const QString& part) const { return count(part) > 0; }
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);

    mutable QMutex m_mutex;
    QList<Line> m_lines;
    QtMessageHandler m_previous = nullptr;
};
