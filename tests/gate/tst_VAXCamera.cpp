/*
 * Tests the Plate and Container cameras against two FakeCamera peers on their own loopback
 * addresses and an HttpServer that plays the terminal receiving the cameras' posts. Each test
 * builds its camera with makeCamera, which picks the matching fake and adds the camera to
 * m_routes. The server's requestReceived handler records each poster's address and hands every
 * post's path and body to every routed camera through handleTCPMessage. Deferred results are
 * observed through watch, which records in a shared Outcome which callback ran, with what value
 * and how often; triggerThenWait chains a trigger and a wait. init builds fresh fakes and a fresh
 * server for every test, and cleanup drops the routes before tearing them down.
 */
#include "Common/HttpServer.h"
#include "gate/Container.h"
#include "gate/Plate.h"

#include "CameraProbe.h"
#include "peers/FakeCamera.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>

namespace {

// Long enough that a loaded machine does not time out a request that the fake answers.
const int ResponseTimeoutMs = TestTime::scaled(1000);
// How long a test lets a camera wait for a result post; scaled through TestTime like the response
// time-out, so both grow together on a slow machine.
const int ResultWaitMs = TestTime::scaled(2000);

// Each fake gets its own loopback address, so the address a post comes from shows which fake sent
// it, as checked against m_posters and reading->ip().
const QHostAddress PlateAddress(QStringLiteral("127.0.0.11"));
const QHostAddress ContainerAddress(QStringLiteral("127.0.0.13"));

// What a deferred result settled with, and how often its callbacks ran.
template <typename T> struct Outcome {
    // 0 while nothing has settled, 1 after done, 2 after fail; triggerThenWait also uses 3 for a
    // trigger that failed before any wait began.
    int state = 0;
    // Tests compare this to 1 to show that a deferred settles once, even when later posts,
    // time-outs or retries could settle it again.
    int calls = 0;
    T value {};
};

// The Outcome can be passed in, so a deferred made later writes into an Outcome the caller already
// holds, as triggerThenWait does with its wait.
template <typename T>
QSharedPointer<Outcome<T>> watch(
    const Deferred<T>& deferred, QSharedPointer<Outcome<T>> outcome = QSharedPointer<Outcome<T>>::create())
{
    // Both callbacks store the value, because fail carries the error as well: a message for a
    // trigger or DB request, a Result with its error for a wait.
    deferred
        .done([outcome](T value) {
            outcome->state = 1;
            outcome->value = value;
            ++outcome->calls;
        })
        .fail([outcome](T value) {
            outcome->state = 2;
            outcome->value = value;
            ++outcome->calls;
        });
    // The lambdas hold their own copies of the shared pointer, so the Outcome outlives this call
    // and every copy sees the same fields.
    return outcome;
}

// Triggers and waits for the post as soon as the camera accepted, as the camera manager does;
// state 3 when the trigger failed.
QSharedPointer<Outcome<VAXCamera::Result>> triggerThenWait(VAXCamera* camera, const QString& id, int waitMs)
{
    // Returned before anything settles, so the caller polls state, which stays 0 until the trigger
    // fails (3) or the wait settles (1 or 2).
    auto outcome = QSharedPointer<Outcome<VAXCamera::Result>>::create();
    // The wait is only started from the trigger's done callback, so it begins after the trigger's
    // answer; a post that came in earlier must still reach it (see
    // postBeforeTriggerAnswerIsNotLost).
    camera->startCameraProcess(id, 3)
        .done([camera, outcome, waitMs, id](
                  const QString&) { watch(camera->waitTCPDataMessage(waitMs, id), outcome); })
        .fail([outcome](const QString&) { outcome->state = 3; });
    // The same Outcome is shared with the wait created inside the done callback.
    return outcome;
}

// The default credentials are the ones init gives both fakes, so a camera built with the default
// URL is let in.
QUrl cameraUrl(const QHostAddress& address, const QString& user = QStringLiteral("oruv"),
    const QString& password = QStringLiteral("plox"))
{
    // The URL's port is not the fake's: makeCamera passes fake->port() to the camera's constructor
    // as a separate argument.
    QUrl url(QStringLiteral("https://%1:8000").arg(address.toString()));
    url.setUserName(user);
    url.setPassword(password);
    return url;
}

} // namespace

// QtTest runs each private slot as a test, with init before and cleanup after every one; the _data
// slots supply the rows of the test of the same name.
class tst_VAXCamera : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void deviceInformation_data();
    void deviceInformation();
    void deviceInformationFailures_data();
    void deviceInformationFailures();
    void textThatIsNoObjectChangesNothing();
    void statusPolling();

    void triggerRequest_data();
    void triggerRequest();
    void triggerFailures_data();
    void triggerFailures();
    void triggerAnsweredOnlyOnRetry();

    void resultPostResolvesWait();
    void onlyFirstPostAfterWaitCounts();
    void unusablePostRejectsWait_data();
    void unusablePostRejectsWait();
    void waitTimesOut();
    void postBeforeTriggerAnswerIsNotLost();
    void postWithoutTriggerIsNotTakenLater();
    void overlappingTriggersTakeTheirOwnPosts_data();
    void overlappingTriggersTakeTheirOwnPosts();
    void lateResultOfEndedTriggerIsNotTaken();
    void heartbeats();

    void databaseRequest();
    void databaseRequestTimesOutOnce();
    void uploadConfiguration();
    void destroyedWhileBusy();

private:
    std::unique_ptr<VAXCamera> makeCamera(const QString& type, const QUrl& url = QUrl());

    // Recreated in init for every test, so the recorded requests, counters and modes never carry
    // over from one test to the next.
    std::unique_ptr<FakeCamera> m_plateFake;
    std::unique_ptr<FakeCamera> m_containerFake;
    // Stands in for the terminal: the fakes post their readings and heartbeats to it.
    std::unique_ptr<HttpServer> m_server;
    // Peer address of every request the server received, in arrival order; its size shows how many
    // posts have been handled.
    QList<QHostAddress> m_posters;
    // Cameras that receive the server's posts. These pointers do not own: each test owns its
    // camera through a unique_ptr, so a route must be removed before its camera is destroyed while
    // posts can still arrive.
    QList<VAXCamera*> m_routes;
};

