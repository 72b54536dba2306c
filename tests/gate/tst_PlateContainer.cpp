#include "gate/Container.h"
#include "gate/Plate.h"
#include "gate/VAXReading.h"

#include "support/LogCapture.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

const QUrl PlateUrl(QStringLiteral("https://oruv:plox@127.0.0.11:8000"));
const QUrl ContainerUrl(QStringLiteral("https://oruv:plox@127.0.0.13:8000"));

// A port nobody listens on, so that the device-information request every camera makes at
// construction is refused at once instead of reaching anything.
int closedPort(const QHostAddress& address)
{
    QTcpServer probe;
    return probe.listen(address, 0) ? probe.serverPort() : 9;
}

QVariant field(const VAXReading& reading, const QString& name)
{
    static const QMap<QString, std::function<QVariant(const VAXReading&)>> getters {
        { "plate", [](const VAXReading& r) { return QVariant(r.plate()); } },
        { "country", [](const VAXReading& r) { return QVariant(r.country()); } },
        { "confidence", [](const VAXReading& r) { return QVariant(r.confidence()); } },
        { "direction", [](const VAXReading& r) { return QVariant(r.direction()); } },
        { "directionStr", [](const VAXReading& r) { return QVariant(r.directionStr()); } },
        { "id", [](const VAXReading& r) { return QVariant(r.id()); } },
        { "imageId", [](const VAXReading& r) { return QVariant(r.imageId()); } },
        { "blacklist", [](const VAXReading& r) { return QVariant(r.blacklist()); } },
        { "whitelist", [](const VAXReading& r) { return QVariant(r.whitelist()); } },
        { "utcDate", [](const VAXReading& r) { return QVariant(r.utcDate()); } },
        { "containerCode", [](const VAXReading& r) { return QVariant(r.containerCode()); } },
        { "containerDate", [](const VAXReading& r) { return QVariant(r.containerDate()); } },
        { "containerConfidence", [](const VAXReading& r) { return QVariant(r.containerConfidence()); } },
        { "containerProcessingTime",
            [](const VAXReading& r) { return QVariant(r.containerProcessingTime()); } },
        { "containerSizeCode", [](const VAXReading& r) { return QVariant(r.containerSizeCode()); } },
    };
    return getters.value(name)(reading);
}

bool isPristine(const VAXReading& reading)
{
    return reading.plate().isEmpty() && reading.country().isEmpty() && reading.confidence() == -1.0
        && reading.direction() == -1 && reading.id().isEmpty() && reading.utcDate().isNull()
        && reading.containerCode().isEmpty() && reading.containerConfidence() == -1.0
        && reading.containerProcessingTime() == -1 && reading.containerDate().isNull()
        && reading.ip().isEmpty() && reading.type().isEmpty();
}

} // namespace

class tst_PlateContainer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void plateFullPost();
    void containerFullPost();
    void emptyObjectTakesConversionDefaults();
    void unusableBodyLeavesReadingUntouched_data();
    void unusableBodyLeavesReadingUntouched();
    void conversions_data();
    void conversions();
    void fieldsSignalThroughSetters();

private:
    std::unique_ptr<Plate> m_plate;
    std::unique_ptr<Container> m_container;
};

void tst_PlateContainer::initTestCase()
{
    qRegisterMetaType<VAXCamera::Result>();
}

void tst_PlateContainer::init()
{
    m_plate.reset(new Plate(PlateUrl, nullptr, closedPort(QHostAddress(PlateUrl.host()))));
    m_plate->setType(QStringLiteral("alpr1"));
    m_container.reset(new Container(ContainerUrl, nullptr, closedPort(QHostAddress(ContainerUrl.host()))));
    m_container->setType(QStringLiteral("ccr1"));
}

void tst_PlateContainer::cleanup()
{
    m_plate.reset();
    m_container.reset();
}

