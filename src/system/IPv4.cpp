/*
 * Holds the five IPv4 fields as text in one QVariantMap, which is also the form incoming service
 * maps are compared against. Each setter writes through store() and emits its signal only when the
 * text changed.
 */
#include "system/IPv4.h"

namespace {
const QString s_address = QStringLiteral("address");
const QString s_netmask = QStringLiteral("netmask");
const QString s_gateway = QStringLiteral("gateway");
const QString s_dns0 = QStringLiteral("dns0");
const QString s_dns1 = QStringLiteral("dns1");
} // namespace

IPv4::IPv4(QObject* parent)
    : QObject(parent)
{
}

QString IPv4::value(const QString& key) const
{
    return m_map.value(key).toString();
}

bool IPv4::store(const QString& key, const QString& value)
{
    // operator[] inserts a null QVariant for a new key, and its toString() is empty, so setting ""
    // on an unseen field reports no change.
    QVariant& stored = m_map[key];
    if (stored.toString() == value)
        return false;
    stored = value;
    return true;
}

QString IPv4::address() const
{
    return value(s_address);
}
QString IPv4::mask() const
{
    return value(s_netmask);
}
QString IPv4::gateway() const
{
    return value(s_gateway);
}
QString IPv4::dns0() const
{
    return value(s_dns0);
}
QString IPv4::dns1() const
{
    return value(s_dns1);
}

void IPv4::setAddress(const QString& value)
{
    if (store(s_address, value))
        emit addressChanged();
}

void IPv4::setMask(const QString& value)
{
    if (store(s_netmask, value))
        emit maskChanged();
}

void IPv4::setGateway(const QString& value)
{
    if (store(s_gateway, value))
        emit gatewayChanged();
}

void IPv4::setDns0(const QString& value)
{
    if (store(s_dns0, value))
        emit dns0Changed();
}

void IPv4::setDns1(const QString& value)
{
    if (store(s_dns1, value))
        emit dns1Changed();
}

const QVariantMap& IPv4::toMap() const
{
    return m_map;
}

void IPv4::fromMap(const QVariantMap& m)
{
    // A key missing from m reads as empty text, so fromMap({}) clears all five fields and emits
    // only for those that held text.
    setAddress(m.value(s_address).toString());
    setMask(m.value(s_netmask).toString());
    setGateway(m.value(s_gateway).toString());
    setDns0(m.value(s_dns0).toString());
    setDns1(m.value(s_dns1).toString());
}
