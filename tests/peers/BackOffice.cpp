#include "peers/BackOffice.h"

#include <QJsonDocument>
#include <QSslSocket>

namespace {

// Every route except Unknown; this order drives responder registration, routeOf lookup and what
// "all" covers in control().
const QList<BackOffice::Route> Routes { BackOffice::Route::Register, BackOffice::Route::Heartbeat,
    BackOffice::Route::UpdateData, BackOffice::Route::Blacklist, BackOffice::Route::OperationStatus,
    BackOffice::Route::Transaction };

QByteArray toJson(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Compact JSON body {"error": text} sent with the given status.
TlsServer::Answer errorAnswer(int status, const QString& text)
{
    return TlsServer::Answer::json(status, toJson(QJsonObject { { "error", text } }));
}

TlsServer::Answer noRoute()
{
    return errorAnswer(404, QStringLiteral("No such route"));
}

} // namespace

BackOffice::BackOffice(QObject* parent)
    : QObject(parent)
    , m_server(TlsServer::Mode::Https)
{
    // Registered under its qualified name so a Route can be carried by queued signal connections
    // and QVariant, e.g. a QSignalSpy on answered().
    qRegisterMetaType<BackOffice::Route>("BackOffice::Route");
    for (Route route : Routes) {
        // The route is captured by value so each responder answers for its own route.
        m_server.setResponder("*", path(route),
            [this, route](const TlsServer::Request& request) { return respond(route, request); });
    }
    // A path with no responder gets this 404 without passing through respond(), so it is not
    // counted in state().
    m_server.setDefaultAnswer(noRoute());
    // For an unknown path respond() never runs, so answered() is emitted here with the same 404
    // the default answer sends, before requestReceived(); known routes get their answered() from
    // respond().
    connect(&m_server, &TlsServer::requestReceived, this, [this](const TlsServer::Request& request) {
        const Route route = routeOf(request.path);
        if (route == Route::Unknown)
            emit answered(route, request, noRoute());
        emit requestReceived(route, request);
    });
}

// Stops listening and aborts open connections before the server member is destroyed.
BackOffice::~BackOffice()
{
    stop();
}

// Unknown maps to an empty path; it is never registered because Routes leaves it out.
QString BackOffice::path(Route route)
{
    switch (route) {
    case Route::Register:
        return QStringLiteral("/api/v1/device/register");
    case Route::Heartbeat:
        return QStringLiteral("/api/v1/device/heartbeat");
    case Route::UpdateData:
        return QStringLiteral("/api/v1/device/updateData");
    case Route::Blacklist:
        return QStringLiteral("/api/v1/device/blacklist");
    case Route::OperationStatus:
        return QStringLiteral("/api/v1/device/operation/status");
    case Route::Transaction:
        return QStringLiteral("/api/v1/device/transaction");
    case Route::Unknown:
        break;
    }
    return QString();
}

// Exact string match against each route's path: "/api/v1/device/heartbeat" gives Heartbeat, while
// "/api/v1/device/heartbeat/" or any other path gives Unknown.
BackOffice::Route BackOffice::routeOf(const QString& requestPath)
{
    for (Route route : Routes) {
        if (path(route) == requestPath)
            return route;
    }
    return Route::Unknown;
}

// Expected method per route, used by scriptedAnswer, which also accepts DELETE for
// OperationStatus; Unknown falls to POST but never reaches the check.
QByteArray BackOffice::method(Route route)
{
    switch (route) {
    case Route::UpdateData:
    case Route::Blacklist:
        return "GET";
    case Route::OperationStatus:
        return "PUT";
    default:
        return "POST";
    }
}

// Returns true unchanged if already listening, even when a different port is asked for. Once a
// port has been recorded it wins over the argument, so a back office stopped through
// control("absent") returns on the port url() already reported.
bool BackOffice::start(quint16 port)
{
    if (m_server.isListening())
        return true;
    if (!m_server.start(QHostAddress::LocalHost, m_port != 0 ? m_port : port))
        return false;
    m_port = m_server.serverPort();
    return true;
}

void BackOffice::stop()
{
    m_server.close();
    // A back office that goes down takes its open connections (silent answers too) with it.
    for (QSslSocket* socket : m_server.findChildren<QSslSocket*>()) {
        // abort() ends the connection at once without flushing, so a client waiting on a silent
        // answer sees it close; deleteLater defers the socket's deletion to the event loop.
        socket->abort();
        socket->deleteLater();
    }
}

QUrl BackOffice::url() const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_port);
    return url;
}

// The Register answer echoes id and apiKey. When m_requireApiKey is set, apiKey is also matched
// against X-API-Key, and an empty key makes every other route answer 401.
void BackOffice::setRegistration(const QJsonValue& id, const QString& apiKey)
{
    m_id = id;
    m_apiKey = apiKey;
}

// Returned unchanged as "customs" and "locations" in the UpdateData answer.
void BackOffice::setData(const QJsonValue& customs, const QJsonValue& locations)
{
    m_customs = customs;
    m_locations = locations;
}

