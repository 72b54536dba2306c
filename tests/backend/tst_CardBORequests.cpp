#include "backend/CardBORig.h"

#include "Common/LogQuote.h"
#include "support/RemoteConfigTable.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>

using Backend::CardBO;
using Route = BackOffice::Route;
using Failure = BackOffice::Failure;

namespace {

QString isoUtc(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODate);
}

// Dates the configuration file an hour back, as a store that was last changed long ago.
bool ageConfigFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite)
        && file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
}

} // namespace

// What the requests carry and what the answers change.
class tst_CardBORequests : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void heartbeatContent();
    void deviceStatus_data();
    void deviceStatus();
    void cardLevel_data();
    void cardLevel();
    void configurationFromAnswer();
    void configurationNotNewer();
    void configurationEntryRefused_data();
    void configurationEntryRefused();
    void configurationFollowsTheStoreRules_data();
    void configurationFollowsTheStoreRules();
    void manyRefusalsMakeOneLine();
    void blacklistUpdate();
    void largeBlacklist();
    void blacklistDownloadFails_data();
    void blacklistDownloadFails();
    void blacklistNotStored();
    void dataUpdate();
    void dataNotStored();
    void malformedData();
    void softwareUpdate_data();
    void softwareUpdate();
    void progress_data();
    void progress();
    void malformedHeartbeatAnswer_data();
    void malformedHeartbeatAnswer();

private:
    std::unique_ptr<CardBORig> m_rig;
};

void tst_CardBORequests::initTestCase()
{
    QVERIFY2(TestCertificates::instance().isValid(), qPrintable(TestCertificates::instance().error()));
}

void tst_CardBORequests::init()
{
    m_rig = std::make_unique<CardBORig>();
    QVERIFY(m_rig->setUp());
}

void tst_CardBORequests::cleanup()
{
    m_rig.reset();
}

void tst_CardBORequests::heartbeatContent()
{
    // Two pending transactions make the count: not one already sent, nor one held back while its
    // vehicle's session is open.
    for (int i = 0; i < 3; ++i) {
        auto trans = Backend::Transaction::create(
            Backend::Transaction::Scan, "ZT-000123", QString("04AB%1").arg(i), "");
        QVERIFY(m_rig->database->transAdd(trans));
        if (i == 2) {
            trans->sendDetails().status = "OK";
            QVERIFY(m_rig->database->transUpdate(trans));
        }
    }
    m_rig->cardBO->holdTransaction(
        Backend::Transaction::create(Backend::Transaction::Issuance, "ZT-000123", "04AB9", ""));
    QCOMPARE(m_rig->database->transCount("PENDING"), 3);
    m_rig->database->setParam("blacklistVer", "bl-7");
    m_rig->backOffice.setHeartbeatAnswer({ { "blacklistVersion", "bl-7" } });
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    QVERIFY(m_rig->goOnline());

    const QJsonObject body = BackOffice::bodyOf(m_rig->backOffice.lastRequest(Route::Heartbeat));
    QCOMPARE(body.keys().size(), 11);
    const QString reportTime = body.value("reportTime").toString();
    QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(reportTime).hasMatch(),
        qPrintable(reportTime));
    const QDateTime reported = QDateTime::fromString(reportTime, Qt::ISODate);
    QVERIFY(reported >= before && reported <= QDateTime::currentDateTimeUtc());
    QCOMPARE(body.value("deviceSerial").toString(), QString("ZT-000123"));
    QCOMPARE(body.value("softwareVersion").toString(), QString("1.4.0"));
    QCOMPARE(body.value("blacklistVersion").toString(), QString("bl-7"));
    QCOMPARE(body.value("cardLevel").toString(), QString("OK"));
    QVERIFY(body.value("pendingTransactions").isDouble());
    QCOMPARE(body.value("pendingTransactions").toInt(), 2);
    QVERIFY(body.value("uptimeSec").isDouble());
    QCOMPARE(body.value("uptimeSec").toInt(), 98765);
    QCOMPARE(body.value("network").toObject(),
        (QJsonObject { { "ipv4", "10.20.30.40" }, { "gway", "10.20.30.1" },
            { "dns", QJsonArray { "10.20.30.2", "10.20.30.3" } } }));
    QCOMPARE(body.value("configUpdatedAt").toString(), isoUtc(m_rig->config->lastModified()));
    QVERIFY(body.value("configUpdatedAt").toString().endsWith("Z"));

    const QJsonArray status = body.value("status").toArray();
    QCOMPARE(status.size(), 4);
    const QStringList names { "RFID", "Dispenser", "Barrier", "NTP" };
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(status.at(i).toObject(),
            (QJsonObject { { "name", names.at(i) }, { "status", "OK" }, { "statusText", "OK" } }));
    }

    // Only the reported keys, in the store's order, typed by their values.
    const QJsonArray config = body.value("config").toArray();
    QStringList keys;
    for (const QJsonValue& entry : config)
        keys.append(entry.toObject().value("name").toString());
    QCOMPARE(keys,
        (QStringList { "barrier/address", "barrier/retries", "barrier/timeout", "barrier/unitId",
            "cameras/alpr1", "cameras/numberOfRetries", "card-bo/hbIntervalSec", "card-bo/hbPolicy",
            "terminal/collectTimeoutSec" }));
    QCOMPARE(config.at(0).toObject(),
        (QJsonObject {
            { "name", "barrier/address" }, { "type", "STR" }, { "value", "tcp://localhost:502" } }));
    QCOMPARE(config.at(1).toObject(),
        (QJsonObject { { "name", "barrier/retries" }, { "type", "NUM" }, { "value", 3 } }));
    QCOMPARE(config.at(4).toObject().value("value").toString(), QString("https://oruv:plox@127.0.0.11:8000"));
    QCOMPARE(config.at(7).toObject(),
        (QJsonObject { { "name", "card-bo/hbPolicy" }, { "type", "STR" }, { "value", "on-change" } }));
}

