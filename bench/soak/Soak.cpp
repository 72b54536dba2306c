/*
 * Drives the terminal program through a scheduled list of vehicles on a simulated lane. It plays
 * each driver and technician against the program's log and the lane's card path, sets and clears
 * each vehicle's fault, and gathers a report of served, refused and stalled vehicles, leftover
 * cards, transaction delivery, and CPU and memory use. run builds the schedule, starts the lane,
 * runs the vehicles in order, drains the transactions and measures idle cost. While m_lane.waitFor
 * runs, onProgramEvent updates state that the wait predicates read: m_run, m_engineStarted,
 * m_cardPrepared, m_queued and m_retried.
 */
#include "Soak.h"

#include "ProcessStats.h"

#include "gate/Session.h"
#include "peers/FakeCameras.h"

#include <QDir>
#include <QJsonArray>

namespace {

// The terminal's fixed delays and device time-outs that bound one vehicle.
const int PermissionMs = 500;
const int BarrierMs = 3000;
const int ResetMs = 3000;
const int PostWaitMs = 10000;
const int DispenserTimeoutMs = 30000;
const int RfidTimeoutMs = 3000;
// The number of dispenser and reader steps in one vehicle, each step bounded by its own time-out
// in stallBoundMs.
const int DispenserSteps = 3;
const int RfidSteps = 4;
const int MqttRetryMs = 3000;
// The driver's own slack: actions repeated when a restarted broker lost them.
const int DriverSlackMs = 10000;

// A driver repeats an action that had no effect after this long, a few times at most.
const int RepeatMs = 5000;
// Caps the loop, button and card-insert repeats of one vehicle.
const int Repeats = 5;
// Taking a card from the mouth repeats more often than the other actions.
const int TakeRepeatMs = 1000;
const int BrokerDownMs = 2000;
const int DoorOpenMs = 2000;
const int JamClearMs = 5000;
const int CameraSlowMs = 4000;
// The lane's state follows the program's log within a broker round trip.
const int SettleMs = 3000;
// Bounds a gate change, and also the wait for the entrance's card preparation before that change.
const int GateChangeMs = 30000;
// A back-office fault lasts until the vehicle's transaction has met it.
const int TransactionAttemptMs = 45000;
// The program idle after the last vehicle, warm, over a heartbeat period: what it costs when
// nothing happens.
const int IdleWindowMs = 30000;
// Every transaction reaches the back office at the latest: the first retry after 60 s, the
// sender's timer every 120 s, a request's time-out of 30 s.
const int TransactionDrainMs = 60000 + 120000 + 30000 + 10000;
// The number of cards the drivers keep before the lane forgets the oldest.
const int HandLimit = 30;

const QString EntranceModel = QStringLiteral("QTN40317");
const QString ExitModel = QStringLiteral("QTK5521");

using Fault = FaultSchedule::Fault;
using Gate = FaultSchedule::Gate;

// Reads a JSON array of strings. A value that is not an array gives an empty list, and items that
// are not strings become empty strings.
QStringList strings(const QJsonValue& value)
{
    QStringList list;
    for (const QJsonValue& item : value.toArray())
        list.append(item.toString());
    return list;
}

} // namespace

// Holds one vehicle's progress and its driver's actions. Each *At field holds now() at the last
// action, or -1 before the first one.
struct Soak::Run {
    FaultSchedule::Vehicle vehicle;
    // True when this exit vehicle is followed by an exit vehicle with an early card. This
    // vehicle's stepExit then pushes the next driver's card in.
    bool nextEarly = false;
    qint64 started = 0;
    // Set once the session leaves Idle. The vehicle is done when the session is Idle again after
    // that.
    bool leftIdle = false;
    // The session states the log showed during the vehicle. They decide whether the vehicle counts
    // as served (PostExit) or refused (Error).
    QList<int> states;
    QString error;
    QString transaction;
    qint64 loopAt = -1;
    int loopSends = 0;
    qint64 buttonAt = -1;
    int buttonSends = 0;
    qint64 takeAt = -1;
    // Exit: the driver's card, and the blank one pushed in first.
    QString card;
    qint64 insertAt = -1;
    int inserts = 0;
    QString blank;
    bool blankInserted = false;
    bool faultApplied = false;
    bool faultCleared = false;
    qint64 faultAt = -1;
    // Raised inside the wait predicate and acted on outside it, because restartBroker runs an
    // event loop of its own.
    bool brokerDue = false;
    bool brokerDone = false;
};

