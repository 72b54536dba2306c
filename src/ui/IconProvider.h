#pragma once

#include <QQuickImageProvider>

// Single-colour icons for the screens, drawn once when they are read rather than by an effect at
// every frame. "image://icon/<colour>/<url>" is the image at <url> (a "qrc:" resource or a local
// file) in <colour>, given as hex digits without the '#' ("112d63", or "80112d63" with alpha):
// every pixel takes the colour and keeps its own opacity. A requested size is the size the image
// is read at, so that a vector image stays sharp; the aspect ratio is kept. An id whose colour or
// image cannot be read gives a null image. Stateless, so safe on the loader's thread.
class IconProvider : public QQuickImageProvider {
public:
    IconProvider();

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};
