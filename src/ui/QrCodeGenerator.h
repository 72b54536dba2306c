#pragma once

#include <QObject>
#include <QString>

#include <qrcodegen.hpp>

// Draws a text as a QR code in one line of SVG: a white background and one
// unit square per dark module, offset by the quiet zone. Holds no state.
class QrCodeGenerator : public QObject {
public:
    explicit QrCodeGenerator(QObject* parent = nullptr);

    // The text as UTF-8 at the given error-correction level. A text too long
    // for any QR code gives an empty result (logged), never an exception.
    QString generateSvgQr(const QString& text, quint16 border, qrcodegen::QrCode::Ecc ecc);
    QString toSvgString(const qrcodegen::QrCode& qr, quint16 border) const;
};
