/*
 * Implements the reading's construction and its setters. Each setter compares the new value with
 * the stored one, stores it, and emits the matching change signal only when they differ. Bindings
 * on the Q_PROPERTY values therefore re-evaluate once per real change. create() hands out readings
 * owned by a shared pointer instead of a Qt parent. clearValues() sends a fixed set of resets back
 * through those same setters, so a cleared field signals its listeners only when its value
 * actually moved.
 */
#include "gate/VAXReading.h"

// Given a parent, Qt's object tree owns and deletes the reading. Every field starts from the
// default written at its declaration.
VAXReading::VAXReading(QObject* parent)
    : QObject(parent)
{
}

QSharedPointer<VAXReading> VAXReading::create()
{
    // No parent is passed, so the reading lives exactly as long as the last copy of the returned
    // pointer.
    return QSharedPointer<VAXReading>(new VAXReading());
}

void VAXReading::setConfidence(const double& confidence)
{
    // This equality test keeps a repeated report from signalling again: setting confidence to 0.8
    // twice emits confidenceChanged once. The comparison is exact double equality, so 0.8 and
    // 0.80000001 count as a change.
    if (m_confidence == confidence)
        return;
    m_confidence = confidence;
    emit confidenceChanged();
}

void VAXReading::setProcessingTime(const double& processingTime)
{
    if (m_processingTime == processingTime)
        return;
    m_processingTime = processingTime;
    emit processingTimeChanged();
}

void VAXReading::setDate(const QDateTime& date)
{
    // Two null QDateTime values compare equal, so resetting a date that was never set emits
    // nothing.
    if (m_date == date)
        return;
    m_date = date;
    emit dateChanged();
}

void VAXReading::setUtcDate(const QDateTime& utcDate)
{
    if (m_utcDate == utcDate)
        return;
    m_utcDate = utcDate;
    emit utcDateChanged();
}

void VAXReading::setDirection(const int& direction)
{
    if (m_direction == direction)
        return;
    m_direction = direction;
    emit directionChanged();
}

void VAXReading::setMultiPlate(const int& multiPlate)
{
    if (m_multiPlate == multiPlate)
        return;
    m_multiPlate = multiPlate;
    emit multiPlateChanged();
}

void VAXReading::setRoiId(const int& roiId)
{
    if (m_roiId == roiId)
        return;
    m_roiId = roiId;
    emit roiIdChanged();
}

void VAXReading::setSignalEd(const int& signalEd)
{
    if (m_signalEd == signalEd)
        return;
    m_signalEd = signalEd;
    emit signalEdChanged();
}

void VAXReading::setTag(const int& tag)
{
    if (m_tag == tag)
        return;
    m_tag = tag;
    emit tagChanged();
}

void VAXReading::setVehicleSpeed(const int& vehicleSpeed)
{
    if (m_vehicleSpeed == vehicleSpeed)
        return;
    m_vehicleSpeed = vehicleSpeed;
    emit vehicleSpeedChanged();
}

void VAXReading::setBlacklist(const QString& blacklist)
{
    // QString equality compares content, and a null string equals an empty one. Since every text
    // starts as an empty literal, setting "" on a fresh reading emits nothing.
    if (m_blacklist == blacklist)
        return;
    m_blacklist = blacklist;
    emit blacklistChanged();
}

void VAXReading::setCategory(const QString& category)
{
    if (m_category == category)
        return;
    m_category = category;
    emit categoryChanged();
}

void VAXReading::setCountry(const QString& country)
{
    if (m_country == country)
        return;
    m_country = country;
    emit countryChanged();
}

void VAXReading::setCountryCode(const QString& countryCode)
{
    if (m_countryCode == countryCode)
        return;
    m_countryCode = countryCode;
    emit countryCodeChanged();
}

void VAXReading::setDirectionStr(const QString& directionStr)
{
    if (m_directionStr == directionStr)
        return;
    m_directionStr = directionStr;
    emit directionStrChanged();
}

void VAXReading::setDirectionStr2(const QString& directionStr2)
{
    if (m_directionStr2 == directionStr2)
        return;
    m_directionStr2 = directionStr2;
    emit directionStr2Changed();
}

void VAXReading::setDirectionStr3(const QString& directionStr3)
{
    if (m_directionStr3 == directionStr3)
        return;
    m_directionStr3 = directionStr3;
    emit directionStr3Changed();
}

void VAXReading::setEpoch(const QString& epoch)
{
    if (m_epoch == epoch)
        return;
    m_epoch = epoch;
    emit epochChanged();
}

void VAXReading::setFormatted(const QString& formatted)
{
    if (m_formatted == formatted)
        return;
    m_formatted = formatted;
    emit formattedChanged();
}

void VAXReading::setId(const QString& id)
{
    if (m_id == id)
        return;
    m_id = id;
    emit idChanged();
}

void VAXReading::setImageId(const QString& imageId)
{
    if (m_imageId == imageId)
        return;
    m_imageId = imageId;
    emit imageIdChanged();
}

