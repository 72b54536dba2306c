/*
 * Simulates the update manager. status() builds one flat object from the fields, and every setter
 * republishes it at once. serve() handles the paths listed by requestPaths() and returns no reply,
 * so clients see only the "/status" and "/progress" messages it publishes along the way. A version
 * offered to "/check", or sent to "/trigger", becomes pending, and "/install" turns the pending
 * version into the current one.
 */
#include "peers/UpdateService.h"

const QString UpdateService::DefaultBase = QStringLiteral("oruv/update");

UpdateService::UpdateService(const QString& base, QObject* parent)
    : BoardService(QStringLiteral("update"), base, parent)
{
}

QJsonObject UpdateService::status() const
{
    // Unlike SimService, the status has no "device" member, and "service" follows the online flag
    // directly.
    return QJsonObject { { "updateman", m_managerRunning }, { "service", isOnline() },
        { "version", m_version }, { "pending", m_pending }, { "state", m_state } };
}

void UpdateService::setManagerRunning(bool running)
{
    m_managerRunning = running;
    publishStatus();
}

void UpdateService::setVersion(const QString& version)
{
    m_version = version;
    publishStatus();
}

void UpdateService::setPending(const QString& pending)
{
    m_pending = pending;
    publishStatus();
}

void UpdateService::setState(const QString& state)
{
    m_state = state;
    publishStatus();
}

void UpdateService::publishProgress(const QString& description, int percent, int code)
{
    publishJson(QStringLiteral("/progress"),
        QJsonObject { { "description", description }, { "percent", percent }, { "progress", code } });
}

QStringList UpdateService::requestPaths() const
{
    return { "/status/get", "/check", "/install", "/trigger" };
}

void UpdateService::serve(const Request& request)
{
    if (request.path == QLatin1String("/status/get")) {
        publishStatus();
    } else if (request.path == QLatin1String("/check")) {
        // With no offered version, "/check" only republishes the unchanged status.
        if (!m_offered.isEmpty()) {
            m_pending = m_offered;
            m_state = QStringLiteral("Ready to install");
        }
        publishStatus();
    } else if (request.path == QLatin1String("/install")) {
        // Install without a pending version publishes nothing at all.
        if (m_pending.isEmpty())
            return;
        m_state = QStringLiteral("Installing");
        publishStatus();
        publishProgress(QStringLiteral("Installing ") + m_pending, 50, 201);
        // A failed install keeps both the pending and the current version and goes back to Idle.
        if (m_installFails) {
            m_state = QStringLiteral("Idle");
            publishStatus();
            publishProgress(QStringLiteral("Installation failed"), 100, 103);
            return;
        }
        m_version = m_pending;
        m_pending.clear();
        m_state = QStringLiteral("Idle");
        publishStatus();
        publishProgress(QStringLiteral("Installation complete"), 100, 204);
    } else if (request.path == QLatin1String("/trigger")) {
        const QString version = request.params.value(QStringLiteral("v")).toString();
        // A trigger without "v" is ignored; otherwise Downloading is published, then the version
        // is pending and ready to install.
        if (version.isEmpty())
            return;
        m_state = QStringLiteral("Downloading");
        publishStatus();
        publishProgress(QStringLiteral("Downloading ") + version, 100, 200);
        m_pending = version;
        m_state = QStringLiteral("Ready to install");
        publishStatus();
    }
}