void tst_VAXCamera::initTestCase()
{
    // Registered so that QSignalSpy can keep processDataFinished's Result argument and
    // finished.at(...).value<VAXCamera::Result>() can read it back.
    qRegisterMetaType<VAXCamera::Result>();
}

void tst_VAXCamera::init()
{
    // Both fakes start and must succeed, so every test begins with two fakes listening.
    m_plateFake.reset(new FakeCamera(FakeCamera::Kind::Plate, PlateAddress));
    m_containerFake.reset(new FakeCamera(FakeCamera::Kind::Container, ContainerAddress));
    QVERIFY(m_plateFake->start());
    QVERIFY(m_containerFake->start());
    // Same credentials as cameraUrl's defaults; tests that change them do so on the fake only, to
    // make the camera's stored ones wrong.
    for (FakeCamera* fake : { m_plateFake.get(), m_containerFake.get() })
        fake->setCredentials(QStringLiteral("oruv"), QStringLiteral("plox"));

    // The terminal's side of the posts: every post is handed to the cameras under test.
    m_server.reset(new HttpServer);
    // Port 0 lets the system pick a free port, which is read back through serverPort and given to
    // the fakes as their post target.
    m_server->setListenAddress(QHostAddress::LocalHost);
    m_server->listen(0);
    QVERIFY(m_server->isListening());
    connect(m_server.get(), &HttpServer::requestReceived, this,
        [this](const QHostAddress& peer, const HttpServer::Request& request) {
            m_posters.append(peer);
            // Every post goes to every routed camera, so a test that builds two cameras narrows
            // m_routes to the one a post is meant for (see heartbeats).
            for (VAXCamera* camera : qAsConst(m_routes))
                camera->handleTCPMessage(request.path, request.body);
        });
    m_plateFake->setPostTarget(m_server->serverPort());
    m_containerFake->setPostTarget(m_server->serverPort());
}

void tst_VAXCamera::cleanup()
{
    // Each camera was a local of its test and is already destroyed here, so its route pointer is
    // dropped before anything else is torn down.
    m_routes.clear();
    m_posters.clear();
    m_server.reset();
    m_plateFake.reset();
    m_containerFake.reset();
}

// A type containing "ccr" makes a Container wired to the container fake; any other type, such as
// "alpr1" or "front", makes a Plate wired to the plate fake. A given URL is used only if valid;
// otherwise the default credentials at the fake's address are used.
std::unique_ptr<VAXCamera> tst_VAXCamera::makeCamera(const QString& type, const QUrl& given)
{
    const bool container = type.contains(QLatin1String("ccr"));
    FakeCamera* fake = container ? m_containerFake.get() : m_plateFake.get();
    const QUrl url = given.isValid() ? given : cameraUrl(fake->address());
    std::unique_ptr<VAXCamera> camera;
    if (container)
        camera.reset(new Container(url, nullptr, fake->port()));
    else
        camera.reset(new Plate(url, nullptr, fake->port()));
    // Set before the test starts any trigger, DB or info request of its own; the time-out tests
    // compare logged values against ResponseTimeoutMs.
    camera->setResponseTimeoutMsec(ResponseTimeoutMs);
    camera->setType(type);
    // Routed at once, so posts reach the camera from the moment it exists.
    m_routes.append(camera.get());
    return camera;
}

void tst_VAXCamera::deviceInformation_data()
{
    // The second row holds a space, '@', ':', '/' and '%', which must be percent-encoded in the
    // URL and arrive decoded in the Basic header.
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::newRow("plain") << "oruv"
                           << "plox";
    QTest::newRow("encoded characters") << "or uv@site"
                                        << "p@ss:w/rd%";
}

void tst_VAXCamera::deviceInformation()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    m_plateFake->setCredentials(user, password);
    m_plateFake->setDeviceInfo(
        QStringLiteral("AXIS P1465-LE-3"), QStringLiteral("11.8.64"), QStringLiteral("ACCC8E000042"));

    // Captured before the camera is built, so the lines logged at construction, including the URL
    // line checked below, are kept.
    LogCapture log;
    // One second of slack, so a lastCommunication stamped in whole seconds still compares as not
    // earlier than this.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    std::unique_ptr<VAXCamera> camera
        = makeCamera(QStringLiteral("alpr1"), cameraUrl(PlateAddress, user, password));
    QSignalSpy statusSpy(camera.get(), &VAXCamera::statusChanged);
    QSignalSpy modelSpy(camera.get(), &VAXCamera::modelChanged);

    // No retrieveCameraInfo call is made: the request begun at construction is what brings the
    // status to ON.
    QTRY_COMPARE_WITH_TIMEOUT(camera->status(), QStringLiteral("ON"), TestTime::step());
    QCOMPARE(camera->model(), QStringLiteral("AXIS P1465-LE-3"));
    QCOMPARE(camera->firmwareVersion(), QStringLiteral("11.8.64"));
    QCOMPARE(camera->serialNumber(), QStringLiteral("ACCC8E000042"));
    QVERIFY(camera->lastCommunication() >= before);
    // The model changes once, while the status may be signalled more than once on its way to ON.
    QCOMPARE(modelSpy.count(), 1);
    QVERIFY(statusSpy.count() >= 1);
    QCOMPARE(camera->property("status").toString(), QStringLiteral("ON"));
    QCOMPARE(camera->property("lastCommunication").toDateTime(), camera->lastCommunication());

    // Challenged first, then asked again with the URL's own (decoded) credentials.
    const QList<FakeCamera::Request> requests
        = m_plateFake->requests(QStringLiteral("/axis-cgi/basicdeviceinfo.cgi"));
    // Two requests: the first carries no Authorization and is challenged, the second carries
    // Basic, the base64 of "user:password" in UTF-8, made from the decoded text rather than its
    // percent form.
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests.first().header("Authorization").isEmpty());
    const FakeCamera::Request& request = requests.last();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.header("Authorization"), "Basic " + (user + ':' + password).toUtf8().toBase64());
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    // The body must be exactly this JSON object, with no extra members.
    QCOMPARE(QJsonDocument::fromJson(request.body).object(),
        (QJsonObject { { "apiVersion", "1.3" }, { "method", "getAllProperties" } }));

    // The password never reaches the log.
    QVERIFY(log.contains(QStringLiteral("[VAXCamera] Camera url : https://")));
    // Every captured line is checked, while the URL line is still logged, so the URL is written
    // without its password.
    for (const QString& line : log.texts())
        QVERIFY2(!line.contains(password), qPrintable(line));
}