void tst_CardBORequests::deviceStatus_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("text");

    QTest::newRow("rfid") << "rfid" << 0 << "ERROR"
                          << "Service is offline";
    QTest::newRow("dispenser") << "dispenser" << 1 << "ERROR"
                               << "Dispenser is inactive";
    QTest::newRow("barrier") << "barrier" << 2 << "ERROR"
                             << "Disconnected";
    QTest::newRow("ntp") << "ntp" << 3 << "WARNING"
                         << "Clock not synchronized";
}

void tst_CardBORequests::deviceStatus()
{
    QFETCH(QString, device);
    QFETCH(int, index);
    QFETCH(QString, status);
    QFETCH(QString, text);

    Backend::Heartbeat::Status& terminal = m_rig->terminal.state;
    terminal.rfidError = "Service is offline";
    terminal.barrierReason = "Disconnected";
    if (device == "rfid")
        terminal.rfidActive = false;
    else if (device == "dispenser")
        terminal.dispenserActive = false;
    else if (device == "barrier")
        terminal.barrierActive = false;
    else
        terminal.ntpSynced = false;
    QVERIFY(m_rig->goOnline());

    const QJsonArray entries
        = BackOffice::bodyOf(m_rig->backOffice.lastRequest(Route::Heartbeat)).value("status").toArray();
    QCOMPARE(entries.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        QCOMPARE(entry.value("status").toString(), i == index ? status : QString("OK"));
        QCOMPARE(entry.value("statusText").toString(), i == index ? text : QString("OK"));
    }
}

void tst_CardBORequests::cardLevel_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("reported");

    QTest::newRow("none") << ""
                          << "EMPTY";
    QTest::newRow("missing") << "missing"
                             << "EMPTY";
    QTest::newRow("empty") << "empty"
                           << "EMPTY";
    QTest::newRow("reserve") << "reserve"
                             << "LOW";
    QTest::newRow("normal") << "normal"
                            << "OK";
    QTest::newRow("full") << "full"
                          << "FULL";
    QTest::newRow("other") << "Full"
                           << "";
}

void tst_CardBORequests::cardLevel()
{
    QFETCH(QString, level);
    QFETCH(QString, reported);

    m_rig->terminal.state.cardLevel = level;
    QVERIFY(m_rig->goOnline());
    const QJsonObject body = BackOffice::bodyOf(m_rig->backOffice.lastRequest(Route::Heartbeat));
    QVERIFY(body.value("cardLevel").isString());
    QCOMPARE(body.value("cardLevel").toString(), reported);
}

