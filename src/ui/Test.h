#pragma once

#include "Common/Deferred.h"
#include "devices/Tag.h"

#include <QMetaType>
#include <QObject>
#include <QString>

// The record of one card test: its mode, the cards requested and done, and
// how it ended. A value; copies share the test's result handle, which is
// notified with a copy of the record after each card and resolved with a
// copy at the end.
class Test {
    Q_GADGET
    Q_PROPERTY(QString id READ id)
    Q_PROPERTY(QString name READ name)
    Q_PROPERTY(QString cardId READ cardId)
    Q_PROPERTY(QString error READ error)
    Q_PROPERTY(int currCardIndex READ currCardIndex)
    Q_PROPERTY(int numberOfCards READ numberOfCards)
    Q_PROPERTY(int percent READ percent)
    Q_PROPERTY(bool result READ result)
    Q_PROPERTY(bool inProgress READ inProgress)
    Q_PROPERTY(bool isFinished READ isFinished)
    Q_PROPERTY(bool isCancelled READ isCancelled)

public:
    // An empty record: no cards, so never in progress.
    Test();

    static Test create(const QString& name, int numberOfCards, const QString& id);

    QString id() const { return m_id; }
    QString name() const { return m_name; }
    QString error() const { return m_error; }
    int currCardIndex() const { return m_currCardIndex; }
    int numberOfCards() const { return m_numberOfCards; }
    bool result() const { return m_result; }
    Tag::Ptr tag() const { return m_tag; }
    Deferred<Test> deferred() const { return m_deferred; }

    // The tag's uid, "<none>" without one.
    QString cardId() const;
    int percent() const;
    // Passed or failed, or every card done.
    bool isFinished() const;
    bool isCancelled() const { return m_cancelled; }
    bool inProgress() const { return !isFinished() && !isCancelled(); }

    Q_INVOKABLE void cancel() { m_cancelled = true; }
    void setTag(const Tag::Ptr& tag) { m_tag = tag; }
    // Never beyond numberOfCards.
    void incrCardIndex();
    void setPass();
    void setFail(const QString& error, const Tag::Ptr& tag);

    // A copy with a result handle of its own. A settled result keeps its
    // values for late listeners; the record it keeps must not hold that same
    // result, or the two would keep each other alive for ever.
    Test detached() const;

private:
    QString m_id;
    QString m_name;
    QString m_error;
    int m_currCardIndex = 0;
    int m_numberOfCards = 0;
    bool m_result = false;
    Tag::Ptr m_tag;
    Deferred<Test> m_deferred;
    bool m_cancelled = false;
    bool m_finished = false;
};

Q_DECLARE_METATYPE(Test)