void tst_VAXCamera::deviceInformationFailures_data()
{
    // The mode enum is stored as int and cast back with FakeCamera::InfoMode(mode).
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("wrongPassword");
    QTest::newRow("error answer") << int(FakeCamera::InfoMode::Error) << false;
    QTest::newRow("connection dropped") << int(FakeCamera::InfoMode::Drop) << false;
    QTest::newRow("silence") << int(FakeCamera::InfoMode::Silence) << false;
    QTest::newRow("not an object") << int(FakeCamera::InfoMode::NotAnObject) << false;
    // The fake keeps answering but expects a new password, so the camera's stored credentials
    // fail.
    QTest::newRow("wrong password") << int(FakeCamera::InfoMode::Answer) << true;
}

void tst_VAXCamera::deviceInformationFailures()
{
    QFETCH(int, mode);
    QFETCH(bool, wrongPassword);
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    // Waits for the first answer, so there is a known model to compare after the failure.
    QTRY_COMPARE_WITH_TIMEOUT(camera->status(), QStringLiteral("ON"), TestTime::step());
    const QString model = camera->model();
    QVERIFY(!model.isEmpty());

    // Captured only after the initial success, so the one ERROR status line counted below belongs
    // to this request.
    LogCapture log;
    m_plateFake->setInfoMode(FakeCamera::InfoMode(mode));
    if (wrongPassword)
        m_plateFake->setCredentials(QStringLiteral("oruv"), QStringLiteral("changed"));
    // The status is forced to OFF first, so its return to ON proves this answer was handled;
    // unlike the other failures, this answer empties model, firmware and serial.
    if (FakeCamera::InfoMode(mode) == FakeCamera::InfoMode::NotAnObject) {
        // Still an answer: "ON", with whatever the answer held (nothing).
        camera->setStatus(QStringLiteral("OFF"));
        camera->retrieveCameraInfo();
        QTRY_COMPARE_WITH_TIMEOUT(camera->status(), QStringLiteral("ON"), TestTime::step());
        QCOMPARE(camera->model(), QString());
        QCOMPARE(camera->firmwareVersion(), QString());
        QCOMPARE(camera->serialNumber(), QString());
        return;
    }
    camera->retrieveCameraInfo();
    QTRY_COMPARE_WITH_TIMEOUT(camera->status(), QStringLiteral("OFF"), TestTime::step());
    // Exactly one error line per failed request, whichever way it failed.
    QCOMPARE(log.count(QStringLiteral("[VAXCamera] [alpr1] ERROR status : ")), 1);
    // A failed request changes nothing but the status.
    QCOMPARE(camera->model(), model);

    // The next answered request brings it back.
    m_plateFake->setInfoMode(FakeCamera::InfoMode::Answer);
    // Both the mode and the credentials are restored, so the wrong-password row recovers as well.
    m_plateFake->setCredentials(QStringLiteral("oruv"), QStringLiteral("plox"));
    camera->retrieveCameraInfo();
    QTRY_COMPARE_WITH_TIMEOUT(camera->status(), QStringLiteral("ON"), TestTime::step());
}

void tst_VAXCamera::textThatIsNoObjectChangesNothing()
{
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    // Waits until the construction request has finished, or its late answer could set ON after the
    // status is forced below.
    QTRY_VERIFY_WITH_TIMEOUT(!camera->model().isEmpty(), TestTime::step());
    const QString model = camera->model();
    camera->setStatus(QStringLiteral("OFF"));
    QSignalSpy statusSpy(camera.get(), &VAXCamera::statusChanged);
    // Array, non-JSON text and empty input are handed straight to parseCameraInfo; unlike an HTTP
    // answer that is no object (deviceInformationFailures), none of them changes status or model,
    // and no statusChanged is emitted.
    camera->parseCameraInfo("[1,2]");
    camera->parseCameraInfo("garbage");
    camera->parseCameraInfo(QByteArray());
    QCOMPARE(camera->status(), QStringLiteral("OFF"));
    QCOMPARE(camera->model(), model);
    QCOMPARE(statusSpy.count(), 0);
}

