#include "ui/GuiRig.h"

#include "Common/LogQuote.h"
#include "backend/CardBO.h"
#include "backend/Database.h"
#include "support/RemoteConfigTable.h"
#include "support/TestTime.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

QJsonObject object(const QByteArray& payload)
{
    return QJsonDocument::fromJson(payload).object();
}

} // namespace

// The terminal's own MQTT interface below "mqtt/base": info, status and configuration, and the
// configuration set remotely.
class TstGUIManagerMqtt : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connectionPublishesInfoStatusConfig();
    void statusMembers();
    void requestsAreAnsweredOnce();
    void reappliedConnectionHandlesEachRequestOnce();
    void gateControlTopicIsOnlyLogged();
    void secretsAreNeverPublished();
    void configSetIsApplied();
    void configSetIgnoresWhatItCannotStore();
    void maskedConfigSentBackChangesNothing();
    void guiKeyShadowsTheOthers();
    void localeChangeDoesNotReconnect();
    void baseChangeMovesTheInterface();
    void maintenanceSessionPublishesStatus();
    void reconnectionPublishesAgain();
    void configSetChecksTheKeysTheTerminalReads();
    void largeMessagesMakeBoundedLogLines();
    void configSetKeepsTheBrokerAndTopicsUsable_data();
    void configSetKeepsTheBrokerAndTopicsUsable();
    void configSetFollowsTheStoreRules_data();
    void configSetFollowsTheStoreRules();
    void configSetKeepsTheFileUnknownKeys();

private:
    // Waits until every earlier message of the peer has been handled (their order is kept
    // through the broker): the answer to a cancel request with an id of its own marks it.
    bool barrier();

    // Publishes a request and waits for `count` more messages on `answer`.
    bool ask(const QString& suffix, const QByteArray& payload, const QString& answer, int count = 1);

    std::unique_ptr<GuiRig> m_rig;
};

void TstGUIManagerMqtt::initTestCase()
{
    QCoreApplication::setApplicationVersion(QStringLiteral("0.0.3-60-g6fa1c8b"));
}

void TstGUIManagerMqtt::init()
{
    m_rig = std::make_unique<GuiRig>();
    QVERIFY(m_rig->env.isValid());
}

void TstGUIManagerMqtt::cleanup()
{
    m_rig.reset();
}

bool TstGUIManagerMqtt::ask(
    const QString& suffix, const QByteArray& payload, const QString& answer, int count)
{
    // Whatever was on its way arrives first, so that only the answer is counted.
    if (!m_rig->settle())
        return false;
    const int before = m_rig->messages(answer).size();
    return m_rig->request(suffix, payload) && m_rig->waitMessages(answer, before + count);
}

void TstGUIManagerMqtt::connectionPublishesInfoStatusConfig()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));
    // In this order, once the connection stands.
    QStringList order;
    for (const QString& topic : m_rig->recorder.topics()) {
        if (!order.contains(topic))
            order << topic;
    }
    QCOMPARE(order.mid(0, 3), (QStringList { "oruv/ui/info", "oruv/ui/status", "oruv/ui/config" }));

    const MqttRecorder::Message info = m_rig->messages(QStringLiteral("/info")).first();
    // Indented JSON text.
    QVERIFY(info.payload.contains("{\n    \""));
    const QJsonObject expected {
        { "terminal",
            QJsonObject { { "type", "" }, { "serialNum", "GATE-IN-1" }, { "customsId", "42" },
                { "customsName", "" }, { "locationId", "7" }, { "locationName", "" } } },
        { "version", "0.0.3-60-g6fa1c8b" },
    };
    QCOMPARE(object(info.payload), expected);

    // Asked again once the type is known.
    QVERIFY(ask(QStringLiteral("/info/get"), QByteArray(), QStringLiteral("/info")));
    QCOMPARE(m_rig->last(QStringLiteral("/info")).value("terminal").toObject().value("type").toString(),
        QStringLiteral("CARD_VENDING_MACHINE"));
}

