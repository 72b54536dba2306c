/*
 * Checks how a ServiceMessage reads a raw payload under each Reading mode, and how a ServiceIntake
 * routes parsed messages to a client's handlers and reports payloads that fail to parse. The
 * readings cases compare either the compact JSON or the parser's error text. routes feeds topics
 * inside and outside the base and checks which handlers ran. failureLines checks the single
 * critical line written for each FailureLine style. LogCapture collects log output while a test
 * runs, so a test can assert that nothing, or exactly one line, was written.
 */
#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/ServiceIntake.h"
#include "Common/ServiceMessage.h"
#include "support/LogCapture.h"

#include <QJsonDocument>
#include <QtTest>

using manager::ServiceIntake;
using manager::ServiceMessage;

// Both enums are used as QTest data columns, which need their types known to the meta-type system.
Q_DECLARE_METATYPE(ServiceMessage::Reading)
Q_DECLARE_METATYPE(ServiceIntake::FailureLine)

namespace {

// Its name gives the [Probe] prefix that every expected failure line starts with.
const Log s_log(QStringLiteral("Probe"));

// A client with handlers of each shape the intake takes.
class Client {
public:
    // Records the full topic as well as the object, so routes can check that the unstripped topic
    // reached the handler.
    void onBoth(const QJsonObject& object, const QString& topic)
    {
        calls << "both " + topic + " " + json(object);
    }
    void onObject(const QJsonObject& object) { calls << "object " + json(object); }
    void onNothing() { calls << QStringLiteral("nothing"); }

