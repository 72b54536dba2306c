/*
 * Checks the SVG text that QrCodeGenerator::generateSvgQr builds against a symbol encoded directly
 * with qrcodegen from the same UTF-8 text and error correction level. The fixed Head and Tail
 * strings pin the document frame, whose viewBox side must equal the symbol size plus twice the
 * border. pathData cuts out the d attribute so the tests can parse it into unit squares and
 * compare them, in row-major order, with getModule. Further cases check that the output parses as
 * XML with the elements svg, rect and path in that order, and that text too long to encode yields
 * an empty string and one critical log line.
 */
#include "support/LogCapture.h"
#include "ui/QrCodeGenerator.h"

#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>
#include <QtTest>

#include <utility>

// Registers the Ecc enum with Qt's meta-type system so a data-driven test can hold it in a QTest
// column and QFETCH it.
Q_DECLARE_METATYPE(qrcodegen::QrCode::Ecc)

namespace {

// Ends just after the viewBox origin so each test can append its own computed width and height
// before the rest of the expected frame.
const QString Head
    = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                     "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                     "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">"
                     "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 ");
// Everything after the path data must match this exactly, so any added whitespace or attribute in
// the generator breaks the endsWith check.
const QString Tail = QStringLiteral("\" fill=\"#000000\"/></svg>");

// Builds the reference symbol from the UTF-8 bytes of the text; the tests expect the generator's
// output to match this symbol module for module.
qrcodegen::QrCode encode(const QString& text, qrcodegen::QrCode::Ecc ecc)
{
    return qrcodegen::QrCode::encodeText(text.toUtf8().constData(), ecc);
}

// The path data between `d="` and the closing quote.
QString pathData(const QString& svg)
{
    const QString open = QStringLiteral("<path d=\"");
    const int start = svg.indexOf(open);
    if (start < 0)
        return QString();
    const int from = start + open.size();
    // With no closing quote, indexOf gives -1, the length turns negative and mid returns
    // everything to the end of the string.
    return svg.mid(from, svg.indexOf(QLatin1Char('"'), from) - from);
}

} // namespace

class TstQrCodeGenerator : public QObject {
    Q_OBJECT

private slots:
    void documentFrame_data();
    void documentFrame();
    void firstSegment_data();
    void firstSegment();
    void modulesMatchSymbol_data();
    void modulesMatchSymbol();
    void wellFormedXml();
    void textTooLongGivesEmptyResult();
};

void TstQrCodeGenerator::documentFrame_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("border");

    QTest::newRow("border 0") << "HELLO" << 0;
    QTest::newRow("border 1") << "HELLO" << 1;
    QTest::newRow("border 4") << "serial;2024-01-01 10:00;OK" << 4;
    // Empty text still encodes to a symbol, so the full frame must still appear.
    QTest::newRow("empty text") << "" << 2;
}

void TstQrCodeGenerator::documentFrame()
{
    QFETCH(QString, text);
    QFETCH(int, border);

    const qrcodegen::QrCode qr = encode(text, qrcodegen::QrCode::Ecc::MEDIUM);
    const QString svg
        = QrCodeGenerator(nullptr).generateSvgQr(text, quint16(border), qrcodegen::QrCode::Ecc::MEDIUM);

    // For example, a 21-module symbol with border 4 gives a viewBox of "0 0 29 29".
    const QString extent = QString::number(qr.getSize() + 2 * border);
    const QString expectedHead = Head + extent + QLatin1Char(' ') + extent
        + QStringLiteral(
            "\" stroke=\"none\"><rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/><path d=\"");
    // The failure message shows the output's start plus 20 extra characters so a wrong viewBox is
    // visible.
    QVERIFY2(svg.startsWith(expectedHead), qPrintable(svg.left(expectedHead.size() + 20)));
    QVERIFY(svg.endsWith(Tail));
    QVERIFY(!svg.contains(QLatin1Char('\n')));
    QVERIFY(!svg.contains(QLatin1Char('\r')));
}

void TstQrCodeGenerator::firstSegment_data()
{
    QTest::addColumn<int>("border");
    QTest::addColumn<QString>("first");

    // Each expectation is one unit square at the top-left module shifted by the border, followed
    // by the single space that separates it from the next square.
    QTest::newRow("border 0") << 0 << "M0,0h1v1h-1z ";
    QTest::newRow("border 1") << 1 << "M1,1h1v1h-1z ";
    QTest::newRow("border 3") << 3 << "M3,3h1v1h-1z ";
}