void TstGUIManagerMqtt::statusMembers()
{
    QVERIFY(m_rig->start());
    // Held back while its vehicle's session is open, it is not pending yet.
    Backend::CardBO* cardBO = m_rig->terminal().cardBO();
    cardBO->holdTransaction(
        Backend::Transaction::create(Backend::Transaction::Issuance, "GATE-IN-1", "04AB9", QString()));
    QCOMPARE(m_rig->terminal().database()->transCount("PENDING"), 1);
    QVERIFY(ask(QStringLiteral("/status/get"), QByteArray(), QStringLiteral("/status")));
    const QJsonObject status = m_rig->last(QStringLiteral("/status"));

    QCOMPARE(status.keys(),
        (QStringList { "barrier", "button", "cardBo", "error", "loop", "occupied", "service", "state",
            "technician", "uptime" }));
    QCOMPARE(status.value("state").toInt(-1), int(Terminal::Ready));
    QCOMPARE(status.value("error").toString(QStringLiteral("-")), QString());
    QCOMPARE(status.value("occupied"), QJsonValue(false));
    QCOMPARE(status.value("technician"), QJsonValue(false));
    QCOMPARE(status.value("service"), QJsonValue(true));
    QVERIFY(status.value("uptime").toDouble() > 0);

    const QJsonObject cardBo = status.value("cardBo").toObject();
    QCOMPARE(cardBo.keys(), (QStringList { "blacklist", "failed", "lastComms", "pending", "state" }));
    QVERIFY(cardBo.value("state").isDouble());
    QVERIFY(cardBo.value("lastComms").isNull());
    QCOMPARE(cardBo.value("pending"), QJsonValue(0));
    QCOMPARE(cardBo.value("failed"), QJsonValue(0));
    QVERIFY(cardBo.value("blacklist").isString());

    QCOMPARE(status.value("barrier").toObject(),
        (QJsonObject { { "state", int(manager::Barrier::Ready) }, { "isOpen", false },
            { "lastChange", QJsonValue::Null } }));
    // Never pressed, never occupied.
    QCOMPARE(status.value("button").toObject(),
        (QJsonObject { { "isPressed", false }, { "lastChange", QJsonValue::Null } }));
    QCOMPARE(status.value("loop").toObject(),
        (QJsonObject { { "isOccupied", false }, { "lastChange", QJsonValue::Null } }));

    // A vehicle on the loop: occupied, with the time of its arrival.
    QVERIFY(m_rig->vehicleArrives());
    QVERIFY(m_rig->waitSession(Session::WaitUser));
    QVERIFY(ask(QStringLiteral("/status/get"), QByteArray(), QStringLiteral("/status")));
    const QJsonObject busy = m_rig->last(QStringLiteral("/status"));
    QCOMPARE(busy.value("occupied"), QJsonValue(true));
    const QJsonObject loop = busy.value("loop").toObject();
    QCOMPARE(loop.value("isOccupied"), QJsonValue(true));
    const QDateTime arrival = QDateTime::fromString(loop.value("lastChange").toString(), Qt::ISODate);
    QVERIFY(arrival.isValid());
    QVERIFY(qAbs(arrival.secsTo(QDateTime::currentDateTime())) < 60);

    // A stopped terminal counts as occupied.
    m_rig->terminal().stop();
    QCOMPARE(m_rig->session()->state(), Session::Stopped);
    QVERIFY(ask(QStringLiteral("/status/get"), QByteArray(), QStringLiteral("/status")));
    QCOMPARE(m_rig->last(QStringLiteral("/status")).value("occupied"), QJsonValue(true));
    QCOMPARE(m_rig->last(QStringLiteral("/status")).value("state").toInt(), int(Terminal::Stopped));
    QCOMPARE(
        m_rig->last(QStringLiteral("/status")).value("error").toString(), QStringLiteral("User request"));
}

void TstGUIManagerMqtt::requestsAreAnsweredOnce()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));
    const QList<QPair<QString, QString>> requests { { "/info/get", "/info" }, { "/status/get", "/status" },
        { "/config/get", "/config" } };
    for (const auto& request : requests) {
        QVERIFY(m_rig->settle());
        m_rig->recorder.clear();
        // The payload is ignored, whatever it is.
        QVERIFY(m_rig->request(request.first, QByteArrayLiteral("not json")));
        QVERIFY(m_rig->settle());
        QCOMPARE(m_rig->messages(request.first).size(), 1);
        QCOMPARE(m_rig->messages(request.second).size(), 1);
        QCOMPARE(m_rig->recorder.messages().size(), 4);
    }
}

