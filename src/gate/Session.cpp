/*
 * Holds the one transaction's state and data for the engine and its listeners. Every setter
 * compares with the stored value and emits its change signal only on a real change, so setting the
 * same state twice runs no step twice. stateChanged carries both the previous and the new state.
 */
#include "gate/Session.h"

#include "Common/EnumNames.h"
#include "gate/VAXReading.h"

Session::Session(QObject* parent)
    : QObject(parent)
    , m_readings(emptyReadings())
{
    // Listeners may queue stateChanged or watch it by name.
    qRegisterMetaType<Session::State>("Session::State");
}

Session::~Session() = default;

Session::Readings Session::emptyReadings()
{
    Readings readings;
    // Both keys exist from the start, so plate("Front") reads an empty reading, not a missing one,
    // before the cameras answer.
    readings.insert(QStringLiteral("Front"), VAXReading::create());
    readings.insert(QStringLiteral("Rear"), VAXReading::create());
    return readings;
}

QString Session::stateToStr(State state)
{
    static const EnumNames names {
        { Stopped, QStringLiteral("Stopped") },
        { Idle, QStringLiteral("Idle") },
        { DataCollect, QStringLiteral("DataCollect") },
        { WaitUser, QStringLiteral("WaitUser") },
        { Permission, QStringLiteral("Permission") },
        { CardProcess, QStringLiteral("CardProcess") },
        { WaitCollect, QStringLiteral("WaitCollect") },
        { Exit, QStringLiteral("Exit") },
        { PostExit, QStringLiteral("PostExit") },
        { Error, QStringLiteral("Error") },
    };
    // Gives logStateChange the name it prints beside each state number.
    return names.name(state);
}

void Session::setState(State state)
{
    // Setting the current state again emits nothing, so the engine's step is not rerun; for
    // example, setState(Idle) while Idle does not reset the session again.
    if (state == m_state)
        return;
    const State prev = m_state;
    m_state = state;
    // m_state is updated before emitting, so handlers that read state() see the new state.
    emit stateChanged(prev, state);
}

void Session::setResult(bool result)
{
    if (result == m_result)
        return;
    m_result = result;
    emit resultChanged();
}

void Session::setError(const QString& error)
{
    if (error == m_error)
        return;
    m_error = error;
    emit errorChanged();
}

void Session::setStart(const QDateTime& start)
{
    if (start == m_start)
        return;
    m_start = start;
    emit startChanged();
}

void Session::setEnd(const QDateTime& end)
{
    if (end == m_end)
        return;
    m_end = end;
    emit endChanged();
}

void Session::setUuid(const QString& uuid)
{
    if (uuid == m_uuid)
        return;
    m_uuid = uuid;
    emit uuidChanged();
}

void Session::setType(const QString& type)
{
    if (type == m_type)
        return;
    m_type = type;
    emit typeChanged();
}

void Session::setDeviceId(const QString& deviceId)
{
    if (deviceId == m_deviceId)
        return;
    m_deviceId = deviceId;
    emit deviceIdChanged();
}

void Session::setCustomsId(const QString& customsId)
{
    if (customsId == m_customsId)
        return;
    m_customsId = customsId;
    emit customsIdChanged();
}

void Session::setLocationId(const QString& locationId)
{
    if (locationId == m_locationId)
        return;
    m_locationId = locationId;
    emit locationIdChanged();
}

void Session::setReadings(const Readings& readings)
{
    // QSharedPointer compares by address, so equal maps hold the same objects.
    if (readings == m_readings)
        return;
    m_readings = readings;
    emit readingsChanged();
}

void Session::setCardId(const QString& cardId)
{
    if (cardId == m_cardId)
        return;
    m_cardId = cardId;
    emit cardIdChanged();
}

void Session::setCardReturned(bool cardReturned)
{
    if (cardReturned == m_cardReturned)
        return;
    m_cardReturned = cardReturned;
    emit cardReturnedChanged();
}

void Session::setButtonPressed(bool buttonPressed)
{
    if (buttonPressed == m_buttonPressed)
        return;
    m_buttonPressed = buttonPressed;
    emit buttonPressedChanged();
}

QString Session::plate(const QString& key) const
{
    const QSharedPointer<VAXReading> reading = m_readings.value(key);
    // An unknown key, or one mapped to a null reading, gives an empty plate.
    return reading ? reading->plate() : QString();
}
