#pragma once

#include "LaneRig.h"

#include <QTest>

// What the tests of the exit lane share.

// An exit lane: the dispenser reports the collection model.
inline bool startExit(LaneRig& rig)
{
    rig.services.setModel(QStringLiteral("QTK5521"));
    if (!rig.start())
        return false;
    return QTest::qWaitFor([&rig] { return rig.path().isAcceptEnabled(); }, TestTime::step());
}

// Every state the session enters, with the uid of the card it holds then.
struct Visits {
    QList<QPair<Session::State, QString>> list;
    explicit Visits(Session* session)
    {
        m_connection = QObject::connect(
            session, &Session::stateChanged, [this, session](Session::State, Session::State curr) {
                list << qMakePair(curr, session->card() ? session->card()->uid() : QString());
            });
    }
    // The session outlives a helper's record of it.
    ~Visits() { QObject::disconnect(m_connection); }
    Visits(const Visits&) = delete;
    Visits& operator=(const Visits&) = delete;
    bool seen(Session::State state, const QString& uid) const { return list.contains(qMakePair(state, uid)); }
    bool wait(Session::State state, const QString& uid) const
    {
        return QTest::qWaitFor([this, state, uid] { return seen(state, uid); }, TestTime::step());
    }

private:
    QMetaObject::Connection m_connection;
};

// Log lines of a card not read from the dispenser's announcement: the announcement taken for the
// last card's, then the card found on the reader later (read late, or handed back unread).
inline int lateReadLines(const LaneRig& rig)
{
    return rig.log.count("[CardIssuer] WARN: Card already read since it reached the reader")
        + rig.log.count("[CollectEngine] WARN: Card on the reader was never announced")
        + rig.log.count("[CollectEngine] ERROR: Card left on the reader");
}

// The lane after a case: nothing left on the reader, accepting, the terminal
// Ready, and the next driver's card served, read once and at once from its
// announcement. With vehicleFirst the vehicle waits for it in WaitUser, and
// leaves once the card is written back.
inline bool servesNextCard(LaneRig& rig, const QString& uid, bool vehicleFirst = false)
{
    Visits visits(rig.session());
    if (!QTest::qWaitFor(
            [&rig] {
                return rig.state() == Session::Idle && rig.path().rfidCard().isEmpty()
                    && !rig.path().cardInMouth() && rig.path().isAcceptEnabled()
                    && rig.terminal->state() == Terminal::Ready;
            },
            TestTime::step()))
        return false;
    if (vehicleFirst && !(rig.vehicleArrives() && rig.waitState(Session::WaitUser)))
        return false;
    const int lateReads = lateReadLines(rig);
    const int reads = rig.services.rfid().requests("/card/read").size();
    if (!rig.services.insertCard(LaneRig::zelkCard(uid, 42)) || !visits.wait(Session::Exit, uid))
        return false;
    if (lateReadLines(rig) != lateReads || rig.services.rfid().requests("/card/read").size() != reads + 1)
        return false;
    return (!vehicleFirst || rig.vehicleLeaves()) && rig.takeCard()
        && rig.waitState(Session::Idle, TestTime::step());
}
