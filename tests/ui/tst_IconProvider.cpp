/*
 * Tests the icon image provider with an 8x4 PNG written to a temporary directory, and with a
 * resource SVG. Each request uses an id made of a colour and an image URL. The checks cover four
 * things: the returned image's size for various requested sizes, recolouring that keeps each
 * pixel's alpha, a null image with an empty size for ids that cannot be read, and a vector icon
 * drawn sharp at the size it is shown. initTestCase writes the shape file before any slot requests
 * it.
 */
#include "QmlResources.h"
#include "ui/IconProvider.h"

#include <QImage>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

namespace {

// Equal but for the rounding of premultiplied pixels.
bool near(const QColor& a, const QColor& b)
{
    return qAbs(a.alpha() - b.alpha()) <= 1 && qAbs(a.red() - b.red()) <= 3 && qAbs(a.green() - b.green()) <= 3
        && qAbs(a.blue() - b.blue()) <= 3;
}

} // namespace

// The icon image provider against a small shape of its own (opaque left half, a half-transparent
// corner, transparent right half) and against a real icon of the resources.
class TstIconProvider : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void sizes_data();
    void sizes();
    void colourTakesEveryPixelKeepingItsOpacity_data();
    void colourTakesEveryPixelKeepingItsOpacity();
    void unreadable_data();
    void unreadable();
    void resourceIconInOneColour();

private:
    QString shapeId(const QString& colour) const;

    QTemporaryDir m_dir;
    QString m_shape;
};

void TstIconProvider::initTestCase()
{
    QmlResources::init();
    QVERIFY(m_dir.isValid());
    // Format_ARGB32 is not premultiplied, so the corner keeps its white colour and its alpha of
    // 128 when saved.
    QImage shape(8, 4, QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x)
            shape.setPixelColor(x, y, QColor(0, 0, 0));
    }
    // A white, half-transparent corner on black shows whether the provider replaces the colour
    // outright and keeps the alpha, rather than tinting what is there.
    shape.setPixelColor(0, 0, QColor(255, 255, 255, 128));
    m_shape = m_dir.filePath(QStringLiteral("shape.png"));
    QVERIFY(shape.save(m_shape));
}

QString TstIconProvider::shapeId(const QString& colour) const
{
    return colour + QLatin1Char('/') + QUrl::fromLocalFile(m_shape).toString();
}

void TstIconProvider::sizes_data()
{
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QSize>("expected");
    // An empty request gives the file's own 8x4.
    QTest::newRow("natural") << QSize() << QSize(8, 4);
    QTest::newRow("both sides") << QSize(16, 8) << QSize(16, 8);
    // One side given keeps the 2:1 aspect: width 16 gives 16x8, and height 2 gives 4x2.
    QTest::newRow("width only") << QSize(16, 0) << QSize(16, 8);
    QTest::newRow("height only") << QSize(0, 2) << QSize(4, 2);
    // A 16x16 box is limited by its width, so the image is 16x8, neither stretched nor cropped.
    QTest::newRow("other aspect: fits inside") << QSize(16, 16) << QSize(16, 8);
}

void TstIconProvider::sizes()
{
    QFETCH(QSize, requested);
    QFETCH(QSize, expected);
    IconProvider provider;
    QSize size;
    const QImage image = provider.requestImage(shapeId(QStringLiteral("db4a37")), &size, requested);
    QCOMPARE(image.size(), expected);
    QCOMPARE(size, expected);
}

void TstIconProvider::colourTakesEveryPixelKeepingItsOpacity_data()
{
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QColor>("opaque");
    QTest::addColumn<int>("cornerAlpha");
    QTest::newRow("opaque colour") << "db4a37" << QColor(0xdb, 0x4a, 0x37) << 128;
    QTest::newRow("upper case") << "41B987" << QColor(0x41, 0xb9, 0x87) << 128;
    // The leading byte 0x80 is the colour's alpha, which scales each pixel's own alpha: opaque
    // pixels get 128, and the corner gets 128*128/255 ≈ 64.
    QTest::newRow("colour with alpha") << "80112d63" << QColor(0x11, 0x2d, 0x63, 0x80) << 64;
}

