/*
 * Declares the validator reader object exposed as properties, each with its own change signal.
 * enabled is derived from the state name rather than stored, and the module list owns its SAM
 * objects as children. Setters and parsers are public, so the object can be filled from whole
 * service objects or field by field.
 */
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include "devices/SAM.h"

// A validator-type RFID reader with SAM slots, filled from the reader
// service's information and status objects.
class ValidatorRfid : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(int numberOfSlots READ numberOfSlots NOTIFY numberOfSlotsChanged)
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString version READ version NOTIFY versionChanged)
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString deviceUid READ deviceUid NOTIFY deviceUidChanged)
    Q_PROPERTY(SAM* sam READ sam NOTIFY samChanged)

public:
    explicit ValidatorRfid(QObject* parent = nullptr);

    // Returns the same object for chaining; an object with neither marker key changes nothing.
    ValidatorRfid& fromJson(const QJsonObject& json);

    bool active() const { return m_active; }
    bool enabled() const;
    // Counts the flags in the last status's "slots" array.
    int numberOfSlots() const { return m_slots.size(); }
    QString state() const { return m_state; }
    QString error() const { return m_error; }
    QString firmware() const { return m_firmware; }
    QString version() const { return m_version; }
    QString manufacturer() const { return m_manufacturer; }
    QString model() const { return m_model; }
    QString deviceUid() const { return m_deviceUid; }
    // The first module, or null when there is none.
    SAM* sam() const;
    // The objects are children of this validator and are replaced on each status; keep no pointer
    // past the next one.
    QList<SAM*> sams() const { return m_sams; }
    // One flag per slot, in the order the status listed them.
    QList<bool> slotList() const { return m_slots; }

    void parseInfo(const QJsonObject& json);
    void parseStatus(const QJsonObject& json);
    void setSlots(const QJsonArray& slotArray);
    void setSams(const QJsonArray& samArray);
    // Maps the service's numeric states 0 to 5 to their names; for example, 3 maps to "CardFound".
    static QString mapState(int state);

    void setActive(bool active);
    void setFirmware(const QString& firmware);
    void setVersion(const QString& version);
    void setManufacturer(const QString& manufacturer);
    void setModel(const QString& model);
    void setDeviceUid(const QString& deviceUid);
    void setError(const QString& error);
    void setState(const QString& state);

signals:
    void activeChanged();
    void enabledChanged();
    void numberOfSlotsChanged();
    void stateChanged();
    void errorChanged();
    void firmwareChanged();
    void versionChanged();
    void manufacturerChanged();
    void modelChanged();
    void deviceUidChanged();
    void samChanged();

private:
    bool m_active = false;
    QString m_firmware;
    QString m_version;
    QString m_manufacturer;
    QString m_model;
    QString m_deviceUid;
    QString m_error;
    // Held as the name, not the number, so enabled compares strings.
    QString m_state;
    QList<bool> m_slots;
    QList<SAM*> m_sams;
};
