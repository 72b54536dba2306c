#pragma once

#include "peers/BoardService.h"

// The board's system inspector service: "/info" and "/status" (retained);
// answers "/audio/get" and "/audio/set" with "/audio" (volume kept within
// 0..100), "/stats/<kind>/get" with "/stats/<kind>", and records
// "/audio/play" and the power requests "/power/<shutdown|reboot>/request/<id>".
class InspectorService : public BoardService {
    Q_OBJECT

public:
    static const QString DefaultBase;

    explicit InspectorService(const QString& base = DefaultBase, QObject* parent = nullptr);

    QJsonObject status() const override;

    QString version() const { return m_version; }
    void setVersion(const QString& version);
    int volume() const { return m_volume; }
    // Publishes the new volume at once, as a change made on the board would.
    void setVolume(int volume);
    void publishAudio();

    // File paths of the play requests, in order.
    QStringList playedFiles() const;
    int shutdownRequests() const { return requests(QStringLiteral("/power/shutdown/request/1")).size(); }
    int rebootRequests() const { return requests(QStringLiteral("/power/reboot/request/1")).size(); }

signals:
    void powerRequested(const QString& action);

protected:
    QStringList requestPaths() const override;
    void serve(const Request& request) override;
    void publishOnConnect() override;

private:
    QString m_version = QStringLiteral("2.1.0");
    int m_volume = 60;
};
