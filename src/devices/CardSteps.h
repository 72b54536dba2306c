#pragma once

#include "Common/Deferred.h"
#include "devices/CardIssuerResult.h"
#include "devices/Dispenser.h"
#include "devices/RFID.h"

#include <QObject>
#include <QString>

#include <functional>

namespace manager {

class SensorWatch;

// The steps that the card issuer's operations share, with the way each settles its result, and
// the card believed to lie on the RFID position. A result is rejected by reject(), which logs
// the message once as "ERROR: ", or resolved by resolve(); a step that fails settles its result
// and goes no further. The callbacks are tied to this object: steps still running when it goes
// end without settling. Used on the thread of the reader and the dispenser.
class CardSteps : public QObject {
    Q_OBJECT

public:
    using Result = CardIssuerResult;

    enum class DisableLog { BeforeResolve, AfterResolve, None };

    // The time-outs: a sensor change after a movement's reply, a card found after enabling the
    // reader.
    CardSteps(RFID& rfid, Dispenser& dispenser, int sensorTimeoutMs, int cardSearchTimeoutMs);
    ~CardSteps() override;

    RFID& rfid() const { return m_rfid; }
    Dispenser& dispenser() const { return m_dispenser; }

    Tag::Ptr currCard() const { return m_currCard; }
    void setCurrCard(Tag::Ptr tag);

    void reject(const Deferred<Result>& d, const QString& message) const;
    void resolve(const Deferred<Result>& d, Tag::Ptr tag) const;

    // The last step of a read or write: the reader's field off, then `d` resolved with the tag
    // `tag` gives at that moment, also when the disable request fails.
    void disableAndResolve(Deferred<Result> d, std::function<Tag::Ptr()> tag, DisableLog log);
    // The reader's field on and a card searched for; `found` goes on with it. A failure rejects
    // `d`: "RFID enable failed : <error>", or `searchFailure` and " : <error>".
    void enableAndFind(
        const Deferred<Result>& d, const QString& searchFailure, const std::function<void(Tag::Ptr)>& found);
    // `d` rejected with `failure` once `step` (a disposal of the card) has settled, whether or not
    // it succeeded.
    static void rejectAfter(Deferred<Result> step, const Deferred<Result>& d, const Result& failure);
    // Seconds as the milliseconds of a timer, without overflowing.
    static int secondsToMs(int seconds);
    // Settles as the dispenser's request does: resolved without a tag, or rejected with `failure`
    // and its description.
    Deferred<Result> relay(Deferred<Dispenser::Result> request, const QString& failure = QString());
    // A movement whose success is the sensor change it causes (see SensorWatch): `moved` resolves
    // on that change; `d` is rejected with `failure` and the request's description, or with
    // `timeout` when the change does not follow within the sensor time-out.
    Deferred<> awaitMovement(const Deferred<Result>& d, const SensorWatch& watch,
        Deferred<Dispenser::Result> request, const QString& failure, const QString& timeout);

private:
    RFID& m_rfid;
    Dispenser& m_dispenser;
    Tag::Ptr m_currCard;
    int m_sensorTimeoutMs;
    int m_cardSearchTimeoutMs;
};

} // namespace manager