void tst_PlateContainer::plateFullPost()
{
    LogCapture log;
    const QSharedPointer<VAXReading> reading = VAXReading::create();
    QVERIFY(m_plate->processData(R"({"plate":"KXB4321","country":"GR","confidence":92.5,"direction":1,
        "directionstr":"approaching","id":"cycle-7","imageid":"img-0001","blacklist":"","whitelist":"fleet",
        "utcdate":"2024-05-06T07:08:09Z","vehicleMake":"ignored","ip":"10.0.0.9","type":"ccr2"})",
        reading));

    QCOMPARE(reading->plate(), QStringLiteral("KXB4321"));
    QCOMPARE(reading->country(), QStringLiteral("GR"));
    QCOMPARE(reading->confidence(), 92.5);
    QCOMPARE(reading->direction(), 1);
    QCOMPARE(reading->directionStr(), QStringLiteral("approaching"));
    QCOMPARE(reading->id(), QStringLiteral("cycle-7"));
    QCOMPARE(reading->imageId(), QStringLiteral("img-0001"));
    QCOMPARE(reading->blacklist(), QString());
    QCOMPARE(reading->whitelist(), QStringLiteral("fleet"));
    QCOMPARE(reading->utcDate(), QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC));
    // Address and name come from the camera, never from the post.
    QCOMPARE(reading->ip(), QStringLiteral("127.0.0.11"));
    QCOMPARE(reading->type(), QStringLiteral("alpr1"));
    QCOMPARE(reading->vehicleMake(), QString());
    // No container field is touched.
    QCOMPARE(reading->containerCode(), QString());
    QCOMPARE(reading->containerConfidence(), -1.0);
    QCOMPARE(reading->containerProcessingTime(), -1);
    QVERIFY(reading->containerDate().isNull());

    QVERIFY(log.contains("[VAXCamera] [alpr1] Plate::processData"));
    QVERIFY(log.contains("[VAXCamera] Plate : KXB4321, Country : GR, Confidence : 92.5, Direction : 1, "
                         "Directionstr : approaching, Id : cycle-7, Imageid : img-0001, Blacklist : , "
                         "Whitelist : fleet, Utcdate : 2024-05-06T07:08:09Z, IP : 127.0.0.11"));
}

void tst_PlateContainer::containerFullPost()
{
    LogCapture log;
    const QSharedPointer<VAXReading> reading = VAXReading::create();
    QVERIFY(
        m_container->processData(R"({"code":"MSCU1234565","date":"2024-05-06T07:08:10Z","confidence":88.25,
        "processingtime":412,"sizecode":"45G1","plate":"NOT-MINE"})",
            reading));

    QCOMPARE(reading->containerCode(), QStringLiteral("MSCU1234565"));
    QCOMPARE(reading->containerDate(), QDateTime(QDate(2024, 5, 6), QTime(7, 8, 10), Qt::UTC));
    QCOMPARE(reading->containerConfidence(), 88.25);
    QCOMPARE(reading->containerProcessingTime(), 412);
    QCOMPARE(reading->containerSizeCode(), QStringLiteral("45G1"));
    QCOMPARE(reading->ip(), QStringLiteral("127.0.0.13"));
    QCOMPARE(reading->type(), QStringLiteral("ccr1"));
    // No plate field is touched.
    QCOMPARE(reading->plate(), QString());
    QCOMPARE(reading->confidence(), -1.0);
    QCOMPARE(reading->direction(), -1);
    QVERIFY(reading->utcDate().isNull());

    QVERIFY(log.contains("[VAXCamera] [ccr1] Container::processData"));
    QVERIFY(log.contains("[VAXCamera] Code : MSCU1234565, Date : 2024-05-06T07:08:10Z, Confidence : 88.25, "
                         "Processingtime : 412, SizeCode : 45G1, IP : 127.0.0.13"));
}

void tst_PlateContainer::emptyObjectTakesConversionDefaults()
{
    const QSharedPointer<VAXReading> plate = VAXReading::create();
    QVERIFY(m_plate->processData("{}", plate));
    QCOMPARE(plate->plate(), QString());
    QCOMPARE(plate->confidence(), 0.0);
    QCOMPARE(plate->direction(), 0);
    QVERIFY(plate->utcDate().isNull());
    QCOMPARE(plate->ip(), QStringLiteral("127.0.0.11"));
    QCOMPARE(plate->type(), QStringLiteral("alpr1"));

    const QSharedPointer<VAXReading> container = VAXReading::create();
    QVERIFY(m_container->processData(" { } ", container));
    QCOMPARE(container->containerConfidence(), 0.0);
    QCOMPARE(container->containerProcessingTime(), 0);
    QCOMPARE(container->containerCode(), QString());
    QCOMPARE(container->type(), QStringLiteral("ccr1"));
}

void tst_PlateContainer::unusableBodyLeavesReadingUntouched_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("array of objects") << QByteArray(R"([{"plate":"KXB4321"}])");
    QTest::newRow("truncated") << QByteArray(R"({"plate": "KXB)");
    QTest::newRow("null") << QByteArray("null");
    QTest::newRow("number") << QByteArray("42");
    QTest::newRow("string") << QByteArray(R"("KXB4321")");
    QTest::newRow("trailing garbage") << QByteArray(R"({"plate":"KXB4321"} x)");
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe{\x01", 5);
    QTest::newRow("form data") << QByteArray("plate=KXB4321&country=GR");
    QTest::newRow("deep nesting") << QByteArray(100000, '[');
}

