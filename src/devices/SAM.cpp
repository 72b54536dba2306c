/*
 * Fills a SAM's properties from a status object, key by key, through one helper that stores a
 * value and emits its change signal only when it differs from the held one. A repeated status
 * therefore raises no signals. Missing or ill-typed keys read as 0, false, an empty string or an
 * invalid date, and they overwrite what was held.
 */
#include "devices/SAM.h"

namespace {

template<typename T, typename Signal>
void assign(SAM* sam, T& member, const T& value, Signal signal)
{
    if (member == value)
        return;
    member = value;
    emit(sam->*signal)();
}

} // namespace

SAM::SAM(QObject* parent)
    : QObject(parent)
{
}

SAM::SAM(const QJsonObject& json, QObject* parent)
    : QObject(parent)
{
    // Signals sent here reach no receiver, since nothing can be connected before construction
    // ends.
    fromJson(json);
}

SAM& SAM::fromJson(const QJsonObject& json)
{
    const auto text = [&json](const char* key) { return json.value(QLatin1String(key)).toString(); };

    assign(this, m_slot, json.value(QLatin1String("slot")).toInt(), &SAM::slotChanged);
    assign(this, m_enabled, json.value(QLatin1String("enabled")).toBool(), &SAM::enabledChanged);
    assign(this, m_unlocked, json.value(QLatin1String("unlocked")).toBool(), &SAM::unlockedChanged);
    assign(this, m_atr, text("atr"), &SAM::atrChanged);
    assign(this, m_batch, text("batch"), &SAM::batchChanged);
    assign(this, m_mode, text("mode"), &SAM::modeChanged);
    assign(this, m_name, text("name"), &SAM::nameChanged);
    assign(this, m_production, QDate::fromString(text("production"), QStringLiteral("yyyy-MM-dd")),
           &SAM::productionChanged);
    assign(this, m_uid, text("uid"), &SAM::uidChanged);
    assign(this, m_vendor, text("vendor"), &SAM::vendorChanged);
    assign(this, m_version, text("version"), &SAM::versionChanged);
    return *this;
}
