#pragma once

#include "peers/BoardService.h"

// The board's software-update service: "/status" (retained) with
// "updateman", "service", "version", "pending" and "state"; "/progress" with
// "description", "percent" and the "progress" code. Answers "/status/get";
// "/check" makes the offered version (if any) pending; "/install" installs the
// pending version (progress codes 201, then 204, or 103 when set to fail);
// "/trigger" downloads the version it names and makes it pending.
class UpdateService : public BoardService {
    Q_OBJECT

public:
    static const QString DefaultBase;

    explicit UpdateService(const QString& base = DefaultBase, QObject* parent = nullptr);

    QJsonObject status() const override;

    // "updateman": false says the update manager itself is down.
    void setManagerRunning(bool running);
    void setVersion(const QString& version);
    QString version() const { return m_version; }
    void setPending(const QString& pending);
    QString pending() const { return m_pending; }
    void setState(const QString& state);
    QString state() const { return m_state; }
    // What a check finds on the update server (empty: nothing new).
    void setOffered(const QString& version) { m_offered = version; }
    void setInstallFails(bool fails) { m_installFails = fails; }

    void publishProgress(const QString& description, int percent, int code);

protected:
    QStringList requestPaths() const override;
    void serve(const Request& request) override;

private:
    bool m_managerRunning = true;
    QString m_version = QStringLiteral("1.0.0");
    QString m_pending;
    QString m_state = QStringLiteral("Idle");
    QString m_offered;
    bool m_installFails = false;
};
