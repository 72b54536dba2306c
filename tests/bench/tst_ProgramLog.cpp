/*
 * Checks that ProgramLog::parse sorts one log line into an Event and fills in the fields that kind
 * carries. For a session state, the from and to state numbers are filled. For a terminal state,
 * only the new state and the reason in text are filled. Transaction lines carry their uid in text,
 * and only the queued line also carries its type in detail. Engine errors, prepared cards and
 * sanitizer reports carry their message, card id or whole line. A leading time stamp is optional,
 * and lookalike lines from other classes come back as Other with nothing filled.
 */
#include "ProgramLog.h"

#include <QtTest>

using Kind = ProgramLog::Kind;

// Lets Kind serve as a QTest data column.
Q_DECLARE_METATYPE(ProgramLog::Kind)

// The program's log lines that the soak follows, as the program writes them (with the logger's
// time stamp or without), and lines of other classes that look alike.
class tst_ProgramLog : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
};

void tst_ProgramLog::parse_data()
{
    // In these columns -1 stands for no state number and an empty string for no text or detail.
    QTest::addColumn<QString>("line");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("detail");

    const QString uid = QStringLiteral("0c1e6a4e-6f3d-4a8e-9d51-2b7f0e9a3c11");
    QTest::newRow("entrance state") << "[   13.465] [IssueEngine] State changed : (1)Idle -> (2)DataCollect"
                                    << Kind::SessionState << 1 << 2 << QString() << QString();
    // The same form as the row above without the stamp, so the stamp is skipped when present and
    // not required.
    QTest::newRow("exit state, no stamp") << "[CollectEngine] State changed : (8)PostExit -> (1)Idle"
                                          << Kind::SessionState << 8 << 1 << QString() << QString();
    QTest::newRow("engine stopped") << "[   13.462] [IssueEngine] State changed : (1)Idle -> (0)Stopped"
                                    << Kind::SessionState << 1 << 0 << QString() << QString();
    // A terminal state holds a single number, so from stays -1; the blank after the state name is
    // tolerated.
    QTest::newRow("terminal ready") << "[    0.151] [Terminal] State changed : (2) Ready "
                                    << Kind::TerminalState << -1 << 2 << QString() << QString();
    QTest::newRow("terminal error with reason")
        << "[    0.002] [Terminal] State changed : (3) Error (reason=Missing Terminal type)"
        << Kind::TerminalState << -1 << 3 << "Missing Terminal type" << QString();
    // Of the bracketed fields only type is kept, in detail; the uid before them goes to text.
    QTest::newRow("queued") << "[    4.490] [Terminal] Queueing transaction : " + uid
            + " (type=ISSUANCE, cardUid=0400005A3C0001, created=2026-12-12T17:49:05)"
                            << Kind::TransactionQueued << -1 << -1 << uid << "ISSUANCE";
    // An empty cardUid still yields a queued event.
    QTest::newRow("queued error report") << "[Terminal] Queueing transaction : " + uid
            + " (type=ERROR_REPORT, cardUid=, created=2026-12-12T17:49:05)"
                                         << Kind::TransactionQueued << -1 << -1 << uid << "ERROR_REPORT";
    QTest::newRow("sent") << "[    4.520] [Backend::CardBO] Transaction sent successfully : " + uid
            + " (type=ISSUANCE, cardUid=04, created=2026-12-12T17:49:05)"
                          << Kind::TransactionSent << -1 << -1 << uid << QString();
    // The retry line has colons in its retransmit time before the " : " separator, yet the uid is
    // still what lands in text.
    QTest::newRow("retry") << "[    4.520] [Backend::CardBO] Scheduling re-transmit at 2026-12-12T17:50:05 "
                              "(attempts=1) : "
            + uid + " (type=ISSUANCE, cardUid=04, created=2026-12-12T17:49:05)"
                           << Kind::TransactionRetry << -1 << -1 << uid << QString();
    QTest::newRow("engine error") << "[   25.001] [IssueEngine] ERROR: Card not collected"
                                  << Kind::EngineError << -1 << -1 << "Card not collected" << QString();
    QTest::newRow("card prepared") << "[   13.460] [IssueEngine] Card prepared : 0400005A3C0002"
                                   << Kind::CardPrepared << -1 << -1 << "0400005A3C0002" << QString();
    // Sanitizer reports keep the whole line as text, with no stamp or class to strip.
    const QString leak = QStringLiteral("==4711==ERROR: LeakSanitizer: detected memory leaks");
    QTest::newRow("leak report") << leak << Kind::SanitizerReport << -1 << -1 << leak << QString();
    const QString address
        = QStringLiteral("==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010");
    QTest::newRow("address report") << address << Kind::SanitizerReport << -1 << -1 << address << QString();
    // A runtime error report has no class tag at all and is recognised by its source position and
    // wording.
    const QString undefined
        = QStringLiteral("/src/gate/Engine.cpp:42:7: runtime error: signed integer overflow");
    QTest::newRow("undefined behaviour")
        << undefined << Kind::SanitizerReport << -1 << -1 << undefined << QString();

    // Alike, but not what the soak follows.
    QTest::newRow("log line naming a runtime error")
        << "[    3.100] [Diagnostics] ERROR: test.cpp:1:2: runtime error: none" << Kind::Other << -1 << -1
        << QString() << QString();
    // The same State changed form as the terminal rows, but from another class, so it is not
    // followed.
    QTest::newRow("card issuer state")
        << "[    0.149] [CardIssuer] State changed : (3) Error (reason=Dispenser error)" << Kind::Other << -1
        << -1 << QString() << QString();
    QTest::newRow("back office state")
        << "[    0.001] [Backend::CardBO] State changed : (0) Init (reason=User request)" << Kind::Other << -1
        << -1 << QString() << QString();
    // An ERROR line counts as an engine error only for the engine classes.
    QTest::newRow("card issuer error") << "[   14.471] [CardIssuer] ERROR: Failed to find card : Timeout"
                                       << Kind::Other << -1 << -1 << QString() << QString();
    // Only the sent-successfully line is followed, not the one that announces sending.
    QTest::newRow("sending, not yet sent") << "[Backend::CardBO] Sending transaction (remaining=0) : " + uid
            + " (type=ISSUANCE, cardUid=04, created=2026-12-12T17:49:05)"
                                           << Kind::Other << -1 << -1 << QString() << QString();
    // A queued line with no uid before the brackets is not taken as a queued event.
    QTest::newRow("queued without a uid") << "[Terminal] Queueing transaction :  (type=ISSUANCE, cardUid=)"
                                          << Kind::Other << -1 << -1 << QString() << QString();
    QTest::newRow("empty") << QString() << Kind::Other << -1 << -1 << QString() << QString();
}

void tst_ProgramLog::parse()
{
    QFETCH(QString, line);
    QFETCH(Kind, kind);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QString, text);
    QFETCH(QString, detail);
    const ProgramLog::Event event = ProgramLog::parse(line);
    QCOMPARE(int(event.kind), int(kind));
    QCOMPARE(event.from, from);
    QCOMPARE(event.to, to);
    QCOMPARE(event.text, text);
    QCOMPARE(event.detail, detail);
}

QTEST_APPLESS_MAIN(tst_ProgramLog)
#include "tst_ProgramLog.moc"