void tst_PlateContainer::unusableBodyLeavesReadingUntouched()
{
    QFETCH(QByteArray, body);
    for (VAXCamera* camera :
        { static_cast<VAXCamera*>(m_plate.get()), static_cast<VAXCamera*>(m_container.get()) }) {
        const QSharedPointer<VAXReading> reading = VAXReading::create();
        QSignalSpy plateSpy(reading.data(), &VAXReading::plateChanged);
        QSignalSpy typeSpy(reading.data(), &VAXReading::typeChanged);
        QVERIFY(!camera->processData(body, reading));
        QVERIFY(isPristine(*reading));
        QCOMPARE(plateSpy.count(), 0);
        QCOMPARE(typeSpy.count(), 0);
    }
}

void tst_PlateContainer::conversions_data()
{
    QTest::addColumn<bool>("plate");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");

    // Integers: numbers rounded to the nearest, strings holding an integer, booleans.
    QTest::newRow("int 1.6") << true << QByteArray(R"({"direction":1.6})") << "direction" << QVariant(2);
    QTest::newRow("int 2.5") << true << QByteArray(R"({"direction":2.5})") << "direction" << QVariant(3);
    QTest::newRow("int -1.6") << true << QByteArray(R"({"direction":-1.6})") << "direction" << QVariant(-2);
    QTest::newRow("int string") << true << QByteArray(R"({"direction":"7"})") << "direction" << QVariant(7);
    QTest::newRow("int string fraction")
        << true << QByteArray(R"({"direction":"1.6"})") << "direction" << QVariant(0);
    QTest::newRow("int string text") << true << QByteArray(R"({"direction":"left"})") << "direction"
                                     << QVariant(0);
    QTest::newRow("int true") << true << QByteArray(R"({"direction":true})") << "direction" << QVariant(1);
    QTest::newRow("int false") << true << QByteArray(R"({"direction":false})") << "direction" << QVariant(0);
    QTest::newRow("int null") << true << QByteArray(R"({"direction":null})") << "direction" << QVariant(0);
    QTest::newRow("int object") << true << QByteArray(R"({"direction":{"a":1}})") << "direction"
                                << QVariant(0);
    QTest::newRow("int array") << true << QByteArray(R"({"direction":[1]})") << "direction" << QVariant(0);
    QTest::newRow("int beyond range")
        << true << QByteArray(R"({"direction":1e12})") << "direction" << QVariant(0);
    QTest::newRow("int far beyond range")
        << true << QByteArray(R"({"direction":-1e308})") << "direction" << QVariant(0);
    QTest::newRow("int processing time")
        << false << QByteArray(R"({"processingtime":412.4})") << "containerProcessingTime" << QVariant(412);

    // Numbers: JSON numbers, strings holding a number, booleans.
    QTest::newRow("number") << true << QByteArray(R"({"confidence":87.5})") << "confidence" << QVariant(87.5);
    QTest::newRow("number string") << true << QByteArray(R"({"confidence":"87.5"})") << "confidence"
                                   << QVariant(87.5);
    QTest::newRow("number integer") << true << QByteArray(R"({"confidence":100})") << "confidence"
                                    << QVariant(100.0);
    QTest::newRow("number true") << true << QByteArray(R"({"confidence":true})") << "confidence"
                                 << QVariant(1.0);
    QTest::newRow("number null") << true << QByteArray(R"({"confidence":null})") << "confidence"
                                 << QVariant(0.0);
    QTest::newRow("number text") << true << QByteArray(R"({"confidence":"high"})") << "confidence"
                                 << QVariant(0.0);
    QTest::newRow("number string infinity")
        << true << QByteArray(R"({"confidence":"inf"})") << "confidence" << QVariant(0.0);
    QTest::newRow("number object") << true << QByteArray(R"({"confidence":{}})") << "confidence"
                                   << QVariant(0.0);
    QTest::newRow("container number string")
        << false << QByteArray(R"({"confidence":"66.5"})") << "containerConfidence" << QVariant(66.5);

    // Texts: strings unchanged, numbers in decimal, booleans as words.
    QTest::newRow("text") << true << QByteArray(R"({"blacklist":"stolen"})") << "blacklist"
                          << QVariant("stolen");
    QTest::newRow("text true") << true << QByteArray(R"({"blacklist":true})") << "blacklist"
                               << QVariant("true");
    QTest::newRow("text false") << true << QByteArray(R"({"whitelist":false})") << "whitelist"
                                << QVariant("false");
    QTest::newRow("text integer") << true << QByteArray(R"({"plate":42})") << "plate" << QVariant("42");
    QTest::newRow("text fraction") << true << QByteArray(R"({"id":3.5})") << "id" << QVariant("3.5");
    QTest::newRow("text null") << true << QByteArray(R"({"country":null})") << "country"
                               << QVariant(QString());
    QTest::newRow("text array") << true << QByteArray(R"({"plate":["KXB4321"]})") << "plate"
                                << QVariant(QString());
    QTest::newRow("text object") << true << QByteArray(R"({"plate":{"text":"KXB4321"}})") << "plate"
                                 << QVariant(QString());
    QTest::newRow("text unicode") << true << QByteArray(R"({"plate":"ΚΧΒ4321"})") << "plate"
                                  << QVariant(QString::fromUtf8("ΚΧΒ4321"));
    QTest::newRow("container text") << false << QByteArray(R"({"sizecode":22})") << "containerSizeCode"
                                    << QVariant("22");

    // Date-times: ISO 8601 text with an optional zone, nothing else.
    QTest::newRow("date utc") << true << QByteArray(R"({"utcdate":"2024-05-06T07:08:09Z"})") << "utcDate"
                              << QVariant(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC));
    QTest::newRow("date offset") << true << QByteArray(R"({"utcdate":"2024-05-06T09:08:09+02:00"})")
                                 << "utcDate"
                                 << QVariant(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC));
    QTest::newRow("date local") << true << QByteArray(R"({"utcdate":"2024-05-06T07:08:09"})") << "utcDate"
                                << QVariant(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9)));
    QTest::newRow("date other form") << true << QByteArray(R"({"utcdate":"06/05/2024 07:08"})") << "utcDate"
                                     << QVariant(QDateTime());
    QTest::newRow("date number") << true << QByteArray(R"({"utcdate":1714979289})") << "utcDate"
                                 << QVariant(QDateTime());
    QTest::newRow("date empty") << true << QByteArray(R"({"utcdate":""})") << "utcDate"
                                << QVariant(QDateTime());
    QTest::newRow("container date") << false << QByteArray(R"({"date":"2024-05-06T07:08:10Z"})")
                                    << "containerDate"
                                    << QVariant(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 10), Qt::UTC));
    QTest::newRow("container date invalid") << false << QByteArray(R"({"date":"2024-13-45T99:00:00"})")
                                            << "containerDate" << QVariant(QDateTime());
}

