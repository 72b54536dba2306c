#include "Common/ConfigValidator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

// Keys a store holds: those of the defaults table.
QStringList storedKeys()
{
    return ConfigKeys::defaults().keys();
}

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
    void everyDefaultPassesItsOwnCheck();
    void otherKeysAreStoredAsTheyCome_data();
    void otherKeysAreStoredAsTheyCome();
    void otherKeysTakeBoundedPlaces_data();
    void otherKeysTakeBoundedPlaces();
    void refusalsMakeOneLine_data();
    void refusalsMakeOneLine();
};

void tst_ConfigValidator::check_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("reason"); // empty: taken

    const QString text4096(ConfigValidator::MaxTextLength, QLatin1Char('h'));

    const QString other4096(ConfigValidator::MaxTextLength - 4, QLatin1Char('o')); // ["..."]

    // Keys the program does not read: stored as they come, bounded.
    QTest::newRow("unknown key") << "evil/anything" << json("\"goes\"") << "";
    QTest::newRow("unknown entry of a known section") << "mqtt/evil" << json("1") << "";
    QTest::newRow("unknown key, a flag") << "evil/flag" << json("false") << "";
    QTest::newRow("unknown key, an object") << "evil/object" << json("{\"anything\": [1, \"goes\"]}") << "";
    QTest::newRow("unknown key, text at the limit") << "evil/text" << QJsonValue(text4096) << "";
    QTest::newRow("unknown key, text over the limit")
        << "evil/text" << QJsonValue(text4096 + QLatin1Char('o')) << "text longer than 4096 characters";
    // An object or array counts by its compact JSON text.
    QTest::newRow("unknown key, array at the limit")
        << "evil/array" << QJsonValue(QJsonArray { QJsonValue(other4096) }) << "";
    QTest::newRow("unknown key, array over the limit")
        << "evil/array" << QJsonValue(QJsonArray { QJsonValue(other4096 + QLatin1Char('o')) })
        << "text longer than 4096 characters";
    QTest::newRow("unknown key, null") << "evil/nothing" << json("null") << "no value";
    QTest::newRow("key at the length limit")
        << QStringLiteral("evil/") + QString(ConfigValidator::MaxKeyLength - 5, QLatin1Char('k')) << json("1")
        << "";
    QTest::newRow("key over the length limit")
        << QStringLiteral("evil/") + QString(ConfigValidator::MaxKeyLength - 4, QLatin1Char('k')) << json("1")
        << "key longer than 256 characters";
    QTest::newRow("key over the length limit, known section")
        << QStringLiteral("mqtt/") + QString(ConfigValidator::MaxKeyLength, QLatin1Char('k')) << json("1")
        << "key longer than 256 characters";
    QTest::newRow("empty name") << "evil/" << json("1") << "malformed key";
    QTest::newRow("empty section") << "/anything" << json("1") << "malformed key";
    QTest::newRow("backslash") << "evil/any\\thing" << json("1") << "malformed key";

    // The update client's topic: read by the terminal, without a default.
    QTest::newRow("update topic") << "topics/update" << json("\"oruv/update\"") << "";
    QTest::newRow("update topic with a wildcard") << "topics/update" << json("\"oruv/#\"") << "not a topic";
    QTest::newRow("no update topic") << "topics/update" << json("\"\"") << "empty";
    QTest::newRow("update topic given a number") << "topics/update" << json("{\"a\": 1}") << "not a text";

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

    QCOMPARE(ConfigValidator::check(key, value), reason);
}

void tst_ConfigValidator::refusedEntriesLeaveTheRest()
{
    const QJsonObject json = QJsonDocument::fromJson(R"({
        "evil": {"anything": "goes", "nested": {"b": [1, 2], "a": null}},
        "mqtt": {"port": 1, "host": ["x"], "password": "s3cret", "base": "oruv/#"},
        "log": {"level": 3, "syslog": {"a": 1}},
        "cameras": "not a section"
    })")
                                 .object();

    QList<ConfigValidator::Refusal> refused;
    const QJsonObject accepted = ConfigValidator(storedKeys()).accepted(json, &refused);

    // The port 1 is a port: taken, with the rest of the good entries; an object the terminal does
    // not read is taken as its compact JSON text.
    QCOMPARE(accepted,
        QJsonDocument::fromJson(R"({
        "evil": {"anything": "goes", "nested": "{\"a\":null,\"b\":[1,2]}"},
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
    QCOMPARE(keys, QStringList({ "cameras", "log/syslog", "mqtt/base", "mqtt/host" }));
}

void tst_ConfigValidator::baseTopicIsATopic()
{
    QCOMPARE(ConfigValidator::check(QStringLiteral("mqtt/base"), json("\"site/lane1\"")), QString());
    QCOMPARE(ConfigValidator::check(QStringLiteral("mqtt/base"), json("\"\"")), QStringLiteral("empty"));
    QCOMPARE(ConfigValidator::check(QStringLiteral("mqtt/base"), json("\"site/#\"")),
        QStringLiteral("not a topic"));
}

// The defaults are what a new file holds and what a peer may send back unchanged.
void tst_ConfigValidator::everyDefaultPassesItsOwnCheck()
{
    const QMap<QString, QVariant> defaults = ConfigKeys::defaults();
    QCOMPARE(defaults.size(), 50);
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it) {
        const QString reason = ConfigValidator::check(it.key(), QJsonValue::fromVariant(it.value()));
        QVERIFY2(reason.isEmpty(), qPrintable(it.key() + QStringLiteral(" : ") + reason));
        // And in the text form the file gives it.
        QVERIFY2(ConfigValidator::check(it.key(), QJsonValue(it.value().toString())).isEmpty(),
            qPrintable(it.key()));
    }
}