void TstGUIManagerMqtt::reappliedConnectionHandlesEachRequestOnce()
{
    QVERIFY(m_rig->start());
    GUIManager& gui = *m_rig->gui;
    // Each change of an "mqtt/" key runs the connection step again.
    QSignalSpy connected(&gui.mqtt(), &manager::MqttClient::connected);
    m_rig->config->set(QStringLiteral("mqtt/username"), QStringLiteral("lane"));
    QTRY_VERIFY_WITH_TIMEOUT(connected.count() >= 1 && gui.mqtt().isConnected(), TestTime::step());
    m_rig->config->set(QStringLiteral("mqtt/username"), QStringLiteral("lane2"));
    QTRY_VERIFY_WITH_TIMEOUT(connected.count() >= 2 && gui.mqtt().isConnected(), TestTime::step());
    QCOMPARE(m_rig->log.count(QStringLiteral("[GUIManager] MQTT configuration changed. Applying.")), 2);
    QTRY_COMPARE_WITH_TIMEOUT(gui.screen(), QStringLiteral("DispenseScreen"), TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(m_rig->peer.isConnected(), TestTime::step());
    // Past what the connections published.
    QVERIFY(m_rig->settle());

    m_rig->recorder.clear();
    m_rig->log.clear();
    QVERIFY(ask(QStringLiteral("/info/get"), QByteArray(), QStringLiteral("/info")));
    QVERIFY(m_rig->settle());
    QCOMPARE(m_rig->messages(QStringLiteral("/info")).size(), 1);
    QCOMPARE(m_rig->log.count(QStringLiteral("[GUIManager] Message received : oruv/ui/info/get")), 1);
}

void TstGUIManagerMqtt::gateControlTopicIsOnlyLogged()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));
    m_rig->recorder.clear();
    QVERIFY(m_rig->request(QStringLiteral("/button")));
    QVERIFY(m_rig->settle());
    QVERIFY(m_rig->log.contains(QStringLiteral("[GUIManager] Message received : oruv/ui/button")));
    // No answer to it: only the request and the probe's exchange.
    QCOMPARE(m_rig->recorder.messages().size(), 3);
    QCOMPARE(m_rig->recorder.topics().first(), QStringLiteral("oruv/ui/button"));
}

void TstGUIManagerMqtt::secretsAreNeverPublished()
{
    QVERIFY(m_rig->start({
        { "mqtt/password", "broker-s3cret" },
        { "cameras/alpr1", "https://oruv:cam-s3cret@127.0.0.11:1" },
        { "gui/settingsPin", "9911" },
    }));
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));
    QVERIFY(ask(QStringLiteral("/config/get"), QByteArray(), QStringLiteral("/config")));

    const QJsonObject config = m_rig->last(QStringLiteral("/config"));
    QCOMPARE(config.value("mqtt").toObject().value("password").toString(), QStringLiteral("****"));
    QCOMPARE(config.value("cameras").toObject().value("alpr1").toString(),
        QStringLiteral("https://oruv:****@127.0.0.11:1"));
    QCOMPARE(config.value("gui").toObject().value("settingsPin").toString(), QStringLiteral("****"));
    // Everything else as stored, with its type.
    QCOMPARE(config.value("mqtt").toObject().value("base").toString(), QStringLiteral("oruv/ui"));
    QCOMPARE(config.value("barrier").toObject().value("retries").toVariant().toInt(), 0);
    QCOMPARE(config.value("gui").toObject().value("locale").toString(), QStringLiteral("el_GR"));
    QCOMPARE(config.keys(),
        (QStringList { "barrier", "cameras", "card-bo", "esb", "gui", "log", "mqtt", "terminal", "topics" }));

    for (const MqttRecorder::Message& message : m_rig->recorder.messages()) {
        QVERIFY2(!message.payload.contains("s3cret"), qPrintable(message.topic));
        QVERIFY2(!message.payload.contains("9911"), qPrintable(message.topic));
    }
    for (const QString& line : m_rig->log.texts())
        QVERIFY2(!line.contains(QLatin1String("s3cret")), qPrintable(line));
}

