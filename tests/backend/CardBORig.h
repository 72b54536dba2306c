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

// Stands in for the terminal: the ids, type, uptime and device states that the back-office client
// reads, and the update client it triggers. Devices are reached through pointers and references
// alike, as a terminal may hand out either.
class FakeTerminal : public QObject {
    Q_OBJECT

public:
    struct Issuer {
        QString level = QStringLiteral("normal");
        QString cardLevel() const { return level; }
    };
    struct Rfid {
        bool isActive = true;
        QString errorText;
        bool active() const { return isActive; }
        QString error() const { return errorText; }
    };
    struct Dispenser {
        bool isActive = true;
        bool active() const { return isActive; }
    };
    struct Barrier {
        bool isActive = true;
        QString reasonText;
        bool active() const { return isActive; }
        QString reason() const { return reasonText; }
    };
    struct Clock {
        bool synced = true;
        bool ntpSynced() const { return synced; }
    };
    struct Ipv4 {
        QString addressText = QStringLiteral("10.20.30.40");
        QString gatewayText = QStringLiteral("10.20.30.1");
        QString dns0Text = QStringLiteral("10.20.30.2");
        QString dns1Text = QStringLiteral("10.20.30.3");
        QString address() const { return addressText; }
        QString gateway() const { return gatewayText; }
        QString dns0() const { return dns0Text; }
        QString dns1() const { return dns1Text; }
    };
    struct Ethernet {
        Ipv4 live;
        Ipv4* ipv4() { return &live; }
    };
    struct Network {
        Ethernet* wired = nullptr;
        Ethernet* ethernet() const { return wired; }
    };
    struct Update {
        QString currentVersion = QStringLiteral("1.4.0");
        QList<QStringList> triggers;
        QString current() const { return currentVersion; }
        void trigger(QString version, QString uri, QString checksum)
        {
            triggers.append({ version, uri, checksum });
        }
    };

    QString serialNum() const { return m_serialNum; }
    QString customsId() const { return m_customsId; }
    QString locationId() const { return m_locationId; }
    QString type() const { return m_type; }
    qint64 uptime() const { return m_uptime; }
    Issuer& cardIssuer() { return m_issuer; }
    Rfid* rfid() { return &m_rfid; }
    Dispenser& dispenser() { return m_dispenser; }
    Barrier* barrier() { return &m_barrier; }
    Clock* clock() { return &m_clock; }
    Network* network() { return &m_network; }
    Update* update() { return &m_update; }

    QString m_serialNum = QStringLiteral("ZT-000123");
    QString m_customsId = QStringLiteral("12");
    QString m_locationId = QStringLiteral("34");
    QString m_type = QStringLiteral("CARD_VENDING_MACHINE");
    qint64 m_uptime = 98765;
    Issuer m_issuer;
    Rfid m_rfid;
    Dispenser m_dispenser;
    Barrier m_barrier;
    Clock m_clock;
    Ethernet m_ethernet;
    Network m_network { &m_ethernet };
    Update m_update;

signals:
    void updateProgress(QString oper, int progress);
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
