/*
 * Simulates the board's network service on top of BoardService. It holds three JSON objects: the
 * status fields, the live ethernet state and the stored ethernet config, each republished whenever
 * its setter replaces it. The get requests republish the state or the config. A config set
 * rewrites the stored config and the state's ipv4 block together, so both views stay consistent
 * with the chosen method.
 */
#include "peers/NetworkService.h"

const QString NetworkService::DefaultBase = QStringLiteral("oruv/network");

namespace {
const QString s_stateGet = QStringLiteral("/ethernet/state/get");
const QString s_configGet = QStringLiteral("/ethernet/config/get");
const QString s_configSet = QStringLiteral("/ethernet/config/set");
// These are the address fields that a config set copies or blanks.
const QStringList s_addressKeys { "address", "netmask", "gateway", "dns0", "dns1" };
} // namespace

NetworkService::NetworkService(const QString& base, QObject* parent)
    : BoardService(QStringLiteral("network"), base, parent)
{
    // The same lease seeds the status's primary connection and the ethernet state, so both start
    // out agreeing.
    const QJsonObject lease = dhcpLease();
    m_statusFields = QJsonObject {
        { "stateStr", "Connected global" },
        { "connectivityStr", "Full" },
        { "hostname", "zelk-terminal" },
        { "primaryConnection",
            QJsonObject { { "interface", "eth0" }, { "stateStr", "Activated" },
                { "typeStr", "802-3-ethernet" }, { "ipv4", lease } } },
    };
    m_ethernetState
        = QJsonObject { { "interface", "eth0" }, { "typeStr", "Ethernet" }, { "stateStr", "Connected" },
              { "reasonStr", "None" }, { "mac", "00:0B:AB:12:34:56" }, { "ipv4", lease } };
    // The initial config is DHCP ("auto"), so every address field is empty.
    m_ethernetConfig = QJsonObject { { "interface", "eth0" }, { "method", "auto" }, { "address", "" },
        { "netmask", "" }, { "gateway", "" }, { "dns0", "" }, { "dns1", "" } };
}

QJsonObject NetworkService::dhcpLease()
{
    return QJsonObject { { "address", "192.168.10.50" }, { "netmask", "255.255.255.0" },
        { "gateway", "192.168.10.1" }, { "dns0", "192.168.10.1" }, { "dns1", "8.8.8.8" } };
}

QJsonObject NetworkService::status() const
{
    // The service flag is added to a copy each time; setStatusFields() replaces the whole object,
    // so any field it is not given disappears.
    QJsonObject status = m_statusFields;
    status.insert(QStringLiteral("service"), isOnline());
    return status;
}

void NetworkService::setStatusFields(const QJsonObject& fields)
{
    m_statusFields = fields;
    publishStatus();
}

void NetworkService::setEthernetState(const QJsonObject& state)
{
    m_ethernetState = state;
    publishEthernetState();
}

void NetworkService::setEthernetConfig(const QJsonObject& config)
{
    m_ethernetConfig = config;
    publishEthernetConfig();
}

void NetworkService::publishEthernetState()
{
    publishJson(QStringLiteral("/ethernet/state"), m_ethernetState);
}

void NetworkService::publishEthernetConfig()
{
    publishJson(QStringLiteral("/ethernet/config"), m_ethernetConfig);
}

QStringList NetworkService::requestPaths() const
{
    return { s_stateGet, s_configGet, s_configSet };
}

void NetworkService::publishOnConnect()
{
    publishJson(QStringLiteral("/info"),
        QJsonObject { { "service", QJsonObject { { "name", "network-manager" }, { "version", "1.4.2" } } } },
        true);
}

void NetworkService::serve(const Request& request)
{
    if (request.path == s_stateGet) {
        publishEthernetState();
    } else if (request.path == s_configGet) {
        publishEthernetConfig();
    } else if (request.path == s_configSet) {
        const QJsonObject& sent = request.params;
        const bool manual = sent.value(QStringLiteral("method")).toString() == QLatin1String("manual");
        // The interface comes from the current state and the method is echoed as sent.
        QJsonObject config { { "interface", m_ethernetState.value(QStringLiteral("interface")) },
            { "method", sent.value(QStringLiteral("method")) } };
        QJsonObject live;
        for (const QString& key : s_addressKeys) {
            config.insert(key, manual ? sent.value(key).toString() : QString());
            live.insert(key, manual ? sent.value(key).toString() : dhcpLease().value(key).toString());
        }
        m_ethernetConfig = config;
        // Only the state's ipv4 block is replaced; its interface, MAC and state texts stay as they
        // were.
        m_ethernetState.insert(QStringLiteral("ipv4"), live);
        // The config is published before the state, so a client sees the new config before the
        // addresses it produces.
        publishEthernetConfig();
        publishEthernetState();
    }
}