void TstGUIManagerMqtt::configSetIsApplied()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));
    QSignalSpy errorDesc(m_rig->gui.get(), &GUIManager::showErrorDescChanged);
    QVERIFY(ask(QStringLiteral("/config/set"),
        R"({"gui": {"showErrorDesc": true}, "barrier": {"timeout": 700}})", QStringLiteral("/config")));
    QCOMPARE(m_rig->config->get(QStringLiteral("barrier/timeout")).toInt(), 700);
    QCOMPARE(m_rig->gui->showErrorDesc(), true);
    QCOMPARE(errorDesc.count(), 1);
    const QJsonObject config = m_rig->last(QStringLiteral("/config"));
    QCOMPARE(config.value("barrier").toObject().value("timeout").toVariant().toInt(), 700);
    QCOMPARE(config.value("gui").toObject().value("showErrorDesc").toVariant().toBool(), true);
    // Written to the file as well.
    QSettings file(m_rig->env.configPath(), QSettings::IniFormat);
    QCOMPARE(file.value(QStringLiteral("barrier/timeout")).toInt(), 700);
}

void TstGUIManagerMqtt::configSetIgnoresWhatItCannotStore()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));
    const QByteArray file = m_rig->env.readFile(QStringLiteral("gui.conf"));
    QSignalSpy changed(m_rig->config.get(), &Config::configChanged);

    const QList<QByteArray> payloads {
        "{\"barrier\": {\"timeout\": 7",
        "[1, 2]",
        "",
        R"({"barrier": {"timeout": 500}})",
        R"({"barrier": {"timeout": null, "retries": [1], "unitId": {"a": 1}}, "mqtt": "x"})",
    };
    for (const QByteArray& payload : payloads)
        QVERIFY(m_rig->request(QStringLiteral("/config/set"), payload));
    QVERIFY(m_rig->settle());
    QCOMPARE(m_rig->log.count(QStringLiteral("[GUIManager] Message received : oruv/ui/config/set")),
        payloads.size());
    QCOMPARE(changed.count(), 0);
    QCOMPARE(m_rig->messages(QStringLiteral("/config")).size(), 1);
    QCOMPARE(m_rig->env.readFile(QStringLiteral("gui.conf")), file);
    QCOMPARE(m_rig->config->get(QStringLiteral("barrier/timeout")).toInt(), 500);
    QCOMPARE(m_rig->config->get(QStringLiteral("barrier/retries")).toInt(), 0);
    QCOMPARE(m_rig->config->get(QStringLiteral("barrier/unitId")).toInt(), 255);
}

void TstGUIManagerMqtt::maskedConfigSentBackChangesNothing()
{
    // Debug lines too: the received payload is logged.
    QVERIFY(m_rig->start({
        { "log/level", 3 },
        { "mqtt/password", "broker-s3cret" },
        { "cameras/alpr1", "https://oruv:cam-s3cret@127.0.0.11:1" },
    }));
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));
    const QByteArray published = m_rig->messages(QStringLiteral("/config")).last().payload;
    QSignalSpy changed(m_rig->config.get(), &Config::configChanged);

    // A tool that edits the configuration sends back what it got, masks included.
    QVERIFY(m_rig->request(QStringLiteral("/config/set"), published));
    QVERIFY(m_rig->settle());
    QVERIFY(m_rig->log.contains(QStringLiteral("Message received : oruv/ui/config/set")));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(m_rig->config->get(QStringLiteral("mqtt/password")).toString(), QStringLiteral("broker-s3cret"));
    QCOMPARE(m_rig->config->get(QStringLiteral("cameras/alpr1")).toString(),
        QStringLiteral("https://oruv:cam-s3cret@127.0.0.11:1"));

    // A new secret is taken as sent.
    QJsonObject edited = QJsonDocument::fromJson(published).object();
    QJsonObject mqtt = edited.value("mqtt").toObject();
    mqtt.insert("password", "new-s3cret");
    edited.insert("mqtt", mqtt);
    QVERIFY(ask(QStringLiteral("/config/set"), QJsonDocument(edited).toJson(), QStringLiteral("/config")));
    QCOMPARE(m_rig->config->get(QStringLiteral("mqtt/password")).toString(), QStringLiteral("new-s3cret"));
    QCOMPARE(m_rig->config->get(QStringLiteral("cameras/alpr1")).toString(),
        QStringLiteral("https://oruv:cam-s3cret@127.0.0.11:1"));
    QCOMPARE(changed.count(), 1);
    using Changes = QMap<QString, QVariant>;
    QCOMPARE(changed.first().first().value<Changes>().keys(), QStringList { "mqtt/password" });
    QVERIFY(m_rig->log.contains(QStringLiteral("[GUIManager] Data : {\"barrier\":")));
    // The MQTT clients' own debug lines (the test's among them) carry the payloads as sent.
    for (const QString& line : m_rig->log.texts()) {
        if (!line.startsWith(QLatin1String("[MqttClient] ")))
            QVERIFY2(!line.contains(QLatin1String("s3cret")), qPrintable(line));
    }
}