// Returned unchanged as "added" and "removed" in the Blacklist answer.
void BackOffice::setBlacklist(const QJsonArray& added, const QJsonArray& removed)
{
    m_added = added;
    m_removed = removed;
}

// A fixed answer skips the method check, the API-key check and the normal answer for that route,
// but queued and standing failures still come first; clearAnswer() restores the normal path.
void BackOffice::setAnswer(Route route, const TlsServer::Answer& answer)
{
    m_answers.insert(int(route), answer);
}

void BackOffice::clearAnswer(Route route)
{
    m_answers.remove(int(route));
}

// Standing failure for every later request on the route until replaced; Failure::None turns it
// off. status only matters for error answers.
void BackOffice::setFailure(Route route, Failure failure, int status)
{
    m_failures.insert(int(route), FailureSetting { failure, status });
}

// Appends count one-shot failures, each consumed by one request before any standing failure; count
// of 0 or less queues nothing. E.g. failNext(Heartbeat, Error, 2, 503) with a standing Silence
// gives two 503 answers, then silence.
void BackOffice::failNext(Route route, Failure failure, int count, int status)
{
    for (int i = 0; i < count; ++i)
        m_nextFailures[int(route)].append(FailureSetting { failure, status });
}

// Filters the server's whole request log by path and keeps its order; requests answered with
// failures are included too.
QList<TlsServer::Request> BackOffice::requests(Route route) const
{
    QList<TlsServer::Request> result;
    for (const TlsServer::Request& request : m_server.requests()) {
        if (routeOf(request.path) == route)
            result.append(request);
    }
    return result;
}

// Returns a default-constructed Request when the route has none yet.
TlsServer::Request BackOffice::lastRequest(Route route) const
{
    const QList<TlsServer::Request> all = requests(route);
    return all.isEmpty() ? TlsServer::Request() : all.last();
}

