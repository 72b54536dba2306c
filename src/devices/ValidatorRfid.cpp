/*
 * Keeps a validator reader's state from the service's objects. fromJson routes an object to info
 * parsing when it has "firmware" and to status parsing when it has "state", and to both when it
 * has both. Each scalar setter goes through a helper that stores and signals only on a real
 * change, and reports whether it did. The slot and module lists are instead rebuilt from every
 * status.
 */
#include "devices/ValidatorRfid.h"

#include "Common/EnumNames.h"
#include "devices/SAM.h"

namespace {

// The returned flag lets setState add enabledChanged only when the state really moved.
template<typename T, typename Signal>
bool assign(ValidatorRfid* validator, T& member, const T& value, Signal signal)
{
    if (member == value)
        return false;
    member = value;
    emit(validator->*signal)();
    return true;
}

} // namespace

ValidatorRfid::ValidatorRfid(QObject* parent)
    : QObject(parent)
{
}

ValidatorRfid& ValidatorRfid::fromJson(const QJsonObject& json)
{
    if (json.contains(QLatin1String("firmware")))
        parseInfo(json);
    if (json.contains(QLatin1String("state")))
        parseStatus(json);
    return *this;
}

bool ValidatorRfid::enabled() const
{
    // An empty or unnamed state counts as not enabled.
    return m_state == QLatin1String("Searching") || m_state == QLatin1String("CardFound");
}

SAM* ValidatorRfid::sam() const
{
    return m_sams.isEmpty() ? nullptr : m_sams.first();
}

void ValidatorRfid::parseInfo(const QJsonObject& json)
{
    // Missing keys set empty strings, which clears what an earlier info object gave.
    setFirmware(json.value(QLatin1String("firmware")).toString());
    setModel(json.value(QLatin1String("model")).toString());
    setManufacturer(json.value(QLatin1String("manufacturer")).toString());
    setDeviceUid(json.value(QLatin1String("uid")).toString());
}

void ValidatorRfid::parseStatus(const QJsonObject& json)
{
    setActive(json.value(QLatin1String("active")).toBool());
    setError(json.value(QLatin1String("error")).toString());
    // A missing or non-numeric "state" reads as 0, so parseStatus called directly on such an
    // object sets "Init".
    setState(mapState(json.value(QLatin1String("state")).toInt()));
    setSlots(json.value(QLatin1String("slots")).toArray());
    setSams(json.value(QLatin1String("sams")).toArray());
}

void ValidatorRfid::setSlots(const QJsonArray& slotArray)
{
    const int before = m_slots.size();
    m_slots.clear();
    for (const QJsonValue& slot : slotArray)
        m_slots.append(slot.toBool());
    // Only a change in count is signalled: the same number of slots with other flags changes
    // slotList without a signal.
    if (m_slots.size() != before)
        emit numberOfSlotsChanged();
}

void ValidatorRfid::setSams(const QJsonArray& samArray)
{
    // deleteLater keeps pointers handed out earlier, such as from sam(), alive until control
    // returns to the event loop. Every status replaces all modules and emits samChanged, even when
    // nothing differs.
    for (SAM* sam : qAsConst(m_sams))
        sam->deleteLater();
    m_sams.clear();
    for (const QJsonValue& sam : samArray)
        m_sams.append(new SAM(sam.toObject(), this));
    emit samChanged();
}

QString ValidatorRfid::mapState(int state)
{
    static const EnumNames names {
        { 0, QStringLiteral("Init") },
        { 1, QStringLiteral("Idle") },
        { 2, QStringLiteral("Searching") },
        { 3, QStringLiteral("CardFound") },
        { 4, QStringLiteral("Updating") },
        { 5, QStringLiteral("Error") },
    };
    return names.name(state);
}

void ValidatorRfid::setActive(bool active)
{
    assign(this, m_active, active, &ValidatorRfid::activeChanged);
}

void ValidatorRfid::setFirmware(const QString& firmware)
{
    assign(this, m_firmware, firmware, &ValidatorRfid::firmwareChanged);
}

void ValidatorRfid::setVersion(const QString& version)
{
    assign(this, m_version, version, &ValidatorRfid::versionChanged);
}

void ValidatorRfid::setManufacturer(const QString& manufacturer)
{
    assign(this, m_manufacturer, manufacturer, &ValidatorRfid::manufacturerChanged);
}

void ValidatorRfid::setModel(const QString& model)
{
    assign(this, m_model, model, &ValidatorRfid::modelChanged);
}

void ValidatorRfid::setDeviceUid(const QString& deviceUid)
{
    assign(this, m_deviceUid, deviceUid, &ValidatorRfid::deviceUidChanged);
}

void ValidatorRfid::setError(const QString& error)
{
    assign(this, m_error, error, &ValidatorRfid::errorChanged);
}

void ValidatorRfid::setState(const QString& state)
{
    // Sent on every state change, even Init to Idle, where enabled stays false.
    if (assign(this, m_state, state, &ValidatorRfid::stateChanged))
        emit enabledChanged();
}