void TstGUIManagerMqtt::guiKeyShadowsTheOthers()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));
    GUIManager& gui = *m_rig->gui;
    QSignalSpy cursor(&gui, &GUIManager::showCursorChanged);
    QSignalSpy displayOff(&gui, &GUIManager::displayOffMinChanged);
    QSignalSpy connected(&gui.mqtt(), &manager::MqttClient::connected);

    QVERIFY(ask(QStringLiteral("/config/set"),
        R"({"gui": {"showCursor": false, "displayOffMin": 9}, "log": {"level": 3}, "mqtt": {"username": "x"}})",
        QStringLiteral("/config")));
    QCOMPARE(cursor.count(), 1);
    QCOMPARE(displayOff.count(), 0);
    QCOMPARE(gui.showCursor(), false);
    QCOMPARE(gui.displayOffMin(), 9);
    QVERIFY(m_rig->log.contains(QStringLiteral("[GUIManager] Cursor changed : hidden")));
    QVERIFY(!m_rig->log.contains(QStringLiteral("Log configuration changed")));
    QVERIFY(!m_rig->log.contains(QStringLiteral("MQTT configuration changed")));
    QVERIFY(m_rig->settle());
    QCOMPARE(connected.count(), 0);
    QVERIFY(gui.mqtt().isConnected());
}

void TstGUIManagerMqtt::localeChangeDoesNotReconnect()
{
    QVERIFY(m_rig->start());
    GUIManager& gui = *m_rig->gui;
    QSignalSpy connected(&gui.mqtt(), &manager::MqttClient::connected);
    QSignalSpy language(&gui, &GUIManager::languageChanged);
    m_rig->config->fromJson(
        QJsonDocument::fromJson(R"({"gui": {"locale": "en_US"}, "mqtt": {"host": "127.0.0.2"}})").object());
    QCOMPARE(gui.language(), QStringLiteral("en_US"));
    QCOMPARE(language.count(), 1);
    QVERIFY(m_rig->settle());
    QCOMPARE(connected.count(), 0);
    QVERIFY(gui.mqtt().isConnected());
    QVERIFY(!m_rig->log.contains(QStringLiteral("MQTT configuration changed")));
}

void TstGUIManagerMqtt::baseChangeMovesTheInterface()
{
    QVERIFY(m_rig->start());
    GUIManager& gui = *m_rig->gui;
    MqttRecorder site(QStringLiteral("site/lane1/#"));
    site.start(m_rig->broker.host(), m_rig->broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(site.isReady(), TestTime::step());

    m_rig->config->set(QStringLiteral("mqtt/base"), QStringLiteral("site/lane1"));
    // Reconnected below the new base: info, status and configuration there.
    QTRY_COMPARE_WITH_TIMEOUT(site.messages(QStringLiteral("site/lane1/config")).size(), 1, TestTime::step());
    QCOMPARE(site.messages(QStringLiteral("site/lane1/info")).size(), 1);
    QCOMPARE(site.messages(QStringLiteral("site/lane1/status")).size(), 1);

    QVERIFY(m_rig->peer.publish(QByteArray(), QStringLiteral("site/lane1/status/get")));
    QTRY_COMPARE_WITH_TIMEOUT(site.messages(QStringLiteral("site/lane1/status")).size(), 2, TestTime::step());
    // The old base is no longer served.
    m_rig->recorder.clear();
    QVERIFY(m_rig->request(QStringLiteral("/status/get")));
    QVERIFY(m_rig->peer.publish(QByteArray(), QStringLiteral("site/lane1/info/get")));
    QTRY_COMPARE_WITH_TIMEOUT(site.messages(QStringLiteral("site/lane1/info")).size(), 2, TestTime::step());
    QCOMPARE(m_rig->messages(QStringLiteral("/status")).size(), 0);
    QVERIFY(gui.mqtt().isConnected());
}

void TstGUIManagerMqtt::maintenanceSessionPublishesStatus()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->waitMessages(QStringLiteral("/status"), 1));
    const int before = m_rig->messages(QStringLiteral("/status")).size();
    m_rig->gui->settingsLoginRequest(QStringLiteral("7305"));
    QVERIFY(m_rig->waitMessages(QStringLiteral("/status"), before + 1));
    QCOMPARE(m_rig->last(QStringLiteral("/status")).value("technician"), QJsonValue(true));
    m_rig->gui->settingsLogoutRequest();
    QVERIFY(m_rig->waitMessages(QStringLiteral("/status"), before + 2));
    QCOMPARE(m_rig->last(QStringLiteral("/status")).value("technician"), QJsonValue(false));
}