void tst_VAXCamera::statusPolling()
{
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    QTRY_COMPARE_WITH_TIMEOUT(camera->status(), QStringLiteral("ON"), TestTime::step());
    LogCapture log;

    // Without a period only the request made at construction takes place: a poll with the
    // period set below would have started by now.
    const int initial = m_plateFake->infoCount();
    // Waits past a scaled 50 ms, the period set below, before checking that nothing new began.
    TestTime::afterDeadline(50);
    QCOMPARE(infoStarted(log, *camera), 0);
    QCOMPARE(m_plateFake->infoCount(), initial);

    // Each poll of an authenticated camera is at most two requests (challenge and answer).
    camera->setStatusIntervalMsec(50);
    // At most two requests per poll, so six more requests prove at least three polls ran at the 50
    // ms period.
    QTRY_VERIFY_WITH_TIMEOUT(m_plateFake->infoCount() >= initial + 6, TestTime::step());

    // Setting the same period keeps the timer running as it is.
    camera->setStatusIntervalMsec(50);
    const int running = m_plateFake->infoCount();
    // Four more requests mean at least two further polls, so setting the same period did not stop
    // the timer.
    QTRY_VERIFY_WITH_TIMEOUT(m_plateFake->infoCount() >= running + 4, TestTime::step());

    // A period of 0 stops the poll instead of running it without pause. A poll still out ends.
    camera->setStatusIntervalMsec(0);
    // Snapshot of polls begun; waiting until as many have ended lets the poll still out finish
    // before the counts are frozen.
    const int started = infoStarted(log, *camera);
    QTRY_COMPARE_WITH_TIMEOUT(infoEnded(log, *camera), started, TestTime::step());
    const int stopped = m_plateFake->infoCount();
    TestTime::afterDeadline(50);
    QCOMPARE(infoStarted(log, *camera), started);
    // After another period has passed, neither the logged polls nor the fake's request count has
    // grown.
    QCOMPARE(m_plateFake->infoCount(), stopped);
}

void tst_VAXCamera::triggerRequest_data()
{
    // The type picks the path: "alpr" types go to the Vaxreader path, "ccr" to the Vaxcontainer
    // path, and "front" to a bare /trigger.cgi.
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("path");
    QTest::newRow("plate") << "alpr1"
                           << "2b1f7e9c-4d1a-4a35-9a3e-1c2d3e4f5a6b"
                           << "/local/Vaxreader/trigger.cgi";
    QTest::newRow("container") << "ccr2"
                               << "cycle-9"
                               << "/local/Vaxcontainer/trigger.cgi";
    // The space, '&' and '=' in the id must be encoded so that the fake reads the whole text back
    // as the single id item.
    QTest::newRow("neither") << "front"
                             << "cycle 1&x=2"
                             << "/trigger.cgi";
    // An empty id must still be sent as the id item.
    QTest::newRow("empty id") << "alpr2" << QString() << "/local/Vaxreader/trigger.cgi";
}

void tst_VAXCamera::triggerRequest()
{
    QFETCH(QString, type);
    QFETCH(QString, id);
    QFETCH(QString, path);
    std::unique_ptr<VAXCamera> camera = makeCamera(type);
    // Picks the fake the same way makeCamera does.
    FakeCamera* fake = type.contains(QLatin1String("ccr")) ? m_containerFake.get() : m_plateFake.get();
    QSignalSpy triggers(fake, &FakeCamera::triggerReceived);

    LogCapture log;
    const auto outcome = watch(camera->startCameraProcess(id, 3));
    // Any settled state will do; which one is expected depends on the path below.
    QTRY_VERIFY_WITH_TIMEOUT(outcome->state != 0, TestTime::step());

    const QList<FakeCamera::Request> requests = fake->requests(path);
    QCOMPARE(requests.size(), 1);
    const FakeCamera::Request& request = requests.first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.queryItem(QStringLiteral("id")), id);
    // The trigger asks for its connection to be closed.
    QCOMPARE(request.header("Connection").toLower(), QByteArray("close"));
    // Only the device information is authenticated.
    QVERIFY(request.header("Authorization").isEmpty());
    QVERIFY(log.contains(QStringLiteral("[VAXCamera] [%1] startCameraProcess").arg(type)));

    // The "neither" row: the fake has no handler for the bare path, so the trigger fails and
    // triggerReceived never fires.
    if (path == QLatin1String("/trigger.cgi")) {
        // The fake knows no such application: the camera answers 404.
        QCOMPARE(outcome->state, 2);
        QCOMPARE(triggers.count(), 0);
    } else {
        QCOMPARE(outcome->state, 1);
        // A successful trigger settles with an empty string.
        QCOMPARE(outcome->value, QString());
        QCOMPARE(triggers.count(), 1);
        QVERIFY(log.contains(
            QStringLiteral("[VAXCamera] [%1] Successful trigger, wait for Camera Post").arg(type)));
    }
    // One callback, whether the trigger succeeded or failed.
    QCOMPARE(outcome->calls, 1);
}

void tst_VAXCamera::triggerFailures_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<QString>("logged");
    // Errors and dropped connections log "Error :"; silence logs the time-out line with the
    // configured value.
    QTest::newRow("error answer") << int(FakeCamera::TriggerMode::Error) << false
                                  << "[VAXCamera] [alpr1] Error : ";
    QTest::newRow("connection dropped")
        << int(FakeCamera::TriggerMode::Drop) << false << "[VAXCamera] [alpr1] Error : ";
    QTest::newRow("silence")
        << int(FakeCamera::TriggerMode::Silence) << false
        << QStringLiteral("[VAXCamera] [alpr1] WARN: Cannot send trigger signal. Timeout value : %1")
               .arg(ResponseTimeoutMs);
    // The fake is stopped before the trigger, so the connection is refused even though its mode
    // would answer.
    QTest::newRow("camera down") << int(FakeCamera::TriggerMode::Answer) << true
                                 << "[VAXCamera] [alpr1] Error : ";
}

