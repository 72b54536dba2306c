#pragma once

#include <QList>
#include <QString>

// Which vehicles of a soak come to which gate and which fault each meets. The lane serves
// blocks of vehicles at the entrance and at the exit in turn (entrance first, so that the
// exit's drivers hold cards); after the warm-up a vehicle meets a fault with the given rate.
// Faults are drawn from a shuffled bag per gate, so that every kind comes up once before
// any comes up again. Back-office faults stay out of the last vehicles, whose transactions
// must reach the back office before the run ends; an early card needs an exit vehicle ahead
// of it at the same gate. The same settings give the same schedule.
class FaultSchedule {
public:
    enum class Gate { Entrance, Exit };

    enum class Fault {
        None,
        CameraSilent, // one camera never answers its trigger
        CameraGarbage, // one camera posts a body that is no JSON object
        CameraSlow, // one camera posts seconds late
        BrokerRestart, // the broker goes down and comes back during the vehicle
        BackOfficeError, // the back office answers 500 to everything
        BackOfficeAbsent, // the back office is down
        CardNotTaken, // the driver leaves the card in the mouth (entrance)
        Jam, // the card path jams while the card is processed, and is cleared
        DoorOpenShut, // the cartridge door is opened and shut before the vehicle
        BlankCard, // the driver inserts a blank card first (exit)
        EarlyCard, // the driver inserts the card while the vehicle ahead is leaving (exit)
    };

    struct Vehicle {
        int index = 0;
        Gate gate = Gate::Entrance;
        Fault fault = Fault::None;
    };

    struct Settings {
        quint32 seed = 1;
        int vehicles = 20;
        int blockSize = 10;
        double rate = 0.3;
        int warmup = 5;
        int quietTail = 8;
        QList<Fault> faults = all();
        // Faults left out at one gate only.
        QList<Fault> leftOutAtEntrance;
        QList<Fault> leftOutAtExit;
    };

    static QList<Vehicle> make(const Settings& settings);

    static QList<Fault> all();
    static bool appliesTo(Fault fault, Gate gate);
    static bool isBackOffice(Fault fault);
    static QString name(Fault fault);
    // False for a name that no fault has.
    static bool fromName(const QString& name, Fault* fault);
    static QString name(Gate gate);
    // Parses "fault" (both gates) or "entrance:fault" / "exit:fault" into the settings' lists:
    // false for a name that no fault or gate has.
    static bool leaveOut(const QString& text, Settings* settings);
};