void TstGUIManagerMqtt::reconnectionPublishesAgain()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));
    m_rig->broker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->gui->mqtt().isConnected(), TestTime::step());
    // Nothing is kept while the broker is away.
    m_rig->gui->publishStatus();
    QVERIFY(m_rig->broker.restart());
    QTRY_VERIFY_WITH_TIMEOUT(m_rig->recorder.isReady(), 3 * TestTime::step());
    m_rig->recorder.clear();
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->messages(QStringLiteral("/config")).size(), 1, 3 * TestTime::step());
    QCOMPARE(m_rig->messages(QStringLiteral("/info")).size(), 1);
    QCOMPARE(m_rig->messages(QStringLiteral("/status")).size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(m_rig->peer.isConnected(), TestTime::step());
    QVERIFY(ask(QStringLiteral("/info/get"), QByteArray(), QStringLiteral("/info")));
    QVERIFY(m_rig->settle());
    QCOMPARE(m_rig->messages(QStringLiteral("/info")).size(), 2);
}

bool TstGUIManagerMqtt::barrier()
{
    static int count = 0;
    const QString suffix = QStringLiteral("/test/cancel/request/barrier") + QString::number(++count);
    const QString answer = QStringLiteral("/test/cancel/response/barrier") + QString::number(count);
    return m_rig->request(suffix) && m_rig->waitMessages(answer, 1, TestTime::start());
}

void TstGUIManagerMqtt::configSetChecksTheKeysTheTerminalReads()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));
    const int port = m_rig->config->get(QStringLiteral("mqtt/port")).toInt();
    const QString atLimit(4096, QLatin1Char('t'));
    const QString overLimit(4097, QLatin1Char('o'));

    // Refused entries sit beside good ones in the same sections.
    const QJsonObject set {
        { "evil", QJsonObject { { "anything", "goes" } } },
        { "mqtt", QJsonObject { { "port", 0 }, { "evil", 1 } } },
        { "barrier", QJsonObject { { "retries", "three" }, { "timeout", 700 } } },
        { "gui",
            QJsonObject { { "showCursor", QJsonObject { { "a", 1 } } }, { "showErrorDesc", true },
                { "screenSaverBg", overLimit } } },
        { "cameras", QJsonObject { { "alpr1", "https://oruv:plox@127.0.0.11:70000" } } },
        { "topics", QJsonObject { { "blm", atLimit } } },
    };
    const QStringList refused { "mqtt/port", "barrier/retries", "gui/showCursor", "gui/screenSaverBg",
        "cameras/alpr1" };
    QVERIFY(ask(QStringLiteral("/config/set"), QJsonDocument(set).toJson(), QStringLiteral("/config")));

    // What the table allows is applied and published.
    QCOMPARE(m_rig->config->get(QStringLiteral("barrier/timeout")).toInt(), 700);
    QCOMPARE(m_rig->gui->showErrorDesc(), true);
    QCOMPARE(m_rig->config->get(QStringLiteral("topics/blm")).toString(), atLimit);
    QCOMPARE(
        m_rig->last(QStringLiteral("/config")).value("topics").toObject().value("blm").toString(), atLimit);

    // Keys the terminal does not read are stored as they come.
    QCOMPARE(m_rig->config->get(QStringLiteral("evil/anything")).toString(), QStringLiteral("goes"));
    QCOMPARE(m_rig->config->get(QStringLiteral("mqtt/evil")).toInt(), 1);

    // The rest is not stored, one line counts the refusals and names each key once, and the
    // terminal stays on its broker.
    const QByteArray file = m_rig->env.readFile(QStringLiteral("gui.conf"));
    const QStringList lines
        = m_rig->log.texts(QtWarningMsg)
              .filter(QStringLiteral("[GUIManager] WARN: Configuration entries refused : %1 : ")
                          .arg(refused.size()));
    QCOMPARE(lines.size(), 1);
    for (const QString& key : refused)
        QCOMPARE(lines.first().count(key + QStringLiteral(" (")), 1);
    QVERIFY(file.contains("anything=goes\n"));
    QVERIFY(!file.contains(overLimit.toUtf8()));
    QCOMPARE(m_rig->config->get(QStringLiteral("mqtt/port")).toInt(), port);
    QCOMPARE(m_rig->config->get(QStringLiteral("barrier/retries")).toInt(), 0);
    QCOMPARE(m_rig->gui->showCursor(), true);
    QCOMPARE(m_rig->config->get(QStringLiteral("cameras/alpr1")).toString(), QString());
    QVERIFY(!m_rig->log.contains(QStringLiteral("MQTT configuration changed. Applying.")));
    QVERIFY(barrier());
    QVERIFY(m_rig->gui->mqtt().isConnected());

    // The maintenance pages and the file itself are not held to the remote rules.
    m_rig->gui->setDisplayOffMin(0);
    QCOMPARE(m_rig->config->get(QStringLiteral("gui/displayOffMin")).toInt(), 0);
}