void tst_VAXCamera::triggerFailures()
{
    QFETCH(int, mode);
    QFETCH(bool, stopped);
    QFETCH(QString, logged);
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    QTRY_COMPARE_WITH_TIMEOUT(camera->status(), QStringLiteral("ON"), TestTime::step());
    m_plateFake->setTriggerMode(FakeCamera::TriggerMode(mode));
    if (stopped)
        m_plateFake->stop();

    LogCapture log;
    QElapsedTimer elapsed;
    elapsed.start();
    const auto outcome = watch(camera->startCameraProcess(QStringLiteral("cycle-1"), 3));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->state != 0, TestTime::step());
    // Every failure settles the trigger with fail, whose message starts with the camera type.
    QCOMPARE(outcome->state, 2);
    QVERIFY2(outcome->value.startsWith(QStringLiteral("[alpr1] Trigger HTTP error :")),
        qPrintable(outcome->value));
    QVERIFY(log.contains(logged));
    // The full failure message is logged after its prefix, so log and deferred carry the same
    // text.
    QVERIFY(log.contains(QStringLiteral("[VAXCamera] [alpr1] Trigger camera error : ") + outcome->value));
    // A scaled time-out plus one second bounds even the silent fake, so the camera gives up at its
    // own time-out.
    QVERIFY(elapsed.elapsed() < TestTime::latest(ResponseTimeoutMs + 1000));

    // Not retried once it has failed. (Qt's network layer itself resends a request once when the
    // connection closes before any answer.) Past the trigger's time-out, and past a later request
    // of the camera's own, a retry would have arrived.
    const int sent = m_plateFake->triggerCount();
    // A stopped fake never sees the trigger; the others see at least one (see the resend noted
    // above).
    QVERIFY(stopped ? sent == 0 : sent >= 1);
    TestTime::afterDeadline(ResponseTimeoutMs);
    // probe makes a later request of the camera's own, giving a retry time to show up before the
    // counts are compared.
    QVERIFY(probe(*camera, log));
    QCOMPARE(outcome->calls, 1);
    QCOMPARE(m_plateFake->triggerCount(), sent);
    // No second settle was even attempted on the failed trigger.
    QVERIFY(!log.contains(QStringLiteral("Cannot reject already processed")));
}

void tst_VAXCamera::triggerAnsweredOnlyOnRetry()
{
    LogCapture log;
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    // The test expects the fake to fail the first trigger and answer the next one.
    m_plateFake->setTriggerMode(FakeCamera::TriggerMode::AnswerOnRetry);

    const auto first = watch(camera->startCameraProcess(QStringLiteral("cycle-1"), 3));
    QTRY_VERIFY_WITH_TIMEOUT(first->state != 0, TestTime::step());
    QCOMPARE(first->state, 2);
    TestTime::afterDeadline(ResponseTimeoutMs);
    // Past the time-out and a probe, the fake still counts one trigger, so the camera does not
    // resend a failed trigger by itself.
    QVERIFY(probe(*camera, log));
    // The retry count is only kept: the failed trigger is not repeated by the camera.
    QCOMPARE(m_plateFake->triggerCount(), 1);

    const auto second = watch(camera->startCameraProcess(QStringLiteral("cycle-2"), 3));
    QTRY_VERIFY_WITH_TIMEOUT(second->state != 0, TestTime::step());
    QCOMPARE(second->state, 1);
    // The success belongs to the new request, not to a resend of cycle-1.
    QCOMPARE(m_plateFake->lastTriggerId(), QStringLiteral("cycle-2"));
}

void tst_VAXCamera::resultPostResolvesWait()
{
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    LogCapture log;

    // The fake posts its default reading after answering the trigger.
    const auto wait = triggerThenWait(camera.get(), QStringLiteral("cycle-5"), ResultWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(wait->state != 0, TestTime::step());

    QCOMPARE(wait->state, 1);
    // A successful Result has an empty error and a reading.
    QCOMPARE(wait->value.error, QString());
    const QSharedPointer<VAXReading> reading = wait->value.reading;
    QVERIFY(reading);
    QCOMPARE(reading->plate(), QStringLiteral("KXB4321"));
    // The reading's id is the trigger's id, its ip the camera's address, and its type the camera's
    // type.
    QCOMPARE(reading->id(), QStringLiteral("cycle-5"));
    QCOMPARE(reading->ip(), QStringLiteral("127.0.0.11"));
    QCOMPARE(reading->type(), QStringLiteral("alpr1"));
    // The fake posts from its own address, as a camera does.
    QCOMPARE(m_posters, QList<QHostAddress> { PlateAddress });
    // Both the handling and the raw JSON body of the post are logged.
    QVERIFY(log.contains(QStringLiteral("[VAXCamera] [alpr1] handleCameraPostMessage")));
    QVERIFY(log.contains(QStringLiteral("[VAXCamera] Received post message : {")));
}

void tst_VAXCamera::onlyFirstPostAfterWaitCounts()
{
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("ccr1"));
    QSignalSpy finished(camera.get(), &VAXCamera::processDataFinished);
    // A wait begun with no trigger and no id still takes the next post.
    const auto wait = watch(camera->waitTCPDataMessage(ResultWaitMs));

    QJsonObject first = FakeCamera::defaultReading(FakeCamera::Kind::Container);
    first.insert(QStringLiteral("code"), QStringLiteral("FIRST0000001"));
    m_containerFake->setReading(first);
    m_containerFake->postReading();
    QTRY_COMPARE_WITH_TIMEOUT(wait->state, 1, TestTime::step());
    // The code set just before the post shows which post the wait took.
    QCOMPARE(wait->value.reading->containerCode(), QStringLiteral("FIRST0000001"));

    // A second post is still parsed and signalled, but nobody takes it.
    m_containerFake->postReading();
    // A second post still emits processDataFinished with a parsed reading, while the wait's
    // callbacks have run once.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, TestTime::step());
    QVERIFY(finished.at(1).at(0).value<VAXCamera::Result>().reading);
    QCOMPARE(wait->calls, 1);
}

void tst_VAXCamera::unusablePostRejectsWait_data()
{
    QTest::addColumn<QByteArray>("body");
    // Truncated JSON, an array, an empty body and raw non-text bytes: none yields a reading.
    QTest::newRow("truncated") << QByteArray(R"({"plate": "KXB)");
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("binary") << QByteArray("\x00\x01\xff", 3);
}

