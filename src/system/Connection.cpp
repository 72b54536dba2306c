/*
 * Mirrors one connection entry of the network-manager service into properties. fromMap compares
 * each field with the stored value and emits that field's change signal only when it differs.
 */
#include "system/Connection.h"

namespace manager {

Connection::Connection(QObject* parent)
    : QObject(parent)
    , m_ipv4(nullptr)
{
}

Connection::Connection(const QVariantMap& m, QObject* parent)
    : Connection(parent)
{
    fromMap(m);
}

void Connection::fromMap(const QVariantMap& m)
{
    const QString interface = m.value(QStringLiteral("interface")).toString();
    if (interface != m_interface) {
        m_interface = interface;
        emit interfaceChanged();
    }
    const QString state = m.value(QStringLiteral("stateStr")).toString();
    if (state != m_state) {
        m_state = state;
        emit stateChanged();
    }
    const QString type = m.value(QStringLiteral("typeStr")).toString();
    if (type != m_type) {
        m_type = type;
        emit typeChanged();
    }
    const QVariantMap ipv4 = m.value(QStringLiteral("ipv4")).toMap();
    // The nested map is compared as a whole, and IPv4::fromMap then emits its own per-field
    // signals.
    if (ipv4 != m_ipv4.toMap()) {
        m_ipv4.fromMap(ipv4);
        emit ipv4Changed();
    }
}

} // namespace manager