void tst_CardBORequests::configurationFromAnswer()
{
    Config& config = *m_rig->config;
    QVERIFY(ageConfigFile(m_rig->env.configPath()));
    const QDateTime local = config.lastModified();
    QVERIFY(local.isValid());
    QVERIFY(local < QDateTime::currentDateTime().addSecs(-3000));
    m_rig->backOffice.setHeartbeatAnswer({
        { "configUpdatedAt", isoUtc(local.addSecs(1)) },
        { "config",
            QJsonArray { QJsonObject { { "name", "cameras/numberOfRetries" }, { "value", 5 } },
                QJsonObject { { "name", "card-bo/hbPolicy" }, { "value", "always" } },
                QJsonObject {
                    { "name", "cameras/alpr1" }, { "value", "https://oruv:n3wpass@127.0.0.11:8000" } },
                42, QJsonObject { { "value", 1 } }, QJsonObject { { "name", "" }, { "value", 1 } },
                QJsonObject { { "name", "barrier/timeout" }, { "value", QJsonArray { 1 } } } } },
    });
    LogCapture log;
    QSignalSpy changes(&config, &Config::configChanged);
    QVERIFY(m_rig->goOnline());

    QCOMPARE(config.get("cameras/numberOfRetries").toInt(), 5);
    QCOMPARE(config.get("card-bo/hbPolicy").toString(), QString("always"));
    QCOMPARE(config.get("barrier/timeout").toInt(), 1000);
    // All at once: one change told, one rewrite of the file, however long the list.
    QCOMPARE(changes.count(), 1);
    const auto told = changes.first().first().value<QMap<QString, QVariant>>();
    QCOMPARE(told.keys(), (QStringList { "cameras/alpr1", "cameras/numberOfRetries", "card-bo/hbPolicy" }));
    const QStringList warnings = cardBOLines(log, QtWarningMsg);
    QCOMPARE(warnings.filter("WARN: New configuration received (backend=").size(), 1);
    QVERIFY(warnings.contains(
        QString("WARN: New configuration received (backend=%1, local=%2)")
            .arg(local.addSecs(1).toLocalTime().toString(Qt::ISODate), local.toString(Qt::ISODate))));
    // A back-office key among the changes re-applies the client settings.
    QVERIFY(warnings.contains("WARN: Configuration changed. Applying."));
    QVERIFY(cardBOLines(log, QtInfoMsg).contains("  card-bo/hbPolicy : always"));
    // Passwords of the received configuration stay out of the client's lines.
    for (const QString& line : cardBOLines(log))
        QVERIFY2(!line.contains("n3wpass"), qPrintable(line));

    // The store is now newer than the server's configuration: the next answers apply nothing.
    const int applied = changes.count();
    const int heartbeats = m_rig->backOffice.count(Route::Heartbeat);
    QTRY_VERIFY_WITH_TIMEOUT(m_rig->backOffice.count(Route::Heartbeat) >= heartbeats + 1, TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(cardBOLines(log, QtInfoMsg).filter("Heartbeat response received").size(),
        heartbeats + 1, TestTime::step());
    QCOMPARE(changes.count(), applied);
    QCOMPARE(cardBOLines(log, QtWarningMsg).filter("WARN: New configuration received").size(), 1);
}

void tst_CardBORequests::configurationNotNewer()
{
    Config& config = *m_rig->config;
    const QDateTime local = config.lastModified();
    m_rig->backOffice.setHeartbeatAnswer({
        { "configUpdatedAt", isoUtc(local) },
        { "config", QJsonArray { QJsonObject { { "name", "cameras/numberOfRetries" }, { "value", 9 } } } },
    });
    LogCapture log;
    QSignalSpy changes(&config, &Config::configChanged);
    QVERIFY(m_rig->goOnline());
    QCOMPARE(changes.count(), 0);
    QCOMPARE(config.get("cameras/numberOfRetries").toInt(), 3);
    QVERIFY(cardBOLines(log, QtWarningMsg).filter("New configuration received").isEmpty());
}

void tst_CardBORequests::configurationEntryRefused_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");

    QTest::newRow("words for a number") << "terminal/collectTimeoutSec" << QJsonValue("one minute");
    QTest::newRow("fraction for a number") << "barrier/timeout" << QJsonValue(2.5);
    QTest::newRow("words for a flag") << "card-bo/ignoreSslErrors" << QJsonValue("maybe");
    QTest::newRow("list for a text") << "card-bo/hbPolicy" << QJsonValue(QJsonArray { "always" });
    QTest::newRow("overlong text") << "card-bo/hbPolicy" << QJsonValue(QString(5000, QLatin1Char('a')));
    QTest::newRow("port beyond range") << "cameras/alpr1" << QJsonValue("https://oruv:plox@127.0.0.11:70000");
    QTest::newRow("unknown key, overlong text")
        << "cameras/alpr9" << QJsonValue(QString(5000, QLatin1Char('a')));
    QTest::newRow("unknown key, no value") << "cameras/alpr9" << QJsonValue();
}

