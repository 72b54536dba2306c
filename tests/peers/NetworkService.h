#pragma once

#include "peers/BoardService.h"

// The board's network-manager service: "/info" and "/status" (retained), and
// the wired interface below "/ethernet": answers "/state/get" and
// "/config/get" with "/state" and "/config", and applies "/config/set"
// (method "manual" takes the sent addresses, any other method gets the
// DHCP lease) before publishing both again.
class NetworkService : public BoardService {
    Q_OBJECT

public:
    static const QString DefaultBase;

    explicit NetworkService(const QString& base = DefaultBase, QObject* parent = nullptr);

    QJsonObject status() const override;
    // Fields of the status besides "service"; published at once.
    void setStatusFields(const QJsonObject& fields);
    QJsonObject statusFields() const { return m_statusFields; }

    QJsonObject ethernetState() const { return m_ethernetState; }
    void setEthernetState(const QJsonObject& state);
    QJsonObject ethernetConfig() const { return m_ethernetConfig; }
    void setEthernetConfig(const QJsonObject& config);
    void publishEthernetState();
    void publishEthernetConfig();

    // The addresses a DHCP server hands out on this simulated network.
    static QJsonObject dhcpLease();

protected:
    QStringList requestPaths() const override;
    void serve(const Request& request) override;
    void publishOnConnect() override;

private:
    QJsonObject m_statusFields;
    QJsonObject m_ethernetState;
    QJsonObject m_ethernetConfig;
};
