/*
 * Builds a reproducible list of vehicles, each with a gate and a fault, from settings, and maps
 * faults and gates to and from text names. make seeds one QRandomGenerator with the settings' seed
 * and uses it both for each vehicle's fault roll and for shuffling the bags, so the same settings
 * always give the same list. leaveOut edits the Settings lists that make reads later. all,
 * appliesTo and isBackOffice decide which faults go into each gate's bag and which a given vehicle
 * may take.
 */
#include "FaultSchedule.h"

#include <QRandomGenerator>

#include <algorithm>

namespace {

// Pairs each fault with its text name. The table's order is the order that all() returns, and None
// is listed so that name(None) gives "none".
struct Named {
    FaultSchedule::Fault fault;
    const char* name;
};

const Named Names[] = {
    { FaultSchedule::Fault::None, "none" },
    { FaultSchedule::Fault::CameraSilent, "camera-silent" },
    { FaultSchedule::Fault::CameraGarbage, "camera-garbage" },
    { FaultSchedule::Fault::CameraSlow, "camera-slow" },
    { FaultSchedule::Fault::BrokerRestart, "broker-restart" },
    { FaultSchedule::Fault::BackOfficeError, "back-office-500" },
    { FaultSchedule::Fault::BackOfficeAbsent, "back-office-absent" },
    { FaultSchedule::Fault::CardNotTaken, "card-not-taken" },
    { FaultSchedule::Fault::Jam, "jam" },
    { FaultSchedule::Fault::DoorOpenShut, "door-open-shut" },
    { FaultSchedule::Fault::BlankCard, "blank-card" },
    { FaultSchedule::Fault::EarlyCard, "early-card" },
};

} // namespace

// Returns every fault but None, in table order. Settings::faults uses this as its default.
QList<FaultSchedule::Fault> FaultSchedule::all()
{
    QList<Fault> faults;
    for (const Named& named : Names) {
        if (named.fault != Fault::None)
            faults.append(named.fault);
    }
    return faults;
}

bool FaultSchedule::appliesTo(Fault fault, Gate gate)
{
    // Faults default to both gates. Only card-not-taken is entrance-only, and only blank-card and
    // early-card are exit-only.
    switch (fault) {
    case Fault::CardNotTaken:
        return gate == Gate::Entrance;
    case Fault::BlankCard:
    case Fault::EarlyCard:
        return gate == Gate::Exit;
    default:
        return true;
    }
}

bool FaultSchedule::isBackOffice(Fault fault)
{
    return fault == Fault::BackOfficeError || fault == Fault::BackOfficeAbsent;
}

QString FaultSchedule::name(Fault fault)
{
    for (const Named& named : Names) {
        if (named.fault == fault)
            return QString::fromLatin1(named.name);
    }
    return QString();
}

bool FaultSchedule::fromName(const QString& text, Fault* fault)
{
    // This is an exact, case-sensitive match. When no name matches, *fault is left as it was.
    for (const Named& named : Names) {
        if (text == QLatin1String(named.name)) {
            *fault = named.fault;
            return true;
        }
    }
    return false;
}

QString FaultSchedule::name(Gate gate)
{
    return gate == Gate::Entrance ? QStringLiteral("entrance") : QStringLiteral("exit");
}

bool FaultSchedule::leaveOut(const QString& text, Settings* settings)
{
    // Splits at the first colon. "exit:jam" gives gate "exit" and fault "jam". A leading colon, as
    // in ":jam", gives an empty gate with colon 0, and that falls through to false.
    const int colon = text.indexOf(QLatin1Char(':'));
    const QString gate = colon < 0 ? QString() : text.left(colon);
    Fault fault = Fault::None;
    // With no colon, colon + 1 is 0, so the whole text is read as the fault name. "none" is
    // rejected here.
    if (!fromName(text.mid(colon + 1), &fault) || fault == Fault::None)
        return false;
    // A bare fault name removes the fault from both gates by taking it out of settings->faults.
    if (gate.isEmpty() && colon < 0)
        settings->faults.removeAll(fault);
    else if (gate == name(Gate::Entrance))
        settings->leftOutAtEntrance.append(fault);
    else if (gate == name(Gate::Exit))
        settings->leftOutAtExit.append(fault);
    else
        return false;
    return true;
}

QList<FaultSchedule::Vehicle> FaultSchedule::make(const Settings& settings)
{
    QRandomGenerator random(settings.seed);
    // A zero or negative block size becomes 1. Gates then alternate every vehicle, and no exit
    // vehicle is exitAhead, so early-card is never drawn.
    const int blockSize = qMax(1, settings.blockSize);
    // There is one bag per gate, indexed by the Gate value (Entrance 0, Exit 1). A bag refills
    // only once it is empty, so each allowed kind comes up once per round.
    QList<Fault> bags[2];
    const auto draw = [&](Gate gate, int index) {
        QList<Fault>& bag = bags[int(gate)];
        if (bag.isEmpty()) {
            const QList<Fault>& leftOut
                = gate == Gate::Entrance ? settings.leftOutAtEntrance : settings.leftOutAtExit;
            for (Fault fault : settings.faults) {
                // Duplicates in settings.faults go into the bag only once. Faults left out at this
                // gate never go in.
                if (fault != Fault::None && appliesTo(fault, gate) && !bag.contains(fault)
                    && !leftOut.contains(fault))
                    bag.append(fault);
            }
            std::shuffle(bag.begin(), bag.end(), random);
        }
        // With 20 vehicles and a quiet tail of 8, indexes 12 to 19 are in the tail.
        const bool tail = index >= settings.vehicles - settings.quietTail;
        // The first vehicle of an exit block follows an entrance vehicle. With block size 10,
        // index 10 is not exitAhead, but index 11 is.
        const bool exitAhead = gate == Gate::Exit && index % blockSize != 0;
        // Takes the first fault in the shuffled bag that this vehicle may meet, and leaves skipped
        // faults in the bag for later vehicles. If every fault is skipped, the vehicle gets None
        // even though its roll chose a fault.
        for (int i = 0; i < bag.size(); ++i) {
            const Fault fault = bag.at(i);
            if ((tail && isBackOffice(fault)) || (fault == Fault::EarlyCard && !exitAhead))
                continue;
            bag.removeAt(i);
            return fault;
        }
        return Fault::None;
    };

    QList<Vehicle> vehicles;
    for (int index = 0; index < settings.vehicles; ++index) {
        Vehicle vehicle;
        vehicle.index = index;
        // Gates alternate by block. With block size 10, indexes 0 to 9 go to the entrance, 10 to
        // 19 to the exit, and 20 to 29 to the entrance again.
        vehicle.gate = (index / blockSize) % 2 == 0 ? Gate::Entrance : Gate::Exit;
        // The random roll is made only from the warm-up on, because && stops before
        // generateDouble. A different warm-up length therefore shifts every later draw and
        // shuffle. With rate 0.3, about three vehicles in ten roll a fault.
        if (index >= settings.warmup && random.generateDouble() < settings.rate)
            vehicle.fault = draw(vehicle.gate, index);
        vehicles.append(vehicle);
    }
    return vehicles;
}
