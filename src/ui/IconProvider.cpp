/*
 * Serves tinted icons. The id is split at its first slash into a hex colour and a URL. The image
 * is read from the resolved local or qrc path, at a size fitted into the requested one. Every
 * pixel is then painted with the colour and keeps its own alpha. An id without a slash, with an
 * empty colour, or with an unreadable colour or image leaves a null image, and its empty size is
 * still reported.
 */
#include "ui/IconProvider.h"

#include <QColor>
#include <QImageReader>
#include <QPainter>
#include <QQmlFile>
#include <QUrl>

IconProvider::IconProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    const int slash = id.indexOf(QLatin1Char('/'));
    const QColor color(QLatin1Char('#') + id.left(slash));
    const QString path = QQmlFile::urlToLocalFileOrQrc(QUrl(id.mid(slash + 1)));
    QImage image;
    if (slash > 0 && color.isValid() && !path.isEmpty()) {
        QImageReader reader(path);
        const QSize natural = reader.size();
        if (!natural.isEmpty() && (requestedSize.width() > 0 || requestedSize.height() > 0)) {
            // A missing side follows from the other one.
            QSize target = requestedSize;
            // This is reached only with a non-empty natural size, so neither division is by zero.
            // For example, natural 48x24 requested as 0x12 gives width 48*12/24 = 24.
            if (target.width() <= 0)
                target.setWidth(natural.width() * target.height() / natural.height());
            if (target.height() <= 0)
                target.setHeight(natural.height() * target.width() / natural.width());
            reader.setScaledSize(natural.scaled(target, Qt::KeepAspectRatio));
        }
        image = reader.read();
    }
    if (!image.isNull()) {
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    if (size)
        *size = image.size();
    return image;
}
