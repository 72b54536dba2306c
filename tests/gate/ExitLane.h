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

// The lane after a case: nothing left on the reader, accepting, the terminal
// Ready, and the next driver's card served.
inline bool servesNextCard(LaneRig& rig, const QString& uid)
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
    return rig.services.insertCard(LaneRig::zelkCard(uid, 42)) && visits.wait(Session::Exit, uid)
        && rig.takeCard() && rig.waitState(Session::Idle, TestTime::step());
}