void VAXReading::setIp(const QString& ip)
{
    if (m_ip == ip)
        return;
    m_ip = ip;
    emit ipChanged();
}

void VAXReading::setPlate(const QString& plate)
{
    if (m_plate == plate)
        return;
    m_plate = plate;
    emit plateChanged();
}

void VAXReading::setPlateUtf8(const QString& plateUtf8)
{
    if (m_plateUtf8 == plateUtf8)
        return;
    m_plateUtf8 = plateUtf8;
    emit plateUtf8Changed();
}

void VAXReading::setSafeDate(const QString& safeDate)
{
    if (m_safeDate == safeDate)
        return;
    m_safeDate = safeDate;
    emit safeDateChanged();
}

void VAXReading::setState(const QString& state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
}

void VAXReading::setStateCode(const QString& stateCode)
{
    if (m_stateCode == stateCode)
        return;
    m_stateCode = stateCode;
    emit stateCodeChanged();
}

void VAXReading::setType(const QString& type)
{
    if (m_type == type)
        return;
    m_type = type;
    emit typeChanged();
}

void VAXReading::setUuid(const QString& uuid)
{
    if (m_uuid == uuid)
        return;
    m_uuid = uuid;
    emit uuidChanged();
}

void VAXReading::setVehicleClass(const QString& vehicleClass)
{
    if (m_vehicleClass == vehicleClass)
        return;
    m_vehicleClass = vehicleClass;
    emit vehicleClassChanged();
}

void VAXReading::setVehicleColor(const QString& vehicleColor)
{
    if (m_vehicleColor == vehicleColor)
        return;
    m_vehicleColor = vehicleColor;
    emit vehicleColorChanged();
}

void VAXReading::setVehicleGenClass(const QString& vehicleGenClass)
{
    if (m_vehicleGenClass == vehicleGenClass)
        return;
    m_vehicleGenClass = vehicleGenClass;
    emit vehicleGenClassChanged();
}

void VAXReading::setVehicleMake(const QString& vehicleMake)
{
    if (m_vehicleMake == vehicleMake)
        return;
    m_vehicleMake = vehicleMake;
    emit vehicleMakeChanged();
}

void VAXReading::setVehicleModel(const QString& vehicleModel)
{
    if (m_vehicleModel == vehicleModel)
        return;
    m_vehicleModel = vehicleModel;
    emit vehicleModelChanged();
}

void VAXReading::setWhitelist(const QString& whitelist)
{
    if (m_whitelist == whitelist)
        return;
    m_whitelist = whitelist;
    emit whitelistChanged();
}

void VAXReading::setContainerConfidence(const double& containerConfidence)
{
    // -1.0 matches the field's initial value, so clearValues emits here only after a container
    // confidence was actually set.
    if (m_containerConfidence == containerConfidence)
        return;
    m_containerConfidence = containerConfidence;
    emit containerConfidenceChanged();
}

void VAXReading::setContainerProcessingTime(const int& containerProcessingTime)
{
    if (m_containerProcessingTime == containerProcessingTime)
        return;
    m_containerProcessingTime = containerProcessingTime;
    emit containerProcessingTimeChanged();
}

void VAXReading::setContainerDate(const QDateTime& containerDate)
{
    if (m_containerDate == containerDate)
        return;
    m_containerDate = containerDate;
    emit containerDateChanged();
}

void VAXReading::setContainerCode(const QString& containerCode)
{
    if (m_containerCode == containerCode)
        return;
    m_containerCode = containerCode;
    emit containerCodeChanged();
}

void VAXReading::setContainerSizeCode(const QString& containerSizeCode)
{
    if (m_containerSizeCode == containerSizeCode)
        return;
    m_containerSizeCode = containerSizeCode;
    emit containerSizeCodeChanged();
}

// The resets run in this order, and each emits its own signal synchronously. A slot connected
// directly to plateChanged therefore runs while id, country and the later fields still hold the
// previous values.
void VAXReading::clearValues()
{
    // One empty literal serves every text reset. It equals the initial texts, so fields that were
    // never set emit nothing.
    const QString empty = QStringLiteral("");
    setPlate(empty);
    setId(empty);
    setCountry(empty);
    setBlacklist(empty);
    setWhitelist(empty);
    setVehicleMake(empty);
    setVehicleModel(empty);
    setVehicleColor(empty);
    setImageId(empty);
    // A default QDateTime is null, the same as the initial m_date, so only a reading that carried
    // a date signals here.
    setDate(QDateTime());
    setIp(empty);
    setType(empty);
    // These are the same sentinels as the field initialisers (-1.0 and -1), so a cleared container
    // part reads exactly like one never reported.
    setContainerConfidence(-1.0);
    setContainerProcessingTime(-1);
    setContainerDate(QDateTime());
    setContainerCode(empty);
    setContainerSizeCode(empty);
}
