/*
 * Declares every value of a reading as an inline getter, a setter and a change signal, with the
 * defaults written at the field declarations rather than in the constructor. Seven of the values
 * are published as Q_PROPERTYs with READ and NOTIFY but no WRITE. QML can bind to those seven but
 * cannot assign them; writes come only through the C++ setters, which emit the matching signal. A
 * reading is either parented through the constructor or taken from create(), then filled field by
 * field and reset with clearValues().
 */
#pragma once

#include <QDateTime>
#include <QObject>
#include <QSharedPointer>
#include <QString>

// One camera reading: what a number-plate or a container-code camera reported about one vehicle.
// Every setter stores and signals only on a change. Texts start empty (never null); numbers start
// at -1 (vehicleSpeed at -3) and dates null, so "not reported" stays distinguishable from zero.
class VAXReading : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString containerCode READ containerCode NOTIFY containerCodeChanged)
    Q_PROPERTY(QString containerSizeCode READ containerSizeCode NOTIFY containerSizeCodeChanged)
    Q_PROPERTY(QString country READ country NOTIFY countryChanged)
    Q_PROPERTY(QString plate READ plate NOTIFY plateChanged)
    Q_PROPERTY(QString vehicleColor READ vehicleColor NOTIFY vehicleColorChanged)
    Q_PROPERTY(QString vehicleMake READ vehicleMake NOTIFY vehicleMakeChanged)
    Q_PROPERTY(QString vehicleModel READ vehicleModel NOTIFY vehicleModelChanged)

public:
    // Explicit, so a QObject pointer never turns into a reading by implicit conversion. A reading
    // given a parent here is owned by that parent and must not also be handed to a QSharedPointer.
    explicit VAXReading(QObject* parent = nullptr);

    // A new reading without parent, owned by the returned pointer.
    static QSharedPointer<VAXReading> create();

    // Getters return by value. QString is implicitly shared, so returning one costs a reference
    // count, not a character copy.
    double confidence() const { return m_confidence; }
    // confidence and processingTime both start at -1.0, which lets a caller tell a value never set
    // from a reported zero.
    double processingTime() const { return m_processingTime; }
    // date and utcDate are separate fields; nothing here derives one from the other, so a caller
    // that needs both must set both.
    QDateTime date() const { return m_date; }
    QDateTime utcDate() const { return m_utcDate; }
    int direction() const { return m_direction; }
    int multiPlate() const { return m_multiPlate; }
    int roiId() const { return m_roiId; }
    int signalEd() const { return m_signalEd; }
    int tag() const { return m_tag; }
    int vehicleSpeed() const { return m_vehicleSpeed; }
    QString blacklist() const { return m_blacklist; }
    QString category() const { return m_category; }
    QString country() const { return m_country; }
    QString countryCode() const { return m_countryCode; }
    // The three direction strings and the integer direction are independent fields, and setting
    // one never updates the others. plateUtf8 and plate are likewise separate.
    QString directionStr() const { return m_directionStr; }
    QString directionStr2() const { return m_directionStr2; }
    QString directionStr3() const { return m_directionStr3; }
    QString epoch() const { return m_epoch; }
    QString formatted() const { return m_formatted; }
    QString id() const { return m_id; }
    QString imageId() const { return m_imageId; }
    QString ip() const { return m_ip; }
    QString plate() const { return m_plate; }
    QString plateUtf8() const { return m_plateUtf8; }
    QString safeDate() const { return m_safeDate; }
    QString state() const { return m_state; }
    QString stateCode() const { return m_stateCode; }
    QString type() const { return m_type; }
    QString uuid() const { return m_uuid; }
    QString vehicleClass() const { return m_vehicleClass; }
    QString vehicleColor() const { return m_vehicleColor; }
    QString vehicleGenClass() const { return m_vehicleGenClass; }
    QString vehicleMake() const { return m_vehicleMake; }
    QString vehicleModel() const { return m_vehicleModel; }
    QString whitelist() const { return m_whitelist; }
    // The five container values form their own group, and clearValues resets all of them. Of the
    // plate values it resets only a part.
    double containerConfidence() const { return m_containerConfidence; }
    int containerProcessingTime() const { return m_containerProcessingTime; }
    QDateTime containerDate() const { return m_containerDate; }
    QString containerCode() const { return m_containerCode; }
    QString containerSizeCode() const { return m_containerSizeCode; }

    // Even int and double values arrive by const reference. Each setter stores the value before
    // emitting, so a slot that calls the getter during the signal already sees the new value.
    void setConfidence(const double& confidence);
    void setProcessingTime(const double& processingTime);
    void setDate(const QDateTime& date);
    void setUtcDate(const QDateTime& utcDate);
    void setDirection(const int& direction);
    void setMultiPlate(const int& multiPlate);
    void setRoiId(const int& roiId);
    void setSignalEd(const int& signalEd);
    void setTag(const int& tag);
    void setVehicleSpeed(const int& vehicleSpeed);
    void setBlacklist(const QString& blacklist);
    void setCategory(const QString& category);
    void setCountry(const QString& country);
    void setCountryCode(const QString& countryCode);
    void setDirectionStr(const QString& directionStr);
    void setDirectionStr2(const QString& directionStr2);
    void setDirectionStr3(const QString& directionStr3);
    void setEpoch(const QString& epoch);
    void setFormatted(const QString& formatted);
    void setId(const QString& id);
    void setImageId(const QString& imageId);
    void setIp(const QString& ip);
    void setPlate(const QString& plate);
    void setPlateUtf8(const QString& plateUtf8);
    void setSafeDate(const QString& safeDate);
    void setState(const QString& state);
    void setStateCode(const QString& stateCode);
    void setType(const QString& type);
    void setUuid(const QString& uuid);
    void setVehicleClass(const QString& vehicleClass);
    void setVehicleColor(const QString& vehicleColor);
    void setVehicleGenClass(const QString& vehicleGenClass);
    void setVehicleMake(const QString& vehicleMake);
    void setVehicleModel(const QString& vehicleModel);
    void setWhitelist(const QString& whitelist);
    // containerProcessingTime is an int while processingTime is a double; the two are stored
    // separately and never converted into each other.
    void setContainerConfidence(const double& containerConfidence);
    void setContainerProcessingTime(const int& containerProcessingTime);
    void setContainerDate(const QDateTime& containerDate);
    void setContainerCode(const QString& containerCode);
    void setContainerSizeCode(const QString& containerSizeCode);

    // Resets the identifying and container fields (through the setters, so only real changes
    // signal); confidence, direction and the other plate details keep their values.
    void clearValues();

