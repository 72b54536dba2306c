#pragma once

#include "peers/BoardService.h"

// The board's GPS service: "/info" (retained), "/status" (retained) with the
// fix, and "/data" telemetry on demand; "/enable" and "/disable" switch the
// receiver (state 1 or 0) and publish the status again. Telemetry is sent
// with its numbers as JSON strings, or as JSON numbers when so set.
class GpsService : public BoardService {
    Q_OBJECT

public:
    static const QString DefaultBase;

    explicit GpsService(const QString& base = DefaultBase, QObject* parent = nullptr);

    QJsonObject status() const override;
    QJsonObject info() const;

    void setFix(int fix);
    bool isEnabled() const { return m_enabled; }
    void setNumbersAsText(bool asText) { m_numbersAsText = asText; }

    // Publishes one reading; fields not given keep their last values.
    void publishTelemetry(const QJsonObject& values = QJsonObject());

protected:
    QStringList requestPaths() const override;
    void serve(const Request& request) override;
    void publishOnConnect() override;

private:
    int m_fix = 3;
    bool m_enabled = true;
    bool m_numbersAsText = true;
    QJsonObject m_telemetry;
};
