#pragma once

#include "devices/RFID.h"

#include <QString>

namespace manager {

class Dispenser;

// Whether the card issuer can hand out a card, judged from what its reader and dispenser
// report: the first rule that holds decides, from the reader's error down to Ready. No I/O.
class CardReadiness {
public:
    enum State : int { Init = 0, Busy = 1, Ready = 2, Error = 3 };

    struct Readings {
        RFID::State rfid = RFID::Idle;
        bool doorOpen = false;
        bool active = false;
        bool jammed = false;
        // A vending dispenser whose cartridge reports "empty".
        bool outOfCards = false;
        int failCount = 0;
        bool cardInRfid = false;
        bool cardInMouth = false;
    };

    struct Verdict {
        State state;
        QString reason;
        // The disposals counted so far no longer count.
        bool resetFailCount = false;
    };

    // "Init", "Busy", "Ready", "Error"; "Unknown" for any other value.
    static QString stateToStr(State state);
    // The reason of a vending dispenser out of cards.
    static QString noMoreCards();

    static Verdict judge(const Readings& readings);
    // What the devices report now.
    static Readings readingsOf(const RFID& rfid, const Dispenser& dispenser, int failCount);
};

} // namespace manager
