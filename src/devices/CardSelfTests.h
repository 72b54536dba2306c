#pragma once

#include "Common/Deferred.h"
#include "devices/CardIssuerResult.h"

#include <QObject>

namespace manager {

class CardSteps;
class Dispenser;

// The card issuer's maintenance self-tests, built from its own operations: a card moved through
// the card path with no vehicle and no back office. None looks at the issuer's state first, and
// none of their disposals counts towards "Too many failures".
class CardSelfTests : public QObject {
    Q_OBJECT

public:
    using Result = CardIssuerResult;

    // The issuer's operations that the self-tests are built from, run by the issuer that owns them.
    class Host {
    public:
        virtual ~Host() = default;
        virtual Deferred<Result> moveCardOnRfid() = 0;
        virtual Deferred<Result> readCardUid() = 0;
        virtual Deferred<Result> eject() = 0;
        virtual Deferred<Result> retract() = 0;
        virtual Deferred<Result> dispose(bool noCount) = 0;
        virtual Deferred<Result> acceptCard(int seconds) = 0;
    };

    // `issuer` owns the self-tests and outlives them. `insertTimeoutSec`: how long
    // testAcceptDispose waits for a card when there is none.
    CardSelfTests(Host& issuer, CardSteps& steps, int insertTimeoutSec);
    ~CardSelfTests() override;

    Deferred<Result> testDispense();
    Deferred<Result> testAcceptEject();
    Deferred<Result> testAcceptDispose();

private:
    Host& m_issuer;
    CardSteps& m_steps;
    Dispenser& m_dispenser;
    int m_insertTimeoutSec;
};

} // namespace manager
