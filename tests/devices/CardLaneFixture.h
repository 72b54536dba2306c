#pragma once

#include "DeviceRig.h"
#include "devices/CardIssuer.h"
#include "devices/Dispenser.h"
#include "devices/RFID.h"
#include "devices/ZELKv1Card.h"
#include "support/LogCapture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

// The card lane of one terminal: the simulated reader and dispenser services
// on a real broker, the RFID and dispenser clients and the card issuer over
// them, all with time-outs short enough for tests. Every request the services
// receive is logged as "<service><path>" ("dispenser/issue", "rfid/enable").
class CardLaneFixture {
public:
    using Result = manager::CardIssuer::Result;

    // Time-outs of the clients: long enough that a loaded machine does not reach them on a path
    // that succeeds.
    static int rfidRequestTimeoutMs() { return TestTime::scaled(1000); }
    static int dispenserRequestTimeoutMs() { return TestTime::scaled(1500); }
    static int sensorTimeoutMs() { return TestTime::scaled(600); }
    static int cardSearchTimeoutMs() { return TestTime::scaled(600); }
    static constexpr int SelfTestInsertTimeoutSec = 1;

    LogCapture log;
    QStringList requests;
    DeviceRig rig;
    manager::RFID rfid;
    manager::Dispenser dispenser;
    manager::CardIssuer issuer;

    CardLaneFixture()
        : rfid(rig.mqtt, DeviceServices::DefaultRfidBase, nullptr, rfidRequestTimeoutMs())
        , dispenser(rig.mqtt, DeviceServices::DefaultDispenserBase, nullptr, dispenserRequestTimeoutMs())
        , issuer(rfid, dispenser, nullptr, sensorTimeoutMs(), cardSearchTimeoutMs(), SelfTestInsertTimeoutSec)
    {
        for (SimService* service :
            { static_cast<SimService*>(&rfidSim()), static_cast<SimService*>(&dispenserSim()) }) {
            QObject::connect(service, &SimService::requestReceived, service,
                [this, service](
                    const SimService::Request& request) { requests.append(service->name() + request.path); });
        }
    }

    CardPath& path() { return rig.services.path(); }
    RfidService& rfidSim() { return rig.services.rfid(); }
    DispenserService& dispenserSim() { return rig.services.dispenser(); }

    // Broker and services up, the issuer Ready; the request log and the
    // captured log lines start empty.
    bool start()
    {
        if (!rig.start())
            return false;
        if (!QTest::qWaitFor(
                [this] { return issuer.state() == manager::CardIssuer::Ready; }, TestTime::signal()))
            return false;
        if (!sync())
            return false;
        requests.clear();
        log.clear();
        return true;
    }

    // Everything the services published so far has reached the clients.
    bool sync() { return rig.sync(); }

    // Waits until the deferred has settled (or the time is up) and returns its outcome.
    QSharedPointer<Outcome<Result>> settle(Deferred<Result> deferred, int timeoutMs = TestTime::signal())
    {
        auto outcome = Outcome<Result>::watch(deferred);
        if (!QTest::qWaitFor([outcome] { return outcome->state != 0; }, timeoutMs))
            qWarning("operation did not settle in time");
        return outcome;
    }

    // A new blank card placed on the RFID position (or in the mouth), as
    // the dispenser's sensors then report it to the clients.
    QString placeBlankAtRfid()
    {
        const QString uid = path().newBlankCard();
        path().placeAtRfid(uid);
        return sync() && dispenser.cardInRfid() ? uid : QString();
    }

    QString placeBlankInMouth()
    {
        const QString uid = path().newBlankCard();
        path().placeInMouth(uid);
        return sync() && dispenser.cardInMouth() ? uid : QString();
    }

    // The issuer's critical lines, without the class tag.
    QStringList errorLines() const
    {
        QStringList lines;
        for (const QString& line : log.texts(QtCriticalMsg)) {
            if (line.startsWith(QLatin1String("[CardIssuer] ")))
                lines.append(line.mid(13));
        }
        return lines;
    }

    // A card object of the "ZELKv1" template as a driver brings it to the exit.
    static CardMemory zelkCard(const QString& uid, int customsId, int usageCounter)
    {
        return zelkCardMemory(uid, customsId, usageCounter, QStringLiteral("LOC-7"));
    }

    // The card the entrance writes for a vehicle.
    static QSharedPointer<ZELKv1Card> entryCard(int customsId)
    {
        auto card = QSharedPointer<ZELKv1Card>::create();
        card->setCustomsId(customsId);
        card->setStatus(QStringLiteral("active"));
        card->addUsageLog(QStringLiteral("entry"), QStringLiteral("GATE-IN-1"), QStringLiteral("LOC-7"));
        card->incrUsageCounter(1);
        return card;
    }

    // The simulated reader writes only onto the card of the same UID; the
    // entrance's new card gets the UID of the card prepared for it.
    void stampPreparedUid(const QSharedPointer<ZELKv1Card>& card)
    {
        QObject::connect(&issuer, &manager::CardIssuer::cardPrepared, &issuer, [card](Tag::Ptr tag) {
            if (tag)
                card->setUid(tag->uid());
        });
    }

    // `n` counted disposals through failed preparations (the reader refusing
    // to enable); each costs one card of the cartridge.
    bool countFailures(int n)
    {
        for (int i = 0; i < n; ++i) {
            rfidSim().scriptReply("/enable", SimService::Reply::error(QStringLiteral("Reader fault")));
            auto outcome = settle(issuer.prepareCard());
            if (outcome->state != 2 || !sync())
                return false;
        }
        return true;
    }
};
