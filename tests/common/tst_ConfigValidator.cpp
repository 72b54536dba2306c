#include "Common/ConfigValidator.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// One key of each kind, as the table of defaults gives them.
const QMap<QString, QVariant> Defaults {
    { QStringLiteral("mqtt/port"), 1883 },
    { QStringLiteral("mqtt/host"), QStringLiteral("localhost") },
    { QStringLiteral("mqtt/password"), QStringLiteral("") },
    { QStringLiteral("log/level"), 2 },
    { QStringLiteral("log/syslog"), true },
    { QStringLiteral("cameras/alpr1"), QStringLiteral("https://oruv:plox@127.0.0.11:8000") },
    { QStringLiteral("barrier/address"), QStringLiteral("tcp://localhost:502") },
    { QStringLiteral("topics/rfid"), QStringLiteral("oruv/rfid") },
};

QJsonValue json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

} // namespace

class tst_ConfigValidator : public QObject {
    Q_OBJECT

private slots:
    void check_data();
    void check();
    void refusedEntriesLeaveTheRest();
    void baseTopicIsATopic();
};

void tst_ConfigValidator::check_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("reason"); // empty: taken

    const QString text4096(ConfigValidator::MaxTextLength, QLatin1Char('h'));

    QTest::newRow("unknown key") << "evil/anything" << json("\"goes\"") << "not a configuration key";
    QTest::newRow("unknown entry of a known section")
        << "mqtt/evil" << json("1") << "not a configuration key";

    QTest::newRow("port") << "mqtt/port" << json("1884") << "";
    QTest::newRow("port as the file gives it") << "mqtt/port" << json("\"1884\"") << "";
    QTest::newRow("lowest port") << "mqtt/port" << json("1") << "";
    QTest::newRow("highest port") << "mqtt/port" << json("65535") << "";
    QTest::newRow("port 0") << "mqtt/port" << json("0") << "port outside 1-65535";
    QTest::newRow("port 65536") << "mqtt/port" << json("65536") << "port outside 1-65535";
    QTest::newRow("negative port") << "mqtt/port" << json("-1883") << "port outside 1-65535";
    QTest::newRow("port as words") << "mqtt/port" << json("\"one\"") << "not a whole number";

    QTest::newRow("number") << "log/level" << json("3") << "";
    QTest::newRow("number as text") << "log/level" << json("\"3\"") << "";
    QTest::newRow("number given text") << "log/level" << json("\"verbose\"") << "not a whole number";
    QTest::newRow("number given a fraction") << "log/level" << json("2.5") << "not a whole number";
    QTest::newRow("number beyond int") << "log/level" << json("4294967296") << "not a whole number";
    QTest::newRow("number given a flag") << "log/level" << json("true") << "not a whole number";
    QTest::newRow("number given an object") << "log/level" << json("{\"a\": 1}") << "not a whole number";

    QTest::newRow("flag") << "log/syslog" << json("false") << "";
    QTest::newRow("flag as the file gives it") << "log/syslog" << json("\"True\"") << "";
    QTest::newRow("flag given an object") << "log/syslog" << json("{\"a\": 1}") << "not true or false";
    QTest::newRow("flag given a number") << "log/syslog" << json("1") << "not true or false";
    QTest::newRow("flag given text") << "log/syslog" << json("\"yes\"") << "not true or false";

    QTest::newRow("text") << "mqtt/host" << json("\"broker.local\"") << "";
    QTest::newRow("empty text") << "mqtt/password" << json("\"\"") << "";
    QTest::newRow("text at the limit") << "mqtt/host" << QJsonValue(text4096) << "";
    QTest::newRow("text over the limit")
        << "mqtt/host" << QJsonValue(text4096 + QLatin1Char('h')) << "text longer than 4096 characters";
    QTest::newRow("8 MiB text") << "mqtt/password" << QJsonValue(QString(8 * 1024 * 1024, QLatin1Char('p')))
                                << "text longer than 4096 characters";
    QTest::newRow("digits for a text") << "mqtt/password" << json("1234") << "";
    QTest::newRow("text given an array") << "mqtt/host" << json("[\"a\"]") << "not a text";
    QTest::newRow("text given a flag") << "mqtt/host" << json("true") << "not a text";
    QTest::newRow("text given null") << "mqtt/host" << json("null") << "not a text";
    QTest::newRow("no broker host") << "mqtt/host" << json("\"\"") << "empty";

    QTest::newRow("device topic") << "topics/rfid" << json("\"site/rfid\"") << "";
    QTest::newRow("no device topic") << "topics/rfid" << json("\"\"") << "empty";
    QTest::newRow("multi-level wildcard") << "topics/rfid" << json("\"oruv/#\"") << "not a topic";
    QTest::newRow("single-level wildcard") << "topics/rfid" << json("\"oruv/+/rfid\"") << "not a topic";
    QTest::newRow("NUL in a topic") << "topics/rfid" << json("\"oruv\\u0000rfid\"") << "not a topic";

    QTest::newRow("url") << "cameras/alpr1" << json("\"https://oruv:plox@127.0.0.12:8001\"") << "";
    QTest::newRow("url without port") << "cameras/alpr1" << json("\"https://127.0.0.12\"") << "";
    QTest::newRow("url emptied") << "cameras/alpr1" << json("\"\"") << "";
    QTest::newRow("url with port 0") << "cameras/alpr1" << json("\"https://oruv:plox@127.0.0.12:0\"")
                                     << "port outside 1-65535";
    QTest::newRow("url with port 70000")
        << "barrier/address" << json("\"tcp://localhost:70000\"") << "port outside 1-65535";
    QTest::newRow("url with a word for port")
        << "barrier/address" << json("\"tcp://localhost:http\"") << "port outside 1-65535";
    QTest::newRow("url, a colon in the password only")
        << "cameras/alpr1" << json("\"https://oruv:a:b@127.0.0.12\"") << "";
    QTest::newRow("url, IPv6 host") << "barrier/address" << json("\"tcp://[::1]:502\"") << "";
    QTest::newRow("url, IPv6 host, port 0")
        << "barrier/address" << json("\"tcp://[::1]:0\"") << "port outside 1-65535";
}