void TstIconProvider::colourTakesEveryPixelKeepingItsOpacity()
{
    QFETCH(QString, colour);
    QFETCH(QColor, opaque);
    QFETCH(int, cornerAlpha);
    IconProvider provider;
    // A null size pointer must be accepted when the caller does not want the size back.
    const QImage image = provider.requestImage(shapeId(colour), nullptr, QSize());
    QCOMPARE(image.size(), QSize(8, 4));

    // Where the shape is, its colour whatever the shape's own (the corner was white).
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            if (x == 0 && y == 0)
                continue;
            // The hex ARGB name of the pixel is printed on failure, so a near miss shows its
            // actual value.
            QVERIFY2(near(image.pixelColor(x, y), opaque), qPrintable(image.pixelColor(x, y).name(QColor::HexArgb)));
        }
    }
    QColor corner = opaque;
    corner.setAlpha(cornerAlpha);
    QVERIFY2(near(image.pixelColor(0, 0), corner), qPrintable(image.pixelColor(0, 0).name(QColor::HexArgb)));
    // Where it is not, nothing.
    for (int y = 0; y < 4; ++y) {
        // Only alpha is checked on the right half, because a fully transparent pixel's colour
        // channels carry no meaning.
        for (int x = 4; x < 8; ++x)
            QCOMPARE(image.pixelColor(x, y).alpha(), 0);
    }
}

void TstIconProvider::unreadable_data()
{
    QTest::addColumn<QString>("id");
    const QString url = QUrl::fromLocalFile(m_shape).toString();
    QTest::newRow("no colour") << QStringLiteral("/") + url;
    QTest::newRow("not a colour") << QStringLiteral("zz1122/") + url;
    QTest::newRow("no image") << QStringLiteral("db4a37");
    QTest::newRow("empty image") << QStringLiteral("db4a37/");
    QTest::newRow("missing file") << QStringLiteral("db4a37/") + QUrl::fromLocalFile(m_dir.filePath("none.png")).toString();
    QTest::newRow("missing resource") << QStringLiteral("db4a37/qrc:/qml/images/Icons/none.svg");
    QTest::newRow("not an image") << QStringLiteral("db4a37/qrc:/qml/main.qml");
    // A network URL must be refused like a missing file. Port 9 on the local host is not meant to
    // answer.
    QTest::newRow("remote") << QStringLiteral("db4a37/http://127.0.0.1:9/a.png");
    QTest::newRow("empty") << QString();
}

void TstIconProvider::unreadable()
{
    QFETCH(QString, id);
    IconProvider provider;
    QSize size(-2, -2);
    const QImage image = provider.requestImage(id, &size, QSize(16, 16));
    QVERIFY(image.isNull());
    QVERIFY(size.isEmpty());
}

// A vector icon of the screens, read at the size it is shown: sharp, and in no colour but its own.
void TstIconProvider::resourceIconInOneColour()
{
    IconProvider provider;
    const QImage image
        = provider.requestImage(QStringLiteral("112d63/qrc:/qml/images/Icons/valid.svg"), nullptr, QSize(150, 150));
    QCOMPARE(image.size(), QSize(150, 150));
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Antialiased edge pixels have partial alpha, so only fully opaque pixels are compared
            // exactly.
            if (pixel.alpha() == 255) {
                QCOMPARE(pixel, QColor(0x11, 0x2d, 0x63));
                ++opaque;
            }
        }
    }
    // More than 1000 opaque pixels out of 22500 show that the icon was really drawn, not just
    // sized.
    QVERIFY2(opaque > 1000, qPrintable(QString::number(opaque)));
}

QTEST_MAIN(TstIconProvider)
#include "tst_IconProvider.moc"
