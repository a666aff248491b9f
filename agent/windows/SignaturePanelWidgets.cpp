/*
 * Draws the panel's two rounded boxes and tints single-colour SVG symbols from the resources,
 * keeping each tinted pixmap in a cache keyed by name, colour, size and pixel ratio. pinEyeIcon()
 * is built on symbol(), using the window's secondary text colour and pixel ratio. Box only paints,
 * and its look is fixed when it is made.
 */
#include "agent/windows/SignaturePanelWidgets.h"

#include "agent/windows/CertificateWindowStyle.h"
#include "platform/windows/IconFile.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace style = certificatewindowstyle;

namespace signaturepanel {

// NoFrame keeps QFrame from drawing its own border under the rounded one that paintEvent draws.
Box::Box(bool prominent, QWidget* parent) : QFrame(parent), prominent_(prominent) {
    setFrameShape(QFrame::NoFrame);
}

void Box::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colors = palette();
    // Moving each side in by half a pixel puts the 1-pixel pen on whole pixels, so the outline is
    // sharp and is not cut off at the widget's edge.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(area, prominent_ ? 10 : 8, prominent_ ? 10 : 8);
    if (prominent_) {
        painter.fillPath(path, colors.color(QPalette::Base));
        painter.setPen(QPen(style::separator(colors), 1));
        painter.drawPath(path);
    } else {
        // The faint fill is the window colour moved 6 % of the way toward the text colour, and it
        // has no outline.
        painter.fillPath(path, style::blend(colors.color(QPalette::Window), colors.color(QPalette::WindowText), 0.06));
    }
}

QPixmap symbol(const QString& name, const QColor& tint, int size, qreal devicePixelRatio) {
    // The same pixmap for the same look: icons made from it then share one
    // entry in Qt's pixmap cache instead of adding one at every showing.
    static QHash<QString, QPixmap> tinted;
    // The pixel ratio is part of the key, because a 16-pixel symbol on a 2x screen is a different
    // pixmap from the same symbol on a 1x screen.
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(name).arg(tint.rgba()).arg(size).arg(devicePixelRatio);
    if (const auto made = tinted.constFind(key); made != tinted.constEnd()) return *made;
    const QString file = QStringLiteral(":/korvalith/symbols/") + name + QStringLiteral(".svg");
    // A missing file returns a null pixmap before anything is inserted, so it is not cached and
    // each call looks for the file again.
    if (!QFile::exists(file)) return {};
    QPixmap pixmap = platform::iconFile(file).pixmap(QSize(size, size), devicePixelRatio);
    if (pixmap.isNull()) return {};
    // The symbols are drawn in one colour; they take the tint of their role.
    {
        QPainter painter(&pixmap);
        // SourceIn keeps each pixel's alpha and takes the colour from the fill, so the shape stays
        // the same and only its colour changes.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(QRect(QPoint(0, 0), pixmap.size()), tint);
    }
    tinted.insert(key, pixmap);
    return pixmap;
}

QIcon pinEyeIcon(bool revealed, const QWidget* window) {
    return QIcon(symbol(revealed ? QStringLiteral("eye.slash") : QStringLiteral("eye"),
                        style::secondaryText(window->palette()), 16, window->devicePixelRatioF()));
}

QIcon applicationIcon() { return platform::iconFile(QStringLiteral(":/korvalith/icons/korvalith.svg")); }

}  // namespace signaturepanel