void tst_CardBORequests::configurationEntryRefused()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);

    Config& config = *m_rig->config;
    QVERIFY(ageConfigFile(m_rig->env.configPath()));
    const QVariant before = config.get(key);
    const bool known = config.keys().contains(key);
    m_rig->backOffice.setHeartbeatAnswer({
        { "configUpdatedAt", isoUtc(config.lastModified().addSecs(1)) },
        { "config",
            QJsonArray { QJsonObject { { "name", key }, { "value", value } },
                QJsonObject { { "name", "cameras/numberOfRetries" }, { "value", 5 } } } },
    });
    LogCapture log;
    QSignalSpy changes(&config, &Config::configChanged);
    QVERIFY(m_rig->goOnline());

    // The usable entry beside it is applied; the refused one leaves the store as it was.
    QCOMPARE(changes.count(), 1);
    const QStringList applied { "cameras/numberOfRetries" };
    QCOMPARE(changes.first().first().toMap().keys(), applied);
    QCOMPARE(config.get(key), before);
    QCOMPARE(config.keys().contains(key), known);
    QCOMPARE(cardBOLines(log, QtWarningMsg)
                 .filter("WARN: Configuration entries refused : 1 : " + key + " (")
                 .size(),
        1);

    // Nor does it come back in the next heartbeat's configuration.
    const int heartbeats = m_rig->backOffice.count(Route::Heartbeat);
    QTRY_VERIFY_WITH_TIMEOUT(m_rig->backOffice.count(Route::Heartbeat) > heartbeats, TestTime::step());
    const QJsonObject body = BackOffice::bodyOf(m_rig->backOffice.lastRequest(Route::Heartbeat));
    for (const QJsonValue& entry : body.value("config").toArray()) {
        if (entry.toObject().value("name").toString() == key)
            QCOMPARE(
                entry.toObject().value("value").toVariant(), QJsonValue::fromVariant(before).toVariant());
    }
}

void tst_CardBORequests::configurationFollowsTheStoreRules_data()
{
    RemoteConfigTable::addData();
}

void tst_CardBORequests::configurationFollowsTheStoreRules()
{
    Config& config = *m_rig->config;
    QVERIFY(ageConfigFile(m_rig->env.configPath()));
    const QMap<QString, QVariant> before = RemoteConfigTable::refusedValues(config);
    m_rig->backOffice.setHeartbeatAnswer({
        { "configUpdatedAt", isoUtc(config.lastModified().addSecs(1)) },
        { "config", RemoteConfigTable::entries() },
    });
    LogCapture log;
    QSignalSpy changes(&config, &Config::configChanged);
    QVERIFY(m_rig->goOnline());

    // Announced in one change, and listed where the store publishes its configuration.
    QCOMPARE(changes.count(), 1);
    const QString faults
        = RemoteConfigTable::mismatch(config, config.toJson(), before, cardBOLines(log, QtWarningMsg));
    QVERIFY2(faults.isEmpty(), qPrintable(faults));
}

// A back office that sends thousands of unusable entries costs one warning line per answer, not
// one per entry.
void tst_CardBORequests::manyRefusalsMakeOneLine()
{
    Config& config = *m_rig->config;
    QVERIFY(ageConfigFile(m_rig->env.configPath()));
    QJsonArray entries;
    for (int i = 0; i < 10000; ++i)
        entries.append(QJsonObject { { "name", QString("site/name%1").arg(i) }, { "value", i } });
    entries.append(QJsonObject { { "value", 1 } });
    m_rig->backOffice.setHeartbeatAnswer({
        { "configUpdatedAt", isoUtc(config.lastModified().addSecs(1)) },
        { "config", entries },
    });
    LogCapture log;
    QVERIFY(m_rig->goOnline());

    const QStringList lines = cardBOLines(log, QtWarningMsg).filter("Configuration entries refused");
    QCOMPARE(lines,
        QStringList {
            "WARN: Configuration entries refused : 9937 : site/name64 (64 unknown keys stored "
            "already), site/name65 (64 unknown keys stored already), site/name66 (64 unknown keys "
            "stored already), site/name67 (64 unknown keys stored already), site/name68 (64 unknown "
            "keys stored already) and 9932 more" });
    QVERIFY(config.keys().contains("site/name63"));
    QVERIFY(!config.keys().contains("site/name64"));
}

