/*
 * Classifies one log line by trying a fixed list of regular expressions in order and filling an
 * Event from the first one that matches. The patterns are compiled once, as function statics, and
 * shared by all calls. A line that matches none of them comes back as Other, with from and to at
 * -1 and both texts empty.
 */
#include "ProgramLog.h"

#include <QRegularExpression>

ProgramLog::Event ProgramLog::parse(const QString& line)
{
    // Captures the two numbers in "(3)Name -> (4)Name". The state names themselves are dropped.
    static const QRegularExpression Session(QStringLiteral(
        R"(\[(?:IssueEngine|CollectEngine|Engine)\] State changed : \((\d+)\)\w+ -> \((\d+)\)\w+)"));
    // The reason group is optional. Without it, text is empty.
    static const QRegularExpression Terminal(
        QStringLiteral(R"(\[Terminal\] State changed : \((\d+)\) \w+ ?(?:\(reason=(.*)\))?\s*$)"));
    // A transaction uid is 36 characters of hex digits and dashes. The type runs up to the first
    // comma.
    static const QRegularExpression Queued(
        QStringLiteral(R"(\[Terminal\] Queueing transaction : ([0-9a-f-]{36}) \(type=([^,]*),)"));
    static const QRegularExpression Sent(
        QStringLiteral(R"(\[Backend::CardBO\] Transaction sent successfully : ([0-9a-f-]{36}) )"));
    // The attempt count must be present but is not kept.
    static const QRegularExpression Retry(QStringLiteral(
        R"(\[Backend::CardBO\] Scheduling re-transmit at \S+ \(attempts=\d+\) : ([0-9a-f-]{36}) )"));
    static const QRegularExpression Failure(
        QStringLiteral(R"(\[(?:IssueEngine|CollectEngine)\] ERROR: (.*)$)"));
    // The captured uid may be empty, because \S* also matches nothing.
    static const QRegularExpression Prepared(QStringLiteral(R"(\[IssueEngine\] Card prepared : (\S*))"));
    // AddressSanitizer and LeakSanitizer open their reports so; UndefinedBehaviorSanitizer writes
    // "<file>:<line>:<column>: runtime error: ".
    static const QRegularExpression Sanitizer(
        QStringLiteral(R"((^==\d+==ERROR: \w+Sanitizer.*|^\S+:\d+:\d+: runtime error: .*))"));

    Event event;
    QRegularExpressionMatch match;
    // The assignment inside each condition keeps the match of the branch that is taken. Earlier
    // patterns win, so each line gets exactly one kind.
    if ((match = Session.match(line)).hasMatch()) {
        event.kind = Kind::SessionState;
        event.from = match.captured(1).toInt();
        event.to = match.captured(2).toInt();
    } else if ((match = Terminal.match(line)).hasMatch()) {
        event.kind = Kind::TerminalState;
        event.to = match.captured(1).toInt();
        event.text = match.captured(2);
    } else if ((match = Queued.match(line)).hasMatch()) {
        event.kind = Kind::TransactionQueued;
        event.text = match.captured(1);
        event.detail = match.captured(2);
    } else if ((match = Sent.match(line)).hasMatch()) {
        event.kind = Kind::TransactionSent;
        event.text = match.captured(1);
    } else if ((match = Retry.match(line)).hasMatch()) {
        event.kind = Kind::TransactionRetry;
        event.text = match.captured(1);
    } else if ((match = Failure.match(line)).hasMatch()) {
        event.kind = Kind::EngineError;
        event.text = match.captured(1).trimmed();
    } else if ((match = Prepared.match(line)).hasMatch()) {
        event.kind = Kind::CardPrepared;
        event.text = match.captured(1);
    } else if ((match = Sanitizer.match(line)).hasMatch()) {
        event.kind = Kind::SanitizerReport;
        event.text = match.captured(1);
    }
    return event;
}