void tst_VAXCamera::unusablePostRejectsWait()
{
    QFETCH(QByteArray, body);
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    QSignalSpy finished(camera.get(), &VAXCamera::processDataFinished);
    // In Malformed mode the fake posts the body set here instead of its reading.
    m_plateFake->setPostMode(FakeCamera::PostMode::Malformed);
    m_plateFake->setMalformedBody(body);

    const auto wait = triggerThenWait(camera.get(), QStringLiteral("cycle-1"), ResultWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(wait->state != 0, TestTime::step());
    QCOMPARE(wait->state, 2);
    // The wait fails with the fixed error "Parse Error" and no reading, and processDataFinished is
    // still emitted once.
    QCOMPARE(wait->value.error, QStringLiteral("Parse Error"));
    QVERIFY(!wait->value.reading);
    QCOMPARE(finished.count(), 1);
}

void tst_VAXCamera::waitTimesOut()
{
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("ccr2"));
    LogCapture log;
    QElapsedTimer elapsed;
    elapsed.start();
    // No trigger and no post, so only the 200 ms time-out can settle the wait.
    const auto wait = watch(camera->waitTCPDataMessage(200));
    QTRY_VERIFY_WITH_TIMEOUT(wait->state != 0, TestTime::step());
    // The wait does not end before a scaled 200 ms.
    QVERIFY(elapsed.elapsed() >= TestTime::earliest(200));
    QCOMPARE(wait->state, 2);
    // The time-out error is the camera type followed by "Timeout".
    QCOMPARE(wait->value.error, QStringLiteral("[ccr2] Timeout"));
    QVERIFY(!wait->value.reading);
    QVERIFY(log.contains(QStringLiteral("[VAXCamera] [ccr2] Timeout")));

    // A post after the time-out has nobody to reach.
    QSignalSpy finished(camera.get(), &VAXCamera::processDataFinished);
    m_containerFake->postReading();
    // A post after the time-out is still parsed and signalled, while the failed wait's callbacks
    // have still run once.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, TestTime::step());
    QCOMPARE(wait->calls, 1);
}

void tst_VAXCamera::postBeforeTriggerAnswerIsNotLost()
{
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr2"));
    // In BeforeAnswer mode the fake posts the reading before it answers the trigger.
    m_plateFake->setPostMode(FakeCamera::PostMode::BeforeAnswer);
    QSignalSpy finished(camera.get(), &VAXCamera::processDataFinished);

    const auto trigger = watch(camera->startCameraProcess(QStringLiteral("cycle-3"), 3));
    QTRY_VERIFY_WITH_TIMEOUT(trigger->state != 0, TestTime::step());
    QCOMPARE(trigger->state, 1);
    // The result was in before the trigger's answer.
    QCOMPARE(finished.count(), 1);

    // Checked at once, without QTRY: a result that arrived before the wait is handed out within
    // waitTCPDataMessage itself.
    const auto wait = watch(camera->waitTCPDataMessage(ResultWaitMs));
    QCOMPARE(wait->state, 1);
    QCOMPARE(wait->value.reading->id(), QStringLiteral("cycle-3"));
    QCOMPARE(wait->value.reading->type(), QStringLiteral("alpr2"));

    // Taken once: the next wait needs a new post.
    const auto next = watch(camera->waitTCPDataMessage(200));
    // The next 200 ms wait times out, so the kept result was taken only once.
    QTRY_COMPARE_WITH_TIMEOUT(next->state, 2, TestTime::step());
    QCOMPARE(next->value.error, QStringLiteral("[alpr2] Timeout"));
}