void tst_CardBORequests::blacklistUpdate()
{
    Backend::Database& database = *m_rig->database;
    BackOffice& backOffice = m_rig->backOffice;
    database.blacklistAdd("04DEAD");
    database.blacklistAdd("04BEEF");
    database.setParam("blacklistVer", "v1");
    backOffice.setHeartbeatAnswer({ { "blacklistVersion", "v2" } });
    backOffice.setBlacklist({ "04A1", "04B2", 7, "" }, { "04DEAD" });
    LogCapture log;
    QVERIFY(m_rig->goOnline());

    QTRY_COMPARE_WITH_TIMEOUT(m_rig->cardBO->blacklisVer(), QString("v2"), TestTime::step());
    QCOMPARE(backOffice.count(Route::Blacklist), 1);
    const TlsServer::Request request = backOffice.lastRequest(Route::Blacklist);
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(BackOffice::queryOf(request).queryItemValue("after"), QString("v2"));
    QVERIFY(database.isBlacklisted("04A1"));
    QVERIFY(database.isBlacklisted("04B2"));
    QVERIFY(database.isBlacklisted("7"));
    QVERIFY(!database.isBlacklisted(""));
    QVERIFY(!database.isBlacklisted("04DEAD"));
    QVERIFY(database.isBlacklisted("04BEEF"));
    QVERIFY(cardBOLines(log, QtWarningMsg).contains("WARN: New blacklist version available : v2 "));
    QVERIFY(cardBOLines(log, QtInfoMsg).contains("New blacklist avaliable : v2"));
    QVERIFY(cardBOLines(log, QtInfoMsg).contains("Update Blacklist response received : status=200"));

    // The same version again asks for nothing.
    const int heartbeats = backOffice.count(Route::Heartbeat);
    QTRY_VERIFY_WITH_TIMEOUT(backOffice.count(Route::Heartbeat) >= heartbeats + 2, TestTime::step());
    QCOMPARE(backOffice.count(Route::Blacklist), 1);

    // A direct download without a version sends no query.
    QSignalSpy done(&backOffice, &BackOffice::requestReceived);
    m_rig->cardBO->updateBlacklist(QString());
    QTRY_COMPARE_WITH_TIMEOUT(backOffice.count(Route::Blacklist), 2, TestTime::step());
    QVERIFY(backOffice.lastRequest(Route::Blacklist).query.isEmpty());
}

void tst_CardBORequests::largeBlacklist()
{
    Backend::Database& database = *m_rig->database;
    BackOffice& backOffice = m_rig->backOffice;
    QJsonArray added;
    for (int i = 0; i < 5000; ++i)
        added.append(QStringLiteral("04%1").arg(i, 12, 16, QLatin1Char('0')).toUpper());
    backOffice.setHeartbeatAnswer({ { "blacklistVersion", "big" } });
    backOffice.setBlacklist(added, {});
    LogCapture log;
    QVERIFY(m_rig->goOnline());

    QTRY_COMPARE_WITH_TIMEOUT(m_rig->cardBO->blacklisVer(), QString("big"), TestTime::process());
    QVERIFY(database.isBlacklisted(added.first().toString()));
    QVERIFY(database.isBlacklisted(added.last().toString()));
    // The answer is quoted, not written out whole.
    const QStringList lines = cardBOLines(log, QtInfoMsg);
    QVERIFY(lines.filter(QRegularExpression("\\.\\.\\. \\(\\d+ bytes\\)$")).size() == 1);
    for (const QString& line : lines)
        QVERIFY2(line.size() < 2 * LogQuoteBytes, qPrintable(line.left(200)));
}

void tst_CardBORequests::blacklistDownloadFails_data()
{
    QTest::addColumn<QString>("failure");

    QTest::newRow("error answer") << "error";
    QTest::newRow("silence") << "silence";
    QTest::newRow("dropped") << "drop";
    QTest::newRow("not an object") << "text";
}

