/*
 * Turns what the RFID reader and the dispenser report into the issuer's readiness. readingsOf
 * takes a snapshot of the devices together with the fail count, and judge walks its rules in a
 * fixed order; the first rule that holds gives the state, the reason and whether to reset the fail
 * count.
 */
#include "devices/CardReadiness.h"

#include "Common/EnumNames.h"
#include "devices/Dispenser.h"

namespace manager {

QString CardReadiness::stateToStr(State state)
{
    static const EnumNames names {
        { Init, QStringLiteral("Init") },
        { Busy, QStringLiteral("Busy") },
        { Ready, QStringLiteral("Ready") },
        { Error, QStringLiteral("Error") },
    };
    return names.name(state);
}

QString CardReadiness::noMoreCards()
{
    return QStringLiteral("No more cards");
}

CardReadiness::Verdict CardReadiness::judge(const Readings& readings)
{
    // A reader error outranks everything, so a jammed dispenser with a failed reader still reads
    // "RFID error".
    if (readings.rfid == RFID::Error)
        return { Error, QStringLiteral("RFID error") };
    if (readings.rfid == RFID::Updating)
        return { Init, QStringLiteral("RFID updating") };
    // Whoever opens the cartridge, or brings the dispenser back, has seen to the card path.
    if (readings.doorOpen)
        return { Error, QStringLiteral("Cartridge door open"), true };
    if (!readings.active)
        return { Error, QStringLiteral("Dispenser error"), true };
    if (readings.jammed)
        return { Error, QStringLiteral("Dispenser jammed") };
    // Only a vending terminal hands out blank cards; a collecting one serves from the cards
    // drivers insert, whatever its cartridge holds.
    if (readings.outOfCards)
        return { Error, noMoreCards() };
    // With failCount 3 the issuer can still be Ready; the fourth counted disposal gives Error.
    if (readings.failCount > 3)
        return { Error, QStringLiteral("Too many failures") };
    // Either the reader having found a card or the dispenser's sensor is enough.
    if (readings.rfid == RFID::CardFound || readings.cardInRfid)
        return { Busy, QStringLiteral("Card on RFID") };
    if (readings.cardInMouth)
        return { Busy, QStringLiteral("Card in Mouth") };
    return { Ready, QString() };
}

CardReadiness::Readings CardReadiness::readingsOf(const RFID& rfid, const Dispenser& dispenser, int failCount)
{
    Readings readings;
    readings.rfid = rfid.state();
    readings.doorOpen = dispenser.isDoorOpen();
    readings.active = dispenser.active();
    readings.jammed = dispenser.isJammed();
    // Any other model, a collecting one included, never sets it.
    readings.outOfCards
        = dispenser.model() == Dispenser::VendingModel && dispenser.cartridge() == QLatin1String("empty");
    readings.failCount = failCount;
    readings.cardInRfid = dispenser.cardInRfid();
    readings.cardInMouth = dispenser.cardInMouth();
    return readings;
}

} // namespace manager