void tst_VAXCamera::postWithoutTriggerIsNotTakenLater()
{
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    QSignalSpy finished(camera.get(), &VAXCamera::processDataFinished);
    // A post with id "stray" while no trigger is open is signalled but not kept for a later wait.
    m_plateFake->postReading(QStringLiteral("stray"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, TestTime::step());

    const auto wait = watch(camera->waitTCPDataMessage(200));
    QTRY_VERIFY_WITH_TIMEOUT(wait->state != 0, TestTime::step());
    QCOMPARE(wait->state, 2);

    // Nor does a result posted for a trigger that failed reach a later wait.
    m_plateFake->setTriggerMode(FakeCamera::TriggerMode::Error);
    m_plateFake->setPostMode(FakeCamera::PostMode::BeforeAnswer);
    m_plateFake->postReading(QStringLiteral("stray"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, TestTime::step());
    const auto trigger = watch(camera->startCameraProcess(QStringLiteral("cycle-1"), 3));
    QTRY_COMPARE_WITH_TIMEOUT(trigger->state, 2, TestTime::step());
    const auto after = watch(camera->waitTCPDataMessage(200));
    QTRY_COMPARE_WITH_TIMEOUT(after->state, 2, TestTime::step());
}

void tst_VAXCamera::overlappingTriggersTakeTheirOwnPosts_data()
{
    QTest::addColumn<int>("postMode");
    QTest::addColumn<bool>("echoesId");
    // Reading mode posts after the trigger's answer; BeforeAnswer posts before it.
    const int after = int(FakeCamera::PostMode::Reading);
    const int before = int(FakeCamera::PostMode::BeforeAnswer);
    QTest::newRow("posts after the answers") << after << true;
    // Both results in while both triggers are on their way: the second one was lost.
    QTest::newRow("posts before the answers") << before << true;
    // Here the posts carry an empty id, so the camera cannot match them by id, yet each wait must
    // still get one of its own.
    QTest::newRow("posts before the answers, no id") << before << false;
}

// Two cycles trigger the same camera at once; each takes one post of its own.
void tst_VAXCamera::overlappingTriggersTakeTheirOwnPosts()
{
    QFETCH(int, postMode);
    QFETCH(bool, echoesId);
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    m_plateFake->setPostMode(FakeCamera::PostMode(postMode));
    if (!echoesId) {
        QJsonObject reading = FakeCamera::defaultReading(FakeCamera::Kind::Plate);
        reading.insert(QStringLiteral("id"), QString());
        m_plateFake->setReading(reading);
    }
    QSignalSpy finished(camera.get(), &VAXCamera::processDataFinished);

    // Both triggers start back to back, before either has been answered.
    const auto first = triggerThenWait(camera.get(), QStringLiteral("cycle-a"), TestTime::step());
    const auto second = triggerThenWait(camera.get(), QStringLiteral("cycle-b"), TestTime::step());
    QTRY_VERIFY_WITH_TIMEOUT(first->state != 0 && second->state != 0, TestTime::step());
    QCOMPARE(first->state, 1);
    QCOMPARE(second->state, 1);
    // Each wait gets a different reading, not the same one twice.
    QVERIFY(first->value.reading != second->value.reading);
    // Ids are checked only in the rows where the fake puts the trigger's id in its post.
    if (echoesId) {
        QCOMPARE(first->value.reading->id(), QStringLiteral("cycle-a"));
        QCOMPARE(second->value.reading->id(), QStringLiteral("cycle-b"));
    }
    // Two triggers sent, two posts signalled, and each wait settled exactly once.
    QCOMPARE(m_plateFake->triggerCount(), 2);
    QCOMPARE(finished.count(), 2);
    QCOMPARE(first->calls, 1);
    QCOMPARE(second->calls, 1);
}

void tst_VAXCamera::lateResultOfEndedTriggerIsNotTaken()
{
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    LogCapture log;
    // The fake posts nothing when triggered, so the cycle-1 wait can only time out.
    m_plateFake->setPostMode(FakeCamera::PostMode::None);
    // The first cycle ends without its result.
    const auto ended = triggerThenWait(camera.get(), QStringLiteral("cycle-1"), 100);
    QTRY_COMPARE_WITH_TIMEOUT(ended->state, 2, TestTime::signal());

    const auto trigger = watch(camera->startCameraProcess(QStringLiteral("cycle-2"), 3));
    QTRY_COMPARE_WITH_TIMEOUT(trigger->state, 1, TestTime::signal());
    // This wait names cycle-2, so only a post with that id may settle it.
    const auto wait = watch(camera->waitTCPDataMessage(TestTime::step(), QStringLiteral("cycle-2")));

    // The first cycle's result comes in now: it is parsed and passed by.
    QSignalSpy finished(camera.get(), &VAXCamera::processDataFinished);
    QJsonObject reading = FakeCamera::defaultReading(FakeCamera::Kind::Plate);
    reading.insert(QStringLiteral("plate"), QStringLiteral("LATE0001"));
    m_plateFake->setReading(reading);
    m_plateFake->postReading(QStringLiteral("cycle-1"));
    // The late cycle-1 result is parsed and signalled, yet the cycle-2 wait stays pending, and a
    // warning naming the id is logged.
    QVERIFY(finished.wait(TestTime::signal()));
    QCOMPARE(wait->state, 0);
    QVERIFY(log.contains(QStringLiteral("[VAXCamera] [alpr1] WARN: Result of no open trigger : id=cycle-1")));

    reading.insert(QStringLiteral("plate"), QStringLiteral("OWN00002"));
    m_plateFake->setReading(reading);
    m_plateFake->postReading(QStringLiteral("cycle-2"));
    // The post with the matching id settles the wait with its own plate.
    QTRY_COMPARE_WITH_TIMEOUT(wait->state, 1, TestTime::signal());
    QCOMPARE(wait->value.reading->plate(), QStringLiteral("OWN00002"));
    QCOMPARE(wait->value.reading->id(), QStringLiteral("cycle-2"));
    QCOMPARE(wait->calls, 1);
    // The ended cycle-1 outcome was not settled a second time by its late result.
    QCOMPARE(ended->calls, 1);
}

void tst_VAXCamera::heartbeats()
{
    std::unique_ptr<VAXCamera> plate = makeCamera(QStringLiteral("alpr1"));
    std::unique_ptr<VAXCamera> container = makeCamera(QStringLiteral("ccr1"));
    QTRY_COMPARE_WITH_TIMEOUT(plate->status(), QStringLiteral("ON"), TestTime::step());
    QTRY_COMPARE_WITH_TIMEOUT(container->status(), QStringLiteral("ON"), TestTime::step());
    // Only the plate camera is routed, so the plate's heartbeat reaches it alone.
    m_routes = { plate.get() };
    const QString containerSerial = container->serialNumber();

    QSignalSpy finished(plate.get(), &VAXCamera::processDataFinished);
    const auto wait = watch(plate->waitTCPDataMessage(ResultWaitMs));
    LogCapture log;
    // FirmwareVersion arrives as a number and is kept as the text "11.9"; Date becomes
    // lastCommunication.
    m_plateFake->postHeartbeat(
        R"({"SerialNumber":"SN-0042","FirmwareVersion":11.9,"Date":"2024-05-06T07:08:09"})");
    QTRY_COMPARE_WITH_TIMEOUT(plate->serialNumber(), QStringLiteral("SN-0042"), TestTime::step());
    QCOMPARE(plate->firmwareVersion(), QStringLiteral("11.9"));
    QCOMPARE(plate->lastCommunication(), QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9)));
    QVERIFY(log.contains(QStringLiteral("[VAXCamera] ALPR heartbeat")));
    QVERIFY(log.contains(QStringLiteral("[VAXCamera] [alpr1] Heartbeat message received")));
    // A heartbeat is no result: the wait goes on.
    QCOMPARE(finished.count(), 0);
    QCOMPARE(wait->state, 0);

    // Unusable heartbeats are ignored.
    m_plateFake->postHeartbeat("not json", QStringLiteral("/vaxtor/heartbeat"));
    // m_posters grows inside the same handler that routes the post, so a size of 2 means the
    // camera has already handled it.
    QTRY_COMPARE_WITH_TIMEOUT(m_posters.size(), 2, TestTime::step());
    QCOMPARE(plate->serialNumber(), QStringLiteral("SN-0042"));

    // After both heartbeats a reading still settles the wait.
    m_plateFake->postReading();
    QTRY_COMPARE_WITH_TIMEOUT(wait->state, 1, TestTime::step());

    // A container camera's heartbeat is only logged.
    m_routes = { container.get() };
    m_containerFake->postHeartbeat(R"({"SerialNumber":"SN-9","FirmwareVersion":"1"})");
    // Four posts: two heartbeats, the reading and this container heartbeat; the container camera's
    // serial stays unchanged.
    QTRY_COMPARE_WITH_TIMEOUT(m_posters.size(), 4, TestTime::step());
    QCOMPARE(container->serialNumber(), containerSerial);
}