void tst_CardBORequests::blacklistDownloadFails()
{
    QFETCH(QString, failure);

    BackOffice& backOffice = m_rig->backOffice;
    m_rig->database->setParam("blacklistVer", "v1");
    backOffice.setHeartbeatAnswer({ { "blacklistVersion", "v2" } });
    backOffice.setBlacklist({ "04A1" }, {});
    if (failure == "error")
        backOffice.setFailure(Route::Blacklist, Failure::Error, 500);
    else if (failure == "silence")
        backOffice.setFailure(Route::Blacklist, Failure::Silence);
    else if (failure == "drop")
        backOffice.setFailure(Route::Blacklist, Failure::Drop);
    else
        backOffice.setAnswer(Route::Blacklist, TlsServer::Answer::text(200, "<html>maintenance</html>"));
    QVERIFY(m_rig->goOnline());

    // Announced again by the next heartbeats, so asked for again; the version stays.
    QTRY_VERIFY_WITH_TIMEOUT(backOffice.count(Route::Blacklist) >= 2, TestTime::step());
    QCOMPARE(m_rig->cardBO->blacklisVer(), QString("v1"));
    QVERIFY(!m_rig->database->isBlacklisted("04A1"));
    // A failed download does not take the client offline.
    QCOMPARE(m_rig->cardBO->state(), CardBO::Online);

    backOffice.setFailure(Route::Blacklist, Failure::None);
    backOffice.clearAnswer(Route::Blacklist);
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->cardBO->blacklisVer(), QString("v2"), TestTime::step());
    QVERIFY(m_rig->database->isBlacklisted("04A1"));
}

void tst_CardBORequests::blacklistNotStored()
{
    Backend::Database& database = *m_rig->database;
    BackOffice& backOffice = m_rig->backOffice;
    database.setParam("blacklistVer", "v1");
    backOffice.setHeartbeatAnswer({ { "blacklistVersion", "v2" } });
    backOffice.setBlacklist({ "04A1", "04BAD", "04C3" }, {});
    // The file refuses one card of the list, as a full disk or a constraint would.
    QVERIFY(m_rig->sql("CREATE TRIGGER Refuse BEFORE INSERT ON Blacklist WHEN NEW.uid = '04BAD' "
                       "BEGIN SELECT RAISE(ABORT, 'card refused'); END"));
    LogCapture log;
    QVERIFY(m_rig->goOnline());

    // Announced again by the next heartbeats, so asked for again; the version stays.
    QTRY_VERIFY_WITH_TIMEOUT(backOffice.count(Route::Blacklist) >= 2, TestTime::step());
    QCOMPARE(m_rig->cardBO->blacklisVer(), QString("v1"));
    QVERIFY(!database.isBlacklisted("04A1"));
    QVERIFY(!database.isBlacklisted("04C3"));
    QVERIFY(log.contains(
        "[Backend::Database] ERROR: Could not store the blacklist : added card 04BAD was refused"));
    QCOMPARE(m_rig->cardBO->state(), CardBO::Online);

    QVERIFY(m_rig->sql("DROP TRIGGER Refuse"));
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->cardBO->blacklisVer(), QString("v2"), TestTime::step());
    QVERIFY(database.isBlacklisted("04A1"));
    QVERIFY(database.isBlacklisted("04BAD"));
    QVERIFY(database.isBlacklisted("04C3"));
}

void tst_CardBORequests::dataUpdate()
{
    Backend::Database& database = *m_rig->database;
    m_rig->backOffice.setData(
        QJsonArray { QJsonObject { { "id", 1 }, { "name", "Customs A" }, { "uuid", "c-1" } },
            QJsonObject { { "id", 2 }, { "name", "Customs B" } } },
        QJsonArray { QJsonObject { { "id", 10 }, { "name", "Gate 10" } } });
    // One round of requests only: a tick that came while a slow round was out would start a
    // second one and store the data twice.
    Backend::CardBO::Timing timing = CardBORig::fastTiming();
    timing.periodMs = TestTime::step();
    m_rig->cardBO->setTiming(timing);
    QSignalSpy customs(&database, &Backend::Database::customsChanged);
    QSignalSpy locations(&database, &Backend::Database::locationsChanged);
    LogCapture log;
    QVERIFY(m_rig->goOnline());

    QCOMPARE(customs.count(), 1);
    QCOMPARE(locations.count(), 1);
    QCOMPARE(database.customs().size(), 2);
    QCOMPARE(database.findCustoms(1).name, QString("Customs A"));
    QCOMPARE(database.findCustoms(1).uuid, QString("c-1"));
    QCOMPARE(database.findCustoms(2).name, QString("Customs B"));
    QCOMPARE(database.findLocation(10).name, QString("Gate 10"));
    QVERIFY(cardBOLines(log, QtInfoMsg).contains("UpdateData response received : status=200"));
}