Soak::Soak(const Settings& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_lane([&settings] {
        // The trigger delay, response time-out and collect time-out are set first, so
        // settings.config can override them. The three log keys are set last, so nothing overrides
        // them.
        SoakLane::Settings lane = settings.lane;
        lane.config.insert(QStringLiteral("cameras/triggerDelayMsec"), settings.triggerDelayMs);
        lane.config.insert(QStringLiteral("cameras/responseTimeoutMsec"), settings.responseTimeoutMs);
        lane.config.insert(QStringLiteral("terminal/collectTimeoutSec"), settings.collectTimeoutSec);
        for (auto it = settings.config.constBegin(); it != settings.config.constEnd(); ++it)
            lane.config.insert(it.key(), it.value());
        // The soak follows the program through its information lines on standard error.
        lane.config.insert(QStringLiteral("log/syslog"), false);
        lane.config.insert(QStringLiteral("log/stderr"), true);
        lane.config.insert(QStringLiteral("log/level"), 2);
        return lane;
    }())
{
    connect(&m_lane, &SoakLane::programEvent, this, &Soak::onProgramEvent);
    connect(&m_lane, &SoakLane::transactionAnswered, this, &Soak::onTransactionAnswered);
    m_report.seed = settings.schedule.seed;
    m_report.privateNetwork = settings.privateNetwork;
    // Computed once. The stall checks in runVehicle use it.
    m_report.stallBoundMs = stallBoundMs(settings);
}

Soak::~Soak() = default;

int Soak::stallBoundMs(const Settings& settings)
{
    // Example with a trigger delay of 1000 ms, a response time-out of 5000 ms and a collect
    // time-out of 60 s: cameras 16000, card work 3 × 30000 + 4 × 3000 = 102000, collect 60000,
    // fixed 6500, then 3000 + 10000. The total is 197500 ms.
    const int cameras = settings.triggerDelayMs + settings.responseTimeoutMs + PostWaitMs;
    const int cardWork = DispenserSteps * DispenserTimeoutMs + RfidSteps * RfidTimeoutMs;
    const int fixed = PermissionMs + BarrierMs + ResetMs;
    return cameras + cardWork + settings.collectTimeoutSec * 1000 + fixed + MqttRetryMs + DriverSlackMs;
}

bool Soak::run()
{
    m_clock.start();
    m_vehicles = FaultSchedule::make(m_settings.schedule);
    // Per vehicle, to see a trend that the report's totals hide.
    QDir().mkpath(m_settings.lane.workDir);
    m_samples.setFileName(QDir(m_settings.lane.workDir).filePath(QStringLiteral("samples.csv")));
    // The run goes on even when the samples file cannot be opened.
    if (m_samples.open(QIODevice::WriteOnly | QIODevice::Truncate))
        m_samples.write("vehicle,gate,fault,cpu_ms,rss_kb,wall_ms\n");
    if (!m_lane.start()) {
        m_error = m_lane.error();
        m_report.aborted = m_error;
        return false;
    }
    // The first sample sets m_cpuMark to the CPU spent so far, which is then reported as start-up
    // cost.
    sample(nullptr);
    m_report.startupCpuMs = m_cpuMark;
    m_report.rssStartKb = ProcessStats::read(m_lane.programPid()).rssKb;
    m_report.sanitized = ProcessStats::sanitized(m_lane.programPid());
    for (int index = 0; index < m_vehicles.size(); ++index) {
        // A false result means a gate change failed or the program would not restart. The
        // remaining vehicles are skipped, but transactions are still settled and idle cost is
        // still measured.
        if (!runVehicle(index))
            break;
    }
    // Both steps need the program running, so they come before stopProgram.
    settleTransactions();
    measureIdle();
    // Stopped as the service manager stops it: it must end cleanly, and the leak check runs then.
    if (m_lane.programRunning() && !m_lane.stopProgram())
        m_report.stops.append(QStringLiteral("at the end: ") + m_lane.error());
    m_report.wallMs = m_clock.elapsed();
    m_report.aborted = m_error;
    return m_error.isEmpty();
}

// A gate change clears m_engineStarted and waits for the log's Stopped -> Idle with the new
// dispenser model. m_gate changes only when that wait succeeds.
bool Soak::setGate(Gate gate)
{
    if (gate == m_gate)
        return true;
    // A technician converts the idle lane to the other dispenser and empties the card path; the
    // entrance is left alone until its card preparation is over.
    if (m_gate == Gate::Entrance)
        m_lane.waitFor([this] { return m_cardPrepared; }, GateChangeMs);
    // An early card belongs to the gate being left.
    m_earlyCard.clear();
    m_engineStarted = false;
    m_lane.control(QString(), QStringLiteral("model"),
        QJsonObject { { "model", gate == Gate::Entrance ? EntranceModel : ExitModel } });
    if (!m_lane.waitFor(
            [this] { return m_engineStarted && m_lane.sessionState() == Session::Idle; }, GateChangeMs)) {
        m_error = QStringLiteral("the terminal did not take up the %1 type").arg(FaultSchedule::name(gate));
        return false;
    }
    m_gate = gate;
    // At the exit, cardsLeft requires an empty reader, so the exit starts with the card path
    // cleared.
    if (gate == Gate::Exit)
        clearCardPath();
    return true;
}

bool Soak::runVehicle(int index)
{
    const FaultSchedule::Vehicle& vehicle = m_vehicles.at(index);
    if (!setGate(vehicle.gate))
        return false;
    // If the session is not back to Idle within the stall bound, this counts as a stall of this
    // vehicle before it starts, and the program is restarted.
    if (!m_lane.waitFor([this] { return m_lane.sessionState() == Session::Idle; }, m_report.stallBoundMs)) {
        const QString what = QStringLiteral("session in %1 before the vehicle came")
                                 .arg(Session::stateToStr(Session::State(m_lane.sessionState())));
        m_report.stalls.append({ index, vehicle.gate, vehicle.fault, what });
        if (!recover(what))
            return false;
    }

    Run run;
    run.vehicle = vehicle;
    run.started = now();
    const FaultSchedule::Vehicle* next = index + 1 < m_vehicles.size() ? &m_vehicles.at(index + 1) : nullptr;
    run.nextEarly
        = next && next->fault == Fault::EarlyCard && next->gate == Gate::Exit && vehicle.gate == Gate::Exit;
    if (vehicle.gate == Gate::Exit) {
        if (!m_earlyCard.isEmpty()) {
            run.card = m_earlyCard;
            m_earlyCard.clear();
        } else {
            // The exit driver uses the first card in the hand. If the previous driver already
            // pushed an early card in, that card becomes this vehicle's card instead.
            run.card = strings(m_lane.cardPath().value("hand")).value(0);
        }
        if (vehicle.fault == Fault::BlankCard)
            run.blank = QStringLiteral("0B%1").arg(++m_blanks, 12, 16, QLatin1Char('0')).toUpper();
    }
    m_lane.control(QStringLiteral("cameras"), QStringLiteral("plate"),
        QJsonObject { { "plate", QStringLiteral("SOAK%1").arg(index, 4, 10, QLatin1Char('0')) } });
    if (vehicle.fault != Fault::None)
        ++m_report.faults[vehicle.fault];
    applyFault(run);

    // m_run lets onProgramEvent record states, errors and transactions into this stack Run. It is
    // reset to null before the Run goes out of scope.
    m_run = &run;
    const int bound = m_report.stallBoundMs;
    bool over = false;
    // The wait ends when the vehicle is done, when the program exits, when time runs out, or when
    // a broker restart is due. In the last case the broker is restarted and the wait resumes with
    // what is left of the same bound.
    while (true) {
        const qint64 left = bound - (now() - run.started);
        // When left is zero or less, the wait is skipped and the vehicle counts as not finished.
        over = left > 0
            && m_lane.waitFor(
                [&] {
                    if (!m_lane.programRunning())
                        return true;
                    step(run);
                    return run.brokerDue || (run.leftIdle && m_lane.sessionState() == Session::Idle);
                },
                int(left));
        if (!run.brokerDue)
            break;
        // Outside the wait: the broker's restart runs an event loop of its own.
        run.brokerDue = false;
        run.brokerDone = true;
        m_lane.restartBroker(BrokerDownMs);
    }
    // A wait that ended because the program exited does not count as a finished vehicle.
    over = over && m_lane.programRunning();
    m_run = nullptr;
    ++m_report.vehicles;

    // Only a vehicle that finished waits for its transaction. A stalled vehicle has its fault
    // cleared at once.
    if (FaultSchedule::isBackOffice(vehicle.fault) && over) {
        m_lane.waitFor(
            [&] {
                return !run.transaction.isEmpty()
                    && (m_retried.contains(run.transaction) || m_accepted.contains(run.transaction));
            },
            TransactionAttemptMs);
    }
    // The fault is cleared before any recovery, so a restarted program does not meet it again.
    clearFault(run);

    if (!over) {
        const QString state = m_lane.programRunning()
            ? QStringLiteral("session in %1").arg(Session::stateToStr(Session::State(m_lane.sessionState())))
            : QStringLiteral("program exited");
        QString what = QStringLiteral("%1 after %2 s").arg(state).arg((now() - run.started) / 1000);
        if (!run.error.isEmpty())
            what += QStringLiteral(", last error: ") + run.error;
        const QString left = cardsLeft(run);
        if (!left.isEmpty())
            what += QStringLiteral(", ") + left;
        m_report.stalls.append({ index, vehicle.gate, vehicle.fault, what });
        // The result of recover decides whether the soak goes on.
        return recover(what);
    }

    // A vehicle that saw both PostExit and Error counts as served.
    if (run.states.contains(Session::PostExit))
        ++m_report.served;
    else if (run.states.contains(Session::Error)) {
        ++m_report.refused;
        ++m_report.errors[run.error.isEmpty() ? QStringLiteral("(no error text)") : run.error];
    }

    // The driver's last moves reach the lane's state after the log's Idle. A card handed back
    // late may wait for the next driver to pull out an early card first.
    QString left;
    m_lane.waitFor(
        [&] {
            stepAfterSession(run);
            return (left = cardsLeft(run)).isEmpty();
        },
        m_earlyCard.isEmpty() ? SettleMs : SettleMs + RepeatMs);
    if (!left.isEmpty()) {
        m_report.cardsLeft.append({ index, vehicle.gate, vehicle.fault, left });
        clearCardPath();
    }
    // Drivers leave the site with their cards; the lane forgets the oldest.
    QStringList hand = strings(m_lane.cardPath().value("hand"));
    // The blank card is forgotten as soon as this vehicle is done, so no later driver picks it up.
    if (!run.blank.isEmpty() && hand.contains(run.blank)) {
        m_lane.control(QString(), QStringLiteral("forget"), QJsonObject { { "uid", run.blank } });
        hand.removeAll(run.blank);
    }
    // Keeps the newest HandLimit cards. With 33 cards in hand, indexes 0 to 2 are forgotten.
    for (int i = 0; i + HandLimit < hand.size(); ++i)
        m_lane.control(QString(), QStringLiteral("forget"), QJsonObject { { "uid", hand.at(i) } });
    // Only a finished vehicle writes a sample row. A stalled vehicle returned earlier through
    // recover.
    sample(&vehicle);
    return true;
}

void Soak::applyFault(Run& run)
{
    // The faulty camera rotates through FakeCameras::Names by vehicle index.
    const QString camera = FakeCameras::Names.value(run.vehicle.index % FakeCameras::Names.size());
    switch (run.vehicle.fault) {
    case Fault::CameraSilent:
        m_lane.control(QStringLiteral("cameras"), QStringLiteral("fault"),
            QJsonObject { { "camera", camera }, { "mode", "silent" } });
        break;
    case Fault::CameraGarbage:
        m_lane.control(QStringLiteral("cameras"), QStringLiteral("fault"),
            QJsonObject { { "camera", camera }, { "mode", "garbage" } });
        break;
    case Fault::CameraSlow:
        m_lane.control(QStringLiteral("cameras"), QStringLiteral("fault"),
            QJsonObject { { "camera", camera }, { "mode", "slow" }, { "delayMs", CameraSlowMs } });
        break;
    case Fault::BackOfficeError:
        m_lane.control(QStringLiteral("back-office"), QStringLiteral("answer"),
            QJsonObject { { "route", "all" }, { "mode", "error" }, { "status", 500 } });
        break;
    case Fault::BackOfficeAbsent:
        m_lane.control(
            QStringLiteral("back-office"), QStringLiteral("absent"), QJsonObject { { "on", true } });
        break;
    case Fault::DoorOpenShut:
        m_lane.control(QString(), QStringLiteral("door"), QJsonObject { { "open", true } });
        // The door is opened and shut before the vehicle starts, and this call blocks for
        // DoorOpenMs.
        m_lane.pause(DoorOpenMs);
        m_lane.control(QString(), QStringLiteral("door"), QJsonObject { { "open", false } });
        break;
    default:
        // The others strike at their moment of the vehicle (step).
        return;
    }
    // Only the faults set here get a time. The jam records its own time in step.
    run.faultApplied = true;
    run.faultAt = now();
}

void Soak::clearFault(Run& run)
{
    // The jam is switched off here even if step already cleared it. Faults with no case here need
    // nothing undone.
    switch (run.vehicle.fault) {
    case Fault::CameraSilent:
    case Fault::CameraGarbage:
    case Fault::CameraSlow:
        m_lane.control(QStringLiteral("cameras"), QStringLiteral("fault"),
            QJsonObject { { "camera", "all" }, { "mode", "normal" } });
        break;
    case Fault::BackOfficeError:
        m_lane.control(QStringLiteral("back-office"), QStringLiteral("answer"),
            QJsonObject { { "route", "all" }, { "mode", "normal" } });
        break;
    case Fault::BackOfficeAbsent:
        m_lane.control(
            QStringLiteral("back-office"), QStringLiteral("absent"), QJsonObject { { "on", false } });
        break;
    case Fault::Jam:
        m_lane.control(QString(), QStringLiteral("jam"), QJsonObject { { "on", false } });
        break;
    default:
        break;
    }
    run.faultCleared = true;
}

// Called over and over from the wait predicate. Each call reads the session state, fires faults
// bound to a moment, and performs the driver actions that are due. Each action repeats no sooner
// than its interval, and the counted ones at most Repeats times.
void Soak::step(Run& run)
{
    const int state = m_lane.sessionState();
    // Only a positive state other than Idle marks the vehicle as started.
    if (state != Session::Idle && state > 0)
        run.leftIdle = true;

    // Faults that strike at a moment of the vehicle.
    if (run.vehicle.fault == Fault::BrokerRestart && !run.brokerDone && state == Session::DataCollect)
        run.brokerDue = true;
    if (run.vehicle.fault == Fault::Jam) {
        // The jam is set when the session reaches Permission. It is cleared on Error or once
        // JamClearMs has passed.
        if (!run.faultApplied && state == Session::Permission) {
            m_lane.control(QString(), QStringLiteral("jam"), QJsonObject { { "on", true } });
            run.faultApplied = true;
            run.faultAt = now();
        } else if (run.faultApplied && !run.faultCleared
            && (state == Session::Error || now() - run.faultAt >= JamClearMs)) {
            // The technician clears the jam.
            m_lane.control(QString(), QStringLiteral("jam"), QJsonObject { { "on", false } });
            run.faultCleared = true;
        }
    }

    // The vehicle drives onto the loop.
    if (!run.leftIdle && state == Session::Idle && run.loopSends < Repeats
        && (run.loopAt < 0 || now() - run.loopAt >= RepeatMs)) {
        // Loop presence is sent again every RepeatMs until the session leaves Idle, at most
        // Repeats times.
        m_lane.publishTerminal(QStringLiteral("oruv/ui/loop/present"));
        run.loopAt = now();
        ++run.loopSends;
    }
    if (run.vehicle.gate == Gate::Entrance)
        stepEntrance(run, state);
    else
        stepExit(run, state);
}

// The entrance driver presses the button while the session waits for the user. In WaitCollect the
// driver takes any card in the mouth, except with the card-not-taken fault.
void Soak::stepEntrance(Run& run, int state)
{
    if (state == Session::WaitUser && run.buttonSends < Repeats
        && (run.buttonAt < 0 || now() - run.buttonAt >= RepeatMs)) {
        // Sent every RepeatMs while the session stays in WaitUser, at most Repeats times.
        m_lane.publishTerminal(QStringLiteral("oruv/ui/button"));
        run.buttonAt = now();
        ++run.buttonSends;
    }
    const QString mouth = m_lane.cardPath().value("mouth").toString();
    if (!mouth.isEmpty() && state == Session::WaitCollect && run.vehicle.fault != Fault::CardNotTaken
        && (run.takeAt < 0 || now() - run.takeAt >= TakeRepeatMs)) {
        m_lane.control(QString(), QStringLiteral("take-card"));
        run.takeAt = now();
    }
}

// Each call does at most one take, or at most one insert of this driver's card. It may also push
// the next driver's early card in.
void Soak::stepExit(Run& run, int state)
{
    const QJsonObject path = m_lane.cardPath();
    const QString mouth = path.value("mouth").toString();
    const QString rfid = path.value("rfid").toString();
    const QStringList hand = strings(path.value("hand"));
    // DataCollect and WaitUser are the states in which the exit expects a card.
    const bool waiting = state == Session::DataCollect || state == Session::WaitUser;
    const bool takeDue = run.takeAt < 0 || now() - run.takeAt >= TakeRepeatMs;

    // A card handed back (or out) is taken: the driver's own once the lane is done with it, or
    // when the slot did not draw it in (pulled out to be pushed again).
    const bool notDrawn = waiting && (run.inserts == 0 || now() - run.insertAt >= RepeatMs);
    if (!mouth.isEmpty() && takeDue
        && (mouth == run.blank || (mouth == run.card && (!waiting || notDrawn)))) {
        m_lane.control(QString(), QStringLiteral("take-card"));
        run.takeAt = now();
        // Returning here keeps a take and an insert out of the same step.
        return;
    }
    if (waiting && mouth.isEmpty() && rfid.isEmpty()) {
        // The blank card goes in first, only once, and does not count toward inserts.
        if (!run.blank.isEmpty() && !run.blankInserted) {
            m_lane.control(QString(), QStringLiteral("insert-card"),
                QJsonObject { { "card", QJsonObject { { "uid", run.blank } } } });
            run.blankInserted = true;
            run.insertAt = now();
        } else if ((run.blank.isEmpty() || hand.contains(run.blank))
            && (run.card.isEmpty() || hand.contains(run.card)) && run.inserts < Repeats
            && (run.insertAt < 0 || now() - run.insertAt >= RepeatMs)) {
            // The driver's card goes in only once both cards are back in the hand. If no card is
            // known, the insert is sent without a uid.
            m_lane.control(QString(), QStringLiteral("insert-card"),
                run.card.isEmpty() ? QJsonObject() : QJsonObject { { "uid", run.card } });
            run.insertAt = now();
            ++run.inserts;
        }
    }
    // The next driver pushes a card in while this vehicle leaves (served or refused).
    if (run.nextEarly && m_earlyCard.isEmpty() && (state == Session::PostExit || state == Session::Error)
        && mouth.isEmpty()) {
        // The first card in the hand that is neither this driver's card nor the blank becomes the
        // next vehicle's early card.
        for (const QString& uid : hand) {
            if (uid != run.card && uid != run.blank) {
                m_lane.control(QString(), QStringLiteral("insert-card"), QJsonObject { { "uid", uid } });
                m_earlyCard = uid;
                m_earlyAt = now();
                break;
            }
        }
    }
    pullEarlyCard();
}

void Soak::pullEarlyCard()
{
    // After RepeatMs with the early card still in the mouth, the card is taken back out.
    if (m_earlyCard.isEmpty() || now() - m_earlyAt < RepeatMs
        || m_lane.cardPath().value("mouth").toString() != m_earlyCard)
        return;
    m_lane.control(QString(), QStringLiteral("take-card"));
    // Resetting the time spaces out repeated takes.
    m_earlyAt = now();
}

void Soak::stepAfterSession(Run& run)
{
    if (run.vehicle.gate != Gate::Exit)
        return;
    const QString mouth = m_lane.cardPath().value("mouth").toString();
    if (!run.card.isEmpty() && mouth == run.card && (run.takeAt < 0 || now() - run.takeAt >= TakeRepeatMs)) {
        m_lane.control(QString(), QStringLiteral("take-card"));
        run.takeAt = now();
    }
    pullEarlyCard();
}

// Returns an empty text when the card path is clear for this vehicle. Otherwise it lists what is
// left, such as "X in the mouth, Y (blank) on the reader".
QString Soak::cardsLeft(const Run& run)
{
    const QJsonObject path = m_lane.cardPath();
    const QJsonObject cards = path.value("cards").toObject();
    QStringList left;
    const QString mouth = path.value("mouth").toString();
    const QString rfid = path.value("rfid").toString();
    // The next driver's early card is that vehicle's business.
    if (!mouth.isEmpty() && mouth != m_earlyCard)
        left << QStringLiteral("%1 in the mouth").arg(mouth);
    // The entrance keeps its next card on the reader: a new one, or the one a driver did not
    // take, pulled back to be handed to the next driver. At the exit the reader must be empty.
    if (!rfid.isEmpty() && rfid != m_earlyCard && run.vehicle.gate == Gate::Exit) {
        // A card with no template counts as blank.
        const bool blank = cards.value(rfid).toObject().value("template").toString().isEmpty();
        left
            << QStringLiteral("%1 %2on the reader").arg(rfid, blank ? QStringLiteral("(blank) ") : QString());
    }
    return left.join(QStringLiteral(", "));
}

void Soak::clearCardPath()
{
    // An early card goes back to its driver, who pushes it again for the vehicle.
    if (!m_earlyCard.isEmpty() && m_lane.cardPath().value("mouth").toString() == m_earlyCard)
        m_lane.control(QString(), QStringLiteral("take-card"));
    // Each control is sent whatever the current state. The wait then checks for an empty reader
    // and mouth, no jam and a shut door, for up to SettleMs.
    m_lane.control(QString(), QStringLiteral("jam"), QJsonObject { { "on", false } });
    m_lane.control(QString(), QStringLiteral("door"), QJsonObject { { "open", false } });
    m_lane.control(QString(), QStringLiteral("place"), QJsonObject { { "where", "rfid" }, { "uid", "" } });
    m_lane.control(QString(), QStringLiteral("place"), QJsonObject { { "where", "mouth" }, { "uid", "" } });
    m_lane.waitFor(
        [this] {
            const QJsonObject path = m_lane.cardPath();
            return path.value("rfid").isNull() && path.value("mouth").isNull()
                && !path.value("jammed").toBool() && !path.value("doorOpen").toBool();
        },
        SettleMs);
}

// Counts a restart and samples the old instance first, so its CPU time up to now becomes the
// baseline before the stop. A failed stop is reported but does not stop the soak. A failed start
// ends it.
bool Soak::recover(const QString& why)
{
    // The technician clears the card path and restarts the terminal.
    clearCardPath();
    m_earlyCard.clear();
    ++m_report.programRestarts;
    sample(nullptr);
    if (!m_lane.stopProgram())
        m_report.stops.append(QStringLiteral("after %1: %2").arg(why, m_lane.error()));
    if (!m_lane.startProgram()) {
        m_error = QStringLiteral("after %1: %2").arg(why, m_lane.error());
        return false;
    }
    // The new instance restarts the warm-up count and the CPU baseline. Warm and peak memory are
    // reset so that they describe the new instance.
    m_instanceVehicles = 0;
    m_cpuMark = 0;
    m_report.rssWarmKb = -1;
    m_report.rssMaxKb = -1;
    sample(nullptr);
    // The restarted program comes up with the dispenser's current model.
    return true;
}

// With a vehicle, writes a row of that vehicle's CPU time and wall time since the last sample.
// Every valid call, with or without a vehicle, moves m_cpuMark and m_sampleAt, so a null call
// starts a new interval without writing a row.
void Soak::sample(const FaultSchedule::Vehicle* done)
{
    const ProcessStats::Sample stats = ProcessStats::read(m_lane.programPid());
    // If the process cannot be read, the baseline stays as it was.
    if (!stats.valid)
        return;
    if (done) {
        m_samples.write(QStringLiteral("%1,%2,%3,%4,%5,%6\n")
                            .arg(done->index)
                            .arg(FaultSchedule::name(done->gate), FaultSchedule::name(done->fault))
                            .arg(stats.cpuMs - m_cpuMark)
                            .arg(stats.rssKb)
                            .arg(now() - m_sampleAt)
                            .toUtf8());
        m_samples.flush();
        // With a warm-up of 5, vehicles 1 to 5 of each instance are warm-up. The 5th sets
        // rssWarmKb and starts the memory end and peak. From the 6th on, CPU and wall time add to
        // the measured totals.
        ++m_instanceVehicles;
        if (m_instanceVehicles > m_settings.warmup) {
            m_report.measuredCpuMs += stats.cpuMs - m_cpuMark;
            m_report.measuredWallMs += now() - m_sampleAt;
            ++m_report.measuredVehicles;
        }
        if (m_instanceVehicles == m_settings.warmup)
            m_report.rssWarmKb = stats.rssKb;
        if (m_instanceVehicles >= m_settings.warmup) {
            m_report.rssEndKb = stats.rssKb;
            m_report.rssMaxKb = qMax(m_report.rssMaxKb, stats.rssKb);
        }
    }
    m_cpuMark = stats.cpuMs;
    m_sampleAt = now();
}

void Soak::measureIdle()
{
    if (!m_lane.programRunning())
        return;
    const qint64 pid = m_lane.programPid();
    const ProcessStats::Sample from = ProcessStats::read(pid);
    const QHash<qint64, qint64> fromThreads = ProcessStats::threadsCpuNs(pid);
    const qint64 fromAt = now();
    // A predicate that is never true makes the wait run for the whole window.
    m_lane.waitFor([] { return false; }, IdleWindowMs);
    const ProcessStats::Sample to = ProcessStats::read(pid);
    const qint64 spentNs = ProcessStats::cpuNsBetween(fromThreads, ProcessStats::threadsCpuNs(pid));
    const qint64 elapsedMs = now() - fromAt;
    if (elapsedMs <= 0)
        return;
    // A few milliseconds in the window: clock ticks of 10 ms would swing the rate by a third.
    // The ticks also count a thread that ended meanwhile.
    if (spentNs >= 0)
        m_report.idleCpuMsPerS = double(spentNs) / 1e6 * 1000.0 / double(elapsedMs);
    else if (from.valid && to.valid)
        m_report.idleCpuMsPerS = double(to.cpuMs - from.cpuMs) * 1000.0 / double(elapsedMs);
}

// Waits until every queued uid has been accepted at least once, then counts. closed is the number
// of distinct queued uids, received is those accepted, unknown is accepted uids that were never
// queued, duplicated is extra acceptances, and lost is closed minus received.
void Soak::settleTransactions()
{
    const auto drained = [this] {
        for (const QString& uid : qAsConst(m_queued)) {
            if (!m_accepted.contains(uid))
                return false;
        }
        return true;
    };
    if (m_lane.programRunning())
        m_lane.waitFor(drained, TransactionDrainMs);
    QSet<QString> queued;
    for (const QString& uid : qAsConst(m_queued))
        queued.insert(uid);
    m_report.closed = queued.size();
    for (auto it = m_accepted.constBegin(); it != m_accepted.constEnd(); ++it) {
        if (queued.contains(it.key()))
            ++m_report.received;
        else
            ++m_report.unknown;
        // A uid accepted three times adds 2.
        m_report.duplicated += it.value() - 1;
    }
    m_report.lost = m_report.closed - m_report.received;
}

void Soak::onProgramEvent(const ProgramLog::Event& event)
{
    switch (event.kind) {
    case ProgramLog::Kind::SessionState:
        // Stopped -> Idle marks an engine start, which setGate waits for.
        if (event.from == Session::Stopped && event.to == Session::Idle)
            m_engineStarted = true;
        // Any return to Idle clears the flag. The next CardPrepared line sets it again.
        if (event.to == Session::Idle)
            m_cardPrepared = false;
        // Stopped and Idle are left out of a vehicle's states, so only the states it passes
        // through are recorded.
        if (m_run && event.to != Session::Idle && event.to != Session::Stopped) {
            m_run->leftIdle = true;
            m_run->states.append(event.to);
        }
        break;
    case ProgramLog::Kind::EngineError:
        if (m_run)
            m_run->error = event.text;
        break;
    case ProgramLog::Kind::TransactionQueued:
        m_queued.append(event.text);
        if (m_run)
            m_run->transaction = event.text;
        break;
    case ProgramLog::Kind::CardPrepared:
        m_cardPrepared = true;
        break;
    case ProgramLog::Kind::TransactionRetry:
        m_retried.insert(event.text);
        break;
    default:
        break;
    }
}

void Soak::onTransactionAnswered(const QString& uid, int status, const QString& cardUid)
{
    // Only 200 and 201 count as accepted. The count per uid feeds the duplicated total.
    Q_UNUSED(cardUid)
    if (status == 200 || status == 201)
        ++m_accepted[uid];
}
