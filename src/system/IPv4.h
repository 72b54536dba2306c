#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

// IPv4 settings of one interface as text, filled from and compared with the
// maps of the network-manager service's messages. No validation, no I/O.
class IPv4 : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
    Q_PROPERTY(QString gateway READ gateway WRITE setGateway NOTIFY gatewayChanged)
    Q_PROPERTY(QString mask READ mask WRITE setMask NOTIFY maskChanged)
    Q_PROPERTY(QString dns0 READ dns0 WRITE setDns0 NOTIFY dns0Changed)
    Q_PROPERTY(QString dns1 READ dns1 WRITE setDns1 NOTIFY dns1Changed)

public:
    explicit IPv4(QObject* parent = nullptr);

    QString address() const;
    QString mask() const;
    QString gateway() const;
    QString dns0() const;
    QString dns1() const;

    void setAddress(const QString& value);
    void setMask(const QString& value);
    void setGateway(const QString& value);
    void setDns0(const QString& value);
    void setDns1(const QString& value);

    const QVariantMap& toMap() const;
    void fromMap(const QVariantMap& m);

signals:
    void addressChanged();
    void maskChanged();
    void gatewayChanged();
    void dns0Changed();
    void dns1Changed();

private:
    QString value(const QString& key) const;
    // Enters the key (null) when missing, so the map always names every field
    // that was ever set; true when the stored text changed.
    bool store(const QString& key, const QString& value);

    QVariantMap m_map;
};