void tst_CardBORequests::dataNotStored()
{
    Backend::Database& database = *m_rig->database;
    BackOffice& backOffice = m_rig->backOffice;
    backOffice.setData(QJsonArray { QJsonObject { { "id", 1 }, { "name", "Customs A" } },
                           QJsonObject { { "id", 2 }, { "name", "Customs B" } } },
        QJsonArray { QJsonObject { { "id", 10 }, { "name", "Gate 10" } } });
    QVERIFY(m_rig->sql("CREATE TRIGGER Refuse BEFORE INSERT ON Customs WHEN NEW.id = 2 "
                       "BEGIN SELECT RAISE(ABORT, 'office refused'); END"));
    LogCapture log;
    m_rig->registered();
    m_rig->cardBO->start();

    // Online all the same, with none of the refused list and the other list whole.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->cardBO->state(), CardBO::Online, TestTime::step());
    QVERIFY(database.customs().isEmpty());
    QVERIFY(log.contains(
        "[Backend::Database] ERROR: Could not store the customs offices : record 2 Customs B was refused"));
    QCOMPARE(database.findLocation(10).name, QString("Gate 10"));
}

void tst_CardBORequests::malformedData()
{
    Backend::Database& database = *m_rig->database;
    database.setCustoms({ { 5, "Kept", "" } });
    m_rig->backOffice.setData(QJsonObject { { "id", 1 }, { "name", "Not a list" } },
        QJsonArray { "text", 5, QJsonArray {}, QJsonObject { { "id", 11 }, { "name", "Gate 11" } },
            QJsonObject { { "id", "12" }, { "name", "Gate 12" } } });
    QSignalSpy customs(&database, &Backend::Database::customsChanged);
    QVERIFY(m_rig->goOnline());

    QCOMPARE(customs.count(), 0);
    QCOMPARE(database.customs().size(), 1);
    QCOMPARE(database.findCustoms(5).name, QString("Kept"));
    // Elements that are no objects add no row; the objects are stored.
    QCOMPARE(database.locations().size(), 2);
    QCOMPARE(database.findLocation(0).id, 0);
    QCOMPARE(database.findLocation(0).name, QString());
    QCOMPARE(database.findLocation(11).name, QString("Gate 11"));
    QCOMPARE(database.findLocation(12).name, QString("Gate 12"));
}

void tst_CardBORequests::softwareUpdate_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<bool>("triggered");

    const QJsonObject newer { { "softwareVersion", "1.5.0" },
        { "softwareUrl", "https://updates.local/zelk-1.5.0.deb" },
        { "softwareMd5", "0cc175b9c0f1b6a831c399e269772661" } };
    QTest::newRow("newer") << "1.4.0" << newer << true;
    QTest::newRow("same") << "1.5.0" << newer << false;
    QTest::newRow("none offered") << "1.4.0" << QJsonObject { { "softwareUrl", "https://x" } } << false;
    QTest::newRow("empty offered") << "1.4.0" << QJsonObject { { "softwareVersion", "" } } << false;
    QTest::newRow("not text") << "1.4.0" << QJsonObject { { "softwareVersion", QJsonObject {} } } << false;
}

void tst_CardBORequests::softwareUpdate()
{
    QFETCH(QString, installed);
    QFETCH(QJsonObject, answer);
    QFETCH(bool, triggered);

    FakeTerminal& terminal = m_rig->terminal;
    terminal.state.softwareVersion = installed;
    m_rig->backOffice.setHeartbeatAnswer(answer);
    LogCapture log;
    QVERIFY(m_rig->goOnline());

    if (!triggered) {
        QVERIFY(terminal.triggers.isEmpty());
        QVERIFY(cardBOLines(log, QtWarningMsg).filter("New software version").isEmpty());
        return;
    }
    QCOMPARE(terminal.triggers.size(), 1);
    QCOMPARE(terminal.triggers.first(),
        (QStringList {
            "1.5.0", "https://updates.local/zelk-1.5.0.deb", "0cc175b9c0f1b6a831c399e269772661" }));
    QVERIFY(cardBOLines(log, QtWarningMsg).contains("WARN: New software version available : 1.5.0"));
    // Each heartbeat offers it again while it is not installed; once it is, nothing more.
    QTRY_VERIFY_WITH_TIMEOUT(terminal.triggers.size() >= 2, TestTime::step());
    terminal.state.softwareVersion = "1.5.0";
    const int count = terminal.triggers.size();
    const int heartbeats = m_rig->backOffice.count(Route::Heartbeat);
    QTRY_VERIFY_WITH_TIMEOUT(m_rig->backOffice.count(Route::Heartbeat) >= heartbeats + 2, TestTime::step());
    QVERIFY(terminal.triggers.size() <= count + 1);
}