    // Compact output makes each recorded call an exact string to compare.
    static QString json(const QJsonObject& object)
    {
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    // Kept in call order, so a handler that runs twice or out of turn shows in the comparison.
    QStringList calls;
};

} // namespace

class tst_ServiceIntake : public QObject {
    Q_OBJECT

private slots:
    void readings_data();
    void readings();
    void routes();
    void failureLines_data();
    void failureLines();
};

void tst_ServiceIntake::readings_data()
{
    QTest::addColumn<ServiceMessage::Reading>("reading");
    QTest::addColumn<QByteArray>("payload");
    // The document as compact JSON, or the parser's error.
    QTest::addColumn<QString>("result");

    const auto asSent = ServiceMessage::AsSent;
    const auto emptyIsObject = ServiceMessage::EmptyIsObject;
    const auto text = ServiceMessage::TextUpToNul;
    // The explicit length keeps the NUL and the brace after it; built from the plain literal, the
    // array would stop at the NUL.
    const QByteArray afterNul("{\"a\":1}\0{", 9);
    // The invalid byte sits inside a string value, so only the UTF-8 check can reject it.
    const QByteArray notUtf8("{\"a\":\"\xff\"}");

    QTest::newRow("as sent: object") << asSent << QByteArray("{\"a\":1}") << "{\"a\":1}";
    QTest::newRow("as sent: array") << asSent << QByteArray("[1]") << "[1]";
    // AsSent gives no special meaning to an empty payload, so the parser rejects it.
    QTest::newRow("as sent: empty") << asSent << QByteArray() << "illegal value";
    QTest::newRow("as sent: after NUL") << asSent << afterNul << "garbage at the end of the document";
    QTest::newRow("as sent: not UTF-8") << asSent << notUtf8 << "invalid UTF8 string";
    QTest::newRow("empty is object: empty") << emptyIsObject << QByteArray() << "{}";
    // EmptyIsObject only rescues a payload that is entirely empty; a NUL in the middle is still
    // parsed as trailing garbage.
    QTest::newRow("empty is object: after NUL")
        << emptyIsObject << afterNul << "garbage at the end of the document";
    QTest::newRow("empty is object: garbage")
        << emptyIsObject << QByteArray("{nope") << "unterminated object";
    QTest::newRow("text: empty") << text << QByteArray() << "{}";
    // Cutting at a leading NUL leaves empty text, which this mode also reads as an empty object.
    QTest::newRow("text: NUL first") << text << QByteArray("\0{", 2) << "{}";
    QTest::newRow("text: after NUL") << text << afterNul << "{\"a\":1}";
    // Reading as text replaces the invalid byte instead of failing the parse.
    QTest::newRow("text: not UTF-8") << text << notUtf8 << "{\"a\":\"\xef\xbf\xbd\"}";
    // Only what precedes the NUL is parsed, so the error comes from the text "nope".
    QTest::newRow("text: garbage before NUL") << text << QByteArray("nope\0{}", 7) << "illegal value";
}

void tst_ServiceIntake::readings()
{
    QFETCH(ServiceMessage::Reading, reading);
    QFETCH(QByteArray, payload);
    QFETCH(QString, result);

    const ServiceMessage message(payload, reading);
    // A message is either a document with an empty error, or a null document carrying the parser's
    // message.
    if (message.isJson()) {
        QVERIFY(message.error().isEmpty());
        QCOMPARE(QString::fromUtf8(message.document().toJson(QJsonDocument::Compact)), result);
    } else {
        QVERIFY(message.document().isNull());
        QCOMPARE(message.error(), result);
    }
}

// A message goes to the handler of its exact topic below the base, whatever holds the base; a
// document that is no object gives an empty one; the first handler of a topic keeps it.
void tst_ServiceIntake::routes()
{
    Client client;
    ServiceIntake intake(QStringLiteral("oruv/probe"), ServiceMessage::EmptyIsObject,
        ServiceIntake::QuotingParserError, s_log);
    intake.on(QStringLiteral("/status"), &client, &Client::onBoth);
    intake.on(QStringLiteral("/audio"), &client, &Client::onObject);
    intake.on(QStringLiteral("/card/removed"), &client, &Client::onNothing);
    // Registered second for the same topic, so by the rule above it never runs.
    intake.on(QStringLiteral("/status"), &client, &Client::onNothing);

    LogCapture log;
    intake.receive("{\"service\":true}", QStringLiteral("oruv/probe/status"));
    intake.receive("[1,2]", QStringLiteral("oruv/probe/audio"));
    // An empty payload under EmptyIsObject parses as {}, so the handler that takes nothing still
    // runs.
    intake.receive(QByteArray(), QStringLiteral("oruv/probe/card/removed"));
    // A longer topic below a registered one is not an exact match and goes nowhere.
    intake.receive("{\"service\":true}", QStringLiteral("oruv/probe/status/get"));
    intake.receive("{\"service\":true}", QStringLiteral("x/oruv/probe/status"));
    // Outside the base even an unparsable payload stays silent, which the empty log below
    // confirms.
    intake.receive("{nope", QStringLiteral("elsewhere/status"));
    QCOMPARE(
        client.calls, (QStringList { "both oruv/probe/status {\"service\":true}", "object {}", "nothing" }));
    QVERIFY(log.lines().isEmpty());
}

void tst_ServiceIntake::failureLines_data()
{
    QTest::addColumn<ServiceMessage::Reading>("reading");
    QTest::addColumn<ServiceIntake::FailureLine>("failure");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("line");

    QTest::newRow("text quoted") << ServiceMessage::AsSent << ServiceIntake::QuotingText
                                 << QByteArray("{nope") << "[Probe] Failed to parse JSON message: {nope";
    QTest::newRow("empty text quoted") << ServiceMessage::AsSent << ServiceIntake::QuotingText << QByteArray()
                                       << "[Probe] Failed to parse JSON message: ";
    QTest::newRow("parser error") << ServiceMessage::EmptyIsObject << ServiceIntake::QuotingParserError
                                  << QByteArray("{nope")
                                  << "[Probe] Failed to parse JSON message: unterminated object";
    // Only the text before the NUL is quoted. The %2 in the topic has to appear unchanged in the
    // line.
    QTest::newRow("topic and text")
        << ServiceMessage::TextUpToNul << ServiceIntake::QuotingTopicAndText << QByteArray("nope\0{}", 7)
        << "[Probe] ERROR: Failed to parse JSON message (topic=oruv/probe/%2) :nope )";
    // Quoting keeps the first LogQuoteBytes bytes and then states the full size, here
    // LogQuoteBytes + 10.
    QTest::newRow("long text cut") << ServiceMessage::AsSent << ServiceIntake::QuotingText
                                   << QByteArray(LogQuoteBytes + 10, '{')
                                   << "[Probe] Failed to parse JSON message: " + QString(LogQuoteBytes, '{')
            + QStringLiteral("... (%1 bytes)").arg(LogQuoteBytes + 10);
}

// Each is written once, at critical level, after the client's prefix; nothing reaches a handler.
void tst_ServiceIntake::failureLines()
{
    QFETCH(ServiceMessage::Reading, reading);
    QFETCH(ServiceIntake::FailureLine, failure);
    QFETCH(QByteArray, payload);
    QFETCH(QString, line);

    Client client;
    ServiceIntake intake(QStringLiteral("oruv/probe"), reading, failure, s_log);
    intake.on(QStringLiteral("/%2"), &client, &Client::onNothing);
    LogCapture log;
    // The same text must also reach Qt's message output at critical level; the test fails if it
    // does not arrive.
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(line));
    intake.receive(payload, QStringLiteral("oruv/probe/%2"));
    // Exactly one line is written in total, and the next check shows it is the critical one.
    QCOMPARE(log.texts(), QStringList { line });
    QCOMPARE(log.texts(QtCriticalMsg), QStringList { line });
    QVERIFY(client.calls.isEmpty());
}

QTEST_GUILESS_MAIN(tst_ServiceIntake)
#include "tst_ServiceIntake.moc"