signals:
    // Signals carry no arguments; a slot reads the new value back through the getter.
    void confidenceChanged();
    void processingTimeChanged();
    void directionChanged();
    void idChanged();
    void multiPlateChanged();
    void roiIdChanged();
    void signalEdChanged();
    void tagChanged();
    void vehicleAccessChanged();
    void vehicleSpeedChanged();
    void blacklistChanged();
    void categoryChanged();
    void countryChanged();
    void countryCodeChanged();
    void dateChanged();
    void directionStrChanged();
    void directionStr2Changed();
    void directionStr3Changed();
    void epochChanged();
    void formattedChanged();
    void imageIdChanged();
    void ipChanged();
    void plateChanged();
    void plateUtf8Changed();
    void safeDateChanged();
    void stateChanged();
    void stateCodeChanged();
    void typeChanged();
    void utcDateChanged();
    void uuidChanged();
    void vehicleClassChanged();
    void vehicleColorChanged();
    void vehicleGenClassChanged();
    void vehicleMakeChanged();
    void vehicleModelChanged();
    void whitelistChanged();
    void containerConfidenceChanged();
    void containerProcessingTimeChanged();
    void containerDateChanged();
    void containerCodeChanged();
    void containerSizeCodeChanged();

private:
    // Defaults live here, so both the constructor and create() start from them. clearValues writes
    // several of them again, and the two places must match for a cleared field to look unset.
    double m_confidence = -1.0;
    double m_processingTime = -1.0;
    QDateTime m_date;
    QDateTime m_utcDate;
    int m_direction = -1;
    int m_multiPlate = -1;
    int m_roiId = -1;
    int m_signalEd = -1;
    int m_tag = -1;
    // Kept for the record's shape; nothing reads or writes it.
    int m_vehicleAccess = -1;
    int m_vehicleSpeed = -3;
    QString m_blacklist { QStringLiteral("") };
    QString m_category { QStringLiteral("") };
    QString m_country { QStringLiteral("") };
    QString m_countryCode { QStringLiteral("") };
    QString m_directionStr { QStringLiteral("") };
    QString m_directionStr2 { QStringLiteral("") };
    QString m_directionStr3 { QStringLiteral("") };
    QString m_epoch { QStringLiteral("") };
    QString m_formatted { QStringLiteral("") };
    QString m_id { QStringLiteral("") };
    QString m_imageId { QStringLiteral("") };
    QString m_ip { QStringLiteral("") };
    QString m_plate { QStringLiteral("") };
    QString m_plateUtf8 { QStringLiteral("") };
    QString m_safeDate { QStringLiteral("") };
    QString m_state { QStringLiteral("") };
    QString m_stateCode { QStringLiteral("") };
    QString m_type { QStringLiteral("") };
    QString m_uuid { QStringLiteral("") };
    QString m_vehicleClass { QStringLiteral("") };
    QString m_vehicleColor { QStringLiteral("") };
    QString m_vehicleGenClass { QStringLiteral("") };
    QString m_vehicleMake { QStringLiteral("") };
    QString m_vehicleModel { QStringLiteral("") };
    QString m_whitelist { QStringLiteral("") };
    double m_containerConfidence = -1.0;
    int m_containerProcessingTime = -1;
    // Null until set, so isValid() on containerDate() returns false when no container date was
    // reported.
    QDateTime m_containerDate;
    QString m_containerCode { QStringLiteral("") };
    QString m_containerSizeCode { QStringLiteral("") };
};
