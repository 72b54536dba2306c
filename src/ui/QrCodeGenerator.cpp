/*
 * Encodes text as a QR code with the qrcodegen library and writes it out as SVG text. The SVG has
 * a viewBox of the symbol's size plus the border on both sides, a white background rectangle and
 * one black path with a unit square per dark module. An encoding failure is caught and logged and
 * gives an empty string.
 */
#include "ui/QrCodeGenerator.h"

#include "Common/Log.h"

#include <QByteArray>

#include <exception>

namespace {

const Log s_log(QStringLiteral("QrCodeGenerator"));

} // namespace

QrCodeGenerator::QrCodeGenerator(QObject* parent)
    : QObject(parent)
{
}

QString QrCodeGenerator::generateSvgQr(const QString& text, quint16 border, qrcodegen::QrCode::Ecc ecc)
{
    const QByteArray utf8 = text.toUtf8();
    try {
        return toSvgString(qrcodegen::QrCode::encodeText(utf8.constData(), ecc), border);
    } catch (const std::exception& error) {
        s_log.error(QStringLiteral("Could not encode QR code : ") + QString::fromUtf8(error.what()));
        return QString();
    }
}

QString QrCodeGenerator::toSvgString(const qrcodegen::QrCode& qr, quint16 border) const
{
    const int size = qr.getSize();
    // For example, a 21-module symbol with border 4 gives a 29 by 29 viewBox.
    const QString extent = QString::number(size + 2 * int(border));
    QString svg;
    svg.reserve(400 + size * size * 12);
    svg += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    svg += QStringLiteral("<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                          "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">");
    svg += QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 ");
    svg += extent + QLatin1Char(' ') + extent;
    svg += QStringLiteral(
        "\" stroke=\"none\"><rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/><path d=\"");
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (!qr.getModule(x, y))
                continue;
            if (x != 0 || y != 0)
                svg += QLatin1Char(' ');
            // Module (2,3) with border 4 becomes "M6,7h1v1h-1z", a unit square drawn from its
            // top-left corner and closed back to it.
            svg += QLatin1Char('M') + QString::number(x + int(border)) + QLatin1Char(',')
                + QString::number(y + int(border)) + QStringLiteral("h1v1h-1z");
        }
    }
    svg += QStringLiteral("\" fill=\"#000000\"/></svg>");
    return svg;
}