// A body that is not a JSON object, or not valid JSON, gives an empty object, since fromJson
// yields a null document on parse errors.
QJsonObject BackOffice::bodyOf(const TlsServer::Request& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// Silence sends nothing back and Drop drops the connection; any other failure becomes a JSON error
// with the configured status.
TlsServer::Answer BackOffice::failureAnswer(const FailureSetting& setting)
{
    switch (setting.failure) {
    case Failure::Silence:
        return TlsServer::Answer::silence();
    case Failure::Drop:
        return TlsServer::Answer::dropped();
    default:
        return errorAnswer(setting.status, QStringLiteral("Simulated failure"));
    }
}

TlsServer::Answer BackOffice::respond(Route route, const TlsServer::Request& request)
{
    // Counted before the answer is chosen, so failed, refused and silent requests all show up in
    // state().
    ++m_counts[int(route)];
    TlsServer::Answer answer = scriptedAnswer(route, request);
    // An HTTP/1.1 server keeps the connection for the client's next request unless told to close;
    // answers that end, or misbehave, by closing keep doing so.
    const bool whole = !answer.silent && !answer.drop && !answer.omitContentLength && answer.splitPauseMs <= 0
        && answer.streamBytes <= 0;
    if (whole && request.header("Connection").toLower() != "close")
        answer.keepAlive = true;
    emit answered(route, request, answer);
    if (route == Route::Transaction)
        emit transactionAnswered(bodyOf(request), answer.silent || answer.drop ? 0 : answer.status);
    return answer;
}

TlsServer::Answer BackOffice::scriptedAnswer(Route route, const TlsServer::Request& request)
{
    // Precedence: queued one-shot failures first (takeFirst consumes one), then a standing
    // failure, then a fixed answer, and only then the method and key checks and the normal answer.
    auto next = m_nextFailures.find(int(route));
    if (next != m_nextFailures.end() && !next->isEmpty())
        return failureAnswer(next->takeFirst());
    const FailureSetting standing = m_failures.value(int(route));
    if (standing.failure != Failure::None)
        return failureAnswer(standing);
    if (m_answers.contains(int(route)))
        return m_answers.value(int(route));

    // A wrong method yields 405 before the key check, so it is reported as a method error even
    // without a valid key.
    const bool methodMatches
        = request.method == method(route) || (route == Route::OperationStatus && request.method == "DELETE");
    if (!methodMatches)
        return errorAnswer(405, QStringLiteral("Method not allowed"));
    // Register is exempt, so a client can obtain a key without already holding one.
    if (m_requireApiKey && route != Route::Register
        && (m_apiKey.isEmpty() || request.header("X-API-Key") != m_apiKey.toUtf8()))
        return errorAnswer(401, QStringLiteral("Unknown API key"));
    return normalAnswer(route, request);
}

TlsServer::Answer BackOffice::normalAnswer(Route route, const TlsServer::Request& request)
{
    switch (route) {
    case Route::Register:
        return TlsServer::Answer::json(200, toJson(QJsonObject { { "id", m_id }, { "apiKey", m_apiKey } }));
    case Route::Heartbeat:
        return TlsServer::Answer::json(200, toJson(m_heartbeat));
    case Route::UpdateData:
        return TlsServer::Answer::json(
            200, toJson(QJsonObject { { "customs", m_customs }, { "locations", m_locations } }));
    case Route::Blacklist:
        return TlsServer::Answer::json(
            200, toJson(QJsonObject { { "added", m_added }, { "removed", m_removed } }));
    case Route::OperationStatus:
        return TlsServer::Answer::json(200, "{}");
    case Route::Transaction: {
        // Every transaction that gets this far is stored, whatever the configured status, so the
        // "transactions" count in state() includes refused ones.
        const QJsonObject body = bodyOf(request);
        m_transactions.append(body);
        // Only 200 and 201 accept: the uid is recorded, and the answer id is the number accepted
        // so far, e.g. "3" for the third. Other statuses below 400 (e.g. 204) answer with an empty
        // body, and 400 or above with a JSON error.
        if (m_transactionStatus == 200 || m_transactionStatus == 201) {
            m_accepted.append(body.value("transactionUid").toString());
            return TlsServer::Answer::json(m_transactionStatus,
                toJson(
                    QJsonObject { { "id", QString::number(m_accepted.size()) }, { "status", "accepted" } }));
        }
        if (m_transactionStatus < 400)
            return TlsServer::Answer::json(m_transactionStatus, QByteArray());
        return errorAnswer(m_transactionStatus, QStringLiteral("Transaction refused"));
    }
    case Route::Unknown:
        break;
    }
    return noRoute();
}

// Short route names used as the "route" parameter of control() and as keys in state().
QString BackOffice::routeName(Route route)
{
    switch (route) {
    case Route::Register:
        return QStringLiteral("register");
    case Route::Heartbeat:
        return QStringLiteral("heartbeat");
    case Route::UpdateData:
        return QStringLiteral("update-data");
    case Route::Blacklist:
        return QStringLiteral("blacklist");
    case Route::OperationStatus:
        return QStringLiteral("operation-status");
    case Route::Transaction:
        return QStringLiteral("transaction");
    case Route::Unknown:
        break;
    }
    return QString();
}

// Returns an empty string on success, or an error text otherwise. For "answer", every parameter is
// checked before any route changes, so a rejected call leaves all settings as they were. E.g.
// {"route":"heartbeat","mode":"error","status":503} makes every heartbeat answer 503, while
// {"mode":"silent"} silences every route.
QString BackOffice::control(const QString& action, const QJsonObject& params)
{
    if (action == QLatin1String("answer")) {
        const QString name = params.value("route").toString(QStringLiteral("all"));
        QList<Route> routes;
        for (Route route : Routes) {
            if (name == QLatin1String("all") || routeName(route) == name)
                routes.append(route);
        }
        if (routes.isEmpty())
            return QStringLiteral("Unknown route");
        static const QHash<QString, Failure> Modes { { QStringLiteral("normal"), Failure::None },
            { QStringLiteral("error"), Failure::Error }, { QStringLiteral("silent"), Failure::Silence },
            { QStringLiteral("drop"), Failure::Drop } };
        const QString mode = params.value("mode").toString(QStringLiteral("normal"));
        if (!Modes.contains(mode))
            return QStringLiteral("Unknown mode");
        // Defaults to 500 and must lie in 100..599 even for modes that never send it.
        const int status = params.value("status").toInt(500);
        if (status < 100 || status > 599)
            return QStringLiteral("Bad status");
        for (Route route : routes)
            setFailure(route, Modes.value(mode), status);
        emit stateChanged();
        return QString();
    }
    // "on" defaults to true and takes the back office away; on=false starts it again on the
    // recorded port, reporting that port if listening fails.
    if (action == QLatin1String("absent")) {
        if (params.value("on").toBool(true))
            stop();
        else if (!start())
            return QStringLiteral("Cannot listen on 127.0.0.1:%1").arg(m_port);
        emit stateChanged();
        return QString();
    }
    return QStringLiteral("Unknown action");
}

// Reports only standing settings and counters, not queued one-shot failures or fixed answers.
// "transactions" counts every stored body, and "accepted" counts only those answered 200 or 201.
QJsonObject BackOffice::state() const
{
    static const QHash<int, QString> ModeNames { { int(Failure::None), QStringLiteral("normal") },
        { int(Failure::Error), QStringLiteral("error") }, { int(Failure::Silence), QStringLiteral("silent") },
        { int(Failure::Drop), QStringLiteral("drop") } };
    QJsonObject routes;
    for (Route route : Routes) {
        const FailureSetting setting = m_failures.value(int(route));
        QJsonObject entry { { "mode", ModeNames.value(int(setting.failure)) },
            { "requests", m_counts.value(int(route)) } };
        // Only an error answer has a status of its own; the other modes answer as they always do.
        if (setting.failure == Failure::Error)
            entry.insert("status", setting.status);
        routes.insert(routeName(route), entry);
    }
    return QJsonObject { { "running", isRunning() }, { "port", int(m_port) }, { "routes", routes },
        { "transactions", m_transactions.size() }, { "accepted", m_accepted.size() } };
}