void TstGUIManagerMqtt::largeMessagesMakeBoundedLogLines()
{
    // Debug lines too: they quote whole payloads.
    QVERIFY(m_rig->start({ { "log/level", 3 } }));
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));
    const int configs = m_rig->messages(QStringLiteral("/config")).size();
    const QByteArray file = m_rig->env.readFile(QStringLiteral("gui.conf"));
    constexpr int Large = 8 * 1024 * 1024;

    const QByteArray value(Large, 'v');
    QVERIFY(m_rig->request(QStringLiteral("/config/set"), "{\"mqtt\": {\"host\": \"" + value + "\"}}"));
    QVERIFY(m_rig->request(QStringLiteral("/config/set"), "{\"" + value + "\": {\"x\": 1}}"));
    QVERIFY(m_rig->request(QStringLiteral("/test/request/") + QString(60000, QLatin1Char('i')),
        "{\"mode\": \"" + value + "\", \"numberOfCards\": 1}"));
    QVERIFY(m_rig->request(QStringLiteral("/button"), QByteArray(Large, 'b')));
    // The device services' topics: the clients log what they cannot parse.
    QVERIFY(m_rig->peer.publish(QByteArray(Large, '{'), QStringLiteral("oruv/rfid/status"), 0));
    QVERIFY(m_rig->peer.publish(QByteArray(Large, '['), QStringLiteral("oruv/dispenser/status"), 0));
    QVERIFY(barrier());

    QVERIFY(m_rig->log.contains(
        QStringLiteral("[GUIManager] WARN: Configuration entries refused : 1 : mqtt/host (")));
    QVERIFY(m_rig->log.contains(QStringLiteral("[RFID] Failed to parse JSON message: ")));
    QVERIFY(m_rig->log.contains(QStringLiteral("... (%1 bytes)").arg(Large)));
    // Every quote of the large input (a run of its one character) holds at most 4 KiB of it.
    for (const QString& line : m_rig->log.texts()) {
        int run = 0;
        int longest = 0;
        for (int i = 0; i < line.size(); ++i) {
            run = i > 0 && line.at(i) == line.at(i - 1) ? run + 1 : 1;
            longest = qMax(longest, run);
        }
        QVERIFY2(longest <= LogQuoteBytes, qPrintable(line.left(200) + QStringLiteral(" [%1]").arg(longest)));
    }
    // Neither stored nor published again.
    QCOMPARE(m_rig->env.readFile(QStringLiteral("gui.conf")), file);
    QCOMPARE(m_rig->messages(QStringLiteral("/config")).size(), configs);
}