void tst_CardBORequests::progress_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("percent");

    QTest::newRow("downloading") << "Downloading" << 42;
    QTest::newRow("installing") << "Installing" << 0;
    QTest::newRow("failed") << "Download failed: 50% & more" << 100;
}

void tst_CardBORequests::progress()
{
    QFETCH(QString, operation);
    QFETCH(int, percent);

    BackOffice& backOffice = m_rig->backOffice;
    LogCapture log;
    m_rig->cardBO->sendProgress(operation, percent);
    QTRY_COMPARE_WITH_TIMEOUT(backOffice.count(Route::OperationStatus), 1, TestTime::step());

    const TlsServer::Request request = backOffice.lastRequest(Route::OperationStatus);
    QCOMPARE(request.method, QByteArray("PUT"));
    const QList<QPair<QString, QString>> items = BackOffice::queryOf(request).queryItems(QUrl::FullyDecoded);
    QCOMPARE(items.size(), 2);
    QCOMPARE(items.at(0), qMakePair(QString("progress"), QString::number(percent)));
    QCOMPARE(items.at(1), qMakePair(QString("operation"), operation));
    QVERIFY(request.body.isEmpty() || request.body == "null");
    QVERIFY(cardBOLines(log, QtInfoMsg)
                .contains(QString("Sending progress : [%1%%] %2").arg(percent).arg(operation)));

    m_rig->cardBO->clearProgress();
    QTRY_COMPARE_WITH_TIMEOUT(backOffice.count(Route::OperationStatus), 2, TestTime::step());
    QCOMPARE(backOffice.lastRequest(Route::OperationStatus).method, QByteArray("DELETE"));
    QVERIFY(backOffice.lastRequest(Route::OperationStatus).query.isEmpty());
}

void tst_CardBORequests::malformedHeartbeatAnswer_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");

    QTest::newRow("empty object") << QByteArray("{}") << QByteArray("application/json");
    QTest::newRow("array") << QByteArray("[1,{\"blacklistVersion\":\"v9\"}]")
                           << QByteArray("application/json");
    QTest::newRow("text") << QByteArray("OK") << QByteArray("text/plain");
    QTest::newRow("broken json") << QByteArray("{\"blacklistVersion\": \"v9\", ")
                                 << QByteArray("application/json");
    QTest::newRow("empty body") << QByteArray() << QByteArray("application/json");
    QTest::newRow("wrong types") << QByteArray("{\"blacklistVersion\":{},\"softwareVersion\":[1],"
                                               "\"configUpdatedAt\":17,\"config\":\"all\"}")
                                 << QByteArray("application/json");
    QTest::newRow("config not a list") << QByteArray("{\"configUpdatedAt\":\"2999-01-01T00:00:00Z\","
                                                     "\"config\":{\"name\":\"barrier/timeout\",\"value\":5}}")
                                       << QByteArray("application/json");
    QTest::newRow("numbers beyond any integer")
        << QByteArray("{\"configUpdatedAt\":1e300,\"config\":[{\"name\":"
                      "\"barrier/timeout\",\"value\":-1e300}]}")
        << QByteArray("application/json");
    QTest::newRow("bad date") << QByteArray("{\"configUpdatedAt\":\"yesterday\",\"config\":[{\"name\":"
                                            "\"barrier/timeout\",\"value\":5}]}")
                              << QByteArray("application/json");
}

void tst_CardBORequests::malformedHeartbeatAnswer()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);

    m_rig->backOffice.setAnswer(Route::Heartbeat, TlsServer::Answer::text(200, body, contentType));
    QSignalSpy configChanges(m_rig->config.get(), &Config::configChanged);
    QSignalSpy comms(m_rig->cardBO.get(), &CardBO::lastCommsChanged);
    QVERIFY(m_rig->goOnline());

    // The back office answered: communication works, and nothing else follows from the answer.
    QCOMPARE(comms.count(), 1);
    QCOMPARE(configChanges.count(), 0);
    QCOMPARE(m_rig->config->get("barrier/timeout").toInt(), 1000);
    QVERIFY(m_rig->terminal.triggers.isEmpty());
    QCOMPARE(m_rig->backOffice.count(Route::Blacklist), 0);
}

QTEST_GUILESS_MAIN(tst_CardBORequests)
#include "moc_CardBORig.cpp"
#include "tst_CardBORequests.moc"
