#pragma once

#include <QString>

// The lines of the terminal program's log that a soak follows: the session's state changes,
// the terminal's readiness, the transactions it closes and their sending, and the engines'
// errors, and a sanitizer's report. Everything else is Other.
class ProgramLog {
public:
    enum class Kind {
        Other,
        SessionState, // from, to: session state numbers
        TerminalState, // to: terminal state number; text: the reason
        TransactionQueued, // text: the transaction uid; detail: its type
        TransactionSent, // text: the transaction uid
        TransactionRetry, // text: the transaction uid
        EngineError, // text: what failed
        CardPrepared, // text: the uid of the blank card ready on the reader (entrance)
        SanitizerReport, // text: the line that opens a sanitizer's report
    };

    struct Event {
        Kind kind = Kind::Other;
        int from = -1;
        int to = -1;
        QString text;
        QString detail;
    };

    static Event parse(const QString& line);
};