void TstQrCodeGenerator::firstSegment()
{
    QFETCH(int, border);
    QFETCH(QString, first);

    const QString svg = QrCodeGenerator().generateSvgQr(
        QStringLiteral("ZELK"), quint16(border), qrcodegen::QrCode::Ecc::LOW);
    // The finder pattern's corner, with no blank before it.
    QVERIFY2(pathData(svg).startsWith(first), qPrintable(pathData(svg).left(40)));
}

void TstQrCodeGenerator::modulesMatchSymbol_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qrcodegen::QrCode::Ecc>("ecc");
    QTest::addColumn<int>("border");

    QTest::newRow("numeric low") << "0123456789" << qrcodegen::QrCode::Ecc::LOW << 0;
    QTest::newRow("report medium") << "SN-1;2024-05-01 12:00;5.02;0.0.3;;;;OK;OK;MISSING;ERROR"
                                   << qrcodegen::QrCode::Ecc::MEDIUM << 1;
    QTest::newRow("utf-8 quartile") << QString::fromUtf8("Καλημέρα; τερματικό")
                                    << qrcodegen::QrCode::Ecc::QUARTILE << 2;
    QTest::newRow("long high") << QString(300, QLatin1Char('x')) << qrcodegen::QrCode::Ecc::HIGH << 4;
}

// Every unit square of the path is one dark module of the symbol, offset by
// the border, and every dark module has its square.
void TstQrCodeGenerator::modulesMatchSymbol()
{
    QFETCH(QString, text);
    QFETCH(qrcodegen::QrCode::Ecc, ecc);
    QFETCH(int, border);

    const qrcodegen::QrCode qr = encode(text, ecc);
    const QString data = pathData(QrCodeGenerator().generateSvgQr(text, quint16(border), ecc));
    // Squares must be separated by exactly one space with none at the end; an extra space makes an
    // empty part that fails the pattern.
    const QStringList segments = data.split(QLatin1Char(' '));

    // Static so it is compiled once across all rows; it accepts only a unit square at non-negative
    // integer coordinates.
    static const QRegularExpression segment(QStringLiteral("^M(\\d+),(\\d+)h1v1h-1z$"));
    QSet<QPair<int, int>> drawn;
    QPair<int, int> previous(-1, -1);
    for (const QString& part : segments) {
        const QRegularExpressionMatch match = segment.match(part);
        QVERIFY2(match.hasMatch(), qPrintable(part));
        // Subtracting the border maps path coordinates back to module coordinates: with border 2,
        // "M5,3h1v1h-1z" is module (3,1).
        const QPair<int, int> module(match.captured(1).toInt() - border, match.captured(2).toInt() - border);
        // Row by row, left to right.
        QVERIFY(qMakePair(module.second, module.first) > qMakePair(previous.second, previous.first));
        previous = module;
        drawn.insert(module);
    }
    int dark = 0;
    for (int y = 0; y < qr.getSize(); ++y) {
        for (int x = 0; x < qr.getSize(); ++x) {
            if (qr.getModule(x, y)) {
                ++dark;
                QVERIFY2(drawn.contains(qMakePair(x, y)), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
            }
        }
    }
    // Every dark module was found in the set and the sizes match, so the set equals the dark
    // modules; matching the list size as well rules out duplicate squares.
    QCOMPARE(drawn.size(), dark);
    QCOMPARE(segments.size(), dark);
}

void TstQrCodeGenerator::wellFormedXml()
{
    QXmlStreamReader xml(
        QrCodeGenerator().generateSvgQr(QStringLiteral("abc"), 1, qrcodegen::QrCode::Ecc::MEDIUM));
    QStringList elements;
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement)
            elements.append(xml.name().toString());
    }
    // Checked after the loop because atEnd also turns true when parsing stops on an error.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(elements, (QStringList { "svg", "rect", "path" }));
}

void TstQrCodeGenerator::textTooLongGivesEmptyResult()
{
    LogCapture log;
    // 5000 characters exceed the capacity of the largest QR symbol at any level, so encoding fails
    // and the test expects an empty return.
    const QString svg
        = QrCodeGenerator().generateSvgQr(QString(5000, QLatin1Char('z')), 1, qrcodegen::QrCode::Ecc::MEDIUM);
    QVERIFY(svg.isEmpty());
    // Exactly one critical message is expected; only its fixed prefix is checked, not the text
    // after the colon.
    QCOMPARE(log.texts(QtCriticalMsg).size(), 1);
    QVERIFY(log.texts(QtCriticalMsg)
                .first()
                .startsWith(QStringLiteral("[QrCodeGenerator] ERROR: Could not encode QR code : ")));
}

QTEST_GUILESS_MAIN(TstQrCodeGenerator)
#include "tst_QrCodeGenerator.moc"