void tst_ConfigValidator::otherKeysAreStoredAsTheyCome_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QJsonValue>("stored");

    QTest::newRow("text") << json("\"goes\"") << json("\"goes\"");
    QTest::newRow("number") << json("2.5") << json("2.5");
    QTest::newRow("flag") << json("true") << json("true");
    QTest::newRow("object") << json(R"({"b": 1, "a": {"x": "y"}})")
                            << QJsonValue(QStringLiteral(R"({"a":{"x":"y"},"b":1})"));
    QTest::newRow("array") << json(R"([1, "two", null])") << QJsonValue(QStringLiteral(R"([1,"two",null])"));
}

void tst_ConfigValidator::otherKeysAreStoredAsTheyCome()
{
    QFETCH(QJsonValue, value);
    QFETCH(QJsonValue, stored);

    QList<ConfigValidator::Refusal> refused;
    const QList<ConfigValidator::Entry> entry { { QStringLiteral("evil/anything"), value } };
    const QList<ConfigValidator::Entry> accepted = ConfigValidator(storedKeys()).accepted(entry, &refused);
    QVERIFY(refused.isEmpty());
    QCOMPARE(accepted.size(), 1);
    QCOMPARE(accepted.first().key, QStringLiteral("evil/anything"));
    QCOMPARE(accepted.first().value, stored);
}

void tst_ConfigValidator::otherKeysTakeBoundedPlaces_data()
{
    QTest::addColumn<int>("held"); // keys the terminal does not read, in the store already
    QTest::addColumn<int>("sent"); // new ones in one message
    QTest::addColumn<int>("taken");

    QTest::newRow("none held, 80 sent") << 0 << 80 << 64;
    QTest::newRow("none held, 64 sent") << 0 << 64 << 64;
    QTest::newRow("60 held, 10 sent") << 60 << 10 << 4;
    QTest::newRow("64 held, 1 sent") << 64 << 1 << 0;
    // Kept from the file, all of them; none is added.
    QTest::newRow("70 held, 1 sent") << 70 << 1 << 0;
}

void tst_ConfigValidator::otherKeysTakeBoundedPlaces()
{
    QFETCH(int, held);
    QFETCH(int, sent);
    QFETCH(int, taken);

    QStringList stored = storedKeys();
    for (int i = 0; i < held; ++i)
        stored << QStringLiteral("held/k%1").arg(i, 3, 10, QLatin1Char('0'));
    QList<ConfigValidator::Entry> entries;
    for (int i = 0; i < sent; ++i)
        entries.append({ QStringLiteral("new/k%1").arg(i, 3, 10, QLatin1Char('0')), QJsonValue(i) });
    // Keys held already, and keys the terminal reads, take no new place.
    entries.append({ QStringLiteral("mqtt/port"), QJsonValue(1884) });
    if (held > 0)
        entries.append({ QStringLiteral("held/k000"), QJsonValue(QStringLiteral("changed")) });
    // A key given twice takes one place.
    if (sent > 0)
        entries.append({ QStringLiteral("new/k000"), QJsonValue(-1) });

    ConfigValidator validator(stored);
    QList<ConfigValidator::Refusal> refused;
    const QList<ConfigValidator::Entry> accepted = validator.accepted(entries, &refused);

    QStringList acceptedKeys;
    for (const ConfigValidator::Entry& entry : accepted)
        acceptedKeys << entry.key;
    for (int i = 0; i < sent; ++i) {
        const QString key = QStringLiteral("new/k%1").arg(i, 3, 10, QLatin1Char('0'));
        QCOMPARE(acceptedKeys.contains(key), i < taken);
    }
    QVERIFY(acceptedKeys.contains(QStringLiteral("mqtt/port")));
    QCOMPARE(acceptedKeys.contains(QStringLiteral("held/k000")), held > 0);
    QCOMPARE(acceptedKeys.count(QStringLiteral("new/k000")), taken > 0 ? 2 : 0);
    QCOMPARE(refused.size(), (sent - taken) + (sent > 0 && taken == 0 ? 1 : 0));
    for (const ConfigValidator::Refusal& refusal : refused)
        QCOMPARE(refusal.reason, QStringLiteral("64 unknown keys stored already"));

    // The places taken stay taken for the next message through the same judge.
    const QList<ConfigValidator::Entry> later { { QStringLiteral("later/key"), QJsonValue(1) } };
    const QList<ConfigValidator::Entry> more = validator.accepted(later, &refused);
    QCOMPARE(more.size(), held + taken < ConfigValidator::MaxOtherKeys ? 1 : 0);
}

void tst_ConfigValidator::refusalsMakeOneLine_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("line");

    QTest::newRow("one") << 1 << "Configuration entries refused : 1 : k/0 (r0)";
    QTest::newRow("five")
        << 5 << "Configuration entries refused : 5 : k/0 (r0), k/1 (r1), k/2 (r2), k/3 (r3), k/4 (r4)";
    QTest::newRow("ten thousand") << 10000
                                  << "Configuration entries refused : 10000 : k/0 (r0), k/1 (r1), k/2 (r2), "
                                     "k/3 (r3), k/4 (r4) and 9995 more";
}

void tst_ConfigValidator::refusalsMakeOneLine()
{
    QFETCH(int, count);
    QFETCH(QString, line);

    QList<ConfigValidator::Refusal> refused;
    for (int i = 0; i < count; ++i)
        refused.append({ QStringLiteral("k/%1").arg(i), QStringLiteral("r%1").arg(i) });
    QCOMPARE(ConfigValidator::refusalText(refused), line);
}

QTEST_MAIN(tst_ConfigValidator)
#include "tst_ConfigValidator.moc"
