#include "ui/Test.h"

Test::Test() = default;

Test Test::create(const QString& name, int numberOfCards, const QString& id)
{
    Test test;
    test.m_id = id;
    test.m_name = name;
    test.m_numberOfCards = numberOfCards;
    return test;
}

QString Test::cardId() const
{
    return m_tag ? m_tag->uid() : QStringLiteral("<none>");
}

int Test::percent() const
{
    if (m_numberOfCards < 1)
        return 0;
    return int(qint64(m_currCardIndex) * 100 / m_numberOfCards);
}

bool Test::isFinished() const
{
    return m_finished || m_currCardIndex >= m_numberOfCards;
}

void Test::incrCardIndex()
{
    // Also holds for a request of fewer than zero cards: none is counted.
    if (m_currCardIndex < m_numberOfCards)
        ++m_currCardIndex;
}

void Test::setPass()
{
    m_result = true;
    m_error.clear();
    m_finished = true;
}

void Test::setFail(const QString& error, const Tag::Ptr& tag)
{
    m_result = false;
    m_error = error;
    m_tag = tag;
    m_finished = true;
}

Test Test::detached() const
{
    Test copy(*this);
    copy.m_deferred = Deferred<Test>();
    return copy;
}
