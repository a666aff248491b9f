/*
 * Renders one of two bundled SVG resources, chosen by variant, onto a painter, into a square
 * pixmap, or into an icon holding seven square sizes from 16 to 64 px.
 */
#include "agent/core/TrayIcon.h"

#include <QPainter>
#include <QSvgRenderer>

namespace trayicon {

QString resourcePath(Variant variant) {
    return variant == Variant::normal ? QStringLiteral(":/korvalith/icons/tray.svg")
                                      : QStringLiteral(":/korvalith/icons/tray-update-required.svg");
}

void paint(QPainter& painter, const QRectF& target, Variant variant) {
    QSvgRenderer renderer(resourcePath(variant));
    renderer.render(&painter, target);
}

QPixmap pixmap(Variant variant, int size, qreal devicePixelRatio) {
    // The size is logical: 16 at ratio 2 gives a 32 × 32 image, tagged with ratio 2 so it still
    // reports 16.
    const int pixels = qRound(size * devicePixelRatio);
    QPixmap image(pixels, pixels);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        paint(painter, QRectF(0, 0, pixels, pixels), variant);
    }
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

QIcon icon(Variant variant) {
    QIcon result;
    for (int size : {16, 22, 24, 32, 44, 48, 64}) result.addPixmap(pixmap(variant, size));
    return result;
}

}  // namespace trayicon
