/*
 * Parses a container camera's result post as a JSON object and copies its code, date, confidence,
 * processing time and size code into the given reading. The reading is also tagged with the
 * camera's host and type. A false return tells the caller that the body was not used.
 */
#include "gate/Container.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

namespace {

const Log s_log(QStringLiteral("VAXCamera"));

} // namespace

Container::Container(const QUrl& url, QObject* parent, int devicePort)
    : VAXCamera(url, parent, devicePort)
{
}

bool Container::processData(const QByteArray& body, QSharedPointer<VAXReading> reading)
{
    log().info(QStringLiteral("Container::processData"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Malformed JSON, a non-object body or a null reading leaves the reading untouched and reports
    // failure.
    if (error.error != QJsonParseError::NoError || !document.isObject() || !reading)
        return false;
    const QVariantMap post = document.object().toVariantMap();

    // Members are read by lower-case names; a missing member arrives as an invalid QVariant and is
    // handed to the conversion helpers as such.
    reading->setContainerCode(textValue(post.value(QStringLiteral("code"))));
    reading->setContainerDate(dateValue(post.value(QStringLiteral("date"))));
    reading->setContainerConfidence(numberValue(post.value(QStringLiteral("confidence"))));
    reading->setContainerProcessingTime(integerValue(post.value(QStringLiteral("processingtime"))));
    reading->setContainerSizeCode(textValue(post.value(QStringLiteral("sizecode"))));
    // The IP comes from the configured URL's host, not from the connection, and the type is the
    // camera name set by the manager.
    reading->setIp(url().host());
    reading->setType(type());

    // The fields come from the camera's post, so the line is bounded as a whole.
    s_log.info(logQuote(QStringLiteral("Code : ") + reading->containerCode() + QStringLiteral(", Date : ")
        + reading->containerDate().toString(Qt::ISODate) + QStringLiteral(", Confidence : ")
        + QString::number(reading->containerConfidence()) + QStringLiteral(", Processingtime : ")
        + QString::number(reading->containerProcessingTime()) + QStringLiteral(", SizeCode : ")
        + reading->containerSizeCode() + QStringLiteral(", IP : ") + reading->ip()));
    return true;
}