void tst_ConfigValidator::check()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QString, reason);

    QCOMPARE(ConfigValidator(Defaults).check(key, value), reason);
}

void tst_ConfigValidator::refusedEntriesLeaveTheRest()
{
    const QJsonObject json = QJsonDocument::fromJson(R"({
        "evil": {"anything": "goes"},
        "mqtt": {"port": 1, "host": ["x"], "password": "s3cret", "base": "oruv/ui"},
        "log": {"level": 3, "syslog": {"a": 1}},
        "cameras": "not a section"
    })")
                                 .object();

    QList<ConfigValidator::Refusal> refused;
    const QJsonObject accepted = ConfigValidator(Defaults).accepted(json, &refused);

    // The port 1 is a port: taken, with the rest of the good entries.
    QCOMPARE(accepted,
        QJsonDocument::fromJson(R"({
        "mqtt": {"port": 1, "password": "s3cret"},
        "log": {"level": 3}
    })")
            .object());
    QStringList keys;
    for (const ConfigValidator::Refusal& refusal : refused) {
        keys << refusal.key;
        QVERIFY(!refusal.reason.isEmpty());
    }
    keys.sort();
    QCOMPARE(keys, QStringList({ "cameras", "evil/anything", "log/syslog", "mqtt/base", "mqtt/host" }));
}

void tst_ConfigValidator::baseTopicIsATopic()
{
    QMap<QString, QVariant> defaults = Defaults;
    defaults.insert(QStringLiteral("mqtt/base"), QStringLiteral("oruv/ui"));
    const ConfigValidator validator(defaults);
    QCOMPARE(validator.check(QStringLiteral("mqtt/base"), json("\"site/lane1\"")), QString());
    QCOMPARE(validator.check(QStringLiteral("mqtt/base"), json("\"\"")), QStringLiteral("empty"));
    QCOMPARE(validator.check(QStringLiteral("mqtt/base"), json("\"site/#\"")), QStringLiteral("not a topic"));
}

QTEST_MAIN(tst_ConfigValidator)
#include "tst_ConfigValidator.moc"
