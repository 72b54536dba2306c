#pragma once

#include "Common/Deferred.h"
#include "Common/HttpClient.h"
#include "Common/Log.h"
#include "gate/VAXReading.h"

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class QVariant;

// Client of one reading camera at the gate (number plates or container codes). The terminal
// triggers the camera's reading application over HTTP; the camera answers at once and later posts
// its result to the terminal's HTTP server, which hands the post to handleTCPMessage. Beside that
// the camera's device information is polled to keep model, firmware, serial number and an
// "ON"/"OFF" status. Main thread only.
//
// Requests go to the host of the configured URL on plain HTTP at the device port (80 unless
// given); the URL's port is where the terminal's server listens, its user name and password
// answer the device-information interface's authentication.
class VAXCamera : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(QDateTime lastCommunication READ lastCommunication NOTIFY statusChanged)

public:
    // A camera's answer to one trigger: an error text (empty on success) and the reading (null on
    // failure).
    struct Result {
        QString error;
        QSharedPointer<VAXReading> reading;
    };

    static constexpr int DefaultDevicePort = 80;

    explicit VAXCamera(const QUrl& url, QObject* parent = nullptr, int devicePort = DefaultDevicePort);
    ~VAXCamera() override;

    QUrl url() const { return m_url; }
    QString type() const { return m_type; }
    QString model() const { return m_model; }
    QString firmwareVersion() const { return m_firmwareVersion; }
    QString serialNumber() const { return m_serialNumber; }
    QString status() const { return m_status; }
    QDateTime lastCommunication() const { return m_lastCommunication; }
    int devicePort() const { return m_devicePort; }

    void setUrl(const QUrl& url);
    void setType(const QString& type);
    void setModel(const QString& model);
    void setFirmwareVersion(const QString& firmwareVersion);
    void setSerialNumber(const QString& serialNumber);
    void setStatus(const QString& status);
    void setLastCommunication(const QDateTime& lastCommunication);

    void setResponseTimeoutMsec(int msec);
    // A new period (re)starts the device-information poll; 0 or less stops it.
    void setStatusIntervalMsec(int msec);
    // File sent by uploadCameraConfiguration.
    void setConfigurationFile(const QString& path);

    // Triggers the camera once (no retry; `retries` is only kept). Resolved with an empty text
    // when the camera accepted the trigger; rejected with "[type] Trigger HTTP error :" + the
    // error text when the request failed or was not answered within the response time-out.
    Deferred<QString> startCameraProcess(const QString& id, int retries);
    Deferred<QString> sendCameraTrigger(const QString& baseUrl);

    // Settles with the result post that answers the trigger `id` (empty: the next result post,
    // whatever it answers): resolved when it gave a reading, rejected with "Parse Error" when its
    // body was unusable, rejected with "[type] Timeout" when none came within `msec`. A result
    // posted while its trigger was still on its way is kept for this wait, so a camera that posts
    // before its trigger answer arrives is not lost; a trigger the camera accepted is to be
    // followed by its wait.
    //
    // Each post is taken once, by the trigger whose id it carries, or, when it carries none, by
    // the oldest trigger still open. A post whose id names no open trigger (the late answer to a
    // trigger whose cycle has ended) is taken by nobody.
    Deferred<VAXCamera::Result> waitTCPDataMessage(int msec, const QString& id = QString());

    // The ids of the latest triggers sent, by which a post is told to answer one of them. Each
    // camera has a list of its own unless it is handed one: cameras sharing a list know what any
    // of them sent, so a camera made anew in the place of another still knows the ids the one
    // before it sent.
    using SentIds = QSharedPointer<QStringList>;
    void setSentIds(const SentIds& ids);

    // One post the camera made to the terminal: a heartbeat (path containing "heartbeat") or a
    // result, which is parsed and announced through processDataFinished.
    void handleTCPMessage(const QString& path, const QByteArray& body);
    void processHeartbeatMessage(const QByteArray& body);

    Deferred<QByteArray> requestDBTriggerData(const QString& baseUrl);
    void uploadCameraConfiguration();

    // Fills `reading` from a result post; false, leaving it untouched, when the body is unusable.
    virtual bool processData(const QByteArray& body, QSharedPointer<VAXReading> reading) = 0;

public slots:
    void retrieveCameraInfo();
    void parseCameraInfo(const QByteArray& text);

signals:
    void retrieveTriggerDataSignal(QString type, const VAXReading* cameraData);
    void typeChanged();
    void urlChanged();
    void modelChanged();
    void firmwareVersionChanged();
    void serialNumberChanged();
    void statusChanged();
    void processDataFinished(VAXCamera::Result result);

protected:
    // "[type] " in front of the log texts that name the camera.
    QString prefix() const;
    // The class's log, this camera's type named on every line after the class.
    Log log() const;

    // Conversions of the members of a result post, read as variants from the JSON object.
    // Text: a string unchanged, a number in decimal, a boolean as "true"/"false", else empty.
    static QString textValue(const QVariant& value);
    // Number: a JSON number, a string holding a number, a boolean as 1/0, else 0.
    static double numberValue(const QVariant& value);
    // Integer: a JSON number rounded to the nearest, a string holding an integer, a boolean as
    // 1/0, else (also out of range) 0.
    static int integerValue(const QVariant& value);
    // Date-time: an ISO 8601 string, else a null date-time.
    static QDateTime dateValue(const QVariant& value);

private:
    QString applicationPath() const;
    // "http://" + host (+ ":" + device port when it is not the default one) + path.
    QString deviceUrl(const QString& path) const;
    // Aborts `reply` after the response time-out, logging `warning` with the time-out value; the
    // timer goes when the reply finishes.
    void armTimeout(QNetworkReply* reply, const QString& warning);

    QString m_type;
    QUrl m_url;
    HttpClient m_httpClient;
    int m_retries = 0;
    int m_responseTimeoutMsec = 0;
    int m_statusIntervalMsec = 0;
    QNetworkAccessManager* m_networkManager;
    QDateTime m_lastCommunication;
    QString m_model;
    QString m_firmwareVersion;
    QString m_serialNumber;
    QString m_status;
    QString m_id;
    QTimer m_statusTimer;
    int m_devicePort = DefaultDevicePort;
    QString m_configurationFile;
    // A trigger sent and not yet awaited: its id, and its result when that came first.
    struct OpenTrigger {
        quint64 serial = 0;
        QString id;
        bool hasResult = false;
        Result result;
    };
    // A wait for the result of the trigger `id` (empty: any).
    struct PendingWait {
        quint64 serial = 0;
        QString id;
        Deferred<Result> result;
        QTimer* timer = nullptr;
    };
    // Whether a post carrying `posted` may answer a trigger or wait of `id` (an empty id on
    // either side cannot tell, so it may).
    static bool answers(const QString& posted, const QString& id);
    // The post's "id" member; empty when it has none or the body is no JSON object.
    static QString postedId(const QByteArray& body);
    // Hands `result`, posted with `id`, to the wait or open trigger it answers; false if none.
    bool deliver(const Result& result, const QString& id);
    void removeTrigger(quint64 serial);

    // In the order the triggers were sent and the waits began.
    QList<OpenTrigger> m_openTriggers;
    QList<PendingWait> m_waits;
    // The ids of the latest triggers sent, oldest first: a post naming one of them answers that
    // trigger; any other id is the camera's own numbering.
    SentIds m_sentIds;
    quint64 m_nextSerial = 0;
};

Q_DECLARE_METATYPE(VAXCamera::Result)
