/*
 * Logs each request the back office answers as one line in a text file. The constructor empties
 * the file and, only when it opened, connects the back office's answered signal to write. write
 * puts a local timestamp in front of the text from describe and flushes. describe names the route
 * (or quotes the request's path), gives the status or "silent"/"dropped" and, for a transaction,
 * three body fields, each passed through word so it reads as a single token.
 */
#include "peers/BackOfficeLog.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace {

// A value as one word: JSON text when it would not read as one (empty, blanks, quotes, not a
// string), "-" when absent.
QString word(const QJsonValue& value)
{
    // A missing key, for example a transaction body without "cardUid", is logged as "-".
    if (value.isUndefined())
        return QStringLiteral("-");
    if (value.isString()) {
        const QString text = value.toString();
        // A string stays bare only when it is non-empty and every character is printable, not a
        // space and not a quote: "ISSUANCE" stays as it is, while "a b" becomes "a b" in quotes.
        const bool plain = !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
            return c.isPrint() && !c.isSpace() && c != QLatin1Char('"');
        });
        if (plain)
            return text;
    }
    // QJsonDocument only serializes an object or an array, so the value is wrapped in a
    // one-element array and the brackets are cut off: 42 gives "[42]" and then "42".
    const QByteArray array = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

} // namespace

BackOfficeLog::BackOfficeLog(BackOffice& backOffice, const QString& path, QObject* parent)
    : QObject(parent)
    , m_file(path)
{
    // When the file cannot be opened, nothing is connected and nothing is ever logged; isOpen()
    // and errorString() report this.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return;
    connect(&backOffice, &BackOffice::answered, this, &BackOfficeLog::write);
}

QString BackOfficeLog::describe(
    BackOffice::Route route, const TlsServer::Request& request, const TlsServer::Answer& answer)
{
    // A path that matches no route also goes through word, so a path with blanks or quotes is
    // still one token.
    const QString name
        = route == BackOffice::Route::Unknown ? word(QJsonValue(request.path)) : BackOffice::routeName(route);
    QString status = QString::number(answer.status);
    // Silence is checked first, so an answer with both flags set is logged as "silent".
    if (answer.silent)
        status = QStringLiteral("silent");
    else if (answer.drop)
        status = QStringLiteral("dropped");
    QString line = name + QLatin1Char(' ') + status;
    if (route == BackOffice::Route::Transaction) {
        const QJsonObject body = BackOffice::bodyOf(request);
        for (const char* key : { "type", "transactionUid", "cardUid" })
            line += QStringLiteral(" %1=%2").arg(QLatin1String(key), word(body.value(QLatin1String(key))));
    }
    return line;
}

void BackOfficeLog::write(
    BackOffice::Route route, const TlsServer::Request& request, const TlsServer::Answer& answer)
{
    const QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"))
        + QLatin1Char(' ') + describe(route, request, answer) + QLatin1Char('\n');
    // Read while the lane runs: each line is on disk once written.
    m_file.write(line.toUtf8());
    m_file.flush();
}
