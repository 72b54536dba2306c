#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <functional>

class QTcpServer;
class QTcpSocket;

// One reading camera of the gate: an HTTP server on its own loopback address (127.0.0.11 to
// 127.0.0.14) that answers triggers at "/local/Vaxreader/trigger.cgi" (plate) or
// "/local/Vaxcontainer/trigger.cgi" (container) and the device-information call at
// "/axis-cgi/basicdeviceinfo.cgi" (Basic authentication when credentials are set), and that posts
// its reading back to the terminal's HTTP server FROM that same address. Switchable failures:
// silent, error-answering or connection-dropping triggers, an answer only on the retry, no post,
// a malformed post, a post dropped half-way, a post that arrives before the trigger's answer.
class FakeCamera : public QObject {
    Q_OBJECT

public:
    enum class Kind { Plate, Container };

    enum class TriggerMode {
        Answer, // 200 at once
        Silence, // read, never answered, the connection stays open
        Error, // 500
        AnswerOnRetry, // the first trigger gets a 500, every later one a 200
        Drop, // the connection is closed without an answer
    };

    // What follows a trigger that was answered.
    enum class PostMode {
        Reading, // the reading, after the post delay
        None, // nothing
        Malformed, // a body that is no JSON object
        BeforeAnswer, // the reading is posted (and answered) before the trigger's answer leaves
        Dropped, // the post's connection is dropped half-way through its body
    };

    enum class InfoMode {
        Answer, // the device's properties
        Silence,
        Error, // 500
        NotAnObject, // 200 with a JSON array
        Drop,
    };

    struct Request {
        QByteArray method;
        QString path; // without the query
        QString query;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        // First value of a header, name compared without regard to case; empty when absent.
        QByteArray header(const QByteArray& name) const;
        // The value of one query item, fully decoded.
        QString queryItem(const QString& name) const;
    };

    FakeCamera(Kind kind, const QHostAddress& address, QObject* parent = nullptr);
    ~FakeCamera() override;

    // Listens on the camera's address at `port` (0: a free one).
    bool start(quint16 port = 0);
    void stop();
    bool isRunning() const;
    QHostAddress address() const { return m_address; }
    quint16 port() const { return m_port; }
    Kind kind() const { return m_kind; }
    // "/local/Vaxreader/" or "/local/Vaxcontainer/".
    QString applicationPath() const;

    // Where the camera posts: the terminal's HTTP server.
    void setPostTarget(quint16 port, const QHostAddress& host = QHostAddress(QHostAddress::LocalHost));
    void setTriggerMode(TriggerMode mode) { m_triggerMode = mode; }
    void setPostMode(PostMode mode) { m_postMode = mode; }
    void setInfoMode(InfoMode mode) { m_infoMode = mode; }
    void setPostDelay(int msec) { m_postDelayMs = msec; }
    void setPostPath(const QString& path) { m_postPath = path; }
    // The reading posted after each trigger; its "id" becomes the trigger's id unless it has one.
    void setReading(const QJsonObject& reading) { m_reading = reading; }
    QJsonObject reading() const { return m_reading; }
    void setMalformedBody(const QByteArray& body) { m_malformedBody = body; }
    // Credentials the device information demands (Basic); empty user: none demanded.
    void setCredentials(const QString& user, const QString& password);
    void setDeviceInfo(const QString& model, const QString& firmware, const QString& serial);
    // Body of the "mempl.cgi" answer.
    void setDatabaseBody(const QByteArray& body) { m_databaseBody = body; }

    // Posts from the camera's own address to the post target, now.
    void post(const QString& path, const QByteArray& body);
    void postReading(const QString& id = QString());
    void postHeartbeat(const QByteArray& body, const QString& path = QStringLiteral("/heartbeat"));

    QList<Request> requests() const { return m_requests; }
    // Requests of one path (without query).
    QList<Request> requests(const QString& path) const;
    int triggerCount() const;
    int infoCount() const;
    QString lastTriggerId() const;
    // Posts answered by the terminal, and posts that failed or were dropped.
    int postsAnswered() const { return m_postsAnswered; }
    int postsFailed() const { return m_postsFailed; }
    void clear();

    static QJsonObject defaultReading(Kind kind);

signals:
    void requestReceived(const FakeCamera::Request& request);
    void triggerReceived(const QString& id);
    void infoRequested();
    // One post has ended: answered by the terminal or not.
    void posted(bool answered);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void handle(QTcpSocket* socket, const Request& request);
    void handleTrigger(QTcpSocket* socket, const Request& request);
    void handleInfo(QTcpSocket* socket, const Request& request);
    void answer(QTcpSocket* socket, int status, const QByteArray& body,
        const QList<QPair<QByteArray, QByteArray>>& headers = {});
    void afterTrigger(const QString& id);
    QByteArray readingBody(const QString& id) const;
    void sendPost(const QString& path, const QByteArray& body, bool dropHalfway,
        const std::function<void()>& finished = {});

    Kind m_kind;
    QHostAddress m_address;
    quint16 m_port = 0;
    QPointer<QTcpServer> m_server;
    QHostAddress m_targetHost = QHostAddress(QHostAddress::LocalHost);
    quint16 m_targetPort = 0;
    TriggerMode m_triggerMode = TriggerMode::Answer;
    PostMode m_postMode = PostMode::Reading;
    InfoMode m_infoMode = InfoMode::Answer;
    int m_postDelayMs = 0;
    QString m_postPath;
    QJsonObject m_reading;
    QByteArray m_malformedBody = "{\"plate\": \"KXB";
    QString m_user;
    QString m_password;
    QString m_model = QStringLiteral("AXIS Q1700-LE License Plate Camera");
    QString m_firmware = QStringLiteral("10.12.114");
    QString m_serial = QStringLiteral("B8A44F000001");
    QByteArray m_databaseBody = "plate=KXB4321";
    QList<Request> m_requests;
    int m_triggersSeen = 0;
    int m_postsAnswered = 0;
    int m_postsFailed = 0;
};

Q_DECLARE_METATYPE(FakeCamera::Request)
