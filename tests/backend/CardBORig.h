#pragma once

#include "Common/Config.h"
#include "backend/CardBO.h"
#include "backend/Database.h"
#include "peers/BackOffice.h"
#include "support/LogCapture.h"
#include "support/TestCertificates.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"

#include <QDateTime>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>
#include <QtTest>

#include <memory>

// Stands in for the terminal: the status the back-office client reads, and the updates it
// triggers.
struct FakeTerminal : Backend::CardBO::Host {
    Backend::Heartbeat::Status state = defaultStatus();
    QList<QStringList> triggers;

    static Backend::Heartbeat::Status defaultStatus()
    {
        Backend::Heartbeat::Status status;
        status.serialNum = QStringLiteral("ZT-000123");
        status.customsId = QStringLiteral("12");
        status.locationId = QStringLiteral("34");
        status.type = QStringLiteral("CARD_VENDING_MACHINE");
        status.uptime = 98765;
        status.cardLevel = QStringLiteral("normal");
        status.rfidActive = true;
        status.dispenserActive = true;
        status.barrierActive = true;
        status.ntpSynced = true;
        status.ipv4Address = QStringLiteral("10.20.30.40");
        status.ipv4Gateway = QStringLiteral("10.20.30.1");
        status.dns0 = QStringLiteral("10.20.30.2");
        status.dns1 = QStringLiteral("10.20.30.3");
        status.softwareVersion = QStringLiteral("1.4.0");
        return status;
    }

    Backend::Heartbeat::Status status() const override { return state; }
    void triggerUpdate(const QString& version, const QString& url, const QString& md5) override
    {
        triggers.append({ version, url, md5 });
    }
};

// The back-office client's own log lines of one type (or of every type), without the prefix.
inline QStringList cardBOLines(const LogCapture& log, int type = -1)
{
    const QString prefix = QStringLiteral("[Backend::CardBO] ");
    QStringList lines;
    for (const LogCapture::Line& line : log.lines()) {
        if ((type < 0 || line.type == type) && line.text.startsWith(prefix))
            lines.append(line.text.mid(prefix.size()));
    }
    return lines;
}

// Every state the client passed through, with its reason.
struct StateTrace {
    QList<QPair<Backend::CardBO::State, QString>> entries;

    explicit StateTrace(Backend::CardBO& cardBO)
    {
        QObject::connect(&cardBO, &Backend::CardBO::stateChanged, &cardBO, [this, &cardBO]() {
            entries.append({ cardBO.state(), cardBO.reason() });
        });
    }
    bool contains(Backend::CardBO::State state, const QString& reason) const
    {
        return entries.contains({ state, reason });
    }
};

// The back-office client with its own configuration, database and settings store in a temporary
// directory, pointed at the back-office peer with the test certificates.
struct CardBORig {
    // Long enough that a loaded machine does not time out a request that the peer answers.
    static int requestTimeoutMs() { return TestTime::scaled(2000); }

    TestEnvironment env;
    BackOffice backOffice;
    std::unique_ptr<Config> config;
    std::unique_ptr<Backend::Database> database;
    FakeTerminal terminal;
    std::unique_ptr<Backend::CardBO> cardBO;
    // The queue's clock while it is held (see holdClock).
    QDateTime now;

    static Backend::CardBO::Timing fastTiming()
    {
        Backend::CardBO::Timing timing;
        timing.firstTickMs = 20;
        // Longer than a round of requests takes on a loaded machine: a tick that comes while the
        // round is out starts another one beside it.
        timing.periodMs = TestTime::scaled(500);
        timing.recoveryMs = 50;
        timing.pendingIntervalMs = 600000;
        timing.requestTimeoutMs = requestTimeoutMs();
        return timing;
    }

    static QMap<QString, QVariant> defaults(const QUrl& url)
    {
        const TestCertificates& certificates = TestCertificates::instance();
        return {
            { "barrier/address", "tcp://localhost:502" },
            { "barrier/retries", 3 },
            { "barrier/timeout", 1000 },
            { "barrier/unitId", 255 },
            { "cameras/alpr1", "https://oruv:plox@127.0.0.11:8000" },
            { "cameras/numberOfRetries", 3 },
            { "card-bo/url", url.toString() },
            { "card-bo/pubCert", certificates.clientCert() },
            { "card-bo/privKey", certificates.clientKey() },
            { "card-bo/rootCA", certificates.caCert() },
            { "card-bo/ignoreSslErrors", false },
            { "card-bo/hbIntervalSec", 1 },
            { "card-bo/hbPolicy", "on-change" },
            { "card-bo/respTimeoutMsec", 5000 },
            { "mqtt/password", "broker-secret" },
            { "terminal/collectTimeoutSec", 60 },
            { "terminal/deviceId", "/etc/serialnumber" },
        };
    }

    // Starts the peer and builds configuration, database and client (not started).
    bool setUp()
    {
        if (!env.isValid() || !TestCertificates::instance().isValid() || !backOffice.start())
            return false;
        config = std::make_unique<Config>(env.configPath(), defaults(backOffice.url()));
        database = std::make_unique<Backend::Database>(
            *config, nullptr, env.filePath("terminal.db"), env.filePath("card-bo.ini"));
        cardBO = std::make_unique<Backend::CardBO>(*config, *database, terminal);
        cardBO->setTiming(fastTiming());
        return true;
    }

    void registered(const QString& apiKey = QStringLiteral("bo-api-key-7f3a9c"))
    {
        database->setParam("apiKey", apiKey);
        backOffice.setRegistration(17, apiKey);
    }

    // Registered, started, and online.
    bool goOnline(const QString& apiKey = QStringLiteral("bo-api-key-7f3a9c"))
    {
        registered(apiKey);
        cardBO->start();
        return QTest::qWaitFor(
            [this]() { return cardBO->state() == Backend::CardBO::Online; }, TestTime::step());
    }

    // From now on the queue's "now" is `now`, moved by the test.
    void holdClock(const QDateTime& start)
    {
        now = start;
        database->setClock([this]() { return now; });
    }

    // The stored row of a transaction, by a connection of the test's own.
    QVariantMap row(const QString& uuid) const
    {
        QVariantMap result;
        {
            QSqlDatabase db = inspector();
            QSqlQuery query(db);
            query.prepare("SELECT sendStatus, sendAttempts, sendDate, sendSchedDate, respStatus, respData "
                          "FROM Transactions WHERE uuid = ?");
            query.addBindValue(uuid);
            if (query.exec() && query.next()) {
                result.insert("sendStatus", query.value(0));
                result.insert("sendAttempts", query.value(1));
                result.insert("sendDate", query.value(2));
                result.insert("sendSchedDate", query.value(3));
                result.insert("respStatus", query.value(4));
                result.insert("respData", query.value(5));
            }
        }
        return result;
    }

    bool sql(const QString& statement) const
    {
        QSqlDatabase db = inspector();
        QSqlQuery query(db);
        const bool ok = query.exec(statement);
        if (!ok)
            qWarning() << "SQL failed:" << statement << query.lastError().text();
        return ok;
    }

    ~CardBORig()
    {
        cardBO.reset();
        database.reset();
        config.reset();
        if (QSqlDatabase::contains(inspectorName()))
            QSqlDatabase::removeDatabase(inspectorName());
    }

private:
    static QString inspectorName() { return QStringLiteral("card-bo-rig-inspector"); }

    QSqlDatabase inspector() const
    {
        if (!QSqlDatabase::contains(inspectorName())) {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", inspectorName());
            db.setDatabaseName(env.filePath("terminal.db"));
            db.open();
        }
        return QSqlDatabase::database(inspectorName());
    }
};
