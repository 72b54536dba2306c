#include "gate/Engine.h"

#include "gate/Terminal.h"
#include "gate/VAXReading.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>
#include <QUuid>

Engine::Engine(Terminal* terminal, QObject* parent)
    : QObject(parent)
    , m_terminal(terminal)
    , m_session(terminal->session())
{
}

Engine::~Engine() = default;

void Engine::openSession()
{
    m_session->setStart(QDateTime::currentDateTime());
    emit sessionStarted();
}

void Engine::closeSession(bool ok)
{
    m_session->setResult(ok);
    m_session->setEnd(QDateTime::currentDateTime());
    emit sessionFinished();
    QTimer::singleShot(m_timing.resetMs, this, [this] {
        qWarning().noquote() << "[Engine] ----- Resetting state machine";
        m_session->setState(Session::Idle);
    });
}

void Engine::resetSession()
{
    m_session->setResult(false);
    m_session->setError(QString());
    m_session->setStart(QDateTime());
    m_session->setEnd(QDateTime());
    m_session->setUuid(QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_session->setType(m_terminal->type());
    m_session->setDeviceId(m_terminal->serialNum());
    m_session->setCustomsId(m_terminal->customsId());
    m_session->setLocationId(m_terminal->locationId());
    m_session->setCardId(QString());
    m_session->setReadings(Session::emptyReadings());
    m_session->setCard(QSharedPointer<ZELKv1Card>());
    m_session->setCardReturned(false);
    m_session->setButtonPressed(false);
}

void Engine::moveOn(Session::State from, Session::State to)
{
    QTimer::singleShot(0, this, [this, from, to] {
        if (m_session->state() == from)
            m_session->setState(to);
    });
}

QString Engine::prefix() const
{
    return QStringLiteral("[%1] ").arg(QLatin1String(metaObject()->className()));
}

void Engine::logInfo(const QString& text) const
{
    qInfo().noquote() << prefix() + text;
}

void Engine::logWarning(const QString& text) const
{
    qWarning().noquote() << prefix() + text;
}

void Engine::logCritical(const QString& text) const
{
    qCritical().noquote() << prefix() + text;
}

void Engine::logIgnored() const
{
    qWarning().noquote().nospace() << prefix() << "WARN: Ignoring in current state : " << m_session->state();
}

void Engine::logStateChange(Session::State prev, Session::State curr) const
{
    logInfo(QStringLiteral("State changed : (%1)%2 -> (%3)%4")
                .arg(int(prev))
                .arg(Session::stateToStr(prev))
                .arg(int(curr))
                .arg(Session::stateToStr(curr)));
}