void TstGUIManagerMqtt::configSetKeepsTheBrokerAndTopicsUsable_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");

    QTest::newRow("no broker host") << "mqtt/host"
                                    << "";
    QTest::newRow("no base topic") << "mqtt/base"
                                   << "";
    QTest::newRow("multi-level wildcard in the base") << "mqtt/base"
                                                      << "oruv/#";
    QTest::newRow("single-level wildcard in the base") << "mqtt/base"
                                                       << "oruv/+/ui";
    QTest::newRow("wildcard in a device topic") << "topics/rfid"
                                                << "oruv/rfid#";
    QTest::newRow("no device topic") << "topics/dispenser"
                                     << "";
}

void TstGUIManagerMqtt::configSetKeepsTheBrokerAndTopicsUsable()
{
    QFETCH(QString, key);
    QFETCH(QString, value);

    QVERIFY(m_rig->start());
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));
    const QVariant before = m_rig->config->get(key);
    const QJsonObject set { { key.section(QLatin1Char('/'), 0, 0),
        QJsonObject { { key.section(QLatin1Char('/'), 1), value } } } };
    QVERIFY(m_rig->request(QStringLiteral("/config/set"), QJsonDocument(set).toJson()));
    QVERIFY(barrier());

    // Stored, such a value would cut the lane off its broker or its peers, now and at every start.
    QCOMPARE(m_rig->config->get(key), before);
    QSettings file(m_rig->env.configPath(), QSettings::IniFormat);
    QCOMPARE(file.value(key, before).toString(), before.toString());
    QCOMPARE(m_rig->log.count(
                 QStringLiteral("[GUIManager] WARN: Configuration entries refused : 1 : %1 (").arg(key)),
        1);
    QVERIFY(m_rig->gui->mqtt().isConnected());
    QVERIFY(ask(QStringLiteral("/status/get"), QByteArray(), QStringLiteral("/status")));
}

void TstGUIManagerMqtt::configSetFollowsTheStoreRules_data()
{
    RemoteConfigTable::addData();
}

void TstGUIManagerMqtt::configSetFollowsTheStoreRules()
{
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));
    const QMap<QString, QVariant> before = RemoteConfigTable::refusedValues(*m_rig->config);

    // Each row stores something: a new configuration is published.
    QVERIFY(ask(QStringLiteral("/config/set"), QJsonDocument(RemoteConfigTable::nested()).toJson(),
        QStringLiteral("/config")));
    QStringList warnings;
    for (const QString& line : m_rig->log.texts(QtWarningMsg)) {
        if (line.startsWith(QLatin1String("[GUIManager] ")))
            warnings << line.mid(13);
    }
    const QString faults = RemoteConfigTable::mismatch(
        *m_rig->config, m_rig->last(QStringLiteral("/config")), before, warnings);
    QVERIFY2(faults.isEmpty(), qPrintable(faults));
    QVERIFY(m_rig->gui->mqtt().isConnected());
}

// Keys the terminal does not read that the file holds stay, and count: beyond 64, a new one is
// refused while those held may still change.
void TstGUIManagerMqtt::configSetKeepsTheFileUnknownKeys()
{
    QMap<QString, QVariant> held;
    for (int i = 0; i < 70; ++i)
        held.insert(QStringLiteral("site/note%1").arg(i), QStringLiteral("kept"));
    QVERIFY(m_rig->start(held));
    QVERIFY(m_rig->waitMessages(QStringLiteral("/config"), 1));

    QVERIFY(ask(QStringLiteral("/config/set"), R"({"site": {"note0": "changed", "new": "refused"}})",
        QStringLiteral("/config")));
    QCOMPARE(m_rig->config->get(QStringLiteral("site/note0")).toString(), QStringLiteral("changed"));
    QVERIFY(!m_rig->config->keys().contains(QStringLiteral("site/new")));
    QCOMPARE(
        m_rig->log.count(QStringLiteral("[GUIManager] WARN: Configuration entries refused : 1 : site/new (64 "
                                        "unknown keys stored already)")),
        1);
    const QJsonObject site = m_rig->last(QStringLiteral("/config")).value("site").toObject();
    QCOMPARE(site.size(), 70);
    QCOMPARE(site.value("note69").toString(), QStringLiteral("kept"));
    const QByteArray file = m_rig->env.readFile(QStringLiteral("gui.conf"));
    QVERIFY(file.contains("note69=kept\n"));
    QVERIFY(file.contains("note0=changed\n"));
    QVERIFY(!file.contains("new="));
}

QTEST_MAIN(TstGUIManagerMqtt)
#include "tst_GUIManagerMqtt.moc"
