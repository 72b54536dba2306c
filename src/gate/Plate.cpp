/*
 * Turns the plate reader's JSON post into a VAXReading. The body is parsed and each known member
 * is converted into the matching field. The reading is then stamped with this camera's host and
 * type, and the whole result is logged as one line. Returns false without touching the reading
 * when the body is not a JSON object or there is no reading to fill.
 */
#include "gate/Plate.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

namespace {

const Log s_log(QStringLiteral("VAXCamera"));

} // namespace

Plate::Plate(const QUrl& url, QObject* parent, int devicePort)
    : VAXCamera(url, parent, devicePort)
{
}

bool Plate::processData(const QByteArray& body, QSharedPointer<VAXReading> reading)
{
    log().info(QStringLiteral("Plate::processData"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Any one of the three conditions (a parse error, a non-object document, a null reading)
    // rejects the whole post.
    if (error.error != QJsonParseError::NoError || !document.isObject() || !reading)
        return false;
    const QVariantMap post = document.object().toVariantMap();

    reading->setPlate(textValue(post.value(QStringLiteral("plate"))));
    reading->setCountry(textValue(post.value(QStringLiteral("country"))));
    reading->setConfidence(numberValue(post.value(QStringLiteral("confidence"))));
    reading->setDirection(integerValue(post.value(QStringLiteral("direction"))));
    reading->setDirectionStr(textValue(post.value(QStringLiteral("directionstr"))));
    reading->setId(textValue(post.value(QStringLiteral("id"))));
    reading->setImageId(textValue(post.value(QStringLiteral("imageid"))));
    reading->setBlacklist(textValue(post.value(QStringLiteral("blacklist"))));
    reading->setWhitelist(textValue(post.value(QStringLiteral("whitelist"))));
    reading->setUtcDate(dateValue(post.value(QStringLiteral("utcdate"))));
    // The camera's address comes from its configured url, not from the post.
    reading->setIp(url().host());
    reading->setType(type());

    // The fields come from the camera's post, so the line is bounded as a whole.
    s_log.info(logQuote(QStringLiteral("Plate : ") + reading->plate() + QStringLiteral(", Country : ")
        + reading->country() + QStringLiteral(", Confidence : ") + QString::number(reading->confidence())
        + QStringLiteral(", Direction : ") + QString::number(reading->direction())
        + QStringLiteral(", Directionstr : ") + reading->directionStr() + QStringLiteral(", Id : ")
        + reading->id() + QStringLiteral(", Imageid : ") + reading->imageId()
        + QStringLiteral(", Blacklist : ") + reading->blacklist() + QStringLiteral(", Whitelist : ")
        + reading->whitelist() + QStringLiteral(", Utcdate : ") + reading->utcDate().toString(Qt::ISODate)
        + QStringLiteral(", IP : ") + reading->ip()));
    // Returns true once every field is set, even if the post held none of the members.
    return true;
}