void tst_VAXCamera::databaseRequest()
{
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    // A plain http URL to the plate fake's own port, under the Vaxreader path.
    const QString base = QStringLiteral("http://127.0.0.11:%1/local/Vaxreader/").arg(m_plateFake->port());
    const auto answered = watch(camera->requestDBTriggerData(base));
    QTRY_VERIFY_WITH_TIMEOUT(answered->state != 0, TestTime::step());
    QCOMPARE(answered->state, 1);
    // The answer's body is passed through as it is.
    QCOMPARE(answered->value, QByteArray("plate=KXB4321"));

    m_plateFake->stop();
    const auto refused = watch(camera->requestDBTriggerData(base));
    QTRY_VERIFY_WITH_TIMEOUT(refused->state != 0, TestTime::step());
    QCOMPARE(refused->state, 2);
    // With the fake stopped the request is refused, and the message starts with the camera type.
    QVERIFY(refused->value.startsWith("[alpr1] DB Request error :"));
}

void tst_VAXCamera::databaseRequestTimesOutOnce()
{
    // Accepts connections but never answers, so the DB request can only end by its time-out.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    LogCapture log;
    const auto outcome = watch(
        camera->requestDBTriggerData(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort())));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->state != 0, TestTime::step());
    QCOMPARE(outcome->state, 2);
    // The time-out settles the request with this exact message and logs the configured time-out
    // value.
    QCOMPARE(outcome->value, QByteArray("[alpr1] DB timeout"));
    QVERIFY(log.contains(
        QStringLiteral("[VAXCamera] [alpr1] WARN: Cannot get plateInfo from DB. Timeout value : %1")
            .arg(ResponseTimeoutMs)));
    QVERIFY(probe(*camera, log));
    QCOMPARE(outcome->calls, 1);
    // No second settle was attempted after the time-out.
    QVERIFY(!log.contains(QStringLiteral("Cannot reject already processed")));
}

void tst_VAXCamera::uploadConfiguration()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("configuration.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file's bytes are compared below against the body the camera sends.
    file.write(R"({"roi":[1,2,3]})");
    file.close();

    LogCapture log;
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    QSignalSpy requests(m_plateFake.get(), &FakeCamera::requestReceived);
    // An upload from a missing file comes first; the count checked below shows it sends nothing.
    camera->setConfigurationFile(dir.filePath(QStringLiteral("missing.json")));
    camera->uploadCameraConfiguration();
    camera->setConfigurationFile(path);
    camera->uploadCameraConfiguration();
    QTRY_COMPARE_WITH_TIMEOUT(
        m_plateFake->requests(QStringLiteral("/local/Vaxreader/alpr.cgi")).size(), 1, TestTime::step());
    const FakeCamera::Request upload
        = m_plateFake->requests(QStringLiteral("/local/Vaxreader/alpr.cgi")).first();
    QCOMPARE(upload.method, QByteArray("POST"));
    // The body is the file's bytes unchanged, posted as JSON.
    QCOMPARE(upload.body, QByteArray(R"({"roi":[1,2,3]})"));
    QCOMPARE(upload.header("Content-Type"), QByteArray("application/json"));
    QVERIFY(probe(*camera, log));
    // Still one upload after the probe, so the valid upload was not repeated.
    QCOMPARE(m_plateFake->requests(QStringLiteral("/local/Vaxreader/alpr.cgi")).size(), 1);
}

void tst_VAXCamera::destroyedWhileBusy()
{
    std::unique_ptr<VAXCamera> camera = makeCamera(QStringLiteral("alpr1"));
    // Both the trigger and the info request stay unanswered, and the 5000 ms time-out keeps them
    // open when the camera is destroyed.
    m_plateFake->setTriggerMode(FakeCamera::TriggerMode::Silence);
    m_plateFake->setInfoMode(FakeCamera::InfoMode::Silence);
    camera->setResponseTimeoutMsec(5000);
    camera->retrieveCameraInfo();
    const auto trigger = watch(camera->startCameraProcess(QStringLiteral("cycle-1"), 3));
    const auto wait = watch(camera->waitTCPDataMessage(5000));
    // The fake has the trigger, so a request is in flight when the camera goes.
    QTRY_COMPARE_WITH_TIMEOUT(m_plateFake->triggerCount(), 1, TestTime::step());

    // The route is dropped first, or the server's handler would hand the post below to a destroyed
    // camera.
    m_routes.clear();
    camera.reset();
    // Made before the post, so its end is not missed.
    QSignalSpy posted(m_plateFake.get(), &FakeCamera::posted);
    m_plateFake->postReading();
    // Once the post has ended, nothing has called back into a camera that is gone.
    QVERIFY(posted.wait(TestTime::step()));
    // Neither deferred was settled, whether by the destruction or by the post.
    QCOMPARE(trigger->state, 0);
    QCOMPARE(wait->state, 0);
}

// QtTest's main without a GUI; the event loop it runs drives the sockets and timers the QTRY
// macros wait on.
QTEST_GUILESS_MAIN(tst_VAXCamera)
#include "tst_VAXCamera.moc"
