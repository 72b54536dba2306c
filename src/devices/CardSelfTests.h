#pragma once

#include "Common/Deferred.h"
#include "devices/CardIssuer.h"

#include <QObject>

namespace manager {

class CardSteps;

// The card issuer's maintenance self-tests, built from its own operations: a card moved through
// the card path with no vehicle and no back office. None looks at the issuer's state first, and
// none of their disposals counts towards "Too many failures".
class CardSelfTests : public QObject {
    Q_OBJECT

public:
    using Result = CardIssuer::Result;

    // `insertTimeoutSec`: how long testAcceptDispose waits for a card when there is none.
    CardSelfTests(CardIssuer& issuer, CardSteps& steps, int insertTimeoutSec);
    ~CardSelfTests() override;

    Deferred<Result> testDispense();
    Deferred<Result> testAcceptEject();
    Deferred<Result> testAcceptDispose();

private:
    CardIssuer& m_issuer;
    CardSteps& m_steps;
    Dispenser& m_dispenser;
    int m_insertTimeoutSec;
};

} // namespace manager