void tst_PlateContainer::conversions()
{
    QFETCH(bool, plate);
    QFETCH(QByteArray, body);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);

    VAXCamera* camera
        = plate ? static_cast<VAXCamera*>(m_plate.get()) : static_cast<VAXCamera*>(m_container.get());
    const QSharedPointer<VAXReading> reading = VAXReading::create();
    QVERIFY(camera->processData(body, reading));
    const QVariant actual = ::field(*reading, field);
    if (expected.userType() == QMetaType::QDateTime) {
        const QDateTime want = expected.toDateTime();
        const QDateTime got = actual.toDateTime();
        QCOMPARE(got.isNull(), want.isNull());
        if (!want.isNull())
            QCOMPARE(got.toMSecsSinceEpoch(), want.toMSecsSinceEpoch());
    } else {
        QCOMPARE(actual.userType(), expected.userType());
        QCOMPARE(actual, expected);
    }
}

void tst_PlateContainer::fieldsSignalThroughSetters()
{
    const QSharedPointer<VAXReading> reading = VAXReading::create();
    QSignalSpy plateSpy(reading.data(), &VAXReading::plateChanged);
    QSignalSpy codeSpy(reading.data(), &VAXReading::containerCodeChanged);
    QSignalSpy ipSpy(reading.data(), &VAXReading::ipChanged);
    QVERIFY(m_plate->processData(R"({"plate":"KXB4321"})", reading));
    QCOMPARE(plateSpy.count(), 1);
    QCOMPARE(codeSpy.count(), 0);
    QCOMPARE(ipSpy.count(), 1);

    // The same post again changes nothing, so nothing is signalled.
    QVERIFY(m_plate->processData(R"({"plate":"KXB4321"})", reading));
    QCOMPARE(plateSpy.count(), 1);
    QCOMPARE(ipSpy.count(), 1);

    const QSharedPointer<VAXReading> container = VAXReading::create();
    QSignalSpy containerPlateSpy(container.data(), &VAXReading::plateChanged);
    QSignalSpy containerCodeSpy(container.data(), &VAXReading::containerCodeChanged);
    QVERIFY(m_container->processData(R"({"code":"MSCU1234565","plate":"KXB4321"})", container));
    QCOMPARE(containerPlateSpy.count(), 0);
    QCOMPARE(containerCodeSpy.count(), 1);
}

QTEST_GUILESS_MAIN(tst_PlateContainer)
#include "tst_PlateContainer.moc"
